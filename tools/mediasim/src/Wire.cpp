// The simulator's view of the wire format, on top of the project's one
// implementation of it (qlixmediaproto).
#include "Wire.h"

#include <mediacom/MediaCmdHead.h>

#include <algorithm>
#include <iterator>

namespace mediasim {

// The magic is checked separately from the parse, so a head with a wrong magic still gives its
// length, type and checksum for the caller to report.
Head ParseHead(const uint8_t* bytes) {
    const MediaCmdHead m = MediaParseHead(bytes);
    Head h;
    h.magicOk = MediaHasMagic(bytes);
    h.length = m.length;
    h.type = m.type;
    h.checksum = m.checksum;
    return h;
}

void AppendHead(Bytes& out, int32_t length, uint32_t type, uint32_t checksum) {
    MediaCmdHead m{};
    // Every head written carries the wire library's magic.
    std::copy(std::begin(kMediaMagic), std::end(kMediaMagic), m.magic);
    m.length = length;
    m.type = type;
    m.checksum = checksum;
    uint8_t raw[kMediaCmdHeadSize];
    MediaPackHead(m, raw);
    out.insert(out.end(), raw, raw + kMediaCmdHeadSize);
}

// Keeps only the low byte of the library's checksum.
uint8_t XorSum(const uint8_t* data, size_t length) { return uint8_t(MediaChecksum(data, int(length))); }

int PaddedLength(int n) { return MediaPaddedLength(n); }

std::string CompactText(const Json::Value& value) { return MediaJsonWrite(value); }

bool BuildPacket(uint32_t type, const Json::Value& message, Bytes& packet) {
    // The library reports success as 0.
    return MediaBuildPacketFromValue(message, type, packet) == 0;
}

bool DecipherText(const uint8_t* payload, int length, std::string& text, std::string& error) {
    // The cipher works in whole 16-byte blocks, so other lengths are refused before deciphering.
    if (length <= 0 || length % 16 != 0) {
        error = "payload length " + std::to_string(length) + " is not a positive multiple of 16";
        return false;
    }
    if (!MediaDecodePayload(payload, length, text)) {
        error = "the cipher failed on " + std::to_string(length) + " bytes";
        return false;
    }
    // The length rule: 1 to 16 bytes of zero padding after the text.
    if (PaddedLength(int(text.size())) != length) {
        error = "payload length " + std::to_string(length) + " does not fit a text of " +
                std::to_string(text.size()) + " bytes";
        return false;
    }
    return true;
}

}  // namespace mediasim
