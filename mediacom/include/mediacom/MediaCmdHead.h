// Wire format of the media server protocol: the 16-byte command head, the
// compact JSON text and the enciphered message packet built from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

class CMyMutex;

// All integers little-endian on the wire.
struct MediaCmdHead {
    char magic[4];      // "QLIX"
    int32_t length;     // payload bytes after the head (the enciphered length)
    uint32_t type;      // message type, as "MSGTYPE"
    uint32_t checksum;  // XOR of the payload bytes, zero-extended
};

constexpr int kMediaCmdHeadSize = 16;
constexpr char kMediaMagic[4] = {'Q', 'L', 'I', 'X'};
constexpr int32_t kMediaProtoVersion = 4096;

// Message types the library itself acts on.
constexpr uint32_t kMediaMsgKeepAlive = 0xF001;
constexpr uint32_t kMediaMsgRealTime = 0xF002;
constexpr uint32_t kMediaMsgRemoteFile = 0xF007;
constexpr uint32_t kMediaMsgPlayControl = 0xF008;
constexpr uint32_t kMediaMsgTalkAudio = 0xF009;
constexpr uint32_t kMediaMsgCmdFirst = 0xF00B;
constexpr uint32_t kMediaMsgTimeBar = 6;

// Result codes of this layer.
constexpr uint32_t kMediaErrParamJson = 0x80030019;  // parameter text is not JSON
constexpr uint32_t kMediaErrBadMessage = 0x80F00018; // received text is not a message
constexpr uint32_t kMediaErrNoMemory = 0x80050001;
constexpr uint32_t kMediaErrInvalid = 0x80060000;

// ((n + 16) / 16) * 16: always 1 to 16 bytes more than the text; -1 for n < 0
// or a result that does not fit an int.
int MediaPaddedLength(int n);

// XOR of the bytes, zero-extended; 0 for no bytes.
uint32_t MediaChecksum(const uint8_t* data, int length);

// True when the 4 bytes at p are "QLIX".
bool MediaHasMagic(const uint8_t* p);

// Writes the head as 16 little-endian bytes.
void MediaPackHead(const MediaCmdHead& head, uint8_t out[kMediaCmdHeadSize]);
// Reads 16 bytes into a head; the magic is copied, not checked.
MediaCmdHead MediaParseHead(const uint8_t in[kMediaCmdHeadSize]);

// The compact form: members in ascending byte order, no white space, exactly
// one trailing line feed.
std::string MediaJsonWrite(const Json::Value& value);
// Parses one JSON value; like the reader the peers use, bytes after a complete
// value are ignored. False (value untouched) when the text does not parse.
bool MediaJsonParse(const char* text, size_t length, Json::Value& value);

// The process-wide lock every cipher call is made under.
CMyMutex& MediaCipherLock();

// The plain text of an outgoing message: {"HEAD":{"MSGTYPE","SESSIONID",
// "TRANSNO","VERSION":4096}[,"PARAM":...]}. paramText null or empty gives no
// "PARAM". 0, or kMediaErrParamJson when the parameter text does not parse.
uint32_t MediaBuildMessageText(uint32_t msgType, const std::string& sessionId, int32_t transNo,
                               const char* paramText, int paramLength, std::string& text);

// Enciphers text under the cipher lock and writes head + payload to out.
// Returns the packet length (16 + padded length), or -1 when out is too small
// or the cipher fails.
int MediaFramePacket(const std::string& text, uint32_t type, uint8_t* out, int outSize);

// MediaBuildMessageText then MediaFramePacket into packet. 0 or an error code.
uint32_t MediaBuildPacket(uint32_t msgType, const std::string& sessionId, int32_t transNo,
                          const char* paramText, int paramLength, std::vector<uint8_t>& packet);
// Frames an already built plain text (a register message, a server answer).
uint32_t MediaBuildPacketFromValue(const Json::Value& root, uint32_t type, std::vector<uint8_t>& packet);

// Deciphers a received payload under the cipher lock into a zero-filled buffer
// the payload's size (plus a NUL) and returns the text up to its first NUL.
// False for a length that is not a positive multiple of 16, or a cipher failure.
bool MediaDecodePayload(const uint8_t* payload, int length, std::string& text);

// A received message: deciphered, must start with {"HEAD": and parse.
// 0 or kMediaErrBadMessage; text holds the deciphered text either way.
uint32_t MediaDecodeMessage(const uint8_t* payload, int length, Json::Value& root, std::string& text);
