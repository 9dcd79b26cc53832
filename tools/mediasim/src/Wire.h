// Framing of the media messages as the simulator needs it: heads, checksums,
// the compact JSON form and enciphered packets, all from qlixmediaproto.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mediasim {

using Bytes = std::vector<uint8_t>;

inline constexpr int kHeadSize = 16;
inline constexpr uint32_t kTypeKeepAlive = 0xF001;
inline constexpr uint32_t kTypeLive = 0xF002;            // register of a live stream
inline constexpr uint32_t kTypeCalendarSearch = 0xF004;
inline constexpr uint32_t kTypeFileSearch = 0xF005;
inline constexpr uint32_t kTypeTimeBarSearch = 0xF006;
inline constexpr uint32_t kTypeRemoteFile = 0xF007;      // register of a playback or download
inline constexpr uint32_t kTypePlayControl = 0xF008;
inline constexpr uint32_t kTypeTalk = 0xF009;
inline constexpr int kVersion = 4096;

struct Head {
    bool magicOk = false;
    int32_t length = 0;
    uint32_t type = 0;
    uint32_t checksum = 0;
};

// Reads 16 bytes.
Head ParseHead(const uint8_t* bytes);
// Appends a head with magic "QLIX".
void AppendHead(Bytes& out, int32_t length, uint32_t type, uint32_t checksum);
uint8_t XorSum(const uint8_t* data, size_t length);
// ((n + 16) / 16) * 16.
int PaddedLength(int n);
// Members sorted, no white space, one trailing line feed.
std::string CompactText(const Json::Value& value);

// A whole enciphered message packet (head and payload) for the message
// written in the compact form. False when the cipher fails.
bool BuildPacket(uint32_t type, const Json::Value& message, Bytes& packet);

// Deciphers a payload: the text up to its first NUL, which must fit the
// length rule. False with a reason in error otherwise.
bool DecipherText(const uint8_t* payload, int length, std::string& text, std::string& error);

}  // namespace mediasim
