// The AVI writer fed arbitrary frame records, one file per input. The input is
// a run of records, each
//   control  type in bits 0-2 (4-7 are not frame types), length mode in
//            bits 3-4 (1: negative, 2: beyond the limit), null data when
//            bits 5-7 are all set
//   codec    index into a table of audio types
//   head     header length (mod 32)
//   length   16-bit little-endian payload length (cut to what the input holds)
//   step     time stamp step
// followed by the payload. Every record's bytes lie in an allocation of exactly
// header + payload, so any read past them is caught. The file is written into a
// folder of its own, and what the results say is checked against the disk.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "MediaDataHandler.h"
#include "aviwriter.h"

namespace {

constexpr uint8_t kCodecs[] = {6, 7, 8, 26, 28, 5, 1, 99};

// A folder of its own, removed (with the writer's sub-folder) at exit.
char g_folder[] = "/tmp/fuzz_aviwriter-XXXXXX";

const char* Folder() {
    static const bool made = [] {
        if (mkdtemp(g_folder) == nullptr) std::abort();
        std::atexit([] {
            rmdir((std::string(g_folder) + "/rec").c_str());
            rmdir(g_folder);
        });
        return true;
    }();
    (void)made;
    return g_folder;
}

bool Exists(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

bool KnownInputResult(uint32_t r) {
    switch (r) {
        case 0: case AVI_E_TYPE: case AVI_E_FRAME: case AVI_E_WAIT_KEY:
        case AVI_E_CONVERT: case AVI_E_PICTURE:
            return true;
        default:
            return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    static const bool initialised = [] {
        OCX_BASECONFIG config{};
        return avi_Init(&config) == 0;
    }();
    if (!initialised) std::abort();

    // A sub-folder the writer has to create.
    const std::string base = std::string(Folder()) + "/rec/take";
    void* avi = avi_Create(base.c_str());
    if (avi == nullptr) std::abort();

    uint64_t stamp = 1000;
    uint32_t videoWritten = 0;
    size_t at = 0;
    while (at + 6 <= size) {
        const uint8_t control = data[at];
        const uint8_t codec = kCodecs[data[at + 1] % 8];
        const uint8_t head = data[at + 2] % 32;
        size_t length = data[at + 3] | (size_t(data[at + 4]) << 8);
        stamp += data[at + 5];
        at += 6;
        if (length > size - at) length = size - at;

        std::vector<uint8_t> bytes(head + length, 0xA5);
        for (size_t i = 0; i < length; ++i) bytes[head + i] = data[at + i];
        at += length;

        MediaFrameRecord r{};
        r.nTimeStamp = stamp;
        r.nFrameType = control & 7;
        r.nCodec = codec;
        r.nHeadLen = head;
        r.nPayloadLen = int32_t(length);
        r.pData = bytes.data();
        const int mode = (control >> 3) & 3;
        if (mode == 1) r.nPayloadLen = -int32_t(length) - 1;
        if (mode == 2) r.nPayloadLen = AVI_MAX_FRAME_BYTES + 1 + int32_t(length);
        if ((control >> 5) == 7) r.pData = nullptr;

        const uint32_t result = uint32_t(avi_InputStream(avi, &r));
        if (!KnownInputResult(result)) std::abort();
        if (result == 0 && r.nFrameType != 3) ++videoWritten;
        // Bad records are always refused.
        if ((mode == 1 || mode == 2 || r.pData == nullptr || length == 0 || r.nFrameType > 3) && result == 0) {
            std::abort();
        }
    }

    const std::string final = base + ".avi";
    const std::string temporary = final + ".tmp";
    const uint32_t end = uint32_t(avi_End(avi));
    if (videoWritten == 0) {
        if (end != AVI_E_NO_VIDEO || Exists(temporary) || Exists(final)) std::abort();
    } else {
        if (end != 0 || Exists(temporary) || !Exists(final)) std::abort();
        struct stat st{};
        stat(final.c_str(), &st);
        // The RIFF size describes the file.
        FILE* f = std::fopen(final.c_str(), "rb");
        uint8_t riff[8] = {};
        if (f == nullptr || std::fread(riff, 1, 8, f) != 8) std::abort();
        std::fclose(f);
        const uint32_t riffSize = riff[4] | (riff[5] << 8) | (riff[6] << 16) | (uint32_t(riff[7]) << 24);
        if (uint64_t(riffSize) + 8 != uint64_t(st.st_size)) std::abort();
    }
    unlink(final.c_str());
    unlink(temporary.c_str());
    return 0;
}
