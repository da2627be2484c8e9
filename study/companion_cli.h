// The companions' command lines: their counts, and the two questions they
// answer without a launcher.
#pragma once

// Parses a positive decimal count (no sign, nothing after it): stores it in
// *out and returns 0, or returns -1 and leaves *out alone.
int parse_count(const char *text, unsigned long long *out);

// Answers `--help` (or -h) with usage and `--version` with "<program>
// (rowdot suite) VERSION", when they are the only argument: true with
// *status set (0, or 1 after finish_report's "Error: " line) when it did,
// false with nothing printed otherwise. Needs no MPI: an MPI program asks
// before MPI_Init.
bool answered_without_mpi(int argc, char **argv, const char *program, const char *usage, int *status);
