// Byte-exact checks of the media protocol framing and the compact JSON writer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "aeslib.h"
#include "mediacom/MediaCmdHead.h"

namespace {

// Assembles four bytes as a little-endian 32-bit value; p[3] is widened before the shift because a
// byte of 0x80 or more shifted left by 24 as an int would reach the sign bit.
uint32_t Le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Sizes the buffer to exactly the 16-byte head plus the padded payload, so the return value must
// equal the whole buffer size.
std::vector<uint8_t> Frame(const std::string& text, uint32_t type) {
    std::vector<uint8_t> packet(static_cast<size_t>(16 + MediaPaddedLength(static_cast<int>(text.size()))));
    int n = MediaFramePacket(text, type, packet.data(), static_cast<int>(packet.size()));
    EXPECT_EQ(n, static_cast<int>(packet.size()));
    return packet;
}

}  // namespace

// The rule is a round-up to the next multiple of 16 that always adds at least one byte, so an
// exact multiple grows by a full block: 1000 / 16 = 62 whole blocks, plus one, gives 63 * 16 =
// 1008, and 16 gives 32.
TEST(MediaProto, PaddedLengthRule) {
    struct {
        int text;
        int padded;
    } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {31, 32}, {32, 48}, {47, 48}, {48, 64}, {1000, 1008}};
    for (auto c : cases) {
        EXPECT_EQ(MediaPaddedLength(c.text), c.padded) << c.text;
        // Each padded length must also match the cipher library's own padding, since the payload
        // is that cipher's output.
        EXPECT_EQ(MediaPaddedLength(c.text), aes_PaddedLength(c.text)) << c.text;
    }
    EXPECT_EQ(MediaPaddedLength(-1), -1);
    // 0x7FFFFFF0 would pad to 0x80000000, which does not fit an int, so it is refused like a
    // negative length.
    EXPECT_EQ(MediaPaddedLength(0x7FFFFFF0), -1);
}

// A 31-byte text travels as 32 bytes, a 32-byte one as 48; the head carries the
// payload length, the type and the XOR of the payload bytes, little-endian.
TEST(MediaProto, PacketBytesForTextLengths) {
    struct {
        int textLen;
        int payload;
    } cases[] = {{31, 32}, {32, 48}, {15, 16}, {16, 32}};
    for (auto c : cases) {
        // Builds a text of exactly textLen bytes whose last byte is a line feed.
        std::string text(static_cast<size_t>(c.textLen - 1), 'x');
        text.push_back('\n');
        std::vector<uint8_t> packet = Frame(text, 0xF00B);
        ASSERT_EQ(packet.size(), static_cast<size_t>(16 + c.payload));
        EXPECT_EQ(std::memcmp(packet.data(), "QLIX", 4), 0);
        EXPECT_EQ(Le32(packet.data() + 4), static_cast<uint32_t>(c.payload)) << c.textLen;
        EXPECT_EQ(Le32(packet.data() + 8), 0xF00Bu);
        uint8_t sum = 0;
        for (int i = 0; i < c.payload; ++i) {
            sum ^= packet[static_cast<size_t>(16 + i)];
        }
        // The checksum is a single byte stored in the low byte of a 32-bit field; the next two
        // checks pin it to byte 12 and require bytes 13 to 15 to be zero.
        EXPECT_EQ(Le32(packet.data() + 12), static_cast<uint32_t>(sum));
        EXPECT_EQ(packet[12], sum);
        EXPECT_EQ(packet[13] | packet[14] | packet[15], 0);

        // The payload is the cipher of the text, zero-padded.
        std::vector<char> plain(static_cast<size_t>(c.payload), 'q');
        // aes_Decode returns 0 on success.
        ASSERT_EQ(aes_Decode(packet.data() + 16, c.payload, plain.data(), c.payload), 0);
        EXPECT_EQ(std::string(plain.data(), static_cast<size_t>(c.textLen)), text);
        for (int i = c.textLen; i < c.payload; ++i) {
            EXPECT_EQ(plain[static_cast<size_t>(i)], 0);
        }
        std::string decoded;
        ASSERT_TRUE(MediaDecodePayload(packet.data() + 16, c.payload, decoded));
        EXPECT_EQ(decoded, text);
    }
}

TEST(MediaProto, FramePacketRefusesSmallBuffer) {
    std::string text(31, 'a');
    std::vector<uint8_t> out(47, 0xAB);
    // A 31-byte text needs 16 + 32 = 48 bytes, so a 47-byte buffer is one short; a null buffer is
    // refused whatever size is given.
    EXPECT_EQ(MediaFramePacket(text, 1, out.data(), static_cast<int>(out.size())), -1);
    EXPECT_EQ(MediaFramePacket(text, 1, nullptr, 100), -1);
}

TEST(MediaProto, HeadPackParseRoundTrip) {
    // length -5 is stored in two's complement as FB FF FF FF, and type 0xF002 is stored low byte
    // first as 02 F0.
    MediaCmdHead head{{'Q', 'L', 'I', 'X'}, -5, 0xF002, 0x7F};
    uint8_t raw[16];
    MediaPackHead(head, raw);
    const uint8_t expect[16] = {'Q', 'L', 'I', 'X', 0xFB, 0xFF, 0xFF, 0xFF, 0x02, 0xF0, 0, 0, 0x7F, 0, 0, 0};
    EXPECT_EQ(std::memcmp(raw, expect, 16), 0);
    MediaCmdHead back = MediaParseHead(raw);
    EXPECT_EQ(back.length, -5);
    EXPECT_EQ(back.type, 0xF002u);
    EXPECT_EQ(back.checksum, 0x7Fu);
    EXPECT_TRUE(MediaHasMagic(raw));
    // Changing any one of the four magic bytes, here the last, makes the check fail.
    raw[3] = 'x';
    EXPECT_FALSE(MediaHasMagic(raw));
}

// The compact writer: sorted members, no white space, one trailing line feed.
TEST(MediaProto, CompactWriterBytes) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"{ \"b\" : 1, \"a\" : [1, 2, {}], \"Z\" : null, \"_\":[] }", "{\"Z\":null,\"_\":[],\"a\":[1,2,{}],\"b\":1}\n"},
        {"{\"S\":\"tab\\tq\\\"\\\\/\"}", "{\"S\":\"tab\\tq\\\"\\\\/\"}\n"},
        {"{\"N\":-2147483648,\"U\":4294967295,\"T\":true,\"F\":false}",
         "{\"F\":false,\"N\":-2147483648,\"T\":true,\"U\":4294967295}\n"},
        {"{\"AB\":1,\"A\":2,\"B\":3,\"a\":4}", "{\"A\":2,\"AB\":1,\"B\":3,\"a\":4}\n"},
        {"{\"E\":{\"y\":{\"b\":[],\"a\":0}}}", "{\"E\":{\"y\":{\"a\":0,\"b\":[]}}}\n"},
        {"null", "null\n"},
        {"{\"D\":0.5}", "{\"D\":0.5}\n"},
    };
    for (auto c : cases) {
        Json::Value v;
        ASSERT_TRUE(MediaJsonParse(c.in, std::strlen(c.in), v)) << c.in;
        EXPECT_EQ(MediaJsonWrite(v), c.out) << c.in;
    }
}

TEST(MediaProto, MessageTextLayout) {
    std::string text;
    // With no parameter text, only the HEAD member is written; 0xF001 appears in decimal as 61441.
    ASSERT_EQ(MediaBuildMessageText(0xF001, "", 0, nullptr, 0, text), 0u);
    EXPECT_EQ(text, "{\"HEAD\":{\"MSGTYPE\":61441,\"SESSIONID\":\"\",\"TRANSNO\":0,\"VERSION\":4096}}\n");

    const char* param = "{\"VEHICLEID\":\"A1\", \"CHANNEL\":3}";
    // The parameter object is re-sorted and its white space is dropped, so the caller's member
    // order and spacing do not carry through.
    ASSERT_EQ(MediaBuildMessageText(0xF002, "s-7", 42, param, static_cast<int>(std::strlen(param)), text), 0u);
    EXPECT_EQ(text,
              "{\"HEAD\":{\"MSGTYPE\":61442,\"SESSIONID\":\"s-7\",\"TRANSNO\":42,\"VERSION\":4096},"
              "\"PARAM\":{\"CHANNEL\":3,\"VEHICLEID\":\"A1\"}}\n");

    // An empty text gives no PARAM, like none at all.
    ASSERT_EQ(MediaBuildMessageText(6, "", 1, "", 0, text), 0u);
    EXPECT_EQ(text.find("PARAM"), std::string::npos);
}

TEST(MediaProto, BadParameterTextIsRefused) {
    // Nesting beyond the reader's stack limit makes it throw; that must come
    // back as an ordinary refusal.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    // Covers truncated objects, a missing value, text that is not JSON, an open array, an unclosed
    // string and nesting 5000 levels deep.
    const std::string bad[] = {"{", "{\"a\":}", "not json", "[1,", "\"open", deep};
    for (const std::string& b : bad) {
        std::vector<uint8_t> packet{1, 2, 3};
        EXPECT_EQ(MediaBuildPacket(0xF002, "", 1, b.c_str(), static_cast<int>(b.size()), packet), 0x80030019u)
            << b.substr(0, 20);
        // The value starts as 7 so the test can see that a failed parse leaves it unchanged.
        Json::Value value(7);
        EXPECT_FALSE(MediaJsonParse(b.data(), b.size(), value));
        EXPECT_EQ(value.asInt(), 7) << "a refused text leaves the value as it was";
    }
}

TEST(MediaProto, BuiltPacketDecodesBack) {
    const char* param = "{\"DATATYPE\":1}";
    std::vector<uint8_t> packet;
    ASSERT_EQ(MediaBuildPacket(0xF002, "abc", 7, param, static_cast<int>(std::strlen(param)), packet), 0u);
    MediaCmdHead head = MediaParseHead(packet.data());
    // The head's length covers only the payload, so the packet is 16 bytes longer.
    ASSERT_EQ(static_cast<size_t>(head.length) + 16, packet.size());
    EXPECT_EQ(head.checksum, MediaChecksum(packet.data() + 16, head.length));
    Json::Value root;
    std::string text;
    ASSERT_EQ(MediaDecodeMessage(packet.data() + 16, head.length, root, text), 0u);
    EXPECT_EQ(root["HEAD"]["TRANSNO"].asInt(), 7);
    EXPECT_EQ(root["HEAD"]["SESSIONID"].asString(), "abc");
    EXPECT_EQ(root["PARAM"]["DATATYPE"].asInt(), 1);
    EXPECT_EQ(text.back(), '\n');
}

// Received payloads that are not whole cipher blocks, not a message or not JSON.
TEST(MediaProto, DecodeRejectsBadPayloads) {
    // Fills the buffer with varied bytes, (i * 37 + 11) mod 256, that do not decipher to a
    // message.
    std::vector<uint8_t> garbage(64);
    for (size_t i = 0; i < garbage.size(); ++i) {
        garbage[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    Json::Value root;
    std::string text;
    // Zero, negative and non-multiple-of-16 lengths are refused before any deciphering.
    const int lengths[] = {0, -16, 1, 15, 17};
    for (int n : lengths) {
        EXPECT_EQ(MediaDecodeMessage(garbage.data(), n, root, text), kMediaErrBadMessage) << n;
    }
    EXPECT_EQ(MediaDecodeMessage(nullptr, 16, root, text), kMediaErrBadMessage);
    // 64 bytes is a whole number of blocks, but the deciphered text is not a message, so it is
    // refused too.
    EXPECT_EQ(MediaDecodeMessage(garbage.data(), 64, root, text), kMediaErrBadMessage);

    // Deciphers but does not start with the head member, or does not parse.
    const char* texts[] = {"{\"PARAM\":{}}\n", "{\"HEAD\":{\"MSGTYPE\":1\n", "{\"HEAD\"", "{\"HEAD\":[1,}"};
    for (const char* t : texts) {
        std::vector<uint8_t> packet = Frame(t, 1);
        EXPECT_EQ(MediaDecodeMessage(packet.data() + 16, static_cast<int>(packet.size()) - 16, root, text),
                  kMediaErrBadMessage)
            << t;
    }
    // A large message decodes whole.
    std::string big = "{\"HEAD\":{\"MSGTYPE\":6},\"PARAM\":{\"X\":\"" + std::string(5000, 'y') + "\"}}\n";
    std::vector<uint8_t> packet = Frame(big, 6);
    ASSERT_EQ(MediaDecodeMessage(packet.data() + 16, static_cast<int>(packet.size()) - 16, root, text), 0u);
    EXPECT_EQ(root["PARAM"]["X"].asString().size(), 5000u);
}
