#pragma once

// Seconds on the monotonic clock; meaningful only as a difference.
double now_sec();
