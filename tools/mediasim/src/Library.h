// The recorder's library: vehicles, their channels and the recorded segments
// of each channel, built once from the config and read by every session.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Config.h"

namespace mediasim {

// ERRORCODE of a search answer or a register answer that the library refuses.
inline constexpr int64_t kErrorNoVehicle = 2;     // the vehicle is not in the library
inline constexpr int64_t kErrorBadParameter = 3;  // a member is missing, of the wrong kind or out of range
inline constexpr int64_t kErrorNoRecording = 4;   // nothing recorded in the requested range
inline constexpr int64_t kErrorNoContent = 5;     // the video or audio could not be made

// A time range in seconds, both ends included.
struct Span {
    int64_t start = 0;
    int64_t end = 0;
};

// Start of the UTC day that holds t.
int64_t DayOf(int64_t t);

class Library {
public:
    // startTime: the day of the standard recordings when the config names no days and no segments.
    Library(const LibraryConfig& config, int64_t startTime);

    bool HasVehicle(int64_t vehicle) const { return channels_.count(vehicle) != 0; }
    // Channels of the vehicle (0 when it is not in the library).
    int64_t Channels(int64_t vehicle) const;
    // The vehicle's recordings by channel, then start, then type.
    const std::vector<Recording>& Recordings(int64_t vehicle) const;
    // Where the channel has recordings of any type within [from, to], merged
    // into runs; each run clipped to [from, to], with the start of the whole
    // run (before clipping) in runStarts.
    std::vector<Span> Covered(int64_t vehicle, int64_t channel, int64_t from, int64_t to,
                              std::vector<int64_t>* runStarts = nullptr) const;
    std::string Describe() const;

private:
    std::map<int64_t, int64_t> channels_;
    std::map<int64_t, std::vector<Recording>> recordings_;
    // Per vehicle and channel: runs of recordings of any type, touching or
    // overlapping segments merged, by start.
    std::map<std::pair<int64_t, int64_t>, std::vector<Span>> runs_;
};

}  // namespace mediasim
