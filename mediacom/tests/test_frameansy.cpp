// Frame assembly in the four device packet formats: frames split over
// packets, packets out of order, given-up frames, the wait for a key frame,
// end and control packets, channels, talk headers, frame times, chunking,
// garbage and the memory limits. Packets are built here from the format tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "blockpool.h"
#include "frameansy/FrameAnsyFactory.h"
#include "frameansy/FrameAnsyS20150608.h"
#include "frameansy/FrameAnsySMF20150608.h"
#include "frameansy/FrameAnsyStdSc.h"
#include "frameansy/FrameAnsyStdSp.h"
#include "platform/DebugSink.h"

namespace {

// The four packet formats the assemblers parse. StdSp packets are StdSc packets behind a four-byte
// prefix, and Smf packets are S2015 packets whose first header byte carries a stream digit.
enum class Fmt { StdSc, StdSp, S2015, Smf };

// Label for SCOPED_TRACE and failure messages; the default branch covers Smf.
const char* Name(Fmt f) {
    switch (f) {
        case Fmt::StdSc:
            return "StdSc";
        case Fmt::StdSp:
            return "StdSp";
        case Fmt::S2015:
            return "S20150608";
        default:
            return "SMF20150608";
    }
}

// True for the two formats whose headers carry a frame number and a BCD field. Tests expect frame
// numbers taken from the packet only for these; the other two formats number frames from 0 in
// arrival order.
bool Dated(Fmt f) { return f == Fmt::S2015 || f == Fmt::Smf; }

// ---------------------------------------------------------------- packet builder

// One packet, in the terms of the format tables.
struct Pk {
    // Written big-endian into every format. It is a 16-bit value, so Cut's increment wraps from
    // 65535 to 0.
    uint16_t seq = 0;
    // Only DatedPacket writes this field; the StdSc and StdSp builders ignore it.
    uint16_t frameNo = 0;  // dated formats
    uint8_t type = 0;
    // When false, StdPacket puts 2 into the low nibble of byte 11 to mark a continuation packet.
    bool starts = true;  // StdSc, StdSp: opens a frame
    // Sets bit 0x80 of the codec byte in every format.
    bool end = true;
    // For video types (0 to 2) the codec byte gets 0x62 in StdSc and StdSp and 0 in the dated
    // formats instead.
    uint8_t codec = 0;  // types 3 and 4
    // StdPacket writes it only for types 0 to 3. DatedPacket always writes it, big-endian.
    uint64_t stamp = 0;
    uint8_t bcd[6] = {0x26, 0x03, 0x15, 0x12, 0x34, 0x56};
    // Written as the ASCII character '0' + stream, so stream 31 becomes 'O'.
    int stream = 0;  // SMF
    std::string payload;
};

// Writes the low 16 bits of v high byte first. For example, 2500 becomes 0x09 0xC4, the bytes the
// first test expects in a rebuilt header's length field.
void PutBE16(std::string& s, size_t at, uint32_t v) {
    s[at] = static_cast<char>(v >> 8);
    s[at + 1] = static_cast<char>(v);
}

// With bigEndian set, i = 0 shifts by 56, so the most significant byte comes first; otherwise the
// least significant byte comes first. The caller must leave 8 bytes of room from at.
void PutStamp(std::string& s, size_t at, uint64_t v, bool bigEndian) {
    for (int i = 0; i < 8; ++i) {
        const int shift = bigEndian ? 8 * (7 - i) : 8 * i;
        s[at + static_cast<size_t>(i)] = static_cast<char>(v >> shift);
    }
}

// Header lengths without the StdSp prefix. Types 0 to 2 use 26 bytes; type 3 uses 22, dropping
// four filler bytes; type 4 and above use 14, dropping the 8-byte stamp as well. With the prefix
// the lengths become 30, 26 and 18, as the tests expect.
int StdHeadLen(uint8_t type) { return type <= 2 ? 26 : type == 3 ? 22 : 14; }

// StdSc; StdSp is the same behind "01cd".
std::string StdPacket(const Pk& p, bool sp, bool bigEndianStamp) {
    // Bytes the builder never sets keep the 0x5A filler. A type-3 header lays out as stamp 12..19
    // and length 20..21; a video header as stamp 12..19, filler 20..23 and length 24..25.
    const int head = StdHeadLen(p.type);
    std::string h(static_cast<size_t>(head), '\x5A');
    h[0] = static_cast<char>(0x81);
    // End bit in 0x80. Audio and control packets carry their own codec in the low bits, and video
    // always gets 0x62.
    h[1] = static_cast<char>((p.end ? 0x80 : 0) | (p.type >= 3 ? p.codec : 0x62));
    PutBE16(h, 2, p.seq);
    h[10] = 0x01;
    // Type in the high nibble. For example, type 3 with starts set gives 0x30, the byte the
    // talk-header test expects at offset 11.
    h[11] = static_cast<char>((p.type << 4) | (p.starts ? 0 : 2));
    if (p.type <= 3) {
        PutStamp(h, 12, p.stamp, bigEndianStamp);
    }
    // Each packet's own payload length goes in the last two header bytes. The assembler rewrites
    // this field with the frame's total length, which is what LengthField reads back.
    PutBE16(h, static_cast<size_t>(head - 2), static_cast<uint32_t>(p.payload.size()));
    // The StdSp prefix goes in front of the header and is counted in the frame head that the tests
    // compare.
    return (sp ? std::string("01cd") : std::string()) + h + p.payload;
}

std::string DatedPacket(const Pk& p, bool multi) {
    // Bytes 0..1 hold the stream marker, 2..3 "cd", 4..5 seq, 6..7 frame number, 8 type, 9 end bit
    // and codec, 10..17 stamp, 18..23 BCD and 24..25 payload length.
    std::string h(26, '\0');
    // A single-stream header always starts "01cd". A multi-stream header starts with the stream
    // digit then '0', so stream 0 gives "00cd".
    h[0] = multi ? static_cast<char>('0' + p.stream) : '0';
    h[1] = multi ? '0' : '1';
    h[2] = 'c';
    h[3] = 'd';
    PutBE16(h, 4, p.seq);
    PutBE16(h, 6, p.frameNo);
    h[8] = static_cast<char>(p.type);
    h[9] = static_cast<char>((p.end ? 0x80 : 0) | (p.type >= 3 ? p.codec : 0));
    // Dated stamps are big-endian whatever bigEndianStamp says, so only the Std formats see that
    // flag.
    PutStamp(h, 10, p.stamp, true);
    std::memcpy(&h[18], p.bcd, 6);
    PutBE16(h, 24, static_cast<uint32_t>(p.payload.size()));
    return h + p.payload;
}

// bigEndianStamp reaches only the StdSc and StdSp builders.
std::string Packet(Fmt f, const Pk& p, bool bigEndianStamp = false) {
    switch (f) {
        case Fmt::StdSc:
            return StdPacket(p, false, bigEndianStamp);
        case Fmt::StdSp:
            return StdPacket(p, true, bigEndianStamp);
        case Fmt::S2015:
            return DatedPacket(p, false);
        default:
            return DatedPacket(p, true);
    }
}

// Deterministic bytes: the same n and seed always give the same string. Tests rely on this to
// recompute expected payloads such as Bytes(120, 4) later on.
std::string Bytes(size_t n, int seed) {
    std::string s(n, '\0');
    uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16..23 of the state for each byte.
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// A frame cut into packets of at most piece payload bytes with sequence
// numbers from seq on (advanced past them).
std::vector<Pk> Cut(const Pk& frame, size_t piece, uint16_t& seq) {
    std::vector<Pk> out;
    // The out.empty() clause makes an empty payload still give one packet that both starts and
    // ends the frame.
    for (size_t off = 0; off < frame.payload.size() || out.empty(); off += piece) {
        Pk p = frame;
        p.payload = frame.payload.substr(off, piece);
        p.seq = seq++;
        p.starts = off == 0;
        // For example, 2500 bytes in pieces of 1000 give offsets 0, 1000 and 2000. Only the last
        // piece (500 bytes) has end set, since 2000 + 1000 >= 2500. A payload that divides exactly
        // gets no empty trailing packet.
        p.end = off + piece >= frame.payload.size();
        out.push_back(p);
    }
    return out;
}

// Packets are placed back to back with nothing between them.
std::string Join(Fmt f, const std::vector<Pk>& packets, bool bigEndianStamp = false) {
    std::string s;
    for (const Pk& p : packets) {
        s += Packet(f, p, bigEndianStamp);
    }
    return s;
}

// ---------------------------------------------------------------- assembler harness

struct Frame {
    // Copies of the MediaFrameRecord fields, plus the header and payload bytes, taken before
    // FreeFrame releases the record.
    uint8_t type, codec, headLen;
    int32_t no, channel;
    uint64_t stamp;
    int64_t time;
    bool hasData;
    std::string head, payload;
};

// Only the Std assemblers take the stamp byte order. Every assembler is reset with data type 1
// before use; Assemble may reset it again with another type.
std::unique_ptr<CFrameAnsy> Make(Fmt f, uint8_t datePtsByteOrder = 0) {
    std::unique_ptr<CFrameAnsy> a;
    switch (f) {
        case Fmt::StdSc:
            a = std::make_unique<CFrameAnsyStdSc>(datePtsByteOrder);
            break;
        case Fmt::StdSp:
            a = std::make_unique<CFrameAnsyStdSp>(datePtsByteOrder);
            break;
        case Fmt::S2015:
            a = std::make_unique<CFrameAnsyS20150608>();
            break;
        default:
            a = std::make_unique<CFrameAnsySMF20150608>();
            break;
    }
    a->ResetData(1);
    return a;
}

// chunk 0 means one InputData call with the whole string. For example, 10 bytes with chunk 4 are
// fed as 4, 4 and 2 bytes. An empty string makes no call at all.
void Feed(CFrameAnsy& a, const std::string& s, size_t chunk = 0) {
    if (chunk == 0) {
        chunk = s.size() + 1;
    }
    for (size_t off = 0; off < s.size(); off += chunk) {
        const size_t n = std::min(chunk, s.size() - off);
        a.InputData(reinterpret_cast<const uint8_t*>(s.data()) + off, static_cast<int32_t>(n));
    }
}

// Pulls frames until GetFrame returns false. The record's data is one block: nHeadLen header bytes
// followed by nPayloadLen payload bytes.
std::vector<Frame> Drain(CFrameAnsy& a) {
    std::vector<Frame> out;
    MediaFrameRecord r{};
    while (a.GetFrame(r)) {
        Frame f{r.nFrameType, r.nCodec, r.nHeadLen, r.nFrameNo, r.nChannel, r.nTimeStamp, r.nFrameTime,
                r.pData != nullptr, {}, {}};
        // Each record handed out is checked to have nReserved 0, and a frame without data to have
        // a zero payload length.
        EXPECT_EQ(r.nReserved, 0);
        if (r.pData != nullptr) {
            f.head.assign(reinterpret_cast<const char*>(r.pData), r.nHeadLen);
            f.payload.assign(reinterpret_cast<const char*>(r.pData) + r.nHeadLen, static_cast<size_t>(r.nPayloadLen));
        } else {
            EXPECT_EQ(r.nPayloadLen, 0);
        }
        // The bytes are copied out first because FreeFrame gives the block back. Every frame is
        // freed, so the TearDown count of outstanding blocks stays at zero.
        a.FreeFrame(r);
        EXPECT_EQ(r.pData, nullptr);
        out.push_back(f);
    }
    return out;
}

// Make has already reset with data type 1. The second ResetData applies the requested type: 2 for
// audio only, or -1 from some fuzz seeds.
std::vector<Frame> Assemble(Fmt f, const std::string& s, size_t chunk = 0, int32_t dataType = 1) {
    auto a = Make(f);
    a->ResetData(dataType);
    Feed(*a, s, chunk);
    return Drain(*a);
}

std::vector<std::string> Payloads(const std::vector<Frame>& frames) {
    std::vector<std::string> out;
    for (const Frame& f : frames) {
        out.push_back(f.payload);
    }
    return out;
}

// Stored payload length field of a frame's header (last two header bytes).
int LengthField(const Frame& f) {
    const auto* h = reinterpret_cast<const uint8_t*>(f.head.data());
    return (h[f.headLen - 2] << 8) | h[f.headLen - 1];
}

const Fmt kAllFormats[] = {Fmt::StdSc, Fmt::StdSp, Fmt::S2015, Fmt::Smf};

// Every test ends with the assemblers gone and none of their blocks out.
class FrameAnsyTest : public ::testing::Test {
protected:
    // Runs after each test body, once its assemblers have gone out of scope. It counts blocks of
    // the "FrameAnsy" pool not yet given back.
    void TearDown() override { EXPECT_EQ(BKP_OutstandingBlocksOf("FrameAnsy", nullptr), 0); }
};

// A key frame over three packets whose sequence numbers wrap, a one-packet
// video frame and an audio frame.
struct BasicStream {
    std::vector<Pk> packets;
    std::vector<std::string> payloads;
};

// Payloads of 2500, 300 and 160 bytes, cut into pieces of 1000, give 3 + 1 + 1 packets with
// sequence numbers 65534, 65535, 0, 1 and 2 and frame numbers 700 to 702.
BasicStream Basic(int stream = 0) {
    BasicStream b;
    Pk key;
    key.type = 0;
    key.frameNo = 700;
    key.stamp = 1700000000123ull;
    key.stream = stream;
    key.payload = Bytes(2500, 1);
    uint16_t seq = 65534;
    b.packets = Cut(key, 1000, seq);
    Pk p;
    p.type = 1;
    p.frameNo = 701;
    p.stamp = 1700000000163ull;
    p.stream = stream;
    p.payload = Bytes(300, 2);
    for (const Pk& x : Cut(p, 1000, seq)) {
        b.packets.push_back(x);
    }
    Pk audio;
    audio.type = 3;
    audio.codec = 7;
    audio.frameNo = 702;
    audio.stamp = 1700000000170ull;
    audio.stream = stream;
    audio.payload = Bytes(160, 3);
    for (const Pk& x : Cut(audio, 1000, seq)) {
        b.packets.push_back(x);
    }
    b.payloads = {key.payload, p.payload, audio.payload};
    return b;
}

// ---------------------------------------------------------------- tests

TEST_F(FrameAnsyTest, FramesOverWrappingSequenceNumbers) {
    // Expected header lengths per format. The Std formats have shorter audio headers and StdSp
    // adds the four prefix bytes; the dated formats use 26 bytes for both.
    struct {
        Fmt f;
        int videoHead, audioHead;
    } cases[] = {{Fmt::StdSc, 26, 22}, {Fmt::StdSp, 30, 26}, {Fmt::S2015, 26, 26}, {Fmt::Smf, 26, 26}};
    for (const auto& c : cases) {
        SCOPED_TRACE(Name(c.f));
        const BasicStream b = Basic(5);
        // These guards make sure the key frame really spans the wrap from 65535 to 0.
        ASSERT_EQ(b.packets[0].seq, 65534);
        ASSERT_EQ(b.packets[2].seq, 0);
        const auto frames = Assemble(c.f, Join(c.f, b.packets));
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(Payloads(frames), b.payloads);
        const uint8_t types[] = {0, 1, 3};
        const uint8_t codecs[] = {0, 0, 7};
        const int heads[] = {c.videoHead, c.videoHead, c.audioHead};
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(frames[i].type, types[i]);
            EXPECT_EQ(frames[i].codec, codecs[i]);
            EXPECT_EQ(frames[i].headLen, heads[i]);
            EXPECT_EQ(frames[i].no, Dated(c.f) ? 700 + static_cast<int>(i) : static_cast<int>(i));
            // The frame's channel field holds the Smf stream number itself, 5 here, not the
            // channel index that GetChannelOf reports.
            EXPECT_EQ(frames[i].channel, c.f == Fmt::Smf ? 5 : 0);
        }
        // The header of the first packet, with the frame's whole payload length.
        EXPECT_EQ(frames[0].head,
                  Packet(c.f, b.packets[0]).substr(0, static_cast<size_t>(c.videoHead - 2)) + std::string("\x09\xC4", 2));
        EXPECT_EQ(LengthField(frames[0]), 2500);
        EXPECT_EQ(LengthField(frames[1]), 300);
        // Time stamps: video always; audio in the RTP-like formats only.
        EXPECT_EQ(frames[0].stamp, 1700000000123ull);
        EXPECT_EQ(frames[2].stamp, Dated(c.f) ? 0ull : 1700000000170ull);
    }
}

TEST_F(FrameAnsyTest, ChunkingGivesTheSameFrames) {
    for (Fmt f : kAllFormats) {
        SCOPED_TRACE(Name(f));
        const BasicStream b = Basic();
        // Garbage between the packets that cannot start a header of any format.
        std::string stream;
        for (size_t i = 0; i < b.packets.size(); ++i) {
            // Garbage runs grow by one byte per packet, from 3 bytes up, so each packet starts at
            // a different offset.
            stream += std::string(i + 3, '\x07') + Packet(f, b.packets[i]);
        }
        stream += std::string(40, '\x07');
        const auto whole = Assemble(f, stream);
        ASSERT_EQ(Payloads(whole), b.payloads);
        // Every split into two pieces, and one byte at a time.
        for (size_t k = 0; k <= stream.size(); ++k) {
            auto a = Make(f);
            Feed(*a, stream.substr(0, k));
            Feed(*a, stream.substr(k));
            const auto frames = Drain(*a);
            ASSERT_EQ(Payloads(frames), b.payloads) << "split at " << k;
            ASSERT_EQ(frames[0].head, whole[0].head);
        }
        const auto bytewise = Assemble(f, stream, 1);
        EXPECT_EQ(Payloads(bytewise), b.payloads);
        // Random chunk sizes.
        std::mt19937 rng(7);
        auto a = Make(f);
        for (size_t off = 0; off < stream.size();) {
            const size_t n = std::min<size_t>(1 + rng() % 97, stream.size() - off);
            Feed(*a, stream.substr(off, n));
            off += n;
        }
        EXPECT_EQ(Payloads(Drain(*a)), b.payloads);
    }
}

TEST_F(FrameAnsyTest, GarbageIsSkippedAndNotKept) {
    for (Fmt f : kAllFormats) {
        SCOPED_TRACE(Name(f));
        auto a = Make(f);
        // Random bytes: whatever false headers they hold, the assembler keeps
        // no more than a header's worth of unparsed bytes once they run out.
        std::mt19937 rng(11);
        // 1 MiB of random bytes fed in 4096-byte calls, with frames drained in between.
        std::string junk(1 << 20, '\0');
        for (auto& c : junk) {
            c = static_cast<char>(rng());
        }
        Feed(*a, junk, 4096);
        Drain(*a);
        // 70000 exceeds 65535, the largest value a 16-bit length field can announce, so any
        // payload a false header promised is covered by these bytes.
        Feed(*a, std::string(70000, '\x07'));  // runs any pending false length to its end
        Drain(*a);
        // 30 is the longest header the builder makes, a StdSp video header.
        EXPECT_LE(a->GetBufferedBytes(), 30);
        EXPECT_LE(a->GetHeldBytes(), kFrameAnsyMaxHeldBytes);
        // A clean stream after a reset is assembled whole.
        a->ResetData(1);
        const BasicStream b = Basic();
        // The clean stream is preceded by 100 garbage bytes, so the assembler must resynchronise
        // after the reset as well.
        Feed(*a, std::string(100, '\x07') + Join(f, b.packets));
        EXPECT_EQ(Payloads(Drain(*a)), b.payloads);
    }
}

TEST_F(FrameAnsyTest, ZeroLengthPacketsAreSkipped) {
    for (Fmt f : kAllFormats) {
        SCOPED_TRACE(Name(f));
        const BasicStream b = Basic();
        // The copy keeps the first key packet's flags (starts set, end clear) but announces a
        // payload length of 0. Sequence and frame number 9 keep it apart from the real packets.
        Pk empty = b.packets[0];
        empty.payload.clear();
        empty.seq = 9;
        empty.frameNo = 9;
        // A zero-length header, then the stream.
        const auto frames = Assemble(f, Packet(f, empty) + Packet(f, empty) + Join(f, b.packets));
        EXPECT_EQ(Payloads(frames), b.payloads);
    }
}

TEST_F(FrameAnsyTest, DatedPacketsOutOfOrderAreRebuilt) {
    struct {
        const char* name;
        std::vector<int> order;  // packet sequence numbers in arrival order; 13 carries the end mark
    } cases[] = {
        {"10 12 11 13", {10, 12, 11, 13}},
        {"11 10 12 13", {11, 10, 12, 13}},  // the opening packet late
        {"10 13 12 11", {10, 13, 12, 11}},  // the end-marked packet early
        {"10 11 11 12 13", {10, 11, 11, 12, 13}},  // a repeated packet
    };
    for (Fmt f : {Fmt::S2015, Fmt::Smf}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(Name(f)) + " " + c.name);
            std::vector<Pk> packets;
            std::string all;
            // Four packets of frame 40 with sequence numbers 10 to 13, of 100, 110, 120 and 130
            // bytes: 460 bytes in all. Only the last has the end mark.
            for (int i = 0; i < 4; ++i) {
                Pk p;
                p.type = 0;
                p.frameNo = 40;
                p.seq = static_cast<uint16_t>(10 + i);
                p.end = i == 3;
                p.payload = Bytes(100 + static_cast<size_t>(i) * 10, 20 + i);
                packets.push_back(p);
                all += p.payload;
            }
            std::string stream;
            for (int s : c.order) {
                // s - 10 maps a sequence number back to its index in packets.
                stream += Packet(f, packets[static_cast<size_t>(s - 10)]);
            }
            const auto frames = Assemble(f, stream);
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].payload, all);
            EXPECT_EQ(frames[0].payload.size(), 460u);
            EXPECT_EQ(LengthField(frames[0]), 460);
            // The header is the one of packet 10.
            EXPECT_EQ(frames[0].head.substr(0, 24), Packet(f, packets[0]).substr(0, 24));
        }
    }
}

// Key frame 0, frame 1 of four packets (index 3 has the end mark) in some
// arrival order, frame 2; then frame 3. Without frame numbers the end index is
// the order state when the end mark comes, so a frame disordered before it
// never completes and is waited for only while fewer than three are held.
TEST_F(FrameAnsyTest, RtpLikeIncompleteFrameGivenUpAtThreeHeld) {
    // kDropped: frame 1 never appears. kHandedOutShort: frame 1 appears with only the packets that
    // arrived. kCompleteEarly: frame 1 is rebuilt before frame 3 is fed.
    enum Outcome { kDropped, kHandedOutShort, kCompleteEarly };
    struct {
        const char* name;
        std::vector<int> frame1;
        Outcome outcome;
    } cases[] = {
        {"disordered before the end mark", {0, 2, 1, 3}, kDropped},
        {"disordered and a packet missing", {0, 3, 1}, kDropped},
        {"in order, a packet missing", {0, 1, 3}, kHandedOutShort},
        {"disordered after the end mark", {0, 3, 2, 1}, kCompleteEarly},
    };
    for (Fmt f : {Fmt::StdSc, Fmt::StdSp}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(Name(f)) + " " + c.name);
            // Sequence numbers: the key frame gets 500; frame 1 (400 bytes in pieces of 100) gets
            // 501 to 504; frame 2 gets 505; frame 3 gets 506.
            uint16_t seq = 500;
            Pk key;
            key.type = 0;
            key.payload = Bytes(200, 1);
            auto k = Cut(key, 1000, seq);
            Pk one;
            one.type = 1;
            one.payload = Bytes(400, 2);
            auto p1 = Cut(one, 100, seq);
            Pk two = one;
            two.payload = Bytes(50, 3);
            auto p2 = Cut(two, 100, seq);
            Pk three = one;
            three.payload = Bytes(60, 4);
            auto p3 = Cut(three, 100, seq);
            std::string first = Join(f, k);
            std::string arrived;
            // arrived joins frame 1's payloads in arrival order. For {0, 1, 3} that is 300 of the
            // 400 bytes, the short frame expected in the kHandedOutShort case.
            for (int i : c.frame1) {
                first += Packet(f, p1[static_cast<size_t>(i)]);
                arrived += p1[static_cast<size_t>(i)].payload;
            }
            first += Join(f, p2);
            // Collects the debug lines written while it is alive, for the contains checks below.
            platform::DebugCapture capture;
            auto a = Make(f);
            Feed(*a, first);
            // Frames out after frames 0 to 2. rest holds what comes out only after frame 3 is fed.
            const auto early = Payloads(Drain(*a));
            Feed(*a, Join(f, p3));
            const auto rest = Payloads(Drain(*a));
            if (c.outcome == kCompleteEarly) {
                // Rebuilt in packet order.
                EXPECT_EQ(early, (std::vector<std::string>{key.payload, one.payload, two.payload}));
                EXPECT_EQ(rest, std::vector<std::string>{three.payload});
                EXPECT_FALSE(capture.contains("too many half frame"));
                EXPECT_EQ(a->GetGivenUpFrames(), 0);
                // The checks below are for a frame 1 that was held and given up, so this case
                // skips them.
                continue;
            }
            EXPECT_EQ(early, std::vector<std::string>{key.payload});  // frame 1 waited for
            EXPECT_TRUE(capture.contains("in make package there are too many half frame package frame=1, this="))
                << capture.text();
            std::vector<std::string> want{two.payload, three.payload};
            if (c.outcome == kHandedOutShort) {
                // The short frame 1 comes out ahead of frames 2 and 3.
                want.insert(want.begin(), arrived);
            }
            EXPECT_EQ(rest, want);
            EXPECT_EQ(a->GetGivenUpFrames(), 1);
        }
    }
}

TEST_F(FrameAnsyTest, WaitForKeyFrameAfterResetAndLostKeyFrame) {
    for (Fmt f : kAllFormats) {
        SCOPED_TRACE(Name(f));
        uint16_t seq = 1;
        uint16_t no = 100;
        // Frames of the given types in this order (payload seeds from seed on).
        auto frames_of = [&](std::initializer_list<uint8_t> types, int seed) {
            std::string s;
            for (uint8_t type : types) {
                Pk p;
                p.type = type;
                p.codec = type == 3 ? 7 : 0;
                p.frameNo = no++;
                p.payload = Bytes(120, seed++);
                s += Join(f, Cut(p, 50, seq));
            }
            return s;
        };
        auto a = Make(f);
        // After a reset: P, audio, P are dropped; the key frame restarts.
        Feed(*a, frames_of({1, 3, 2, 0, 1, 3}, 1));
        auto frames = Drain(*a);
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[0].type, 0);
        EXPECT_EQ(frames[0].payload, Bytes(120, 4));
        EXPECT_EQ(frames[1].payload, Bytes(120, 5));
        EXPECT_EQ(frames[2].type, 3);
        // A key frame whose packets came out of order and incomplete is given
        // up: what follows waits for the next key frame.
        Pk key;
        key.type = 0;
        key.frameNo = no++;
        key.payload = Bytes(400, 7);
        // 400 bytes in pieces of 100 give four packets; kp[3] holds the end mark.
        auto kp = Cut(key, 100, seq);
        ASSERT_EQ(kp.size(), 4u);
        std::string lostKey = Packet(f, kp[0]) + Packet(f, kp[2]) + Packet(f, kp[1]);  // the end packet never comes
        // Seeds 8 to 12. The three P frames of seeds 8 to 10 come after the lost key frame and are
        // dropped; the key frame of seed 11 and the P frame of seed 12 remain.
        Feed(*a, lostKey + frames_of({1, 1, 1, 0, 1}, 8));
        frames = Drain(*a);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].payload, Bytes(120, 11));
        EXPECT_EQ(frames[1].payload, Bytes(120, 12));
    }
}

TEST_F(FrameAnsyTest, FrameLongerThanTheLengthField) {
    for (Fmt f : kAllFormats) {
        SCOPED_TRACE(Name(f));
        Pk big;
        big.type = 0;
        big.frameNo = 3;
        big.payload = Bytes(70000, 9);
        uint16_t seq = 0;
        // 70000 / 950 is about 73.7, so there are 74 packets.
        const auto packets = Cut(big, 950, seq);
        ASSERT_EQ(packets.size(), 74u);
        auto a = Make(f);
        // A 128 KiB chunk is larger than the joined stream (70000 bytes plus 74 headers), so the
        // stream goes in one call.
        Feed(*a, Join(f, packets), 128 * 1024);
        const auto frames = Drain(*a);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].payload, big.payload);
        // 70000 does not fit in 16 bits: 70000 - 65536 = 4464 is what the length field keeps. The
        // payload itself is whole.
        EXPECT_EQ(LengthField(frames[0]), 4464);
        EXPECT_GE(a->GetLargestFrame(), 70000);
    }
}

TEST_F(FrameAnsyTest, StreamFlagStopsParsingWithNothingConsumed) {
    for (Fmt f : {Fmt::S2015, Fmt::Smf}) {
        SCOPED_TRACE(Name(f));
        const BasicStream b = Basic();
        platform::DebugCapture capture;
        auto a = Make(f);
        // The flag comes before everything, so the second Feed is also held and not parsed.
        const std::string stopped = std::string("01dc") + std::string(40, '\x07') + Join(f, b.packets);
        Feed(*a, stopped);
        Feed(*a, Join(f, b.packets));
        EXPECT_TRUE(Drain(*a).empty());
        EXPECT_EQ(a->GetBufferedBytes(), static_cast<int32_t>(stopped.size() + Join(f, b.packets).size()));
        // At most one line per second however often the flag is met.
        int lines = 0;
        for (const auto& e : capture.entries()) {
            // Counts only lines that begin with this text.
            if (e.find("rtsp stream flag is invalidate because is 0x63643130.") == 0) {
                ++lines;
            }
        }
        EXPECT_GE(lines, 1);
        // Up to two lines are allowed, in case the feeds fall on both sides of a one-second
        // boundary.
        EXPECT_LE(lines, 2);
        // Packets before the flag are handed out.
        auto c = Make(f);
        Feed(*c, Join(f, b.packets) + "01dc" + std::string(40, '\x07'));
        EXPECT_EQ(Payloads(Drain(*c)), b.payloads);
        // 44 is the four flag bytes plus the 40 garbage bytes after them, still buffered once the
        // packets before them are out.
        EXPECT_EQ(c->GetBufferedBytes(), 44);
        // Bytes held back by the flag are dropped once more than 1 MiB waits,
        // and the stream that follows is parsed again.
        Feed(*a, std::string(600000, '\x07'));
        Feed(*a, std::string(600000, '\x07'));
        EXPECT_GT(a->GetBufferedBytes(), kFrameAnsyMaxRetained);
        Feed(*a, Join(f, b.packets));
        EXPECT_EQ(Payloads(Drain(*a)), b.payloads);
    }
    // The RTP-like formats do not know the flag.
    for (Fmt f : {Fmt::StdSc, Fmt::StdSp}) {
        const BasicStream b = Basic();
        EXPECT_EQ(Payloads(Assemble(f, "01dc" + Join(f, b.packets))), b.payloads) << Name(f);
    }
}

TEST_F(FrameAnsyTest, EndPackets) {
    // Dated formats: a type-4 packet of 4 zero bytes files an end frame, also
    // right after a reset; other type-4 packets only write the debug line.
    for (Fmt f : {Fmt::S2015, Fmt::Smf}) {
        SCOPED_TRACE(Name(f));
        platform::DebugCapture capture;
        Pk other;
        other.type = 4;
        other.codec = 3;
        other.frameNo = 8;
        other.seq = 1;
        // This payload is not all zero, so the packet makes no frame.
        other.payload = std::string("\0\0\0\1", 4);
        Pk end = other;
        end.frameNo = 9;
        end.seq = 2;
        end.payload = std::string(4, '\0');
        const auto frames = Assemble(f, Packet(f, other) + Packet(f, end));
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].type, 4);
        // The end frame reports codec 0 although the packet's codec byte said 3.
        EXPECT_EQ(frames[0].codec, 0);
        EXPECT_EQ(frames[0].no, 9);
        EXPECT_FALSE(frames[0].hasData);
        EXPECT_TRUE(capture.contains("recived rtsp end package, len pararm=4.\n"));
    }
    // RTP-like formats: type-4 frames are control frames; codec 0 carries no data.
    for (Fmt f : {Fmt::StdSc, Fmt::StdSp}) {
        SCOPED_TRACE(Name(f));
        Pk control;
        control.type = 4;
        control.codec = 5;
        control.seq = 1;
        // A control frame with a non-zero codec keeps its payload as data.
        control.payload = "control";
        Pk end = control;
        end.codec = 0;
        end.seq = 2;
        // The end frame has no data even though this packet carries four payload bytes.
        end.payload = "end!";
        const auto frames = Assemble(f, Packet(f, control) + Packet(f, end));
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].type, 4);
        EXPECT_EQ(frames[0].codec, 5);
        EXPECT_EQ(frames[0].payload, "control");
        // A type-4 header is 14 bytes without a stamp, plus 4 for the StdSp prefix.
        EXPECT_EQ(frames[0].headLen, f == Fmt::StdSc ? 14 : 18);
        EXPECT_EQ(frames[1].codec, 0);
        EXPECT_FALSE(frames[1].hasData);
    }
}

TEST_F(FrameAnsyTest, MultiChannelStreamsGetChannelsInOrderOfAppearance) {
    // Built directly, because GetChannelOf and GetChannelCount are called on it below.
    CFrameAnsySMF20150608 a;
    a.ResetData(1);
    // Streams 5 and 3 interleaved packet by packet, then 15 further streams.
    std::vector<std::vector<Pk>> perStream;
    const int streams[] = {5, 3};
    for (int s : streams) {
        Pk key;
        key.type = 0;
        key.stream = s;
        key.frameNo = static_cast<uint16_t>(s * 100);
        key.payload = Bytes(300, s);
        uint16_t seq = static_cast<uint16_t>(s * 1000);
        // Each stream's key frame is 300 bytes in pieces of 100: three packets with sequence
        // numbers from s * 1000 and frame number s * 100.
        perStream.push_back(Cut(key, 100, seq));
    }
    std::string stream;
    for (size_t i = 0; i < 3; ++i) {
        stream += Packet(Fmt::Smf, perStream[0][i]) + Packet(Fmt::Smf, perStream[1][i]);
    }
    Feed(a, stream);
    auto frames = Drain(a);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].channel, 5);
    EXPECT_EQ(frames[0].payload, Bytes(300, 5));
    EXPECT_EQ(frames[1].channel, 3);
    EXPECT_EQ(frames[1].payload, Bytes(300, 3));
    // Channels are indexes in order of first appearance: stream 5 came first, so it gets 0, and
    // stream 3 gets 1.
    EXPECT_EQ(a.GetChannelOf(5), 0);
    EXPECT_EQ(a.GetChannelOf(3), 1);
    // Stream numbers up to 31 ('O'); the 17th distinct one gets no channel.
    const int more[] = {0, 1, 2, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 31, 20};
    std::string next;
    for (int s : more) {
        Pk key;
        key.type = 0;
        key.stream = s;
        key.frameNo = 1;
        key.payload = Bytes(50, 100 + s);
        // Each key packet has default sequence number 0 and both starts and end set, so it is a
        // whole frame by itself.
        next += Packet(Fmt::Smf, key);
    }
    Feed(a, next);
    frames = Drain(a);
    ASSERT_EQ(frames.size(), 14u);
    EXPECT_EQ(a.GetChannelCount(), 16);
    EXPECT_EQ(frames[13].channel, 31);
    EXPECT_EQ(a.GetChannelOf(31), 15);
    EXPECT_EQ(a.GetChannelOf(20), -1);
    // A reset frees the channels for the next stream.
    a.ResetData(1);
    EXPECT_EQ(a.GetChannelCount(), 0);
    Pk key;
    key.type = 0;
    key.stream = 20;
    key.payload = "x";
    Feed(a, Packet(Fmt::Smf, key));
    frames = Drain(a);
    ASSERT_EQ(frames.size(), 1u);
    // After the reset, stream 20 is the first stream seen and takes channel 0. The frame still
    // reports the stream number 20 as its channel.
    EXPECT_EQ(frames[0].channel, 20);
    EXPECT_EQ(a.GetChannelOf(20), 0);
}

TEST_F(FrameAnsyTest, RepeatedPacketsDoNotMakeFrames) {
    for (Fmt f : kAllFormats) {
        SCOPED_TRACE(Name(f));
        const BasicStream b = Basic();
        auto a = Make(f);
        // Each packet twice; the repeats of the last frame come in the next input.
        std::string stream;
        for (const Pk& p : b.packets) {
            stream += Packet(f, p) + Packet(f, p);
        }
        const std::string last = Packet(f, b.packets.back());
        // Everything but the final repeat goes in the first call, so the last duplicate reaches
        // the assembler in a separate InputData call.
        Feed(*a, stream.substr(0, stream.size() - last.size()));
        Feed(*a, last);
        EXPECT_EQ(Payloads(Drain(*a)), b.payloads);
    }
}

TEST_F(FrameAnsyTest, TalkHeaders) {
    CFrameAnsyStdSc sc;
    CFrameAnsyStdSp sp;
    uint8_t buf[32];
    int32_t head = -1;
    // 0xEE marks bytes WriteAudioHead leaves alone: 4..9 and 12..19 of the StdSc header, and
    // everything past its end.
    std::memset(buf, 0xEE, sizeof buf);
    ASSERT_TRUE(sc.WriteAudioHead(buf, 22, 0x15, 320, head));
    EXPECT_EQ(head, 22);
    // Byte 1 is 0x80 | 0x15 = 0x95; bytes 2..3 are a counter starting at 0; byte 11 is type 3 in
    // the high nibble; the last two bytes are 320 = 0x0140.
    const uint8_t wantSc[22] = {0x81, 0x95, 0x00, 0x00, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0x01,
                                0x30, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0x01, 0x40};
    EXPECT_EQ(0, std::memcmp(buf, wantSc, 22));
    EXPECT_EQ(buf[22], 0xEE);
    ASSERT_TRUE(sc.WriteAudioHead(buf, 22, 0x15, 320, head));
    EXPECT_EQ(buf[3], 0x01);  // the counter went on
    std::memset(buf, 0xEE, sizeof buf);
    // The first StdSp call writes counter 0, and 0x04 with the end bit gives 0x84.
    ASSERT_TRUE(sp.WriteAudioHead(buf, 26, 0x04, 0x1234, head));
    EXPECT_EQ(head, 26);
    const uint8_t wantSp[26] = {'0',  '1',  'c',  'd',  0x81, 0x84, 0x00, 0x00, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
                                0xEE, 0x01, 0x30, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0x12, 0x34};
    EXPECT_EQ(0, std::memcmp(buf, wantSp, 26));
    // The counter is 16 bits.
    for (int i = 0; i < 65535; ++i) {
        ASSERT_TRUE(sp.WriteAudioHead(buf, 26, 0x04, 1, head));
    }
    EXPECT_EQ(sp.GetTalkCounter(), 0);
    // Refusals: short buffer, length beyond 16 bits, a format without a talk header.
    EXPECT_FALSE(sc.WriteAudioHead(buf, 21, 1, 10, head));
    EXPECT_FALSE(sp.WriteAudioHead(buf, 26, 1, 70000, head));
    CFrameAnsyS20150608 dated;
    EXPECT_FALSE(dated.WriteAudioHead(buf, 32, 1, 10, head));
    // A format without a talk header reports a head length of 0.
    EXPECT_EQ(head, 0);
    // The headers are what the receive side parses.
    std::memset(buf, 0, sizeof buf);
    // After the memset the unset header bytes are zero. The announced length 4 matches the "abcd"
    // payload appended below.
    ASSERT_TRUE(sc.WriteAudioHead(buf, 22, 0x15, 4, head));
    std::string packet(reinterpret_cast<char*>(buf), 22);
    packet += "abcd";
    // Data type 2 lets the audio frame through without a key frame first.
    sc.ResetData(2);
    sc.InputData(reinterpret_cast<const uint8_t*>(packet.data()), static_cast<int32_t>(packet.size()));
    const auto frames = Drain(sc);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, 3);
    EXPECT_EQ(frames[0].codec, 0x15);
    EXPECT_EQ(frames[0].payload, "abcd");
    // Which class writes them.
    std::unique_ptr<CFrameAnsy> t1(CreateTalkFrameAnsy(1));
    std::unique_ptr<CFrameAnsy> t0(CreateTalkFrameAnsy(0));
    EXPECT_NE(dynamic_cast<CFrameAnsyStdSc*>(t1.get()), nullptr);
    EXPECT_NE(dynamic_cast<CFrameAnsyStdSp*>(t0.get()), nullptr);
}

TEST_F(FrameAnsyTest, SetCodecRewritesTheHeaderField) {
    struct {
        Fmt f;
        size_t at;
    } cases[] = {{Fmt::StdSc, 1}, {Fmt::StdSp, 5}, {Fmt::S2015, 9}, {Fmt::Smf, 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(Name(c.f));
        Pk p;
        p.type = 3;
        p.codec = 0x15;
        p.payload = "pcm";
        std::string h = Packet(c.f, p);
        auto a = Make(c.f);
        // The packet was built with codec 0x15 and the end bit, 0x95. Writing codec 8 keeps bit
        // 0x80 and gives 0x88.
        a->SetFrameCodec(reinterpret_cast<uint8_t*>(h.data()), static_cast<int32_t>(c.at + 1), 8);
        EXPECT_EQ(static_cast<uint8_t>(h[c.at]), 0x88);  // the end mark stays
        // A length equal to the offset does not reach the codec byte, so the byte is left as it
        // was.
        a->SetFrameCodec(reinterpret_cast<uint8_t*>(h.data()), static_cast<int32_t>(c.at), 9);  // too short: untouched
        EXPECT_EQ(static_cast<uint8_t>(h[c.at]), 0x88);
    }
}

TEST_F(FrameAnsyTest, TimeStampsAndFrameTimes) {
    struct TzUtc {
        std::string old;
        bool had;
        // Sets TZ to UTC so the local-time reading of the BCD field gives the same seconds on
        // every machine; the destructor restores the old value.
        TzUtc() {
            const char* t = std::getenv("TZ");
            had = t != nullptr;
            old = t ? t : "";
            setenv("TZ", "UTC0", 1);
            tzset();
        }
        ~TzUtc() {
            if (had) {
                setenv("TZ", old.c_str(), 1);
            } else {
                unsetenv("TZ");
            }
            tzset();
        }
    } utc;
    const uint64_t ms = 1700000000123ull;
    const uint64_t swapped = __builtin_bswap64(ms);
    struct {
        Fmt f;
        uint8_t order;
        uint64_t wantStamp;
        int64_t wantTime;
    } cases[] = {
        // The time stamp follows dateptsbyteorder; the frame time is always read
        // little-endian from the same bytes and counted in seconds.
        {Fmt::StdSc, 0, ms, 1700000000},
        {Fmt::StdSc, 1, ms, static_cast<int64_t>(swapped / 1000)},
        {Fmt::StdSp, 0, ms, 1700000000},
        {Fmt::StdSp, 1, ms, static_cast<int64_t>(swapped / 1000)},
        // The dated formats: big-endian stamp, BCD date 26-03-15 12:34:56 local.
        {Fmt::S2015, 0, ms, 1773578096},
        {Fmt::Smf, 0, ms, 1773578096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(Name(c.f)) + " order " + std::to_string(c.order));
        Pk video;
        video.type = 2;
        video.stamp = ms;
        video.payload = "v";
        video.seq = 1;
        video.frameNo = 1;
        Pk audio = video;
        audio.type = 3;
        audio.seq = 2;
        audio.frameNo = 2;
        audio.payload = "a";
        auto a = Make(c.f, c.order);
        // The key frame goes first because the video frame would otherwise wait for one. frames[1]
        // is then the type-2 frame whose times are checked.
        Pk key = video;
        key.type = 0;
        key.seq = 0;
        key.frameNo = 0;
        // Order 1 makes the builder write the Std stamp big-endian, so the assembler configured
        // with order 1 must read back the same ms.
        Feed(*a, Packet(c.f, key, c.order == 1) + Packet(c.f, video, c.order == 1) + Packet(c.f, audio, c.order == 1));
        const auto frames = Drain(*a);
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[1].stamp, c.wantStamp);
        EXPECT_EQ(frames[1].time, c.wantTime);
        EXPECT_EQ(frames[2].time, 0);  // audio has no frame time
    }
    // Digits that are no date give no frame time; a date the same as the
    // previous frame's gives the same time.
    const uint8_t bad[][6] = {{0x26, 0x13, 0x15, 0, 0, 0}, {0x26, 0x03, 0x1A, 0, 0, 0}, {0x26, 0x03, 0x15, 0x24, 0, 0}};
    for (const auto& bcd : bad) {
        Pk key;
        key.type = 0;
        key.payload = "k";
        std::memcpy(key.bcd, bcd, 6);
        const auto frames = Assemble(Fmt::S2015, Packet(Fmt::S2015, key));
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].time, 0);
    }
}

TEST_F(FrameAnsyTest, AudioOnlyStreamsNeedNoKeyFrame) {
    for (Fmt f : kAllFormats) {
        SCOPED_TRACE(Name(f));
        uint16_t seq = 0;
        std::string stream;
        // Three audio frames of 80 bytes in pieces of 50, two packets each, with no key frame
        // anywhere.
        for (int i = 0; i < 3; ++i) {
            Pk p;
            p.type = 3;
            p.codec = 4;
            p.frameNo = static_cast<uint16_t>(i);
            p.payload = Bytes(80, i);
            stream += Join(f, Cut(p, 50, seq));
        }
        // Data type 2 after the reset.
        const auto frames = Assemble(f, stream, 0, 2);
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[2].payload, Bytes(80, 2));
        EXPECT_EQ(frames[0].time, 0);
    }
    // Before the first reset the data type is the live request's, 0xF002: audio only.
    CFrameAnsyStdSc a;
    EXPECT_EQ(a.GetDataType(), 0xF002);
    uint16_t seq = 0;
    Pk p;
    p.type = 3;
    p.payload = "audio";
    // "audio" in pieces of 2 gives three packets, fed without any ResetData call.
    Feed(a, Join(Fmt::StdSc, Cut(p, 2, seq)));
    const auto frames = Drain(a);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, "audio");
}

TEST_F(FrameAnsyTest, MemoryStaysBoundedOnHostileStreams) {
    // Frames opened and never finished within one input: no more than 32
    // are held at any time (each buffer about 60 KB here).
    {
        auto a = Make(Fmt::S2015);
        std::string stream;
        // 200 frames, each a single 60000-byte packet with no end mark. Distinct frame numbers (i
        // * 7) keep every packet in a frame of its own.
        for (int i = 0; i < 200; ++i) {
            Pk p;
            p.type = 0;
            p.frameNo = static_cast<uint16_t>(i * 7);
            p.end = false;
            p.payload = Bytes(60000, i % 5);
            stream += Packet(Fmt::S2015, p);
        }
        Feed(*a, stream);
        EXPECT_LE(a->GetPeakHeldBytes(), 33 * 64 * 1024);
        // At least 190 of the 200 unfinished frames are still handed out.
        EXPECT_GE(Drain(*a).size(), 190u);
        EXPECT_LE(a->GetHeldBytes(), 2 * 64 * 1024);
    }
    // One frame that grows past the frame limit is dropped; the stream goes on.
    {
        auto a = Make(Fmt::S2015);
        Pk key;
        key.type = 0;
        key.frameNo = 1;
        key.payload = "k";
        Feed(*a, Packet(Fmt::S2015, key));
        Pk huge;
        huge.type = 1;
        huge.frameNo = 2;
        // 5 MiB in pieces of 60000 gives 88 packets, each fed in its own call so the held bytes
        // can be checked after every one.
        huge.payload = Bytes(5 << 20, 3);
        uint16_t seq = 100;
        const auto packets = Cut(huge, 60000, seq);
        for (const Pk& p : packets) {
            Feed(*a, Packet(Fmt::S2015, p));
            ASSERT_LE(a->GetHeldBytes(), kFrameAnsyMaxFrameBytes + 2 * 8192);
        }
        Pk next;
        next.type = 1;
        next.frameNo = 3;
        // next continues the sequence numbers after the huge frame's last packet.
        next.seq = seq;
        next.payload = "p";
        Feed(*a, Packet(Fmt::S2015, next));
        const auto frames = Drain(*a);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].payload, "k");
        EXPECT_EQ(frames[1].payload, "p");
        // Only the oversized frame is counted as dropped; the key frame and the next P frame both
        // come out.
        EXPECT_EQ(a->GetDroppedFrames(), 1);
    }
}

TEST(FrameAnsyFactory, FormatByTypeforAndMultiPlay) {
    struct {
        int32_t typeFor;
        bool multi;
        Fmt want;
    } cases[] = {{1, false, Fmt::StdSc}, {1, true, Fmt::StdSc}, {0, false, Fmt::S2015},
                 {0, true, Fmt::Smf},    {2, false, Fmt::S2015}, {2, true, Fmt::Smf}};
    for (const auto& c : cases) {
        std::unique_ptr<CFrameAnsy> a(CreateFrameAnsy(c.typeFor, c.multi, 1));
        ASSERT_NE(a, nullptr);
        bool match = false;
        switch (c.want) {
            case Fmt::StdSc:
                match = dynamic_cast<CFrameAnsyStdSc*>(a.get()) != nullptr;
                break;
            case Fmt::S2015:
                match = dynamic_cast<CFrameAnsyS20150608*>(a.get()) != nullptr;
                break;
            default:
                match = dynamic_cast<CFrameAnsySMF20150608*>(a.get()) != nullptr;
                break;
        }
        EXPECT_TRUE(match) << c.typeFor << " " << c.multi;
    }
    // dateptsbyteorder reaches the StdSc assembler.
    std::unique_ptr<CFrameAnsy> a(CreateFrameAnsy(1, false, 1));
    a->ResetData(1);
    Pk key;
    key.type = 0;
    key.stamp = 0x0102030405060708ull;
    key.payload = "k";
    // The stamp is written big-endian. Reading it back unchanged shows that the factory's last
    // argument, 1, set that byte order.
    Feed(*a, Packet(Fmt::StdSc, key, true));
    const auto frames = Drain(*a);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].stamp, 0x0102030405060708ull);
}

// ---------------------------------------------------------------- fuzz seeds

// A seed of a fuzz target (fuzz/FrameAnsyFuzz.h): a mode byte (data type 1,
// 2 or -1 after a reset), then control bytes each followed by the piece they
// announce: 1..128 bytes or multiples of 64; 0xFF resets halfway if asked.
struct Seed {
    // File name of the seed inside the target's corpus directory.
    std::string name;
    // First byte of the seed; DataType maps it to the data type given after the reset.
    uint8_t mode;
    std::string stream;
    // Bytes per control byte, from 1 to 128 or a multiple of 64 above that.
    size_t piece;
    bool resetHalfway;
    // Assemble must give at least this many frames from stream in pieces of piece bytes.
    size_t minFrames;

    // Mode 1 means data type 2, mode 2 means -1, and any other mode means 1.
    int32_t DataType() const { return mode == 1 ? 2 : mode == 2 ? -1 : 1; }
    std::string Bytes() const {
        std::string out(1, static_cast<char>(mode));
        // For example, piece 37 gives 36 and piece 128 gives 127, while 1024 gives 127 + 16 = 143.
        const uint8_t ctl = static_cast<uint8_t>(piece <= 128 ? piece - 1 : 127 + piece / 64);
        for (size_t off = 0; off < stream.size(); off += piece) {
            // The reset byte goes before the piece whose index is half the number of full pieces.
            // For example, 1000 bytes in pieces of 64 give 15 full pieces, so 0xFF goes before the
            // piece at offset 7 * 64 = 448. off > 0 keeps it from coming first.
            if (resetHalfway && off > 0 && off / piece == (stream.size() / piece) / 2) {
                out.push_back(static_cast<char>(0xFF));
            }
            out.push_back(static_cast<char>(ctl));
            out += stream.substr(off, piece);
        }
        return out;
    }
};

std::vector<Seed> SeedsOf(Fmt f) {
    std::vector<Seed> seeds;
    // Smf seeds use stream 3, so the channel differs from the default stream 0.
    const BasicStream b = Basic(f == Fmt::Smf ? 3 : 0);
    seeds.push_back({"basic", 0, Join(f, b.packets), 1024, false, 3});
    std::string garbled;
    for (const Pk& p : b.packets) {
        garbled += "\x07garbage\x00" + Packet(f, p);
    }
    seeds.push_back({"garbage_small_pieces", 0, garbled, 37, false, 3});
    // Audio only, packets out of order, reset halfway.
    std::string audio;
    uint16_t seq = 65530;
    // Six audio frames of 91 bytes, three packets of 40 each, with sequence numbers starting at
    // 65530. The frame numbers 65533 + i wrap to 0, 1 and 2 from i = 3 onwards.
    for (int i = 0; i < 6; ++i) {
        Pk p;
        p.type = 3;
        p.codec = 6;
        p.frameNo = static_cast<uint16_t>(65533 + i);
        p.stream = 2;
        p.payload = ::testing::internal::StreamableToString(i) + std::string(90, static_cast<char>('a' + i));
        auto packets = Cut(p, 40, seq);
        if (i == 4) {
            // Frame 4's first two packets arrive swapped.
            std::swap(packets[0], packets[1]);
        }
        audio += Join(f, packets);
    }
    // Mode 1 sets data type 2, so the audio frames need no key frame. The reset falls halfway
    // through the stream.
    seeds.push_back({"audio_reset", 1, audio, 64, true, 3});
    std::string endOrControl;
    if (Dated(f)) {
        Pk end;
        end.type = 4;
        end.frameNo = 9;
        end.stream = 1;
        end.payload = std::string(4, '\0');
        // The flag and garbage come last, so the frames before them can still be counted. Mode 2
        // below sets data type -1.
        endOrControl = Join(f, b.packets) + Packet(f, end) + "01dc" + std::string(30, '\x07');
    } else {
        Pk control;
        control.type = 4;
        control.codec = 2;
        control.payload = "ctl-bytes";
        // The control packet comes before the key frame.
        endOrControl = Packet(f, control) + Join(f, b.packets);
    }
    seeds.push_back({"end_and_control_packets", 2, endOrControl, 128, false, 3});
    if (f == Fmt::Smf) {
        std::string mixed;
        std::vector<std::vector<Pk>> per;
        for (int stream : {0, 7, 31}) {
            Pk key;
            key.type = 0;
            key.stream = stream;
            key.frameNo = 1;
            // Three streams, each with a 120-byte key frame in pieces of 40, interleaved packet by
            // packet. Each stream's sequence numbers start at 0.
            key.payload = std::string(120, static_cast<char>('A' + stream));
            uint16_t s = 0;
            per.push_back(Cut(key, 40, s));
        }
        for (size_t i = 0; i < 3; ++i) {
            for (const auto& packets : per) {
                mixed += Packet(f, packets[i]);
            }
        }
        seeds.push_back({"channels", 0, mixed, 100, false, 3});
    }
    return seeds;
}

// Directory names of the corpora under fuzz/corpus, one per format.
const char* TargetOf(Fmt f) {
    switch (f) {
        case Fmt::StdSc:
            return "fuzz_frameansy_stdsc";
        case Fmt::StdSp:
            return "fuzz_frameansy_stdsp";
        case Fmt::S2015:
            return "fuzz_frameansy_s20150608";
        default:
            return "fuzz_frameansy_smf20150608";
    }
}

// The committed seed corpora are the builder's streams, and those streams
// assemble into frames. QLIX_WRITE_FRAMEANSY_CORPUS=1 writes them anew.
TEST_F(FrameAnsyTest, FuzzSeedsAreBuilderStreams) {
    namespace fs = std::filesystem;
    const bool write = std::getenv("QLIX_WRITE_FRAMEANSY_CORPUS") != nullptr;
    for (Fmt f : kAllFormats) {
        // QLIX_SOURCE_DIR must be defined when the test is built.
        const fs::path dir = fs::path(QLIX_SOURCE_DIR) / "fuzz" / "corpus" / TargetOf(f);
        for (const Seed& seed : SeedsOf(f)) {
            SCOPED_TRACE(std::string(TargetOf(f)) + "/" + seed.name);
            const std::string bytes = seed.Bytes();
            if (write) {
                fs::create_directories(dir);
                // Only writes when the variable is set; the comparison below runs either way.
                std::ofstream(dir / seed.name, std::ios::binary) << bytes;
            }
            // A missing file reads as an empty string, so the comparison then fails.
            std::ifstream in(dir / seed.name, std::ios::binary);
            std::stringstream committed;
            committed << in.rdbuf();
            EXPECT_EQ(committed.str(), bytes);
            // Replays the seed's stream with its piece size and data type, without the control and
            // reset bytes.
            EXPECT_GE(Assemble(f, seed.stream, seed.piece, seed.DataType()).size(), seed.minFrames);
        }
    }
}

}  // namespace
