// The simulator's device streams as a client receives them, read back with a
// packet reader of its own written from the packet layouts: headers, sequence
// numbers, end marks, dates, the frame log, the stream faults, and H.264 that
// decodes.
#include <gtest/gtest.h>
#include <json/json.h>
#include <mediacom/MediaCmdHead.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/DevicePackets.h"
#include "testsupport/MediaSimClient.h"
#include "testsupport/MediaSim.h"
#include "testsupport/TempDir.h"
#include "testsupport/Wait.h"

namespace {

using mediasimtest::Client;
using mediasimtest::Dated;
using mediasimtest::EndsSeen;
using mediasimtest::Fmt;
using mediasimtest::Fnv1a;
using mediasimtest::Get64;
using mediasimtest::GroupFrames;
using mediasimtest::Hex16;
using mediasimtest::Pkt;
using mediasimtest::ReadFrameLog;
using mediasimtest::ReadJsonFile;
using mediasimtest::RunCommand;
using mediasimtest::Scan;
using mediasimtest::ReadStream;
using mediasimtest::Register;
using mediasimtest::RegisterPacket;
using mediasimtest::ScanPackets;
using mediasimtest::Sim;
using testsupport::Clock;
using testsupport::MsSince;
using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

// This value is in seconds, as the log's "time" holds them. The tests multiply it by 1000 to get
// the millisecond pts of frame 0, so the second frame at 25 a second has pts kStart*1000 + 40.
constexpr int64_t kStart = 1717200000;  // the default start time
// At this limit a frame of size bytes takes max(1, ceil(size / 950)) packets. A 2000-byte frame
// takes three packets of 950, 950 and 100 bytes, and an empty frame still takes one.
constexpr size_t kPayload = 950;        // the default largest payload

// Pairs the switch value given to mediasim with the enum the packet reader uses for the same
// layout.
struct FormatCase {
    const char* name;
    Fmt fmt;
};
// Tests pick cases by position, so kFormats[0] is stdsc and kFormats[2] is s20150608. Reordering
// this array changes what those cases test.
const FormatCase kFormats[] = {
    {"stdsc", Fmt::kStdSc}, {"stdsp", Fmt::kStdSp}, {"s20150608", Fmt::kS2015}, {"smf20150608", Fmt::kSmf}};

// Returns six bytes of packed BCD: year modulo 100, month, day, hour, minute, second. Each value
// puts its tens in the high nibble and its units in the low nibble, so 59 becomes 0x59 and 7
// becomes 0x07.
Bytes Bcd(int64_t t) {
    const time_t tt = time_t(t);
    tm l{};
    // This uses local time, so the result depends on TZ. The fixture fixes the zone so these bytes
    // match the simulator's.
    localtime_r(&tt, &l);
    const int v[6] = {l.tm_year % 100, l.tm_mon + 1, l.tm_mday, l.tm_hour, l.tm_min, l.tm_sec};
    Bytes out;
    for (int x : v) {
        out.push_back(uint8_t((x / 10) << 4 | (x % 10)));
    }
    return out;
}

// Packet indices in the order the log's faults say they were sent.
std::vector<size_t> ExpectedOrder(const Json::Value& line) {
    // Starts from the identity order 0..packets-1, then applies the faults in the fixed order
    // reorder, drop, duplicate. With four packets, reorder gives 0,2,1,3; with three packets,
    // duplicate gives 0,1,1,2 and drop gives 0,2.
    std::vector<size_t> order(line["packets"].asUInt());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    const Json::Value& faults = line["faults"];
    if (faults.isMember("reorder")) {
        // The swap needs at least three entries.
        std::swap(order[1], order[2]);
    }
    if (faults.isMember("drop")) {
        // Erasing the result of find assumes index 1 is present, which holds for any frame of two
        // or more packets.
        order.erase(std::find(order.begin(), order.end(), size_t(1)));
    }
    if (faults.isMember("duplicate")) {
        // The copy goes right after the first 1, after a reorder has moved it if both faults are
        // set.
        order.insert(std::find(order.begin(), order.end(), size_t(1)) + 1, size_t(1));
    }
    return order;
}

// Checks every frame of the stream against its log line and the layout:
// header bytes, lengths, positions, end marks, sequence numbers, time stamps,
// dates, the payload's hash, the order the faults give, and where garbage is.
struct StreamCheck {
    // Picks the layout, which decides between the dated checks and the 0x81 header checks.
    Fmt fmt = Fmt::kS2015;
    // True when the stream was made with --dateptsbyteorder 1; the little-endian time check is
    // then skipped.
    bool bigEndianPts = false;
    // The largest payload per packet, the same value as --payload. Packet counts and sizes are
    // derived from it.
    size_t payload = kPayload;
};

// The reader groups frames in the order their first packet arrived, and each must pair one to one
// with a log line. A log out of step with the stream therefore fails every later frame.
void CheckStream(const StreamCheck& sc, const Scan& scan, const std::vector<Json::Value>& log) {
    const auto frames = GroupFrames(sc.fmt, scan);
    ASSERT_EQ(frames.size(), log.size());
    std::map<int, uint16_t> nextSeq;  // per stream: where the next frame's packets start
    size_t garbageRuns = 0;
    for (size_t n = 0; n < frames.size(); ++n) {
        const Json::Value& line = log[n];
        SCOPED_TRACE("frame " + std::to_string(n) + " " + Json::FastWriter().write(line));
        const auto& pk = frames[n];
        const int type = line["type"].asInt();
        const size_t count = line["packets"].asUInt();
        const size_t size = line["size"].asUInt();
        const uint16_t firstSeq = uint16_t(line["seq"].asUInt());
        const int stream = line["stream"].asInt();
        // The log's packet count must equal ceil(size / payload) and be at least one: 701 bytes at
        // payload 300 give 3.
        ASSERT_EQ(count, std::max<size_t>(1, (size + sc.payload - 1) / sc.payload));
        // The first frame of each stream only sets the start; later frames must continue from it.
        if (nextSeq.count(stream) != 0) {
            EXPECT_EQ(firstSeq, nextSeq[stream]);  // one sequence per stream, wrapping at 65536
        }
        // uint16_t arithmetic wraps here: a frame starting at 65534 with 3 packets leaves 1 for
        // the next frame.
        nextSeq[stream] = uint16_t(firstSeq + count);

        std::vector<size_t> order;
        std::vector<const Pkt*> byIndex(count, nullptr);
        for (const Pkt* k : pk) {
            // The distance from the frame's first sequence number, taken modulo 65536 so it stays
            // right across the wrap: seq 1 with firstSeq 65534 gives index 3. A packet from
            // outside the frame gives a large index and fails the assertion.
            const size_t index = uint16_t(k->seq - firstSeq);
            ASSERT_LT(index, count);
            order.push_back(index);
            // A duplicated packet overwrites its slot with the later copy, while order keeps both
            // copies.
            byIndex[index] = k;
            EXPECT_EQ(k->stream, stream);
            EXPECT_EQ(k->type, type);
            EXPECT_EQ(k->codec, line["codec"].asInt());
            // Only the last index carries the end mark, whatever order the packets arrived in.
            EXPECT_EQ(k->end, index + 1 == count);
            // Every packet but the last is full, and the last holds the rest: 2000 bytes at 950
            // leave 100.
            EXPECT_EQ(k->payload.size(), index + 1 < count ? sc.payload : size - (count - 1) * sc.payload);
            EXPECT_LE(k->payload.size(), sc.payload);
            const uint8_t* h = k->header.data();
            if (Dated(sc.fmt)) {
                EXPECT_EQ(k->frame, line["frame"].asUInt());
                // The dated layouts carry a pts only for types 0 to 2; audio and end packets hold
                // 0.
                EXPECT_EQ(k->pts, type <= 2 ? line["pts"].asUInt64() : 0u);
                // Bytes 18 to 23 of a dated header hold the BCD date. The end packet (type 4) has
                // six zero bytes there.
                const Bytes date(h + 18, h + 24);
                EXPECT_EQ(date, type == 4 ? Bytes(6, 0) : Bcd(line["time"].asInt64()));
            } else {
                // stdsp is checked as the stdsc layout behind a four-byte "01cd" prefix. Moving h
                // past the prefix lets the same offsets serve both formats.
                if (sc.fmt == Fmt::kStdSp) {
                    EXPECT_TRUE(std::equal(h, h + 4, "01cd"));
                    h += 4;
                }
                EXPECT_EQ(h[0], 0x81);
                // Position code: 0 for a frame in one packet, otherwise 1 for the first packet, 2
                // for the last and 3 for any between, so four packets give 1,3,3,2.
                EXPECT_EQ(k->position, count == 1 ? 0 : index == 0 ? 1 : index + 1 == count ? 2 : 3);
                EXPECT_TRUE(std::all_of(h + 4, h + 11, [](uint8_t b) { return b == 0; }));
                if (type <= 2) {
                    EXPECT_TRUE(std::all_of(h + 20, h + 24, [](uint8_t b) { return b == 0; }));
                    if (!sc.bigEndianPts) {
                        // The frame time a receiver reads: the little-endian value / 1000.
                        EXPECT_EQ(int64_t(Get64(h + 12, false) / 1000), line["time"].asInt64());
                    }
                }
                // Unlike the dated layouts, audio (type 3) carries its pts here too.
                if (type <= 3) {
                    EXPECT_EQ(k->pts, line["pts"].asUInt64());
                }
            }
        }
        // Compares the arrival order, duplicates included, with what the logged faults imply.
        EXPECT_EQ(order, ExpectedOrder(line));

        const Json::Value& faults = line["faults"];
        // Without a drop, every index must have arrived. Their payloads, joined in index order,
        // must rebuild the logged size and FNV-1a hash, which shows that reorder and duplicate
        // leave the content intact.
        if (!faults.isMember("drop")) {
            Bytes whole;
            for (const Pkt* k : byIndex) {
                ASSERT_NE(k, nullptr);
                whole.insert(whole.end(), k->payload.begin(), k->payload.end());
            }
            EXPECT_EQ(whole.size(), size);
            EXPECT_EQ(Hex16(Fnv1a(whole)), line["fnv1a"].asString());
        } else {
            // A drop removes exactly the packet of index 1, so its slot stays empty.
            EXPECT_EQ(byIndex[1], nullptr);
        }
        // Garbage lies right before the packet the log names, and nowhere else.
        for (const Pkt* k : pk) {
            const size_t index = uint16_t(k->seq - firstSeq);
            // scan.skipped holds (offset, length) runs the reader passed over. A run belongs to
            // this packet when it ends exactly at the packet's start offset.
            const auto run = std::find_if(scan.skipped.begin(), scan.skipped.end(),
                                          [k](const auto& r) { return r.first + r.second == k->offset; });
            const bool expected = faults.isMember("garbage") && faults["garbage"]["before"].asUInt() == index;
            EXPECT_EQ(run != scan.skipped.end(), expected) << "packet " << index;
            // A run is counted only when it is both expected and found, so the final total catches
            // any run lying elsewhere.
            if (run != scan.skipped.end() && expected) {
                EXPECT_EQ(run->second, faults["garbage"]["bytes"].asUInt());
                ++garbageRuns;
            }
        }
    }
    // Every skipped run must be one matched above, so none may lie after the end packets or before
    // an unnamed packet.
    EXPECT_EQ(garbageRuns, scan.skipped.size());
    // A skipped byte outside 0xA0..0xAF fails the test, even if its run sits in the right place.
    EXPECT_TRUE(std::all_of(scan.skippedBytes.begin(), scan.skippedBytes.end(),
                            [](uint8_t b) { return b >= 0xA0 && b <= 0xAF; }));
}

// Each test gets its own temporary folder and runs with TZ fixed. SetUp and TearDown return the
// process zone to what it was before.
class MediaSimStream : public ::testing::Test {
protected:
    // A fixed zone, so that the dates in the headers are known here.
    void SetUp() override {
        // The string getenv returns may be overwritten by a later setenv, so the value is copied
        // before the zone is replaced.
        const char* tz = std::getenv("TZ");
        savedTz_ = tz != nullptr ? tz : "";
        // Kept apart from the value, so TearDown can unset a variable that was absent rather than
        // leave it set to empty.
        hadTz_ = tz != nullptr;
        // A POSIX zone string with a fixed offset eight hours east of UTC and no daylight saving,
        // so Bcd and the simulator agree on every header date.
        setenv("TZ", "CST-8", 1);
        // localtime_r is not required to reread TZ, so tzset makes the new zone take effect.
        tzset();
    }
    void TearDown() override {
        if (hadTz_) {
            setenv("TZ", savedTz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    // Writes frames of 168 bytes each and returns the file's path. The i / 168 term shifts each
    // frame's pattern. For example, byte 0 of frame 1 is (1176 + 1) & 0xFF = 153, while byte 0 of
    // frame 0 is 0.
    std::string AudioFile(size_t frames) {
        std::string bytes(168 * frames, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = char((i * 7 + i / 168) & 0xFF);
        }
        return dir_.write("audio.bin", bytes);
    }

    // Created per test, and every path a test uses lies under it.
    testsupport::TempDir dir_{"mediasim-stream"};
    std::string savedTz_;
    bool hadTz_ = false;
};

// A recorded file in each format, with audio, sequence numbers and frame
// numbers that wrap, and (stdsc) both time stamp byte orders.
TEST_F(MediaSimStream, RecordedStreamFollowsThePacketLayoutInEachFormat) {
    // bigEndianPts is set only for stdsc, the one format run with both byte orders.
    struct Case {
        FormatCase format;
        int channels;
        bool bigEndianPts;
    };
    const std::vector<Case> cases = {{kFormats[0], 1, false}, {kFormats[0], 1, true}, {kFormats[1], 1, false},
                                     {kFormats[2], 1, false}, {kFormats[3], 3, false}};
    // Holds seven distinct audio frames; the log must still show 30 audio frames per stream, as
    // the 61-line count below requires.
    const std::string audio = AudioFile(7);
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.format.name) + (k.bigEndianPts ? " big-endian" : ""));
        const std::string log = dir_.file(std::string("frames-") + k.format.name + ".log");
        // A first sequence number of 65500 and a first frame number of 65530 put both counters
        // near 65536, so they wrap within the run. Audio at 25 a second pairs each video frame
        // with one audio frame.
        Sim sim({"-v", "--stream-format", k.format.name, "--channels", std::to_string(k.channels),
                 "--dateptsbyteorder", k.bigEndianPts ? "1" : "0", "--frames", "30", "--pattern-frames", "30",
                 "--first-seq", "65500", "--first-frame", "65530", "--audio", audio, "--audio-frame-bytes", "168",
                 "--audio-codec", "26", "--audio-per-second", "25", "--frame-log", log});
        const int port = sim.Port();
        ASSERT_GT(port, 0);
        // Reads until EndsSeen reports one end packet for each channel.
        const Bytes bytes = ReadStream(port, kMediaMsgRemoteFile, EndsSeen(k.format.fmt, k.channels));
        // Waits for the simulator's own end line before the frame log is read.
        ASSERT_TRUE(sim.WaitLine({"session 1 stream end"}));
        const Scan scan = ScanPackets(k.format.fmt, bytes, k.bigEndianPts);
        const std::vector<Json::Value> lines = ReadFrameLog(log);
        // Per stream: 30 video frames, 30 audio frames, the end packet.
        ASSERT_EQ(lines.size(), size_t(61 * k.channels));
        CheckStream({k.format.fmt, k.bigEndianPts, kPayload}, scan, lines);
        // A recorded stream without fault switches contains no garbage.
        EXPECT_TRUE(scan.skipped.empty());

        // Time order: video before audio at equal times; streams 0..k-1 in turn.
        for (size_t i = 0; i + 1 < lines.size(); ++i) {
            const Json::Value& a = lines[i];
            const int slot = int(i) / k.channels;
            EXPECT_EQ(a["stream"].asInt(), int(i) % k.channels);
            if (slot < 60) {
                const int frameIndex = slot / 2;  // 25 video and 25 audio frames a second
                EXPECT_EQ(a["type"].asInt() == 3, slot % 2 == 1) << i;
                // Integer division gives whole seconds: frameIndex 24 is 960 ms and still kStart,
                // while frameIndex 25 is kStart + 1.
                EXPECT_EQ(a["time"].asInt64(), kStart + frameIndex * 40 / 1000) << i;
                const uint64_t pts = uint64_t(kStart) * 1000 + uint64_t(frameIndex) * 40;
                EXPECT_EQ(a["pts"].asUInt64(), a["type"].asInt() == 3 && Dated(k.format.fmt) ? 0 : pts) << i;
                // Frame numbers count video and audio together per stream and wrap at 65536: slot
                // 6 gives 65536 % 65536 = 0.
                EXPECT_EQ(a["frame"].asUInt(), (65530u + unsigned(slot)) % 65536u) << i;
            }
            if (a["type"].asInt() <= 1) {
                // slot / 2 is the video frame index, so with 30 frames the key frames are frames 0
                // and 25.
                EXPECT_EQ(a["type"].asInt(), slot / 2 % 25 == 0 ? 0 : 1) << i;  // key frames every 25
                EXPECT_EQ(a["codec"].asInt(), 0);
            } else if (a["type"].asInt() == 3) {
                EXPECT_EQ(a["codec"].asInt(), 26);
                EXPECT_EQ(a["size"].asInt(), 168);
            }
        }
        // The end: one type-4 packet per stream, codec 0, four zero bytes, end mark.
        for (int s = 0; s < k.channels; ++s) {
            // The last channels packets of the scan are the end packets, one per stream in stream
            // order.
            const Pkt& end = scan.packets[scan.packets.size() - size_t(k.channels) + size_t(s)];
            EXPECT_EQ(end.type, 4);
            EXPECT_EQ(end.codec, 0);
            EXPECT_TRUE(end.end);
            EXPECT_EQ(end.payload, Bytes(4, 0));
            EXPECT_EQ(end.stream, s);
            // Headers are 26 bytes in the dated layouts, 18 for stdsp and 14 for stdsc; stdsp's
            // four extra bytes are its prefix.
            EXPECT_EQ(end.header.size(), Dated(k.format.fmt) ? 26u : k.format.fmt == Fmt::kStdSp ? 18u : 14u);
        }
        // Sequence numbers wrapped: 65500 + more than 36 packets.
        EXPECT_TRUE(std::any_of(scan.packets.begin(), scan.packets.end(), [](const Pkt& p) { return p.seq < 100; }));
        // Key frames are larger than one packet.
        EXPECT_GT(lines[0]["packets"].asInt(), 1);
        if (Dated(k.format.fmt)) {
            // 2024-06-01 00:00:00 UTC in the zone CST-8.
            EXPECT_EQ(Bytes(scan.packets[0].header.begin() + 18, scan.packets[0].header.begin() + 24),
                      (Bytes{0x24, 0x06, 0x01, 0x08, 0x00, 0x00}));
        }
        if (k.channels > 1) {
            // Each channel has its own picture.
            EXPECT_NE(lines[0]["fnv1a"], lines[1]["fnv1a"]);
        }
    }
}

// The command has no --frames switch, and the test reads only until 26 frames are complete.
TEST_F(MediaSimStream, LiveStreamIsPacedAndRepeatsThePattern) {
    const std::string log = dir_.file("frames.log");
    Sim sim({"-v", "--stream-format", "s20150608", "--fps", "25", "--gop", "5", "--pattern-frames", "10",
             "--frame-log", log});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    const auto start = Clock::now();
    // Counts frame numbers for which an end-marked packet has been seen. A frame whose end packet
    // has not arrived yet does not count.
    auto frames = [](const Bytes& b) {
        std::map<uint16_t, bool> seen;
        for (const Pkt& k : ScanPackets(Fmt::kS2015, b, false).packets) {
            seen[k.frame] = seen[k.frame] || k.end;
        }
        return std::count_if(seen.begin(), seen.end(), [](const auto& e) { return e.second; });
    };
    // Stops reading once the 26th frame, index 25, is complete.
    const Bytes bytes = ReadStream(port, kMediaMsgRealTime, [&](const Bytes& b) { return frames(b) >= 26; });
    const int64_t ms = MsSince(start);
    ASSERT_GE(frames(bytes), 26);
    // Frame 25 is due one second after frame 0.
    EXPECT_GE(ms, 900);
    const std::vector<Json::Value> lines = ReadFrameLog(log);
    ASSERT_GE(lines.size(), 26u);
    for (size_t i = 0; i < 26; ++i) {
        // With a gop of 5, every fifth frame is a key frame: 0, 5, 10, 15, 20, 25.
        EXPECT_EQ(lines[i]["type"].asInt(), i % 5 == 0 ? 0 : 1) << i;
        EXPECT_EQ(lines[i]["fnv1a"], lines[i % 10]["fnv1a"]) << i;  // the pattern repeats
        // The pts steps by 40 ms at 25 frames a second, so frame 25 has kStart*1000 + 1000.
        EXPECT_EQ(lines[i]["pts"].asUInt64(), uint64_t(kStart) * 1000 + i * 40) << i;
    }
    EXPECT_NE(lines[1]["fnv1a"], lines[2]["fnv1a"]);  // and moves
    // No end line may appear within 200 ms while the live stream runs.
    EXPECT_FALSE(sim.WaitLine({"session 1 stream end"}, milliseconds(200)));
}

// Each fault touches every P-th frame it can apply to, and does what the log says.
TEST_F(MediaSimStream, StreamFaultsDoWhatTheFrameLogSays) {
    // member is the key in the log's "faults" object, every is the P of the fault switch, and
    // minPackets is the fewest packets a frame needs before the fault is expected on it.
    struct Case {
        const char* name;
        FormatCase format;
        std::vector<std::string> args;
        const char* member;
        int every;
        size_t minPackets;
    };
    // At payload 300 a 168-byte audio frame is one packet, so for reorder, drop and duplicate only
    // large enough video frames count. Garbage needs just one packet, so audio frames count for it
    // as well.
    const std::vector<Case> cases = {
        {"reorder", kFormats[2], {"--reorder-every", "2"}, "reorder", 2, 4},
        {"reorder stdsc", kFormats[0], {"--reorder-every", "1"}, "reorder", 1, 4},
        {"drop", kFormats[2], {"--drop-every", "3"}, "drop", 3, 3},
        {"duplicate", kFormats[3], {"--duplicate-every", "2"}, "duplicate", 2, 3},
        {"garbage stdsc", kFormats[0], {"--stream-garbage-every", "1", "--stream-garbage-bytes", "29"}, "garbage", 1, 1},
        {"garbage stdsp", kFormats[1], {"--stream-garbage-every", "2"}, "garbage", 2, 1},
        {"garbage s20150608", kFormats[2], {"--stream-garbage-every", "1"}, "garbage", 1, 1},
        {"garbage smf20150608", kFormats[3], {"--stream-garbage-every", "3"}, "garbage", 3, 1},
    };
    const std::string audio = AudioFile(3);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string log = dir_.file(std::string("frames-") + k.name + ".log");
        // Small packets, so that most frames have enough of them.
        std::vector<std::string> args{"--stream-format", k.format.name, "--frames", "30", "--pattern-frames", "30",
                                      "--payload", "300", "--audio", audio, "--audio-frame-bytes", "168",
                                      "--audio-codec", "8", "--frame-log", log};
        // The fault switches go after the common ones.
        args.insert(args.end(), k.args.begin(), k.args.end());
        Sim sim(args);
        const int port = sim.Port();
        ASSERT_GT(port, 0);
        const Bytes bytes = ReadStream(port, kMediaMsgRemoteFile, EndsSeen(k.format.fmt, 1));
        const Scan scan = ScanPackets(k.format.fmt, bytes, false);
        const std::vector<Json::Value> lines = ReadFrameLog(log);
        // 30 video lines, 30 audio lines and one end line, on one channel.
        ASSERT_EQ(lines.size(), 61u);
        // CheckStream proves each logged fault happened as logged; the loop below proves which
        // frames got one.
        CheckStream({k.format.fmt, false, 300}, scan, lines);
        // Which frames were touched: every P-th of those with enough packets.
        int eligible = 0;
        int touched = 0;
        for (const Json::Value& line : lines) {
            // End lines and frames that are too small never carry the fault and do not advance the
            // count.
            if (line["type"].asInt() == 4 || line["packets"].asUInt() < k.minPackets) {
                EXPECT_FALSE(line["faults"].isMember(k.member));
                continue;
            }
            ++eligible;
            // Counting from 1, the P-th, 2P-th and later eligible frames get the fault: with P 3,
            // eligible frames 3, 6 and 9.
            EXPECT_EQ(line["faults"].isMember(k.member), eligible % k.every == 0) << eligible;
            touched += line["faults"].isMember(k.member) ? 1 : 0;
        }
        // At least five touched frames, so a fault that never fires cannot pass.
        EXPECT_GE(touched, 5);
    }
}

// Split writes change nothing in the bytes; the seed makes more writes than
// the frames' bytes allow in pieces of at most split-max.
TEST_F(MediaSimStream, SplitWritesGiveTheSameBytes) {
    // Index 0 holds the plain run and index 1 the split run, in the loop's order.
    std::vector<Bytes> streams;
    std::vector<int64_t> writes;
    int64_t minPieces = 0;
    // Both runs use the same stream switches; only the split run adds more.
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split);
        const std::string stats = dir_.file(split ? "split.json" : "plain.json");
        const std::string log = dir_.file(split ? "split.log" : "plain.log");
        std::vector<std::string> args{"--stream-format", "stdsc", "--frames", "20", "--pattern-frames", "20",
                                      "--stats", stats, "--frame-log", log, "-v"};
        if (split) {
            // Every frame is split into writes of at most 200 bytes.
            args.insert(args.end(), {"--split-every", "1", "--split-max", "200", "--seed", "77"});
        }
        Sim sim(args);
        const int port = sim.Port();
        ASSERT_GT(port, 0);
        streams.push_back(ReadStream(port, kMediaMsgRemoteFile, EndsSeen(Fmt::kStdSc, 1)));
        ASSERT_TRUE(sim.WaitLine({"session 1 stream end"}));
        // The stats file is read only after Stop returns 0.
        EXPECT_EQ(sim.Stop(), 0);
        // The write count of the first session in the stats file.
        writes.push_back(ReadJsonFile(stats)["sessions"][0]["writes"].asInt64());
        if (split) {
            const std::vector<Json::Value> lines = ReadFrameLog(log);
            for (const Json::Value& line : lines) {
                if (line["type"].asInt() != 4) {
                    // With --split-every 1, every frame other than the end must be logged as
                    // split.
                    EXPECT_TRUE(line["faults"]["split"].asBool());
                    // Header bytes included, so this is a lower bound.
                    minPieces += (line["size"].asInt64() + 199) / 200;
                }
            }
        }
    }
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_FALSE(streams[0].empty());
    // Splitting changes how the bytes were written, but never which bytes were sent.
    EXPECT_TRUE(streams[0] == streams[1]);
    EXPECT_GE(writes[1], minPieces);
    // The plain run's count is the baseline that splitting must exceed.
    EXPECT_GT(writes[1], writes[0]);
}

// The test pattern at the device sizes decodes to the expected pictures.
TEST_F(MediaSimStream, EncodedPatternDecodesAtEachSize) {
    // stream selects which channel's video is cut out and decoded.
    struct Case {
        const char* size;
        int width;
        int height;
        const char* format;
        int channels;
        int stream;  // the one written out
    };
    // The 704x576 case runs two channels and decodes stream 1, so the second channel's picture is
    // decoded too.
    const Case cases[] = {{"352x288", 352, 288, "s20150608", 1, 0},
                          {"704x576", 704, 576, "smf20150608", 2, 1},
                          {"1280x720", 1280, 720, "stdsc", 1, 0},
                          {"1920x1080", 1920, 1080, "stdsp", 1, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.size);
        // Maps the format name back to the reader's enum through kFormats, so every case's format
        // must appear in that table.
        const Fmt fmt = std::find_if(std::begin(kFormats), std::end(kFormats), [&](const FormatCase& f) {
                            return std::string(f.name) == k.format;
                        })->fmt;
        Sim sim({"--stream-format", k.format, "--channels", std::to_string(k.channels), "--size", k.size, "--gop",
                 "4", "--pattern-frames", "9", "--frames", "9"});
        const int port = sim.Port();
        ASSERT_GT(port, 0);
        const Bytes bytes = ReadStream(port, kMediaMsgRemoteFile, EndsSeen(fmt, k.channels));
        const Scan scan = ScanPackets(fmt, bytes, false);
        std::string h264;
        int frames = 0;
        int keys = 0;
        for (const auto& frame : GroupFrames(fmt, scan)) {
            // Skips other streams and any frame that is not video (types above 1).
            if (frame.front()->stream != k.stream || frame.front()->type > 1) {
                continue;
            }
            ++frames;
            keys += frame.front()->type == 0 ? 1 : 0;
            // Payloads are joined in the order the frame holds its packets, and with no faults
            // they form one Annex B stream.
            for (const Pkt* p : frame) {
                h264.append(p->payload.begin(), p->payload.end());
            }
        }
        EXPECT_EQ(frames, 9);
        EXPECT_EQ(keys, 3);  // frames 0, 4, 8
        const std::string file = dir_.write(std::string("pattern-") + k.size + ".h264", h264);
        std::string out;
        // ffprobe decodes the file and prints width, height and the decoded frame count as one CSV
        // line. A broken picture shows up as an error or a lower count.
        ASSERT_EQ(RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                      "stream=nb_read_frames,width,height -of csv=p=0 " + file, out), 0) << out;
        EXPECT_EQ(out, std::to_string(k.width) + "," + std::to_string(k.height) + ",9\n");
    }
}

// An Annex B file is cut into access units: the encoder's own frames come
// back unchanged, and a hand-made stream shows the cutting rules.
TEST_F(MediaSimStream, H264FileIsCutIntoAccessUnits) {
    {
        SCOPED_TRACE("the encoder's frames");
        const std::string patternLog = dir_.file("pattern.log");
        std::string h264;
        {
            Sim sim({"--stream-format", "s20150608", "--frames", "12", "--pattern-frames", "12", "--gop", "5",
                     "--frame-log", patternLog});
            const int port = sim.Port();
            ASSERT_GT(port, 0);
            const Bytes bytes = ReadStream(port, kMediaMsgRemoteFile, EndsSeen(Fmt::kS2015, 1));
            // Only video payloads (types 0 and 1) go into the file, as one Annex B stream in
            // packet order.
            for (const Pkt& p : ScanPackets(Fmt::kS2015, bytes, false).packets) {
                if (p.type <= 1) {
                    h264.append(p.payload.begin(), p.payload.end());
                }
            }
        }
        const std::string file = dir_.write("pattern.h264", h264);
        const std::string fileLog = dir_.file("file.log");
        // A different layout, so the comparison below rests on the frame logs rather than on the
        // packet bytes.
        Sim sim({"--stream-format", "stdsp", "--h264", file, "--frame-log", fileLog});
        const int port = sim.Port();
        ASSERT_GT(port, 0);
        ReadStream(port, kMediaMsgRemoteFile, EndsSeen(Fmt::kStdSp, 1));
        const auto a = ReadFrameLog(patternLog);
        const auto b = ReadFrameLog(fileLog);
        // 12 frames plus the end line.
        ASSERT_EQ(a.size(), 13u);
        ASSERT_EQ(b.size(), 13u);  // the whole file, then the end packet
        for (size_t i = 0; i < a.size(); ++i) {
            // Sequence and frame numbers are left out. Type, size, hash, pts and time must all
            // match, so cutting the file gives back the encoder's frames with the same timing.
            for (const char* m : {"type", "size", "fnv1a", "pts", "time"}) {
                EXPECT_EQ(a[i][m], b[i][m]) << i << " " << m;
            }
        }
    }
    {
        SCOPED_TRACE("hand-made");
        // first_mb_in_slice 0 and I slice: 0x88 (ue 0, ue 7); P slice: 0x9A
        // (ue 0, ue 5); a second slice: 0x50 (ue 1, ue 0).
        const Bytes aud = {0, 0, 0, 1, 0x09, 0xF0};
        const Bytes sps = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E, 0xAB};
        const Bytes pps = {0, 0, 1, 0x68, 0xCE, 0x38, 0x80};
        const Bytes idr1 = {0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0x43};
        const Bytes idr2 = {0, 0, 1, 0x65, 0x50, 0x12, 0x34};
        const Bytes sei = {0, 0, 0, 1, 0x06, 0x05, 0x01, 0x77, 0x80};
        const Bytes p1 = {0, 0, 0, 1, 0x41, 0x9A, 0x11, 0x22};
        const Bytes p2 = {0, 0, 1, 0x41, 0x50, 0x33};
        const Bytes i1 = {0, 0, 0, 1, 0x41, 0x88, 0x44, 0x55, 0x66};
        const Bytes p3 = {0, 0, 0, 1, 0x21, 0x9A, 0x77};
        const Bytes eos = {0, 0, 0, 1, 0x0B};
        const std::vector<std::pair<std::vector<Bytes>, int>> expected = {
            {{aud, sps, pps, idr1, idr2}, 0}, {{sei, p1, p2}, 1}, {{aud, i1}, 0}, {{p3, eos}, 1}};
        std::string file;
        file += "\x12\x34";  // before the first start code: not part of any frame
        // The expected frames are these runs of bytes, in this order, after the two leading bytes.
        for (const auto& e : expected) {
            for (const Bytes& nal : e.first) {
                file.append(nal.begin(), nal.end());
            }
        }
        const std::string path = dir_.write("hand.h264", file);
        const std::string log = dir_.file("hand.log");
        Sim sim({"--stream-format", "s20150608", "--h264", path, "--frame-log", log});
        const int port = sim.Port();
        ASSERT_GT(port, 0);
        const Bytes bytes = ReadStream(port, kMediaMsgRemoteFile, EndsSeen(Fmt::kS2015, 1));
        const auto lines = ReadFrameLog(log);
        // Four frames and the end line; the two leading bytes form no frame.
        ASSERT_EQ(lines.size(), expected.size() + 1);
        // The hand-made frames must also be packetized and hashed as logged.
        CheckStream({Fmt::kS2015, false, kPayload}, ScanPackets(Fmt::kS2015, bytes, false), lines);
        for (size_t i = 0; i < expected.size(); ++i) {
            Bytes frame;
            for (const Bytes& nal : expected[i].first) {
                frame.insert(frame.end(), nal.begin(), nal.end());
            }
            EXPECT_EQ(lines[i]["type"].asInt(), expected[i].second) << i;
            // Size and hash include the start codes, so each frame keeps its NAL units with their
            // start codes, byte for byte.
            EXPECT_EQ(lines[i]["size"].asUInt(), frame.size()) << i;
            EXPECT_EQ(lines[i]["fnv1a"].asString(), Hex16(Fnv1a(frame))) << i;
        }
    }
}

// Rules pick the stream per session: a multi-channel register gets the
// multi-channel format; a payload limit of the rule cuts smaller packets.
TEST_F(MediaSimStream, RulesChooseTheStreamPerSession) {
    const std::string log = dir_.file("frames.log");
    // The top-level stream is the default for every session. The rule replaces format, channels
    // and payload for a media register whose param holds MULPLAY 1.
    const std::string config = dir_.write("sim.json", R"({
        "frame_log": ")" + log + R"(",
        "stream": {"format": "s20150608", "frames": 5, "pattern_frames": 5},
        "rules": [
            {"match": {"kind": "media", "param": {"MULPLAY": 1}},
             "stream": {"format": "smf20150608", "channels": 2, "payload": 400}}
        ]
    })");
    Sim sim({"-v", "--config", config});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    // The first session's register has no MULPLAY, so it gets the default stream.
    const Bytes single = ReadStream(port, kMediaMsgRemoteFile, EndsSeen(Fmt::kS2015, 1));
    // Register puts MULPLAY into this session's register, so the rule applies to the second
    // session.
    const Bytes multi = ReadStream(port, kMediaMsgRemoteFile, EndsSeen(Fmt::kSmf, 2), milliseconds(30000),
                                   Register(R"("MULPLAY":1,)"));
    ASSERT_TRUE(sim.WaitLine({"session 2 stream end"}));
    std::vector<Json::Value> first;
    std::vector<Json::Value> second;
    // Both sessions share one log, and each line's session number splits it.
    for (const Json::Value& line : ReadFrameLog(log)) {
        (line["session"].asInt() == 1 ? first : second).push_back(line);
    }
    // Five frames and one end line for the single stream, and twice that for the two channels.
    ASSERT_EQ(first.size(), 6u);
    ASSERT_EQ(second.size(), 12u);
    CheckStream({Fmt::kS2015, false, kPayload}, ScanPackets(Fmt::kS2015, single, false), first);
    // The rule's payload of 400 must govern this session's packet sizes.
    CheckStream({Fmt::kSmf, false, 400}, ScanPackets(Fmt::kSmf, multi, false), second);
    EXPECT_TRUE(sim.WaitLine({"session 2 stream start format=smf20150608 kind=recorded channels=2"}));
}

// Runs mediasim with the arguments (no --listen); its exit status, output in out.
int RunSim(const std::vector<std::string>& args, std::string& out) {
    // Each argument is wrapped in single quotes, so spaces and an empty argument reach mediasim as
    // written.
    std::string command = MEDIASIM_PATH;
    for (const std::string& a : args) {
        command += " '" + a + "'";
    }
    return RunCommand(command, out);
}

// --write-stream writes what a download session of the same switches sends
// after its register answer: every frame of the log, then the end packets,
// byte for byte the session's stream.
TEST_F(MediaSimStream, WriteStreamGivesTheBytesOfADownloadSession) {
    // extra holds switches for one case only; bigEndianPts must agree with any --dateptsbyteorder
    // 1 among them.
    struct Case {
        FormatCase format;
        int channels;
        const char* size;
        int gop;
        size_t payload;
        bool bigEndianPts;
        std::vector<std::string> extra;
    };
    // The cases cover the big-endian byte order, reorder at payload 300, garbage with split writes
    // and a seed, and three channels near the counter wrap.
    const std::vector<Case> cases = {
        {kFormats[0], 1, "352x288", 10, kPayload, true, {"--dateptsbyteorder", "1"}},
        {kFormats[1], 1, "704x576", 7, 300, false, {"--reorder-every", "2"}},
        {kFormats[2], 1, "352x288", 5, kPayload, false,
         {"--stream-garbage-every", "3", "--split-every", "1", "--seed", "9"}},
        {kFormats[3], 3, "352x288", 25, kPayload, false, {"--first-seq", "65500", "--first-frame", "65530"}},
    };
    constexpr int kFrames = 30;
    const std::string audio = AudioFile(7);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.format.name);
        std::vector<std::string> args{"--stream-format", k.format.name, "--channels", std::to_string(k.channels),
                                      "--size", k.size, "--gop", std::to_string(k.gop), "--frames",
                                      std::to_string(kFrames), "--pattern-frames", std::to_string(kFrames),
                                      "--payload", std::to_string(k.payload), "--audio", audio,
                                      "--audio-frame-bytes", "168", "--audio-codec", "26"};
        args.insert(args.end(), k.extra.begin(), k.extra.end());
        const std::string file = dir_.file(std::string("written-") + k.format.name + ".bin");
        const std::string log = dir_.file(std::string("written-") + k.format.name + ".log");
        // The file run differs from the later session only by --write-stream and --frame-log.
        std::vector<std::string> write = args;
        write.insert(write.end(), {"--write-stream", file, "--frame-log", log});
        std::string out;
        ASSERT_EQ(RunSim(write, out), 0) << out;
        // Writing a file must not print "listening".
        EXPECT_EQ(out.find("listening"), std::string::npos) << out;

        const std::string text = testsupport::readFile(file);
        const Bytes bytes(text.begin(), text.end());
        // The summary line must report the file's exact size.
        EXPECT_NE(out.find("wrote " + file + " bytes=" + std::to_string(bytes.size()) + " "), std::string::npos)
            << out;
        EXPECT_NE(out.find(std::string(" format=") + k.format.name + " kind=recorded"), std::string::npos) << out;
        const Scan scan = ScanPackets(k.format.fmt, bytes, k.bigEndianPts);
        const std::vector<Json::Value> lines = ReadFrameLog(log);
        // Per stream: the video frames, as many audio frames, the end packet.
        ASSERT_EQ(lines.size(), size_t((2 * kFrames + 1) * k.channels));
        // Frame count, hashes, layout and faults of every frame.
        CheckStream({k.format.fmt, k.bigEndianPts, k.payload}, scan, lines);
        std::map<int, int> video;
        std::map<int, int> keys;
        std::map<int, int> audioFrames;
        for (const Json::Value& line : lines) {
            EXPECT_EQ(line["session"].asInt(), 1);
            const int stream = line["stream"].asInt();
            video[stream] += line["type"].asInt() <= 1 ? 1 : 0;
            keys[stream] += line["type"].asInt() == 0 ? 1 : 0;
            audioFrames[stream] += line["type"].asInt() == 3 && line["codec"].asInt() == 26 ? 1 : 0;
        }
        ASSERT_EQ(int(video.size()), k.channels);
        for (int s = 0; s < k.channels; ++s) {
            EXPECT_EQ(video[s], kFrames) << s;
            // There are ceil(30 / gop) key frames: gop 7 gives 5 (frames 0, 7, 14, 21, 28) and gop
            // 25 gives 2.
            EXPECT_EQ(keys[s], (kFrames + k.gop - 1) / k.gop) << s;
            EXPECT_EQ(audioFrames[s], kFrames) << s;
        }
        // The file ends with one end packet per stream, and nothing after them.
        ASSERT_GE(scan.packets.size(), size_t(k.channels));
        for (int s = 0; s < k.channels; ++s) {
            const Pkt& end = scan.packets[scan.packets.size() - size_t(k.channels) + size_t(s)];
            EXPECT_EQ(end.type, 4);
            EXPECT_EQ(end.stream, s);
            EXPECT_TRUE(end.end);
            EXPECT_EQ(end.payload, Bytes(4, 0));
        }
        const Pkt& last = scan.packets.back();
        // The last packet must end exactly at the end of the file, so no bytes follow the end
        // packets.
        EXPECT_EQ(last.offset + last.header.size() + last.payload.size(), bytes.size());

        // A session with the same switches sends the same bytes.
        Sim sim(args);
        const int port = sim.Port();
        ASSERT_GT(port, 0);
        const Bytes sent = ReadStream(port, kMediaMsgRemoteFile, EndsSeen(k.format.fmt, k.channels));
        EXPECT_EQ(sent.size(), bytes.size());
        // The bytes must match even in the cases with garbage, reorder and seeded split writes.
        EXPECT_TRUE(sent == bytes);
    }
}

// Without a format the file is in s20150608; what cannot be written fails
// at once, leaving no file behind.
TEST_F(MediaSimStream, WriteStreamDefaultsAndFailures) {
    // Six frames keep each run short.
    const std::vector<std::string> common{"--frames", "6", "--pattern-frames", "6"};
    std::vector<std::string> contents;
    for (const char* format : {"", "s20150608"}) {
        SCOPED_TRACE(format);
        const std::string file = dir_.file(std::string("default-") + format + ".bin");
        std::vector<std::string> args = common;
        // An empty name adds no switch at all, so the first run tests the default.
        if (*format != '\0') {
            args.insert(args.end(), {"--stream-format", format});
        }
        args.insert(args.end(), {"--write-stream", file});
        std::string out;
        ASSERT_EQ(RunSim(args, out), 0) << out;
        EXPECT_NE(out.find(" format=s20150608 "), std::string::npos) << out;
        contents.push_back(testsupport::readFile(file));
    }
    ASSERT_FALSE(contents[0].empty());
    // The default must write the same bytes as naming s20150608.
    EXPECT_TRUE(contents[0] == contents[1]);

    struct Bad {
        const char* name;
        std::vector<std::string> args;
        const char* why;
    };
    // One path shared by the cases that name it; no failing run may leave it behind.
    const std::string file = dir_.file("bad.bin");
    // Each case gives its switches and a piece of text the error output must contain.
    const std::vector<Bad> bads = {
        {"format none", {"--stream-format", "none", "--write-stream", file}, "none"},
        {"folder missing", {"--write-stream", dir_.file("missing/out.bin")}, "cannot create"},
        {"frame log folder missing", {"--write-stream", file, "--frame-log", dir_.file("missing/log")}, "frame log"},
        {"empty name", {"--write-stream", ""}, "--write-stream"},
        {"neither listen nor file", {}, "--listen"},
    };
    for (const Bad& bad : bads) {
        SCOPED_TRACE(bad.name);
        std::vector<std::string> args = common;
        args.insert(args.end(), bad.args.begin(), bad.args.end());
        std::string out;
        // Every refused run must exit with status 2.
        EXPECT_EQ(RunSim(args, out), 2) << out;
        EXPECT_NE(out.find("mediasim: "), std::string::npos) << out;
        EXPECT_NE(out.find(bad.why), std::string::npos) << out;
        EXPECT_EQ(out.find("wrote"), std::string::npos) << out;
        std::error_code ec;
        // The error_code overload makes a failing check return false instead of throwing.
        EXPECT_FALSE(std::filesystem::exists(file, ec));
    }
}

// A plain TEST, so it makes its own temporary folder instead of using the fixture's.
TEST(MediaSimStreamCommandLine, HelpNamesTheStreamSwitchesAndBadValuesFail) {
    std::string help;
    EXPECT_EQ(RunCommand(std::string(MEDIASIM_PATH) + " --help", help), 0);
    for (const char* s :
         {"--stream-format", "--channels", "--payload", "--dateptsbyteorder", "--h264", "--size", "--fps", "--gop",
          "--pattern-frames", "--frames", "--speed", "--start-time", "--pts-origin", "--first-seq", "--first-frame",
          "--audio", "--audio-frame-bytes", "--audio-codec", "--audio-per-second", "--frame-log", "--reorder-every",
          "--drop-every", "--duplicate-every", "--stream-garbage-every", "--stream-garbage-bytes", "--split-every",
          "--split-max", "--seed"}) {
        // Every stream switch must be named in the help text.
        EXPECT_NE(help.find(s), std::string::npos) << s;
    }
    testsupport::TempDir dir("mediasim-stream");
    // 1000 bytes of 'x', passed below both as an H.264 file and as an audio file.
    const std::string notH264 = dir.write("not.h264", std::string(1000, 'x'));
    const std::string badRule =
        dir.write("rule.json", R"({"rules": [{"match": {"index": 1}, "stream": {"channels": 4}}]})");
    const std::string badMember = dir.write("member.json", R"({"stream": {"formt": "stdsc"}})");
    // Every bad command also asks to listen, so a run that accepted its switches would print
    // "listening".
    const std::string base = " --listen 127.0.0.1:0 ";
    const std::vector<std::string> bads = {
        base + "--stream-format mpeg",
        base + "--stream-format s20150608 --channels 2",
        base + "--stream-format smf20150608 --channels 33",
        base + "--stream-format stdsc --payload 0",
        base + "--stream-format stdsc --payload 65536",
        base + "--stream-format stdsc --size 353x288",
        base + "--stream-format stdsc --size big",
        base + "--stream-format stdsc --start-time 0",
        base + "--stream-format stdsc --first-seq 65536",
        base + "--stream-format stdsc --h264 /nonexistent.h264",
        base + "--stream-format stdsc --h264 " + notH264,
        base + "--stream-format stdsc --audio " + notH264,
        base + "--stream-format stdsc --audio /nonexistent.bin --audio-frame-bytes 10",
        base + "--stream-format stdsc --split-max 0",
        base + "--stream-format stdsc --speed fast",
        base + "--stream-format stdsc --frame-log /nonexistent/dir/log",
        base + "--config " + badRule,
        base + "--config " + badMember,
    };
    for (const std::string& bad : bads) {
        std::string out;
        // Each command must fail with status 2 and a "mediasim: " message, and print no listening
        // line.
        EXPECT_EQ(RunCommand(std::string(MEDIASIM_PATH) + bad, out), 2) << bad;
        EXPECT_NE(out.find("mediasim: "), std::string::npos) << bad;
        EXPECT_EQ(out.find("listening"), std::string::npos) << bad;
    }
}

}  // namespace
