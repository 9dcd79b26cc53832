// Device streams of the simulator through a media session of the manager, end
// to end: every frame that reaches the data handler carries exactly the bytes
// the simulator cut from its H.264 source, also when the stream was damaged
// in ways a session must repair (packets out of order or twice, garbage
// between packets, packets split across writes).
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "MediaDataHandler.h"
#include "testsupport/MediaSim.h"
#include "blockpool.h"
#include "mediacom/MediaClient.h"
#include "mediacom/MediaComManager.h"
#include "testsupport/TempDir.h"
#include "testsupport/Wait.h"

using mediasimtest::Sim;
using testsupport::WaitUntil;

namespace {

// Folds each byte into a 64-bit FNV-1a hash (XOR, then multiply by the FNV prime), starting from
// the FNV offset basis, so a delivered payload can be compared with the simulator's logged "fnv1a"
// value.
uint64_t Fnv1a(const uint8_t* data, size_t n) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; ++i) {
        h ^= data[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// One frame as the handler saw it; channel, type, size and hash are compared field by field with
// the frame log's entry for the same position in its stream.
struct Seen {
    int32_t channel;
    uint8_t type;
    int32_t size;
    uint64_t hash;
};

// Keeps what every delivered frame carried.
class RecordingHandler : public CMediaDataHandler {
public:
    // Runs on the session's delivery thread while the test reads Ends() and Frames(), so every
    // access goes through m_Lock.
    void InputData(const MediaFrameRecord* f) override {
        std::lock_guard<std::mutex> guard(m_Lock);
        // A frame of type 4 with codec 0 only counts as the stream's end and is not recorded,
        // matching ReadFrameLog, which skips the log's type 4 entries.
        if (f->nFrameType == 4 && f->nCodec == 0) {
            ++m_nEnds;
            return;
        }
        // The hash covers only the payload behind nHeadLen bytes of header; a null pData records
        // hash 0 and a negative nPayloadLen hashes nothing, but the raw nPayloadLen is still kept
        // as size.
        const uint8_t* payload = f->pData != nullptr ? f->pData + f->nHeadLen : nullptr;
        const size_t n = f->nPayloadLen > 0 ? static_cast<size_t>(f->nPayloadLen) : 0;
        m_Frames.push_back({f->nChannel, f->nFrameType, f->nPayloadLen, payload ? Fnv1a(payload, n) : 0});
    }
    // Stub answers: the end-to-end test needs only InputData.
    int32_t GetIndex() override { return 0; }
    uint32_t Control(videosdk_cmd_info*) override { return 0; }

    int Ends() {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_nEnds;
    }
    std::vector<Seen> Frames() {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_Frames;
    }

private:
    std::mutex m_Lock;
    std::vector<Seen> m_Frames;
    int m_nEnds = 0;
};

class NullCallback : public CCallbackInterface {
public:
    // Keeps the text of events with command 0x10000A only, copying nTextLen bytes, so a trailing
    // newline stays part of the text compared in the download test.
    uint32_t Event(videosdk_cmd_info* info) override {
        std::lock_guard<std::mutex> guard(m_Lock);
        if (info != nullptr && info->nCmd == 0x10000A && info->pText != nullptr) {
            m_States.emplace_back(info->pText, static_cast<size_t>(info->nTextLen));
        }
        return 0;
    }
    // Returns the same fixed code for every call.
    uint32_t Operation2(int32_t) override { return 0x80FF0000u; }
    // Download state texts, in order.
    std::vector<std::string> States() {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_States;
    }

private:
    std::mutex m_Lock;
    std::vector<std::string> m_States;
};

// One line of the simulator's frame log: what was cut, and whether faults touched it.
struct Logged {
    int stream;
    int type;
    int size;
    uint64_t hash;
    bool reordered;
    bool touched;  // some fault changed how it was sent
};

// Reads one JSON object per line; lines that do not parse are skipped, and the hash arrives as a
// hex string. A line without "faults" yields a null value, so reordered and touched are both false
// for it.
std::vector<Logged> ReadFrameLog(const std::string& path) {
    std::vector<Logged> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        Json::Value v;
        std::istringstream s(line);
        std::string errors;
        if (!Json::parseFromStream(Json::CharReaderBuilder(), s, &v, &errors)) {
            continue;
        }
        if (v["type"].asInt() == 4) {
            continue;  // the end of the file: counted by the handler on its own
        }
        out.push_back({v["stream"].asInt(), v["type"].asInt(), v["size"].asInt(),
                       std::stoull(v["fnv1a"].asString(), nullptr, 16), v["faults"].isMember("reorder"),
                       !v["faults"].empty()});
    }
    return out;
}

// name becomes the test's suffix, format goes to --stream-format, typeFor into the manager's
// configuration, channels to --channels when above 1, and faults are appended to the simulator's
// arguments as they stand.
struct StreamCase {
    const char* name;
    const char* format;
    int32_t typeFor;
    int channels;
    std::vector<std::string> faults;
};

// The frames a session passes on. A stdsc frame whose packets came out of
// order never completes: it is dropped once newer frames are held, and after
// a dropped key frame the stream waits for the next one.
std::vector<Logged> Deliverable(const std::vector<Logged>& sent, bool reorderLoses) {
    std::vector<Logged> out;
    bool waitKey = false;
    for (const Logged& f : sent) {
        if (reorderLoses && f.reordered) {
            // Keeps waiting if a key frame was already lost. Example: types 0(reordered),1,1,0,1
            // give only the last 0 and 1, because both 1s follow the lost key frame.
            waitKey = waitKey || f.type == 0;
            continue;
        }
        // Non-key frames after a lost key frame cannot be decoded, so they are skipped until a
        // type 0 frame clears waitKey.
        if (waitKey && f.type != 0) {
            continue;
        }
        waitKey = false;
        out.push_back(f);
    }
    return out;
}

// Each test takes a fresh group number from this atomic counter, so groups left over from one test
// never collide with the next.
std::atomic<int32_t> g_nextGroup{9500};

class MediaStreamEndToEnd : public ::testing::TestWithParam<StreamCase> {
protected:
    void SetUp() override {
        // Taken before the group exists, so TearDown can prove the session and its assembler
        // released every pooled block.
        m_nBlocksBefore = BKP_OutstandingBlocks();
        m_nGroup = g_nextGroup++;
        ASSERT_EQ(theMediaManager.CreateUiGroup(m_nGroup, &m_Callback, nullptr), 0u);
    }
    void TearDown() override {
        // The group is deleted before the video count is reset and the blocks are counted;
        // sessions still alive would hold blocks and fail the check.
        EXPECT_EQ(theMediaManager.DeleteUiGroup(m_nGroup), 0u);
        OCX_BASECONFIG config{};
        config.nVideoMax = 16;
        // Restores 16 videos with every other field zeroed, undoing the typeFor the test set.
        theMediaManager.SetVideoCount(&config);
        EXPECT_EQ(BKP_OutstandingBlocks(), m_nBlocksBefore) << "every block of the session and its assembler is back";
    }

    NullCallback m_Callback;
    int32_t m_nGroup = 0;
    int64_t m_nBlocksBefore = 0;
};

TEST_P(MediaStreamEndToEnd, FramesArriveByteIdentical) {
    const StreamCase& c = GetParam();
    OCX_BASECONFIG config{};
    config.nVideoMax = 16;
    config.nTypeFor = c.typeFor;
    theMediaManager.SetVideoCount(&config);

    testsupport::TempDir dir;
    const std::string log = dir.file("frames.log");
    // Odd, so that the last frame is never one a fault touches every 2nd or 3rd.
    const int frames = 61;
    // A fixed seed makes the simulator's faults fall on the same frames in every run.
    std::vector<std::string> args{"--stream-format", c.format, "--frames", std::to_string(frames), "--gop", "12",
                                  "--size", "704x576", "--frame-log", log, "--seed", "7"};
    if (c.channels > 1) {
        args.insert(args.end(), {"--channels", std::to_string(c.channels)});
    }
    args.insert(args.end(), c.faults.begin(), c.faults.end());
    // Port 0 means the simulator did not start listening.
    Sim sim(args);
    const int port = sim.Port();
    ASSERT_NE(port, 0);

    videosdk_userinfo user{};
    std::snprintf(user.szServerIp, sizeof user.szServerIp, "127.0.0.1");
    user.nServerPort = static_cast<uint16_t>(port);
    user.nGroupId = m_nGroup;
    int32_t command = -1;
    // The first login, without handler or parameters, yields the command connection's id, which
    // the media login then carries as nServerId.
    ASSERT_EQ(theMediaManager.Login(&user, nullptr, &command, nullptr, nullptr), 0u);
    user.nServerId = command;
    RecordingHandler handler;
    videosdk_in_clientinfo client{0xF007, 0, 21, 0};
    const std::string param = c.channels > 1 ? R"({"CHANNEL":3,"DATATYPE":1,"MULPLAY":1})"
                                             : R"({"CHANNEL":1,"DATATYPE":1})";
    int32_t id = -1;
    // For several channels the parameter asks for channel 3 with MULPLAY set; otherwise for
    // channel 1 alone.
    ASSERT_EQ(theMediaManager.Login(&user, &handler, &id, param.c_str(), &client), 0u);

    // Only the end frame shows the whole recorded stream was passed on; the wait is bounded at 60
    // seconds.
    ASSERT_TRUE(WaitUntil([&] { return handler.Ends() >= 1; }, std::chrono::milliseconds(60000)))
        << "the end of the recorded stream came";
    videosdk_cmd_info stop{};
    stop.nGroupId = m_nGroup;
    EXPECT_EQ(theMediaManager.Logout(&stop, id), 0u);

    const std::vector<Logged> sent = ReadFrameLog(log);
    // The log holds one entry per frame and channel, end entries aside; 61 frames on 3 channels
    // give 183.
    ASSERT_EQ(static_cast<int>(sent.size()), frames * c.channels);
    if (!c.faults.empty()) {
        int touched = 0;
        for (const Logged& l : sent) {
            touched += l.touched ? 1 : 0;
        }
        // More than five touched frames shows the fault options took effect and the test is not
        // comparing an undamaged stream.
        EXPECT_GT(touched, 5) << "the faults were applied";
    }
    const std::vector<Seen> got = handler.Frames();
    // Per stream, in order: the frames that reached the handler against the
    // frames the simulator cut.
    std::map<int, std::vector<Seen>> gotByStream;
    for (const Seen& s : got) {
        gotByStream[s.channel].push_back(s);
    }
    std::map<int, std::vector<Logged>> sentByStream;
    for (const Logged& l : sent) {
        sentByStream[l.stream].push_back(l);
    }
    // A stream that delivered nothing, or one never sent, shows up as a differing stream count.
    ASSERT_EQ(gotByStream.size(), sentByStream.size());
    // Only stdsc loses reordered frames; the other formats must repair reordering and deliver
    // every frame.
    const bool reorderLoses = std::string(c.format) == "stdsc";
    for (auto& [stream, all] : sentByStream) {
        const std::vector<Logged> expected = Deliverable(all, reorderLoses);
        const std::vector<Seen>& delivered = gotByStream[stream];
        // Duplicates must have been dropped and garbage skipped, or the counts differ before any
        // byte is compared.
        ASSERT_EQ(delivered.size(), expected.size()) << "stream " << stream;
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(delivered[i].type, expected[i].type) << "stream " << stream << " frame " << i;
            EXPECT_EQ(delivered[i].size, expected[i].size) << "stream " << stream << " frame " << i;
            EXPECT_EQ(delivered[i].hash, expected[i].hash) << "stream " << stream << " frame " << i;
        }
    }
}

// stdsc runs with typeFor 1, the other formats with 0; each case name becomes the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Streams, MediaStreamEndToEnd,
    ::testing::Values(StreamCase{"stdsc", "stdsc", 1, 1, {}}, StreamCase{"s20150608", "s20150608", 0, 1, {}},
                      StreamCase{"smf20150608", "smf20150608", 0, 3, {}},
                      StreamCase{"stdsc_reordered", "stdsc", 1, 1, {"--reorder-every", "3"}},
                      StreamCase{"s20150608_reordered", "s20150608", 0, 1, {"--reorder-every", "3"}},
                      StreamCase{"smf20150608_reordered", "smf20150608", 0, 2, {"--reorder-every", "3"}},
                      StreamCase{"stdsc_duplicated", "stdsc", 1, 1, {"--duplicate-every", "4"}},
                      StreamCase{"s20150608_duplicated", "s20150608", 0, 1, {"--duplicate-every", "4"}},
                      StreamCase{"stdsc_garbage", "stdsc", 1, 1, {"--stream-garbage-every", "2"}},
                      StreamCase{"s20150608_garbage", "s20150608", 0, 1,
                                 {"--stream-garbage-every", "2", "--stream-garbage-bytes", "37"}},
                      StreamCase{"smf20150608_garbage", "smf20150608", 0, 2, {"--stream-garbage-every", "3"}},
                      StreamCase{"stdsc_split", "stdsc", 1, 1, {"--split-every", "1", "--split-max", "300"}},
                      StreamCase{"s20150608_split", "s20150608", 0, 1, {"--split-every", "2", "--split-max", "700"}},
                      StreamCase{"smf20150608_all_faults", "smf20150608", 0, 2,
                                 {"--reorder-every", "5", "--duplicate-every", "7", "--stream-garbage-every", "3",
                                  "--split-every", "4"}}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// A download into a file goes through the AVI writer: the session ends with
// the download end message "STATE" 1 and the file plays in FFmpeg's tools.
TEST(MediaDownloadToFile, RecordedStreamBecomesAPlayableAvi) {
    const int64_t blocksBefore = BKP_OutstandingBlocks();
    const int32_t group = g_nextGroup++;
    NullCallback callback;
    ASSERT_EQ(theMediaManager.CreateUiGroup(group, &callback, nullptr), 0u);
    OCX_BASECONFIG config{};
    config.nVideoMax = 16;
    theMediaManager.SetVideoCount(&config);

    testsupport::TempDir dir;
    // No --size is given, so the expected 352x288 below is the simulator's own frame size; no
    // frame log is needed here.
    Sim sim({"--stream-format", "s20150608", "--frames", "50", "--gop", "10"});
    const int port = sim.Port();
    ASSERT_NE(port, 0);
    videosdk_userinfo user{};
    std::snprintf(user.szServerIp, sizeof user.szServerIp, "127.0.0.1");
    user.nServerPort = static_cast<uint16_t>(port);
    user.nGroupId = group;
    int32_t command = -1;
    ASSERT_EQ(theMediaManager.Login(&user, nullptr, &command, nullptr, nullptr), 0u);
    user.nServerId = command;
    const std::string avi = dir.file("download.avi");
    // SAVETO makes the session write the stream to this file instead of handing frames to a
    // handler.
    const std::string param = R"({"CHANNEL":1,"DATATYPE":1,"SAVETO":")" + avi + R"("})";
    videosdk_in_clientinfo client{0xF007, 1, 31, group};
    int32_t id = -1;
    ASSERT_EQ(theMediaManager.Login(&user, nullptr, &id, param.c_str(), &client), 0u);

    // The end of the file makes the monitor close the session with its end message.
    const std::string finished = R"({"CMDTYPE":"DOWNLOADSTATE","DOWNLOADSTATE":{"STATE":1}})"
                                 "\n";
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::vector<std::string> states = callback.States();
            // Earlier state texts may come first; only the last one must be the end message with
            // STATE 1.
            return !states.empty() && states.back() == finished;
        },
        std::chrono::milliseconds(60000)));
    // The group is deleted before ffprobe reads the file.
    EXPECT_EQ(theMediaManager.DeleteUiGroup(group), 0u);

    // ffprobe prints codec, width, height and the counted frames of the first video stream as one
    // CSV line.
    FILE* probe = popen(("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                         "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " + avi).c_str(), "r");
    ASSERT_NE(probe, nullptr);
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, probe) != nullptr;
    // A nonzero exit status means ffprobe found errors in the file.
    EXPECT_EQ(pclose(probe), 0);
    ASSERT_TRUE(read);
    // All 50 frames must be readable as H.264, none lost in the writer.
    EXPECT_EQ(std::string(line), "h264,352,288,50\n");
    EXPECT_EQ(BKP_OutstandingBlocks(), blocksBefore);
}

}  // namespace
