// The register of a playback or download (0xF007) read against the library:
// which channels, and which recorded stretches of each, in the order asked.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Library.h"

namespace mediasim {

// Recorded seconds [from, to] of one channel. The run of recordings it lies
// in starts at runStart: a key frame before from is looked for back to there.
struct PlayPiece {
    int64_t channel = 1;
    int64_t from = 0;
    int64_t to = 0;
    int64_t runStart = 0;
};

class PlaybackRequest {
public:
    // Whether a register is the library's: it names a vehicle by an integer "VEHICLEID".
    static bool NamesVehicle(const Json::Value& param);

    // Reads the register's "PARAM"; false with the ERRORCODE and the reason.
    bool Read(const Json::Value& param, const Library& library, int64_t& code, std::string& problem);

    int64_t vehicle() const { return vehicle_; }
    bool download() const { return download_; }
    bool multi() const { return multi_; }
    // Channels that have something to send, ascending.
    const std::vector<int64_t>& channels() const { return channels_; }
    const std::vector<PlayPiece>& pieces() const { return pieces_; }
    // The pieces from second t on: the one that holds t starts there, those
    // that end before t are left out.
    std::vector<PlayPiece> From(int64_t t) const;

private:
    int64_t vehicle_ = 0;
    bool download_ = false;
    bool multi_ = false;
    std::vector<int64_t> channels_;
    std::vector<PlayPiece> pieces_;
};

}  // namespace mediasim
