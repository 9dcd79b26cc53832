/*
 * Works out the pause and the file name for each restart of a broken download. The pause unit is
 * atomic, so tests can shorten it while downloads run.
 */
#include "DownloadRestart.h"

#include <atomic>
#include <cctype>

namespace downloadrestart {

namespace {

constexpr int16_t kDelayUnitMs = 5000;
std::atomic<int16_t> g_unit{kDelayUnitMs};

bool EndsWithNoCase(const std::string& text, const std::string& tail) {
    if (text.size() < tail.size()) {
        return false;
    }
    for (size_t i = 0; i < tail.size(); ++i) {
        const unsigned char a = static_cast<unsigned char>(text[text.size() - tail.size() + i]);
        // Only the text side is folded, so tail must be given in lower case.
        if (std::tolower(a) != static_cast<unsigned char>(tail[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

// k = 1, 2, 3 gives 1, 3 and 5 units: 5000, 15000 and 25000 ms, all within int16_t.
int16_t DelayMs(int k) { return static_cast<int16_t>(g_unit.load() * (2 * k - 1)); }

void SetDelayUnitForTests(int16_t unitMs) { g_unit.store(unitMs > 0 ? unitMs : kDelayUnitMs); }

std::string FileName(const std::string& saveTo, int k) {
    std::string base = saveTo;
    if (EndsWithNoCase(base, ".avi")) {
        base.resize(base.size() - 4);
    }
    // For k = 3 and clip(2).avi: ".avi" is stripped, then "(2)", giving clip(3).avi.
    if (k >= 2) {
        const std::string previous = "(" + std::to_string(k - 1) + ")";
        if (EndsWithNoCase(base, previous)) {
            base.resize(base.size() - previous.size());
        }
    }
    return base + "(" + std::to_string(k) + ").avi";
}

}  // namespace downloadrestart
