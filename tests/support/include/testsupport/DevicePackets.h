// Reading device streams back in tests: the packet headers of the four
// formats, frames grouped from their packets, the simulator's frame log, and
// a shell command's output (ffprobe).
#pragma once

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/TempDir.h"
#include "testsupport/Wait.h"

namespace mediasimtest {

using Bytes = std::vector<uint8_t>;

enum class Fmt { kStdSc, kStdSp, kS2015, kSmf };

inline bool Dated(Fmt f) { return f == Fmt::kS2015 || f == Fmt::kSmf; }

// One packet as read from the stream.
struct Pkt {
    size_t offset = 0;   // in the stream
    Bytes header;
    Bytes payload;
    int stream = 0;
    int type = 0;
    int codec = 0;
    bool end = false;
    int position = 0;    // stdsc/stdsp: low bits of the type byte
    uint16_t seq = 0;
    uint16_t frame = 0;  // dated formats
    uint64_t pts = 0;
};

struct Scan {
    std::vector<Pkt> packets;
    // Bytes that start no header: (offset, length) runs.
    std::vector<std::pair<size_t, size_t>> skipped;
    Bytes skippedBytes;
};

inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

inline uint64_t Get64(const uint8_t* p, bool bigEndian) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        v |= uint64_t(p[i]) << (bigEndian ? 56 - 8 * i : 8 * i);
    }
    return v;
}

// The header at p, or 0 when p starts none; the header length and the
// payload length from the layout table.
inline size_t Recognise(Fmt f, const uint8_t* p, size_t avail, size_t& payload) {
    if (Dated(f)) {
        if (avail < 26) {
            return 0;
        }
        const bool magic = f == Fmt::kS2015 ? std::equal(p, p + 4, "01cd")
                                            : (p[0] >= 0x30 && p[0] <= 0x4F && std::equal(p + 1, p + 4, "0cd"));
        if (!magic) {
            return 0;
        }
        payload = Get16(p + 24);
        return 26;
    }
    const size_t shift = f == Fmt::kStdSp ? 4 : 0;
    if (avail < shift + 14) {
        return 0;
    }
    const uint8_t* h = p + shift;
    if ((h[0] & 0xE0) != 0x80 || (h[0] & 0x0F) != 1 || h[11] > 0x4F) {
        return 0;
    }
    const int type = h[11] >> 4;
    const size_t header = type <= 2 ? 26 : (type == 3 ? 22 : 14);
    if (avail < shift + header) {
        return 0;
    }
    payload = Get16(h + header - 2);
    return shift + header;
}

inline Scan ScanPackets(Fmt f, const Bytes& b, bool bigEndianPts) {
    Scan scan;
    size_t i = 0;
    while (i < b.size()) {
        size_t length = 0;
        const size_t header = Recognise(f, b.data() + i, b.size() - i, length);
        if (header == 0) {
            if (b.size() - i < 30) {
                break;  // perhaps a header still arriving
            }
            if (!scan.skipped.empty() && scan.skipped.back().first + scan.skipped.back().second == i) {
                ++scan.skipped.back().second;
            } else {
                scan.skipped.push_back({i, 1});
            }
            scan.skippedBytes.push_back(b[i]);
            ++i;
            continue;
        }
        if (i + header + length > b.size()) {
            break;
        }
        Pkt k;
        k.offset = i;
        k.header.assign(b.begin() + std::ptrdiff_t(i), b.begin() + std::ptrdiff_t(i + header));
        k.payload.assign(b.begin() + std::ptrdiff_t(i + header), b.begin() + std::ptrdiff_t(i + header + length));
        const uint8_t* p = k.header.data();
        if (Dated(f)) {
            k.stream = f == Fmt::kSmf ? p[0] - 0x30 : 0;
            k.seq = Get16(p + 4);
            k.frame = Get16(p + 6);
            k.type = p[8];
            k.end = (p[9] & 0x80) != 0;
            k.codec = p[9] & 0x7F;
            k.pts = Get64(p + 10, true);
        } else {
            const uint8_t* h = p + (f == Fmt::kStdSp ? 4 : 0);
            k.type = h[11] >> 4;
            k.position = h[11] & 0x0F;
            k.end = (h[1] & 0x80) != 0;
            k.codec = h[1] & 0x7F;
            k.seq = Get16(h + 2);
            k.pts = k.type <= 3 ? Get64(h + 12, bigEndianPts) : 0;
        }
        scan.packets.push_back(std::move(k));
        i += header + length;
    }
    return scan;
}

// Packets of one frame in arrival order. Frames are sent whole: the dated
// formats' frame is a run of one stream's frame number, a stdsc/stdsp frame
// begins with a packet whose position starts a frame.
inline std::vector<std::vector<const Pkt*>> GroupFrames(Fmt f, const Scan& scan) {
    std::vector<std::vector<const Pkt*>> frames;
    for (const Pkt& k : scan.packets) {
        bool starts = frames.empty();
        if (!starts) {
            const Pkt& prev = *frames.back().front();
            starts = Dated(f) ? (k.stream != prev.stream || k.frame != prev.frame) : k.position <= 1;
        }
        if (starts) {
            frames.emplace_back();
        }
        frames.back().push_back(&k);
    }
    return frames;
}

inline uint64_t Fnv1a(const Bytes& b) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t c : b) {
        h = (h ^ c) * 0x100000001b3ull;
    }
    return h;
}

// 16 hex digits, as the frame log writes a hash.
inline std::string Hex16(uint64_t v) {
    char text[20];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

// The simulator's frame log, one object per line.
inline std::vector<Json::Value> ReadFrameLog(const std::string& path) {
    std::vector<Json::Value> lines;
    std::istringstream in(testsupport::readFile(path));
    std::string line;
    Json::CharReaderBuilder b;
    while (std::getline(in, line)) {
        Json::Value v;
        std::string errs;
        std::unique_ptr<Json::CharReader> r(b.newCharReader());
        EXPECT_TRUE(r->parse(line.data(), line.data() + line.size(), &v, &errs)) << line;
        lines.push_back(v);
    }
    return lines;
}

// A JSON file such as the stats; null when it cannot be read.
inline Json::Value ReadJsonFile(const std::string& path) {
    Json::Value v;
    std::istringstream in(testsupport::readFile(path));
    Json::CharReaderBuilder b;
    std::string errs;
    Json::parseFromStream(b, in, &v, &errs);
    return v;
}

// A recorded stream is whole once every stream's end packet came.
inline auto EndsSeen(Fmt f, int streams) {
    return [f, streams](const Bytes& b) {
        int ends = 0;
        for (const Pkt& k : ScanPackets(f, b, false).packets) {
            ends += k.type == 4 && k.codec == 0 ? 1 : 0;
        }
        return ends >= streams;
    };
}

// Runs a shell command, its stdout and stderr into out; the exit status.
inline int RunCommand(const std::string& command, std::string& out) {
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        return -1;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One frame of a dated stream (s20150608, smf20150608) as it arrived.
struct ArrivedFrame {
    int stream = 0;
    int type = 0;
    int codec = 0;
    uint16_t number = 0;
    uint64_t pts = 0;
    Bytes payload;                        // the payloads of its packets put together
    testsupport::Clock::time_point at;    // when its last packet was in
};

// Frames of a dated stream as its bytes come in. Packets of a frame are taken
// in the order they come (streams without packet faults).
class DatedFrameReader {
public:
    explicit DatedFrameReader(Fmt fmt) : fmt_(fmt) {}

    void Add(const Bytes& bytes, testsupport::Clock::time_point at) {
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        size_t i = 0;
        while (buffer_.size() - i >= 26) {
            size_t length = 0;
            const size_t header = Recognise(fmt_, buffer_.data() + i, buffer_.size() - i, length);
            if (header == 0) {
                ++garbage_;
                ++i;
                continue;
            }
            if (buffer_.size() - i < header + length) {
                break;
            }
            const uint8_t* p = buffer_.data() + i;
            const int stream = fmt_ == Fmt::kSmf ? p[0] - 0x30 : 0;
            ArrivedFrame& f = partial_[stream];
            f.stream = stream;
            f.number = Get16(p + 6);
            f.type = p[8];
            f.codec = p[9] & 0x7F;
            f.pts = Get64(p + 10, true);
            f.payload.insert(f.payload.end(), p + header, p + header + length);
            if ((p[9] & 0x80) != 0) {
                f.at = at;
                frames_.push_back(std::move(f));
                partial_.erase(stream);
            }
            i += header + length;
        }
        buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(i));
    }

    const std::vector<ArrivedFrame>& frames() const { return frames_; }
    size_t garbage() const { return garbage_; }

private:
    Fmt fmt_;
    Bytes buffer_;
    std::map<int, ArrivedFrame> partial_;
    std::vector<ArrivedFrame> frames_;
    size_t garbage_ = 0;
};

}  // namespace mediasimtest
