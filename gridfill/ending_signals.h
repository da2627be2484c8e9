// A signal that ends gridfill while it writes a file whose blocks it took
// beforehand: the blocks past what was written go back first, as after a
// failed write, and the signal then ends the process as it would have.
#pragma once

// From now on, SIGINT, SIGTERM and SIGHUP (each where it would end the
// process: left alone where ignored or handled) give back the blocks of
// the regular file open as fd beyond its size before they end the process.
void give_back_blocks_on_signals(int fd);
// The signals' actions as they were before.
void stop_giving_back_blocks();
