// A strict reader of the AVI files the writer makes: the 326-byte header, the
// chunks of the movi list walked one by one (padding checked), and the index.
// Anything out of place is reported in `error`.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace avitest {

inline uint32_t Le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | static_cast<uint8_t>(s[at + size_t(i)]);
    }
    return v;
}

inline uint16_t Le16(const std::string& s, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8));
}

struct Chunk {
    std::string id;
    uint32_t offset = 0;  // of the id, from the start of the file
    uint32_t size = 0;
    std::string data;
};

struct IndexEntry {
    std::string id;
    uint32_t flags = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
};

struct AviFile {
    std::string bytes;
    std::string error;  // empty when the layout holds together
    std::vector<Chunk> chunks;
    std::vector<IndexEntry> index;
    bool hasIndex = false;

    uint32_t At32(size_t offset) const { return Le32(bytes, offset); }
    uint16_t At16(size_t offset) const { return Le16(bytes, offset); }
    std::string Id(size_t offset) const { return bytes.substr(offset, 4); }
    size_t Count(const std::string& id) const {
        size_t n = 0;
        for (const Chunk& c : chunks) {
            n += c.id == id ? 1 : 0;
        }
        return n;
    }
};

inline AviFile ReadAvi(const std::string& bytes) {
    AviFile f;
    f.bytes = bytes;
    if (bytes.size() < 326 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "AVI ") != 0 ||
        bytes.compare(314, 4, "LIST") != 0 || bytes.compare(322, 4, "movi") != 0) {
        f.error = "no 326-byte AVI header";
        return f;
    }
    const uint32_t moviSize = f.At32(318);
    // A file that was never finished has a zero movi size: walk to the end then.
    const size_t moviEnd = moviSize == 0 ? bytes.size() : size_t(322) + moviSize;
    if (moviEnd > bytes.size()) {
        f.error = "movi list runs past the end of the file";
        return f;
    }
    size_t at = 326;
    while (at + 8 <= moviEnd) {
        Chunk c;
        c.id = f.Id(at);
        c.offset = static_cast<uint32_t>(at);
        c.size = f.At32(at + 4);
        if (c.id != "00dc" && c.id != "01wb") {
            f.error = "unknown chunk id at " + std::to_string(at);
            return f;
        }
        const size_t padded = size_t(c.size) + (c.size & 1);
        if (at + 8 + padded > moviEnd) {
            f.error = "chunk at " + std::to_string(at) + " runs past the movi list";
            return f;
        }
        c.data = bytes.substr(at + 8, c.size);
        if ((c.size & 1) != 0 && bytes[at + 8 + c.size] != '\0') {
            f.error = "pad byte after the odd chunk at " + std::to_string(at) + " is not zero";
            return f;
        }
        f.chunks.push_back(std::move(c));
        at += 8 + padded;
    }
    if (at != moviEnd) {
        f.error = "movi list does not end on a chunk boundary";
        return f;
    }
    if (moviSize == 0) {
        return f;
    }
    if (at + 8 > bytes.size() || f.Id(at) != "idx1") {
        f.error = "no idx1 after the movi list";
        return f;
    }
    const uint32_t indexSize = f.At32(at + 4);
    if (indexSize % 16 != 0 || at + 8 + indexSize != bytes.size()) {
        f.error = "idx1 size does not end the file";
        return f;
    }
    f.hasIndex = true;
    for (size_t e = at + 8; e < bytes.size(); e += 16) {
        f.index.push_back({f.Id(e), f.At32(e + 4), f.At32(e + 8), f.At32(e + 12)});
    }
    if (f.At32(4) != bytes.size() - 8) {
        f.error = "RIFF size is not the file size - 8";
    }
    return f;
}

}  // namespace avitest
