// The replay tool on streams recorded from the simulator: its summary agrees
// with the simulator's frame log, and the H.264 it writes is what ffprobe
// counts frame by frame.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Client.h"
#include "Sim.h"
#include "StreamReplay.h"
#include "mediacom/MediaCmdHead.h"
#include "testsupport/TempDir.h"

using mediasimtest::Bytes;
using mediasimtest::ReadStream;
using mediasimtest::Register;
using mediasimtest::Sim;

namespace {

struct CommandResult {
    int status = -1;
    std::string out;
};

CommandResult RunCommand(const std::string& command) {
    CommandResult r;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        r.out.append(buf, n);
    }
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string Replay(const std::string& args) { return std::string(QLIXREPLAY_PATH) + " " + args; }

// Frame log lines of the simulator, one JSON object each.
std::vector<Json::Value> ReadFrameLog(const std::string& path) {
    std::vector<Json::Value> lines;
    std::ifstream in(path);
    std::string line;
    Json::CharReaderBuilder b;
    while (std::getline(in, line)) {
        Json::Value v;
        std::istringstream s(line);
        std::string errors;
        if (Json::parseFromStream(b, s, &v, &errors)) {
            lines.push_back(v);
        }
    }
    return lines;
}

// Reads a recorded stream from the simulator until the assembler has seen
// the end of every stream in it.
Bytes RecordStream(int port, const std::string& format, int streams, const std::string& registerParam) {
    qlixreplay::ReplayOptions options;
    options.format = format;
    qlixreplay::CStreamReplay watch;
    std::string error;
    EXPECT_TRUE(watch.Open(options, error)) << error;
    size_t seen = 0;
    return ReadStream(
        port, kMediaMsgRemoteFile,
        [&](const Bytes& all) {
            watch.Feed(all.data() + seen, all.size() - seen);
            seen = all.size();
            return watch.Summary().endFrames >= static_cast<uint64_t>(streams);
        },
        std::chrono::milliseconds(60000), registerParam);
}

struct FormatCase {
    const char* format;
    int channels;
};

class ReplayFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ReplayFormats, SummaryAndH264MatchWhatTheSimulatorSent) {
    const FormatCase c = GetParam();
    testsupport::TempDir dir;
    const std::string log = dir.file("frames.log");
    const int frames = 30;
    std::vector<std::string> args{"--stream-format", c.format, "--frames", std::to_string(frames), "--gop", "10",
                                  "--frame-log", log, "--seed", "3"};
    if (c.channels > 1) {
        args.insert(args.end(), {"--channels", std::to_string(c.channels)});
    }
    Sim sim(args);
    const int port = sim.Port();
    ASSERT_NE(port, 0);
    const Bytes stream =
        RecordStream(port, c.format, c.channels, c.channels > 1 ? Register(R"("MULPLAY":1,)") : Register());
    ASSERT_FALSE(stream.empty());
    const std::string capture = dir.file("capture.bin");
    {
        std::ofstream out(capture, std::ios::binary);
        out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    }

    // What the simulator sent, by stream and type.
    const std::vector<Json::Value> sent = ReadFrameLog(log);
    std::map<int, int> videoByStream;
    std::map<int, int> byType;
    for (const Json::Value& f : sent) {
        const int type = f["type"].asInt();
        ++byType[type];
        if (type <= 2) {
            ++videoByStream[f["stream"].asInt()];
        }
    }
    ASSERT_EQ(static_cast<int>(videoByStream.size()), c.channels);
    ASSERT_EQ(videoByStream[0], frames);

    const int lastChannel = c.channels - 1;
    const std::string h264 = dir.file("out.h264");
    const CommandResult run = RunCommand(Replay(std::string("--json --format ") + c.format + " --h264 " + h264 +
                                      " --channel " + std::to_string(lastChannel) + " " + capture));
    ASSERT_EQ(run.status, 0) << run.out;
    Json::Value summary;
    std::istringstream s(run.out);
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), s, &summary, &errors)) << run.out;
    EXPECT_EQ(summary["input_bytes"].asUInt64(), stream.size());
    for (int type = 0; type <= 3; ++type) {
        EXPECT_EQ(summary["frames_by_type"][std::to_string(type)].asInt(), byType[type]) << "type " << type;
    }
    EXPECT_EQ(summary["end_frames"].asInt(), c.channels);
    EXPECT_EQ(summary["given_up"].asInt(), 0);
    EXPECT_EQ(summary["dropped"].asInt(), 0);
    ASSERT_EQ(summary["channels"].size(), static_cast<unsigned>(c.channels));
    for (int ch = 0; ch < c.channels; ++ch) {
        EXPECT_EQ(summary["channels"][ch].asInt(), ch);
    }
    EXPECT_EQ(summary["first_timestamp"].asUInt64(), sent.front()["pts"].asUInt64());

    // An independent decoder counts the frames the tool wrote.
    const CommandResult probe = RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                 "stream=nb_read_frames,width,height -of csv=p=0 " +
                                 h264);
    ASSERT_EQ(probe.status, 0) << probe.out;
    EXPECT_EQ(probe.out, "352,288," + std::to_string(videoByStream[lastChannel]) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Formats, ReplayFormats,
                         ::testing::Values(FormatCase{"stdsc", 1}, FormatCase{"stdsp", 1}, FormatCase{"s20150608", 1},
                                           FormatCase{"smf20150608", 2}),
                         [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.format); });

// A frame that lost a packet on the way is counted as given up: it comes out
// incomplete once newer frames are held, as a session would pass it on.
TEST(ReplayTool, LostPacketsAreCounted) {
    testsupport::TempDir dir;
    const std::string log = dir.file("frames.log");
    Sim sim({"--stream-format", "s20150608", "--frames", "40", "--gop", "10", "--drop-every", "4", "--frame-log",
             log});
    const int port = sim.Port();
    ASSERT_NE(port, 0);
    const Bytes stream = RecordStream(port, "s20150608", 1, Register());
    const std::string capture = dir.file("capture.bin");
    {
        std::ofstream out(capture, std::ios::binary);
        out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    }
    int damaged = 0;
    for (const Json::Value& f : ReadFrameLog(log)) {
        damaged += f["faults"].isMember("drop") ? 1 : 0;
    }
    ASSERT_GT(damaged, 0);
    const CommandResult run = RunCommand(Replay("--json --format s20150608 " + capture));
    ASSERT_EQ(run.status, 0) << run.out;
    Json::Value summary;
    std::istringstream s(run.out);
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), s, &summary, &errors)) << run.out;
    EXPECT_EQ(summary["given_up"].asInt(), damaged) << run.out;
}

TEST(ReplayTool, BadArgumentsAndInputs) {
    testsupport::TempDir dir;
    const std::string empty = dir.file("empty.bin");
    std::ofstream(empty).close();
    const struct {
        std::string args;
        int status;
    } cases[] = {
        {"--help", 0},
        {"", 2},
        {"--format mpeg " + empty, 2},
        {"--typefor 2 " + empty, 2},
        {"--chunk 0 " + empty, 2},
        {"--bogus " + empty, 2},
        {empty + " " + empty, 2},
        {dir.file("missing.bin"), 1},
        {"--h264 " + dir.file("no/such/dir/out.h264") + " " + empty, 1},
        {"--format stdsc " + empty, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RunCommand(Replay(c.args) + " 2>/dev/null").status, c.status) << c.args;
    }
    const CommandResult help = RunCommand(Replay("--help"));
    for (const char* word : {"--format", "--typefor", "--dateptsbyteorder", "--h264", "--channel", "--json",
                             "stdsc", "stdsp", "s20150608", "smf20150608"}) {
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    }
}

}  // namespace
