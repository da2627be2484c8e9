// Writes that fail say so: a closed pipe or a file-size limit becomes an
// error from the write itself instead of a silent death by signal.
#pragma once

// Ignores SIGPIPE and SIGXFSZ for the whole process, so that a write into a
// pipe whose reader has gone fails with EPIPE and one past the file-size
// limit (ulimit -f) with EFBIG. Call once at start-up (after MPI_Init in an
// MPI program). 0, or -1 if the dispositions could not be set.
int ignore_write_signals();
