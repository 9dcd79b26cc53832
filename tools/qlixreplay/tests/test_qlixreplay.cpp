// The replay tool on streams recorded from the simulator: its summary agrees
// with the simulator's frame log, and the H.264 it writes is what ffprobe
// counts frame by frame.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/MediaSimClient.h"
#include "testsupport/MediaSim.h"
#include "StreamReplay.h"
#include "mediacom/MediaCmdHead.h"
#include "testsupport/TempDir.h"
#include "voiceengine.h"

using mediasimtest::Bytes;
using mediasimtest::ReadStream;
using mediasimtest::Register;
using mediasimtest::Sim;

namespace {

// Exit status of a shell command and everything it wrote to standard output; status stays -1 when
// the command could not be started.
struct CommandResult {
    int status = -1;
    std::string out;
};

// Runs the command through the shell with popen and reads its standard output to the end before
// pclose. Standard error is not captured unless the command redirects it with 2>&1, and a child
// that did not exit normally gives status -1.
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

// Command line for the built tool, whose path comes from the QLIXREPLAY_PATH macro.
std::string Replay(const std::string& args) { return std::string(QLIXREPLAY_PATH) + " " + args; }

// Frame log lines of the simulator, one JSON object each.
std::vector<Json::Value> ReadFrameLog(const std::string& path) {
    // Lines that fail to parse are skipped rather than failing the read; a file that cannot be
    // opened gives an empty vector.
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
    // A second replay watches the download as it arrives. Its summary only decides when to stop,
    // and it has no sinks.
    qlixreplay::ReplayOptions options;
    options.format = format;
    qlixreplay::CStreamReplay watch;
    std::string error;
    EXPECT_TRUE(watch.Open(options, error)) << error;
    size_t seen = 0;
    return ReadStream(
        port, kMediaMsgRemoteFile,
        [&](const Bytes& all) {
            // The callback gets the whole buffer read so far, so only the bytes after seen are fed
            // and each byte goes in once. It returns true once there are as many end frames (type
            // 4, codec 0) as streams, with 60 seconds as the limit.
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
    // The multi-channel case asks the simulator for more channels, and the recording registers
    // with "MULPLAY":1.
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
    // Types up to 2 are counted as video per stream. byType counts every logged type, for
    // comparison with the tool's frames_by_type.
    for (const Json::Value& f : sent) {
        const int type = f["type"].asInt();
        ++byType[type];
        if (type <= 2) {
            ++videoByStream[f["stream"].asInt()];
        }
    }
    ASSERT_EQ(static_cast<int>(videoByStream.size()), c.channels);
    ASSERT_EQ(videoByStream[0], frames);

    // The H.264 output comes from the last channel: channel 1 for smf20150608 with two channels,
    // channel 0 otherwise, so the channel filter is exercised.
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
    // Types 0 to 3 must match the log; type 4 is checked separately as end_frames, one per
    // channel.
    for (int type = 0; type <= 3; ++type) {
        EXPECT_EQ(summary["frames_by_type"][std::to_string(type)].asInt(), byType[type]) << "type " << type;
    }
    EXPECT_EQ(summary["end_frames"].asInt(), c.channels);
    // A capture without faults must come through with nothing given up or dropped.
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
    // With -of csv=p=0 ffprobe prints width,height,nb_read_frames. The expected line is 352x288
    // with the number of video frames the simulator sent on that channel.
    EXPECT_EQ(probe.out, "352,288," + std::to_string(videoByStream[lastChannel]) + "\n");
}

// The format name becomes the test name suffix, as in
// Formats/ReplayFormats.SummaryAndH264MatchWhatTheSimulatorSent/stdsc.
INSTANTIATE_TEST_SUITE_P(Formats, ReplayFormats,
                         ::testing::Values(FormatCase{"stdsc", 1}, FormatCase{"stdsp", 1}, FormatCase{"s20150608", 1},
                                           FormatCase{"smf20150608", 2}),
                         [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.format); });

// A file of G.711 A-law audio frames of a 1 kHz tone, 40 ms each, as a device
// sends them: with the voice engine's 4-byte header (dated formats) or only
// the payload (typefor 1, where the receiver adds the prefix).
std::string ToneFile(testsupport::TempDir& dir, int frames, bool withHeader, int& frameBytes) {
    HI_VOICE_STATE state;
    EXPECT_EQ(HI_VOICE_EncReset(&state, 1), 0);
    std::string bytes;
    short pcm[320];
    uint8_t frame[600];
    // Each frame is 320 samples at 8000 Hz, which is 40 ms, so 25 frames make one second. The
    // index f * 320 + i keeps the sine continuous from frame to frame.
    for (int f = 0; f < frames; ++f) {
        for (int i = 0; i < 320; ++i) {
            pcm[i] = static_cast<short>(8000 * std::sin(2 * M_PI * 1000 * (f * 320 + i) / 8000.0));
        }
        EXPECT_EQ(HI_VOICE_EncodeFrame(&state, pcm, frame, 320), 0);
        // The encoder output is taken as 324 bytes per frame; without the header its first 4 bytes
        // are skipped. frameBytes therefore tells the simulator 324 or 320.
        const int skip = withHeader ? 0 : 4;
        bytes.append(reinterpret_cast<const char*>(frame) + skip, 324 - skip);
    }
    frameBytes = withHeader ? 324 : 320;
    return dir.write(withHeader ? "tone_ve.bin" : "tone_raw.bin", bytes);
}

struct AviCase {
    const char* format;
    int typeFor;
    bool audioHeader;
};

class ReplayAvi : public ::testing::TestWithParam<AviCase> {};

// A recorded stream with sound becomes an AVI file that FFmpeg's own tools
// read: one H.264 stream of the right size and frame count, one 8 kHz PCM
// stream, decoding without an error line; and pictures that ImageMagick opens.
TEST_P(ReplayAvi, VideoAudioAndPicturesFromACapture) {
    const AviCase c = GetParam();
    testsupport::TempDir dir;
    int frameBytes = 0;
    const std::string audio = ToneFile(dir, 25, c.audioHeader, frameBytes);
    const int frames = 50;
    Sim sim({"--stream-format", c.format, "--frames", std::to_string(frames), "--gop", "10", "--audio", audio,
             "--audio-frame-bytes", std::to_string(frameBytes), "--audio-codec", "6", "--audio-per-second", "25"});
    const int port = sim.Port();
    ASSERT_NE(port, 0);
    const Bytes stream = RecordStream(port, c.format, 1, Register());
    const std::string capture = dir.file("capture.bin");
    {
        std::ofstream out(capture, std::ios::binary);
        out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    }
    const std::string avi = dir.file("out.avi");
    const std::string pictures = dir.file("pictures");
    ASSERT_EQ(RunCommand("mkdir -p " + pictures).status, 0);
    const CommandResult run =
        RunCommand(Replay(std::string("--format ") + c.format + " --typefor " + std::to_string(c.typeFor) + " --avi " +
                          avi + " --bmp " + pictures + " --bmp-every 20 " + capture));
    ASSERT_EQ(run.status, 0) << run.out;

    const CommandResult probe = RunCommand(
        "ffprobe -v error -count_frames -show_entries "
        "stream=codec_type,codec_name,width,height,nb_read_frames,sample_rate,channels -of csv=p=0 " + avi);
    ASSERT_EQ(probe.status, 0) << probe.out;
    // The video line must show codec, type, the 352x288 size and all 50 frames; the audio line
    // must show 16-bit little-endian PCM at 8000 Hz, one channel.
    EXPECT_NE(probe.out.find("h264,video,352,288," + std::to_string(frames)), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("pcm_s16le,audio,8000,1,"), std::string::npos) << probe.out;
    // Standard error is merged into the captured output, so any error line from FFmpeg fails the
    // empty-output check.
    const CommandResult decode = RunCommand("ffmpeg -nostdin -v error -i " + avi + " -f null - 2>&1");
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.out, "") << "FFmpeg decodes the file without an error line";

    // The sound is the tone: ffmpeg's decoding of the audio stream, checked
    // by its zero crossings (two per cycle).
    const std::string pcm = dir.file("audio.raw");
    ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -i " + avi + " -map 0:a -f s16le " + pcm).status, 0);
    std::ifstream in(pcm, std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t samples = raw.size() / 2;
    ASSERT_GT(samples, 8000u) << "at least a second of sound";
    int crossings = 0;
    int16_t prev = 0;
    // A crossing is a change of sign between neighbouring samples; i > 0 keeps the first sample
    // from being compared with the starting prev of 0.
    for (size_t i = 0; i < samples; ++i) {
        int16_t v;
        std::memcpy(&v, raw.data() + 2 * i, 2);
        if ((prev < 0) != (v < 0) && i > 0) {
            ++crossings;
        }
        prev = v;
    }
    // Two crossings per cycle: 2000 crossings over 8000 samples (1 s) give 1000 Hz, and 20 Hz
    // either way is allowed.
    const double hz = crossings / 2.0 / (static_cast<double>(samples) / 8000.0);
    EXPECT_NEAR(hz, 1000.0, 20.0);

    // Pictures 0, 20 and 40 of 50, each the picture plus its caption band.
    for (const char* name : {"picture_000000.bmp", "picture_000020.bmp", "picture_000040.bmp"}) {
        const CommandResult id = RunCommand("identify -format '%w %h' " + pictures + "/" + name);
        EXPECT_EQ(id.status, 0) << name;
        // 352 by 308: the 288-line picture plus a 20-line caption band.
        EXPECT_EQ(id.out, "352 308") << name;
    }
    // There are only 50 frames, so picture 60 must not exist.
    EXPECT_NE(RunCommand("ls " + pictures + "/picture_000060.bmp 2>/dev/null").status, 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, ReplayAvi,
                         ::testing::Values(AviCase{"s20150608", 0, true}, AviCase{"stdsc", 1, false}),
                         [](const ::testing::TestParamInfo<AviCase>& info) { return std::string(info.param.format); });

// A frame that lost a packet on the way is counted as given up: it comes out
// incomplete once newer frames are held, as a session would pass it on.
TEST(ReplayTool, LostPacketsAreCounted) {
    testsupport::TempDir dir;
    const std::string log = dir.file("frames.log");
    // With --drop-every 4 the simulator logs a drop fault for each frame it damaged; each such
    // frame should be given up exactly once.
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
    // At least one frame must be damaged, or the equality below would prove nothing.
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
    // An empty input file: reading it succeeds, so with a valid format the run exits 0.
    std::ofstream(empty).close();
    // Status 2 is for argument errors (no input, unknown format, --typefor 2, --chunk 0, unknown
    // option, two inputs). Status 1 is for a missing input or an H.264 path in a directory that
    // does not exist.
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
        // Standard error is discarded; only the exit status is compared.
        EXPECT_EQ(RunCommand(Replay(c.args) + " 2>/dev/null").status, c.status) << c.args;
    }
    const CommandResult help = RunCommand(Replay("--help"));
    // The help text must name every option and format listed here.
    for (const char* word : {"--format", "--typefor", "--dateptsbyteorder", "--h264", "--channel", "--json",
                             "stdsc", "stdsp", "s20150608", "smf20150608"}) {
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    }
}

}  // namespace
