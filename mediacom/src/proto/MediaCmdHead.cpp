/*
 * Builds and reads the packets of the media command protocol. Each packet is a 16-byte head
 * holding 4 magic bytes followed by length, type and checksum as little-endian 32-bit values. The
 * head is followed by an AES-enciphered JSON text padded to whole 16-byte blocks. Sending composes
 * the HEAD and PARAM object, writes it as compact JSON with a trailing newline, enciphers it under
 * one process-wide lock, and packs the head in front of the payload. Receiving deciphers under the
 * same lock, checks that the text begins with the HEAD key, and parses it. Parser failures and
 * exceptions both become plain false or error returns.
 */
#include "mediacom/MediaCmdHead.h"

#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

#include "aeslib.h"
#include "networklib/MyMutex.h"

namespace {

// Writes the value in little-endian byte order whatever the host order; GetLe32 reads it back the
// same way.
void PutLe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t GetLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

// Padding always adds at least one byte: 0 gives 16, 15 gives 16, 16 gives 32 and 20 gives 32.
// Negative input, or input within 32 of INT_MAX, returns -1 so that the sum cannot overflow.
int MediaPaddedLength(int n) {
    if (n < 0 || n > INT_MAX - 32) {
        return -1;
    }
    return ((n + 16) / 16) * 16;
}

// XOR of every byte, so the result never exceeds 255. A null pointer or a length of 0 or less
// gives 0.
uint32_t MediaChecksum(const uint8_t* data, int length) {
    uint8_t sum = 0;
    if (data == nullptr) {
        return 0;
    }
    for (int i = 0; i < length; ++i) {
        sum ^= data[i];
    }
    return sum;
}

// p must have at least 4 readable bytes.
bool MediaHasMagic(const uint8_t* p) { return std::memcmp(p, kMediaMagic, 4) == 0; }

void MediaPackHead(const MediaCmdHead& head, uint8_t out[kMediaCmdHeadSize]) {
    std::memcpy(out, head.magic, 4);
    // The signed length is stored as its 32-bit pattern, and MediaParseHead casts it back.
    PutLe32(out + 4, static_cast<uint32_t>(head.length));
    PutLe32(out + 8, head.type);
    PutLe32(out + 12, head.checksum);
}

MediaCmdHead MediaParseHead(const uint8_t in[kMediaCmdHeadSize]) {
    MediaCmdHead head;
    std::memcpy(head.magic, in, 4);
    head.length = static_cast<int32_t>(GetLe32(in + 4));
    head.type = GetLe32(in + 8);
    head.checksum = GetLe32(in + 12);
    return head;
}

std::string MediaJsonWrite(const Json::Value& value) {
    // One builder per call: the writer keeps no state between texts.
    Json::StreamWriterBuilder builder;
    // Empty indentation gives single-line output, and with emitUTF8 off jsoncpp escapes non-ASCII
    // characters.
    builder["indentation"] = "";
    builder["commentStyle"] = "None";
    builder["emitUTF8"] = false;
    std::string text = Json::writeString(builder, value);
    // Every text ends with a newline after the JSON.
    text.push_back('\n');
    return text;
}

bool MediaJsonParse(const char* text, size_t length, Json::Value& value) {
    if (text == nullptr) {
        return false;
    }
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // Parsing goes into a scratch value, so the caller's value is untouched unless the parse
    // succeeds.
    Json::Value parsed;
    std::string errors;
    // The reader throws on nesting beyond its stack limit; texts come from
    // servers and hosts, so that is just another text that does not parse.
    try {
        if (!reader->parse(text, text + length, &parsed, &errors)) {
            return false;
        }
    } catch (const std::exception&) {
        return false;
    }
    value.swap(parsed);
    return true;
}

CMyMutex& MediaCipherLock() {
    static CMyMutex lock;
    return lock;
}

uint32_t MediaBuildMessageText(uint32_t msgType, const std::string& sessionId, int32_t transNo,
                               const char* paramText, int paramLength, std::string& text) {
    Json::Value root(Json::objectValue);
    Json::Value& head = root["HEAD"];
    // Stored as Int64 so that a type above INT32_MAX stays positive instead of wrapping negative.
    head["MSGTYPE"] = Json::Int64(msgType);
    head["SESSIONID"] = sessionId;
    head["TRANSNO"] = transNo;
    head["VERSION"] = kMediaProtoVersion;
    if (paramText != nullptr && paramLength > 0) {
        // The parameter ends at its first NUL or at paramLength. An empty or unparsable parameter
        // fails the whole message with kMediaErrParamJson.
        size_t n = strnlen(paramText, static_cast<size_t>(paramLength));
        Json::Value param;
        if (n == 0 || !MediaJsonParse(paramText, n, param)) {
            return kMediaErrParamJson;
        }
        root["PARAM"] = param;
    }
    text = MediaJsonWrite(root);
    return 0;
}

int MediaFramePacket(const std::string& text, uint32_t type, uint8_t* out, int outSize) {
    // The INT_MAX - 64 bound keeps both the int conversion and the padding within range.
    if (out == nullptr || text.size() > static_cast<size_t>(INT_MAX - 64)) {
        return -1;
    }
    const int n = static_cast<int>(text.size());
    const int p = MediaPaddedLength(n);
    // out must hold the head plus the padded payload; for a 20-byte text that is 16 + 32 = 48
    // bytes.
    if (p < 0 || outSize < kMediaCmdHeadSize + p) {
        return -1;
    }
    uint8_t* payload = out + kMediaCmdHeadSize;
    // written goes in as the capacity and comes back as the count, which must equal the padded
    // length exactly.
    int written = p;
    int rc;
    {
        // Enciphering and deciphering both run under this one process-wide lock.
        CMyGuard guard(MediaCipherLock());
        guard.Lock();
        rc = aes_Encode(text.data(), n, payload, &written);
    }
    if (rc != 0 || written != p) {
        return -1;
    }
    MediaCmdHead head;
    std::memcpy(head.magic, kMediaMagic, 4);
    head.length = p;
    head.type = type;
    // The checksum covers the enciphered payload, not the plain text.
    head.checksum = MediaChecksum(payload, p);
    MediaPackHead(head, out);
    return kMediaCmdHeadSize + p;
}

uint32_t MediaBuildPacket(uint32_t msgType, const std::string& sessionId, int32_t transNo,
                          const char* paramText, int paramLength, std::vector<uint8_t>& packet) {
    std::string text;
    uint32_t rc = MediaBuildMessageText(msgType, sessionId, transNo, paramText, paramLength, text);
    if (rc != 0) {
        return rc;
    }
    // The packet is sized to exactly what MediaFramePacket writes; a framing failure is reported
    // as kMediaErrNoMemory and leaves packet empty.
    packet.assign(static_cast<size_t>(kMediaCmdHeadSize + MediaPaddedLength(static_cast<int>(text.size()))), 0);
    if (MediaFramePacket(text, msgType, packet.data(), static_cast<int>(packet.size())) < 0) {
        packet.clear();
        return kMediaErrNoMemory;
    }
    return 0;
}

uint32_t MediaBuildPacketFromValue(const Json::Value& root, uint32_t type, std::vector<uint8_t>& packet) {
    std::string text = MediaJsonWrite(root);
    int p = MediaPaddedLength(static_cast<int>(text.size()));
    if (p < 0) {
        return kMediaErrInvalid;
    }
    packet.assign(static_cast<size_t>(kMediaCmdHeadSize + p), 0);
    if (MediaFramePacket(text, type, packet.data(), static_cast<int>(packet.size())) < 0) {
        packet.clear();
        return kMediaErrNoMemory;
    }
    return 0;
}

bool MediaDecodePayload(const uint8_t* payload, int length, std::string& text) {
    text.clear();
    // The payload must be whole cipher blocks; a length of 40, for example, is refused.
    if (payload == nullptr || length <= 0 || length % 16 != 0 || length > INT_MAX - 16) {
        return false;
    }
    // The 16 zero bytes beyond what the decoder may write guarantee that strnlen finds an end, and
    // the text stops at the first NUL.
    std::vector<char> plain(static_cast<size_t>(length) + 16, 0);
    int rc;
    {
        CMyGuard guard(MediaCipherLock());
        guard.Lock();
        rc = aes_Decode(payload, length, plain.data(), length);
    }
    if (rc != 0) {
        return false;
    }
    text.assign(plain.data(), strnlen(plain.data(), plain.size()));
    return true;
}

uint32_t MediaDecodeMessage(const uint8_t* payload, int length, Json::Value& root, std::string& text) {
    if (!MediaDecodePayload(payload, length, text)) {
        return kMediaErrBadMessage;
    }
    // Rejects, before parsing, any text that does not start with exactly these 8 characters,
    // including texts that begin with whitespace or another key; a shorter text also fails the
    // compare.
    if (text.compare(0, 8, "{\"HEAD\":") != 0) {
        return kMediaErrBadMessage;
    }
    if (!MediaJsonParse(text.data(), text.size(), root)) {
        return kMediaErrBadMessage;
    }
    return 0;
}
