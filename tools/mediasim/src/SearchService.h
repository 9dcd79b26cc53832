// The record searches a client sends on a command session, answered from the
// library: calendar (0xF004), files (0xF005) and time bar (0xF006).
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

#include "Config.h"
#include "Library.h"

namespace mediasim {

struct SearchAnswer {
    uint32_t type = 0;      // message type of the answer
    Json::Value param;      // its "PARAM"
    std::string problem;    // why the request was refused; empty when it was answered
};

class SearchService {
public:
    // stream: the content, for the file sizes the file search estimates.
    SearchService(const Library& library, const StreamConfig& stream) : library_(library), stream_(stream) {}

    // Whether the library answers requests of this type.
    static bool Handles(uint32_t type);
    SearchAnswer Answer(uint32_t type, const Json::Value& param) const;

private:
    using Handler = Json::Value (SearchService::*)(const Json::Value&, int64_t, std::string&) const;
    struct Kind {
        uint32_t request;
        uint32_t answer;   // the answer types are the ones the clients look for
        Handler handler;
    };
    static const Kind* FindKind(uint32_t type);

    Json::Value Calendar(const Json::Value& param, int64_t vehicle, std::string& problem) const;
    Json::Value TimeBar(const Json::Value& param, int64_t vehicle, std::string& problem) const;
    Json::Value Files(const Json::Value& param, int64_t vehicle, std::string& problem) const;
    int64_t BytesPerSecond() const;

    const Library& library_;
    const StreamConfig& stream_;
};

}  // namespace mediasim
