// Step counting in plain binary64 arithmetic, free of any platform code so
// that it also builds natively (the longest counts are checked there).
#pragma once

#include <cstdint>

// Signed number of whole steps from `level` toward `upper` (direction 1) or
// `lower` (direction -1), turning to the other side when not one step fits.
int32_t count_steps(int32_t direction, double upper, double lower, double level, double step);
