/*
 * Writes mono 16-bit PCM WAV files at kTalkSampleRate. Open writes the 44-byte header with both
 * size fields zero. Each Append writes its samples at the end of the file, then rewrites the RIFF
 * and data sizes in place and flushes, so the file on disk is a complete WAV after every call. The
 * destructor closes the file.
 */
#include "WavWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "TalkCodec.h"

namespace mediasim {

namespace {

constexpr size_t kHeaderBytes = 44;
constexpr long kRiffSizeAt = 4;
constexpr long kDataSizeAt = 40;
constexpr uint16_t kPcmFormat = 1;
constexpr uint16_t kChannels = 1;
constexpr uint16_t kBits = 16;
// The sizes are 32-bit: a file stops growing before they would wrap.
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - kHeaderBytes;

// Little-endian, low byte first, as WAV fields are stored.
void Put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void Put32(uint8_t* p, uint32_t v) {
    Put16(p, v);
    Put16(p + 2, v >> 16);
}

}  // namespace

WavWriter::~WavWriter() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

bool WavWriter::Open(const std::string& path, std::string& error) {
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    path_ = path;
    uint8_t h[kHeaderBytes] = {};
    std::memcpy(h, "RIFF", 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    // 16 is the length of the PCM format chunk body that follows.
    Put32(h + 16, 16);
    Put16(h + 20, kPcmFormat);
    Put16(h + 22, kChannels);
    Put32(h + 24, uint32_t(kTalkSampleRate));
    // Byte rate is samples per second times 2 bytes for mono 16-bit; the block align below is
    // those same 2 bytes.
    Put32(h + 28, uint32_t(kTalkSampleRate) * kChannels * kBits / 8);
    Put16(h + 32, kChannels * kBits / 8);
    Put16(h + 34, kBits);
    std::memcpy(h + 36, "data", 4);
    if (std::fwrite(h, 1, sizeof h, file_) != sizeof h) {
        error = "cannot write " + path;
        return false;
    }
    // Writes the zero sizes of an empty data chunk and flushes, so a just-opened file is already a
    // valid WAV.
    return WriteSizes(error);
}

bool WavWriter::Append(const int16_t* samples, size_t count, std::string& error) {
    if (file_ == nullptr) {
        error = "no file";
        return false;
    }
    // Once the cap is reached, count becomes 0 and Append still succeeds while writing nothing.
    count = size_t(std::min<uint64_t>(count, (kMaxDataBytes - dataBytes_) / 2));
    std::vector<uint8_t> bytes(count * 2);
    for (size_t i = 0; i < count; ++i) {
        Put16(bytes.data() + 2 * i, uint16_t(samples[i]));
    }
    // The seek to the end is needed because WriteSizes leaves the file position inside the header.
    if (std::fseek(file_, 0, SEEK_END) != 0 || std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
        error = "cannot write " + path_;
        return false;
    }
    dataBytes_ += bytes.size();
    return WriteSizes(error);
}

bool WavWriter::WriteSizes(std::string& error) {
    uint8_t v[4];
    // The RIFF size counts everything after its own 8 bytes; for example, 800 samples make 1600
    // data bytes and a RIFF size of 1636.
    Put32(v, uint32_t(dataBytes_ + kHeaderBytes - 8));
    bool ok = std::fseek(file_, kRiffSizeAt, SEEK_SET) == 0 && std::fwrite(v, 1, 4, file_) == 4;
    Put32(v, uint32_t(dataBytes_));
    ok = ok && std::fseek(file_, kDataSizeAt, SEEK_SET) == 0 && std::fwrite(v, 1, 4, file_) == 4;
    // Flushing after each update lets a test read the file while the session still runs.
    ok = ok && std::fflush(file_) == 0;
    if (!ok) {
        error = "cannot write the header of " + path_;
    }
    return ok;
}

}  // namespace mediasim
