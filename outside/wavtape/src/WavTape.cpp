#include "WavTape.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include "MediaDataHandler.h"
#include "pcmconvert.h"
#include "platform/DebugSink.h"
#include "platform/Drives.h"
#include "wavtape.h"

namespace {

void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void PutLe32(uint8_t* p, uint32_t v) {
    PutLe16(p, uint16_t(v));
    PutLe16(p + 2, uint16_t(v >> 16));
}

// Writes all of it at the offset (short writes and interruptions retried).
bool WriteAt(int fd, const uint8_t* data, size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t n = pwrite(fd, data, size, offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= size_t(n);
        offset += n;
    }
    return true;
}

// The RIFF size field must fit 32 bits: 36 header bytes plus the data.
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - (CWavTape::kHeaderBytes - 8);

}  // namespace

CWavTape* CWavTape::Create(const std::string& path) {
    const std::string resolved = platform::ResolvePath(path);
    if (resolved.empty()) {
        return nullptr;
    }
    const size_t slash = resolved.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !platform::CreateDirectories(resolved.substr(0, slash))) {
        return nullptr;
    }
    // O_EXCL: a recording never replaces a file that is already there.
    const int fd = open(resolved.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) {
            platform::DebugPrintfA("wav file exists already, not overwritten: %s\n", resolved.c_str());
        }
        return nullptr;
    }
    void* converter = au2p_Create();
    CWavTape* tape = converter != nullptr ? new (std::nothrow) CWavTape(fd, converter) : nullptr;
    if (tape == nullptr || !tape->WriteHeader()) {
        delete tape;
        if (tape == nullptr) {
            au2p_End(converter);
            close(fd);
        }
        unlink(resolved.c_str());
        return nullptr;
    }
    return tape;
}

CWavTape::~CWavTape() {
    au2p_End(m_converter);
    close(m_fd);
}

bool CWavTape::WriteHeader() {
    uint8_t h[kHeaderBytes];
    std::memcpy(h, "RIFF", 4);
    PutLe32(h + 4, kHeaderBytes - 8 + m_dataBytes);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    PutLe32(h + 16, 16);
    PutLe16(h + 20, 1);       // PCM
    PutLe16(h + 22, 1);       // mono
    PutLe32(h + 24, 8000);    // samples per second
    PutLe32(h + 28, 16000);   // bytes per second
    PutLe16(h + 32, 2);       // block
    PutLe16(h + 34, 16);      // bits
    std::memcpy(h + 36, "data", 4);
    PutLe32(h + 40, m_dataBytes);
    // One write of the whole header: both sizes change together.
    return WriteAt(m_fd, h, sizeof h, 0);
}

uint32_t CWavTape::Input(const MediaFrameRecord& frame) {
    if (frame.nFrameType != 3) {
        return PCMR_E_NOT_AUDIO;
    }
    if (frame.pData == nullptr || frame.nPayloadLen <= 0) {
        return PCMR_E_CONVERT;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    int length = frame.nPayloadLen;
    const unsigned char* pcm = au2p_InputStream(m_converter, frame.pData + frame.nHeadLen, &length, frame.nCodec);
    if (pcm == nullptr || length <= 0) {
        return PCMR_E_CONVERT;
    }
    if (m_dataBytes + uint64_t(length) > kMaxDataBytes) {
        return PCMR_E_FULL;
    }
    // Data first, then the sizes: a stop in between leaves the previous,
    // still valid header.
    if (!WriteAt(m_fd, pcm, size_t(length), off_t(kHeaderBytes + m_dataBytes))) {
        return PCMR_E_WRITE;
    }
    m_dataBytes += uint32_t(length);
    if (!WriteHeader()) {
        return PCMR_E_WRITE;
    }
    return 0;
}
