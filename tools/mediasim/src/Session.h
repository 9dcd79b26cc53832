// One client connection of the simulator, run on its own thread.
#pragma once

#include <json/json.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "Config.h"
#include "FrameLog.h"
#include "Library.h"

namespace mediasim {

// Lines on stdout (events, when verbose) and stderr (errors), and the summary
// of every session for the stats file.
class Reporter {
public:
    explicit Reporter(bool verbose) : verbose_(verbose) {}
    // Always printed and flushed.
    void Line(const std::string& text);
    // Printed with -v only.
    void Event(const std::string& text);
    // stdout with -v, and always stderr.
    void Error(const std::string& text);
    void AddSummary(const Json::Value& summary);
    Json::Value Summaries();

private:
    bool verbose_;
    std::mutex lock_;
    Json::Value summaries_{Json::arrayValue};
};

// Serves one accepted socket until the peer closes, a fault or a protocol
// error closes it, or stop is set. Closes the socket. library (off: null) and
// frameLog may be null.
void RunSession(int fd, int64_t index, const std::string& peer, const Config& config, const Library* library,
                Reporter& reporter, FrameLog* frameLog, const std::atomic<bool>& stop);

}  // namespace mediasim
