// A download whose stream broke before its end continues from where it
// stopped, into a file of its own, at most three times.
#pragma once

#include <cstdint>
#include <string>

namespace downloadrestart {

constexpr int kMaxRestarts = 3;

// The pause before restart k (1..3): 5, 15 and 25 s.
int16_t DelayMs(int k);
// Tests shorten the pauses to unitMs, 3 x unitMs and 5 x unitMs; 0 restores them.
void SetDelayUnitForTests(int16_t unitMs);

// The file restart k writes: the name without its ".avi" (any case) and
// without the "(k-1)" of the restart before, then "(k).avi":
// clip.avi, clip(1).avi, clip(2).avi, ...
std::string FileName(const std::string& saveTo, int k);

}  // namespace downloadrestart
