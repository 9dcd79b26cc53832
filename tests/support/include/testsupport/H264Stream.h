// H.264 streams for tests: made by the ffmpeg command-line tool, split into
// access units the way a device sends them (one unit per frame).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// Runs a shell command; true when it exits with 0.
inline bool RunCommand(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// Splits an Annex B byte stream into access units. A unit ends before an
// access unit delimiter, SEI, SPS or PPS, or before a slice whose
// first_mb_in_slice is 0 (its first bit after the header is 1), once the unit
// holds a slice. Parameter sets and SEI travel with the picture after them.
inline std::vector<std::string> SplitAccessUnits(const std::string& stream) {
    struct Nal {
        size_t begin;   // start code, with its leading zero byte when there is one
        size_t header;  // NAL header byte
    };
    std::vector<Nal> nals;
    const size_t n = stream.size();
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(stream[i]); };
    for (size_t i = 0; i + 3 < n; ++i) {
        if (byte(i) == 0 && byte(i + 1) == 0 && byte(i + 2) == 1) {
            const size_t begin = (i > 0 && byte(i - 1) == 0) ? i - 1 : i;
            nals.push_back({begin, i + 3});
            i += 2;
        }
    }
    std::vector<std::string> units;
    size_t unitBegin = nals.empty() ? 0 : nals.front().begin;
    bool haveSlice = false;
    for (const Nal& nal : nals) {
        const int type = byte(nal.header) & 0x1F;
        const bool slice = type == 1 || type == 5;
        const bool firstMb = slice && nal.header + 1 < n && (byte(nal.header + 1) & 0x80) != 0;
        const bool opens = type == 6 || type == 7 || type == 8 || type == 9 || firstMb;
        if (haveSlice && opens) {
            units.push_back(stream.substr(unitBegin, nal.begin - unitBegin));
            unitBegin = nal.begin;
            haveSlice = false;
        }
        haveSlice = haveSlice || slice;
    }
    if (unitBegin < n && !nals.empty()) {
        units.push_back(stream.substr(unitBegin));
    }
    return units;
}

// The access units of the Annex B stream a command writes to path; empty when
// the command fails. The file is removed.
inline std::vector<std::string> UnitsOfCommand(const std::string& command, const std::string& path) {
    std::vector<std::string> units;
    if (RunCommand(command)) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        units = SplitAccessUnits(s.str());
    }
    std::remove(path.c_str());
    return units;
}

// Whether an access unit holds a slice of an IDR picture (a key frame).
inline bool IsKeyUnit(const std::string& unit) {
    for (size_t i = 0; i + 3 < unit.size(); ++i) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (uint8_t(unit[i + 3]) & 0x1F) == 5) {
            return true;
        }
    }
    return false;
}

}  // namespace testsupport
