#pragma once

// Seconds on the monotonic clock; meaningful only as a difference. The one
// clock of the serial program, the generator and the benchmarks.
double now_sec();
