// Playback and download from the recorder's library as a client sees them:
// frames at their recording times from the key frame of the start, paced at
// the playback speed (downloads unpaced), steered by playback controls, the
// channels of a multi-channel playback in step, refused registers, and faults
// for the first sessions only.
#include <gtest/gtest.h>
#include <json/json.h>
#include <mediacom/MediaCmdHead.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "testsupport/DevicePackets.h"
#include "testsupport/MediaSim.h"
#include "testsupport/MediaSimClient.h"
#include "testsupport/TempDir.h"
#include "testsupport/Wait.h"

namespace {

using mediasimtest::ArrivedFrame;
using mediasimtest::Bytes;
using mediasimtest::Client;
using mediasimtest::DatedFrameReader;
using mediasimtest::Fmt;
using mediasimtest::Fnv1a;
using mediasimtest::Hex16;
using mediasimtest::MessagePacket;
using mediasimtest::ReadFrameLog;
using mediasimtest::RegisterPacket;
using mediasimtest::RunCommand;
using mediasimtest::Sim;
using testsupport::Clock;
using std::chrono::milliseconds;

// Start times below are built as kDay plus whole hours and seconds, and frame times (pts) are in
// milliseconds, so a start of s seconds means a first pts of s * 1000.
constexpr int64_t kDay = 1717200000;  // 2024-06-01 00:00:00 UTC, the default library's day
constexpr int64_t kHour = 3600;
// Every pts step in ExpectContiguous and every frame count below rests on this: two seconds of
// recording are 50 video frames, and ten minutes are 15000.
constexpr int64_t kFrameMs = 40;      // 25 frames a second
// Frame types as ArrivedFrame::type carries them; Video() treats types 0 and 1 as video, so only 0
// is checked as the key frame.
constexpr int kVideoKey = 0;
constexpr int kAudio = 3;
constexpr int kEnd = 4;
// Passed as the register's videoType to ask for a download instead of a paced playback.
constexpr int kDownload = 2;          // "VIDEOTYPE"

// One TIMESEGLIST element; start and end are seconds and the end second is played too, so {c, a,
// a} yields one second, that is 25 frames.
struct Asked {
    int64_t channel;
    int64_t start;
    int64_t end;
};

// Compact single-line JSON, the form the PARAM text is sent in and the form `without`
// re-serialises to.
std::string Text(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

// The "PARAM" of a 0xF007 register as the clients send it.
std::string RemoteFile(int64_t vehicle, int64_t channel, int64_t start, const std::vector<Asked>& segments,
                       int videoType = 0, bool multi = false) {
    // Only the arguments vary; PLAYSPEED is always 1 and every segment has LOCATION 1.
    Json::Value p;
    p["CHANNEL"] = Json::Int64(channel);
    // With MULPLAY set, CHANNEL is read as a mask: 5 has bits 0 and 2 set and selects channels 1
    // and 3 in the multi-channel test.
    p["MULPLAY"] = multi ? 1 : 0;
    p["PLAYSPEED"] = 1;
    p["REGKEY"] = "~korbelin~";
    p["STARTTIME"] = Json::Int64(start);
    p["VEHICLEID"] = Json::Int64(vehicle);
    p["VIDEOTYPE"] = videoType;
    p["TIMESEGLIST"] = Json::Value(Json::arrayValue);
    for (const Asked& a : segments) {
        Json::Value s;
        s["CHANNEL"] = Json::Int64(a.channel);
        s["STARTTIME"] = Json::Int64(a.start);
        s["ENDTIME"] = Json::Int64(a.end);
        s["LOCATION"] = 1;
        p["TIMESEGLIST"].append(s);
    }
    return Text(p);
}

// A media session of a playback or download: the register's answer, then the
// frames as they arrive.
class Playback {
public:
    // Sends the register and waits for its answer; answered_ is set only when both the send and
    // the receive succeed. The answer's size is its 16-byte head plus the length the head
    // declares, so bytes() can be compared with a fault's byte limit.
    Playback(int port, const std::string& param, Fmt fmt = Fmt::kS2015) : c_(port), reader_(fmt) {
        MediaCmdHead head{};
        if (c_.Send(RegisterPacket(kMediaMsgRemoteFile, param)) && c_.RecvMessage(head, answer_)) {
            answered_ = true;
            answerBytes_ = 16 + int64_t(head.length);
        }
    }

    bool answered() const { return answered_; }
    // On an unanswered register answer_ stays null, and jsoncpp reads a null member as 0, so tests
    // that care assert answered() first.
    int64_t errorCode() const { return answer_["PARAM"]["ERRORCODE"].asInt64(); }
    Client& client() { return c_; }

    // Reads until pred holds for the frames so far, or the bound passes.
    bool ReadUntil(const std::function<bool(const std::vector<ArrivedFrame>&)>& pred,
                   milliseconds bound = testsupport::kWaitBound) {
        // Each round reads for at most 5 ms and then tests pred. A closed connection ends the wait
        // early, and the final pred check then makes a close count as failure unless the frames
        // already satisfy pred.
        return testsupport::WaitUntil(
            [&] {
                Read(milliseconds(5));
                return pred(reader_.frames()) || c_.closed();
            },
            bound) &&
               pred(reader_.frames());
    }
    // Reads for the whole period.
    void ReadFor(milliseconds period) {
        // Unlike ReadUntil this never stops early on a condition, so it measures what arrives in a
        // fixed time; only a close ends it early.
        const auto until = Clock::now() + period;
        while (Clock::now() < until && !c_.closed()) {
            Read(milliseconds(5));
        }
    }
    const std::vector<ArrivedFrame>& frames() const { return reader_.frames(); }
    // A copy, not a view: callers index it after further reads, so they take a fresh Video() each
    // time.
    std::vector<ArrivedFrame> Video() const {
        std::vector<ArrivedFrame> v;
        for (const ArrivedFrame& f : reader_.frames()) {
            if (f.type <= 1) {
                v.push_back(f);
            }
        }
        return v;
    }
    size_t garbage() const { return reader_.garbage(); }
    // Everything received, the register answer too.
    int64_t bytes() const { return answerBytes_ + bytes_; }

    // Transaction numbers count up from 1 per playback; the session id comes from the register
    // answer's HEAD and is empty when there was no answer.
    bool Control(const std::string& param) {
        return c_.Send(MessagePacket(kMediaMsgPlayControl, ++transNo_, param, answer_["HEAD"]["SESSIONID"].asString()));
    }

private:
    // Up to 64 KiB per call; each chunk is stamped with its arrival time, which becomes the `at`
    // of the frames it completes. bytes_ counts every byte, including any the reader treats as
    // garbage.
    void Read(milliseconds bound) {
        const Bytes got = c_.Recv(1 << 16, bound);
        bytes_ += int64_t(got.size());
        reader_.Add(got, Clock::now());
    }

    Client c_;
    DatedFrameReader reader_;
    Json::Value answer_;
    bool answered_ = false;
    int64_t answerBytes_ = 0;
    int32_t transNo_ = 0;
    int64_t bytes_ = 0;
};

// A multi-channel download ends with one end packet per channel, hence the count; the default of
// one suits single-channel sessions.
bool HasEnd(const std::vector<ArrivedFrame>& frames, size_t ends = 1) {
    return size_t(std::count_if(frames.begin(), frames.end(), [](const ArrivedFrame& f) { return f.type == kEnd; })) >=
           ends;
}

// Holds once any video frame has reached pts; VideoAtLeast(start * 1000 + 2000) waits for two
// seconds of recording.
auto VideoAtLeast(int64_t pts) {
    return [pts](const std::vector<ArrivedFrame>& frames) {
        return std::any_of(frames.begin(), frames.end(),
                           [pts](const ArrivedFrame& f) { return f.type <= 1 && int64_t(f.pts) >= pts; });
    };
}

// Milliseconds from a to b; negative if b comes first.
int64_t Ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<milliseconds>(b - a).count();
}

// Video frames one after the other from first, every 40 ms of recording time.
void ExpectContiguous(const std::vector<ArrivedFrame>& video, size_t from, size_t to, int64_t firstPts) {
    // Frame i must carry firstPts + (i - from) * 40. Indices past the end of video are not
    // checked, so callers assert the size separately.
    for (size_t i = from; i < to && i < video.size(); ++i) {
        ASSERT_EQ(int64_t(video[i].pts), firstPts + int64_t(i - from) * kFrameMs) << "frame " << i;
    }
}

// The frames decode as H.264 of the pattern's size; the number of pictures.
std::string Probe(testsupport::TempDir& dir, const std::string& name, const std::vector<ArrivedFrame>& video) {
    // The payloads are concatenated into one raw H.264 stream for ffprobe. Its csv output is
    // "width,height,frames" plus a newline, for example "352,288,50\n" for two seconds.
    std::string h264;
    for (const ArrivedFrame& f : video) {
        h264.append(f.payload.begin(), f.payload.end());
    }
    const std::string file = dir.write(name, h264);
    std::string out;
    RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
               "stream=nb_read_frames,width,height -of csv=p=0 " + file, out);
    return out;
}

std::string AudioFile(testsupport::TempDir& dir, size_t frames) {
    // frames * 168 bytes, seven frames giving 1176. Byte i is (7i + i / 168) mod 256, so the
    // frames of the file differ from one another.
    std::string bytes(168 * frames, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = char((i * 7 + i / 168) & 0xFF);
    }
    return dir.write("audio.bin", bytes);
}

class MediaSimPlayback : public ::testing::Test {
protected:
    // A fresh directory per test holds frame logs, configs, audio and probe files.
    testsupport::TempDir dir_{"mediasim-playback"};
};

// From 10:02:03 in the hour recorded from 10:00: the first frame is the key
// frame of that second, the frames follow at real time, and they are the ones
// the frame log names.
TEST_F(MediaSimPlayback, PlaybackStartsAtTheRequestedTimeAndRunsInRealTime) {
    const std::string log = dir_.file("frames.log");
    // --lead-ms 0 turns off the default one-second lead (see PlaybackRunsItsLeadAhead), so pacing
    // starts from the first frame and the timing checks below hold.
    Sim sim({"-v", "--frame-log", log, "--lead-ms", "0"});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    // 123 seconds past 10:00 is a whole second, so by the default key frame each second the stream
    // starts exactly on a key frame and the first pts is start * 1000.
    const int64_t start = kDay + 10 * kHour + 123;
    Playback p(port, RemoteFile(1, 1, start, {{1, kDay + 10 * kHour, kDay + 11 * kHour - 1}}));
    ASSERT_TRUE(p.answered());
    ASSERT_EQ(p.errorCode(), 0);
    ASSERT_TRUE(p.ReadUntil(VideoAtLeast(start * 1000 + 2000)));

    const std::vector<ArrivedFrame> video = p.Video();
    // More than 50 frames so that video[50] exists for the timing check.
    ASSERT_GT(video.size(), 50u);
    EXPECT_EQ(video[0].type, kVideoKey);
    ExpectContiguous(video, 0, video.size(), start * 1000);
    for (size_t i = 0; i < video.size(); ++i) {
        EXPECT_EQ(video[i].type == kVideoKey, i % 25 == 0) << "a key frame starts every second, " << i;
    }
    // Two seconds of recording take about two seconds.
    const int64_t took = Ms(video[0].at, video[50].at);
    EXPECT_GE(took, 1700);
    EXPECT_LE(took, 4000);
    EXPECT_EQ(p.garbage(), 0u);
    // WaitLine matches a log line containing all the given pieces; the position is logged in
    // seconds.
    EXPECT_TRUE(sim.WaitLine({"session 1 stream start format=s20150608 kind=playback vehicle=1 channels=1",
                              "position=" + std::to_string(start)}));

    // Each frame received is the one logged, with its recording time.
    const std::vector<Json::Value> lines = ReadFrameLog(log);
    // The log may run ahead of what the client read, so only the first video.size() lines are
    // compared.
    ASSERT_GE(lines.size(), video.size());
    for (size_t i = 0; i < video.size(); ++i) {
        EXPECT_EQ(lines[i]["pts"].asInt64(), int64_t(video[i].pts)) << i;
        // The logged time is the frame's second, pts / 1000 with integer division.
        EXPECT_EQ(lines[i]["time"].asInt64(), int64_t(video[i].pts / 1000)) << i;
        EXPECT_EQ(lines[i]["fnv1a"].asString(), Hex16(Fnv1a(video[i].payload))) << i;
    }
    // The first 50 frames start with a key frame, so they decode on their own.
    EXPECT_EQ(Probe(dir_, "play.h264", std::vector<ArrivedFrame>(video.begin(), video.begin() + 50)), "352,288,50\n");
}

// Pause, wrong controls, resume, speed 4, a reset to an odd second (key
// frames every two seconds here), and stop, one after the other on one playback.
TEST_F(MediaSimPlayback, ControlsPauseResumeSpeedResetAndStopTheRunningPlayback) {
    // --gop 50 puts a key frame every 50 frames, that is on every second even second counted from
    // 10:00, which makes the reset to an odd second land on the second before.
    Sim sim({"-v", "--gop", "50"});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    const int64_t start = kDay + 10 * kHour + 100;
    Playback p(port, RemoteFile(1, 1, start, {{1, kDay + 10 * kHour, kDay + 11 * kHour - 1}}));
    ASSERT_EQ(p.errorCode(), 0);
    ASSERT_TRUE(p.ReadUntil(VideoAtLeast(start * 1000 + 1000)));

    {
        SCOPED_TRACE("pause");
        // A pause is logged with speed=1: its PLAYSPEED of 0 leaves the speed as it was.
        ASSERT_TRUE(p.Control(R"({"CTRLFLAG":1,"PLAYSPEED":0,"TIME":0})"));
        ASSERT_TRUE(sim.WaitLine({"session 1 control flag=1 speed=1 position="}));
        // Frames already sent when the pause took effect still arrive; the count is taken after
        // this.
        p.ReadFor(milliseconds(300));  // what was under way
        const size_t paused = p.frames().size();
        // Out-of-range flag, non-integer flag, out-of-range speed, the flag 4 that is not acted
        // upon, and a reset without TIME; the warnings below are matched in the same order.
        for (const char* bad : {R"({"CTRLFLAG":9})", R"({"CTRLFLAG":"1"})", R"({"CTRLFLAG":3,"PLAYSPEED":7})",
                                R"({"CTRLFLAG":4})", R"({"CTRLFLAG":5})"}) {
            ASSERT_TRUE(p.Control(bad));
        }
        for (const char* warning : {"\"CTRLFLAG\" 9 is outside 0..5", "\"CTRLFLAG\" is not an integer",
                                    "\"PLAYSPEED\" 7 is outside 1..5", "\"CTRLFLAG\" 4 is not acted upon",
                                    "\"TIME\" is missing"}) {
            EXPECT_TRUE(sim.WaitLine({"session 1 warning control", warning, "nothing changed"})) << warning;
        }
        p.ReadFor(milliseconds(1000));
        // Proves both that the pause holds and that none of the refused controls resumed the
        // stream.
        EXPECT_EQ(p.frames().size(), paused) << "nothing while paused, the wrong controls changed nothing";
    }
    {
        SCOPED_TRACE("resume");
        // Resuming must go on from the frame after the last one received, 40 ms later, not from
        // some later position.
        const int64_t last = int64_t(p.Video().back().pts);
        const size_t before = p.Video().size();
        ASSERT_TRUE(p.Control(R"({"CTRLFLAG":0})"));
        ASSERT_TRUE(p.ReadUntil(VideoAtLeast(last + 400)));
        EXPECT_EQ(int64_t(p.Video()[before].pts), last + kFrameMs) << "on from where it paused";
        EXPECT_TRUE(sim.WaitLine({"session 1 control flag=0 speed=1 position="}));
    }
    {
        SCOPED_TRACE("speed 4");
        // PLAYSPEED 3 is logged as speed=4, and the measured rate below checks that four times
        // real time is what is played.
        ASSERT_TRUE(p.Control(R"({"CTRLFLAG":3,"PLAYSPEED":3})"));
        ASSERT_TRUE(sim.WaitLine({"session 1 control flag=3 speed=4 position="}));
        // Lets the speed change take effect before the rate is measured.
        p.ReadFor(milliseconds(300));
        const ArrivedFrame from = p.Video().back();
        p.ReadFor(milliseconds(2000));
        const ArrivedFrame to = p.Video().back();
        // Milliseconds of recording per millisecond of wall time; at speed 4 this is about 4, and
        // 2.8 to 5.0 is accepted.
        const double rate = double(int64_t(to.pts) - int64_t(from.pts)) / double(Ms(from.at, to.at));
        EXPECT_GE(rate, 2.8) << "seconds of recording per second";
        EXPECT_LE(rate, 5.0);
    }
    {
        SCOPED_TRACE("reset to 10:20:01");
        // 1201 seconds past 10:00 is 10:20:01, an odd second, so with key frames every two seconds
        // the nearest key frame at or before it is 10:20:00.
        const int64_t time = kDay + 10 * kHour + 1201;
        const size_t before = p.Video().size();
        ASSERT_TRUE(p.Control(R"({"CTRLFLAG":5,"PLAYSPEED":0,"TIME":)" + std::to_string(time) + "}"));
        ASSERT_TRUE(p.ReadUntil(VideoAtLeast(time * 1000 + 2000)));
        const std::vector<ArrivedFrame> video = p.Video();
        size_t jump = before;
        // Frames before the reset are near 100 seconds past 10:00, far below time - 600, so the
        // first frame at or past that bound is the first after the jump.
        while (jump < video.size() && int64_t(video[jump].pts) < (time - 600) * 1000) {
            ++jump;
        }
        ASSERT_LT(jump, video.size());
        EXPECT_EQ(video[jump].type, kVideoKey);
        EXPECT_EQ(int64_t(video[jump].pts), (time - 1) * 1000) << "the key frame at or before the time";
        ExpectContiguous(video, jump, video.size(), (time - 1) * 1000);
        // The reset keeps speed 4 and logs the position it actually went to, time - 1.
        EXPECT_TRUE(sim.WaitLine({"session 1 control flag=5 speed=4 position=" + std::to_string(time - 1)}));
    }
    {
        SCOPED_TRACE("stop");
        ASSERT_TRUE(p.Control(R"({"CTRLFLAG":2,"PLAYSPEED":0,"TIME":0})"));
        ASSERT_TRUE(sim.WaitLine({"session 1 control flag=2"}));
        p.ReadFor(milliseconds(300));
        const size_t stopped = p.frames().size();
        p.ReadFor(milliseconds(1000));
        EXPECT_EQ(p.frames().size(), stopped);
        // A stopped stream sends nothing more, not even the end packet a finished stream sends.
        EXPECT_FALSE(HasEnd(p.frames())) << "a stop sends no end packet";
        // The session id "sim-1" is the one the keepalive of the first session uses; the
        // connection must still be served after a stop.
        ASSERT_TRUE(p.client().Send(MessagePacket(kMediaMsgKeepAlive, 0, "", "sim-1")));
        EXPECT_TRUE(sim.WaitLine({"session 1 keepalive count=1"}));
        EXPECT_FALSE(p.client().closed());
        EXPECT_TRUE(p.Control(R"({"CTRLFLAG":0})"));
        // A stopped stream cannot be resumed; the control is only warned about.
        EXPECT_TRUE(sim.WaitLine({"session 1 warning control the stream was stopped"}));
    }
}

// By default a playback runs a second ahead of its pace, as a server keeping
// its client's buffer filled: the first second of recording comes at once,
// then the stream keeps real time.
TEST_F(MediaSimPlayback, PlaybackRunsItsLeadAhead) {
    // No --lead-ms, so the default one-second lead applies.
    Sim sim({"-v"});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    const int64_t start = kDay + 5 * kHour;
    Playback p(port, RemoteFile(1, 2, start, {{2, start, start + kHour - 1}}));
    ASSERT_EQ(p.errorCode(), 0);
    ASSERT_TRUE(p.ReadUntil(VideoAtLeast(start * 1000 + 3000)));
    const std::vector<ArrivedFrame> video = p.Video();
    ASSERT_GT(video.size(), 75u);
    // Frames 0 to 24, the first second of recording, come in a burst.
    EXPECT_LE(Ms(video[0].at, video[24].at), 400) << "the first second at once";
    // Frames 25 to 75 are two seconds of recording and, past the lead, take about two seconds.
    const int64_t took = Ms(video[25].at, video[75].at);
    EXPECT_GE(took, 1700) << "then real time";
    EXPECT_LE(took, 3000);
}

// Between two recordings playback goes straight on; a reset into the gap
// goes to the next recording, one past the last ends the stream at once.
TEST_F(MediaSimPlayback, GapsAreSkippedAndAResetOutsideTheRecordingsGoesOnOrEnds) {
    Sim sim({"-v", "--lead-ms", "0"});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    const int64_t a = kDay + 1 * kHour;
    const int64_t b = kDay + 2 * kHour;
    {
        SCOPED_TRACE("two seconds an hour apart");
        // Two one-second segments an hour apart give 25 frames each, 50 in all, with the second
        // segment starting on its own key frame.
        Playback p(port, RemoteFile(2, 3, a, {{3, a, a}, {3, b, b}}));
        ASSERT_EQ(p.errorCode(), 0);
        ASSERT_TRUE(p.ReadUntil([](const auto& f) { return HasEnd(f); }));
        const std::vector<ArrivedFrame> video = p.Video();
        ASSERT_EQ(video.size(), 50u);
        ExpectContiguous(video, 0, 25, a * 1000);
        ExpectContiguous(video, 25, 50, b * 1000);
        EXPECT_EQ(video[25].type, kVideoKey);
        const int64_t step = Ms(video[24].at, video[25].at);
        // Without skipping, the hour between the recordings would be waited out in real time.
        EXPECT_LE(step, 500) << "the hour between is not waited out";
        EXPECT_GE(Ms(video[0].at, video[49].at), 1500) << "both seconds at real time";
    }
    {
        SCOPED_TRACE("resets");
        // Segments of 3 and 4 seconds, 75 and 100 frames, so playing both in full would be 175
        // frames.
        Playback p(port, RemoteFile(2, 3, a, {{3, a, a + 2}, {3, b, b + 3}}));
        ASSERT_EQ(p.errorCode(), 0);
        ASSERT_TRUE(p.ReadUntil(VideoAtLeast(a * 1000)));
        // 1800 seconds after a lies in the gap between the recordings, so playback goes on at b,
        // the start of the next one.
        ASSERT_TRUE(p.Control(R"({"CTRLFLAG":5,"TIME":)" + std::to_string(a + 1800) + "}"));
        ASSERT_TRUE(p.ReadUntil(VideoAtLeast(b * 1000)));
        const std::vector<ArrivedFrame> video = p.Video();
        const auto first = std::find_if(video.begin(), video.end(),
                                        [&](const ArrivedFrame& f) { return int64_t(f.pts) >= b * 1000; });
        EXPECT_EQ(int64_t(first->pts), b * 1000);
        EXPECT_EQ(first->type, kVideoKey);
        EXPECT_TRUE(sim.WaitLine({"control flag=5 speed=1 position=" + std::to_string(b)}));

        // An hour past b is after every segment, so the position is logged as end and the end
        // packet follows.
        ASSERT_TRUE(p.Control(R"({"CTRLFLAG":5,"TIME":)" + std::to_string(b + 3600) + "}"));
        ASSERT_TRUE(sim.WaitLine({"control flag=5 speed=1 position=end"}));
        const auto reset = Clock::now();
        ASSERT_TRUE(p.ReadUntil([](const auto& f) { return HasEnd(f); }));
        EXPECT_LE(Ms(reset, p.frames().back().at), 1500) << "the end comes at once";
        EXPECT_EQ(p.frames().back().type, kEnd);
        // Fewer than the 175 frames of both recordings in full shows the second one was cut short
        // by the reset.
        EXPECT_LT(p.Video().size(), 175u) << "the last recording was not played out";
    }
}

// Ten minutes with audio go out in a few seconds, in time order, video
// before audio at equal times, then the end packet; each frame is the one the
// log names and the video decodes.
TEST_F(MediaSimPlayback, DownloadIsUnpacedAndEndsWithTheEndPacket) {
    const std::string log = dir_.file("frames.log");
    // Seven audio frames of 168 bytes; the download sends one audio frame after each video frame,
    // so the file must repeat, and only codec and size are checked.
    const std::string audio = AudioFile(dir_, 7);
    Sim sim({"-v", "--frame-log", log, "--audio", audio, "--audio-frame-bytes", "168", "--audio-codec", "26"});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    const int64_t from = kDay + 12 * kHour;
    const auto started = Clock::now();
    // 600 seconds, from + 0 to from + 599 inclusive, as a download.
    Playback p(port, RemoteFile(3, 2, from, {{2, from, from + 599}}, kDownload));
    ASSERT_EQ(p.errorCode(), 0);
    // The bound is raised to a minute so a slow host still reaches the end; the 15-second limit
    // below is what measures pacing.
    ASSERT_TRUE(p.ReadUntil([](const auto& f) { return HasEnd(f); }, milliseconds(60000)));
    const int64_t took = Ms(started, Clock::now());
    EXPECT_LE(took, 15000) << "unpaced: ten minutes took " << took << " ms";
    std::printf("ten minutes downloaded in %lld ms\n", static_cast<long long>(took));

    const std::vector<ArrivedFrame>& frames = p.frames();
    // 15000 video frames, each followed by one audio frame, plus one end packet: 30001.
    ASSERT_EQ(frames.size(), 30001u);
    for (size_t i = 0; i + 1 < frames.size(); ++i) {
        // Even positions are video and odd ones audio, so at equal times video comes first.
        ASSERT_EQ(frames[i].type == kAudio, i % 2 == 1) << "video and audio in turn, " << i;
        if (frames[i].type == kAudio) {
            ASSERT_EQ(frames[i].codec, 26);
            ASSERT_EQ(frames[i].payload.size(), 168u);
        }
    }
    EXPECT_EQ(frames.back().type, kEnd);
    EXPECT_EQ(frames.back().codec, 0);
    // The end packet carries codec 0 and four zero bytes as its payload.
    EXPECT_EQ(frames.back().payload, Bytes(4, 0));
    const std::vector<ArrivedFrame> video = p.Video();
    ASSERT_EQ(video.size(), 15000u);
    ExpectContiguous(video, 0, video.size(), from * 1000);
    // The last video frame is one frame before the end of the last second.
    EXPECT_EQ(int64_t(video.back().pts), (from + 600) * 1000 - kFrameMs);

    const std::vector<Json::Value> lines = ReadFrameLog(log);
    ASSERT_EQ(lines.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(lines[i]["type"].asInt(), frames[i].type) << i;
        ASSERT_EQ(lines[i]["fnv1a"].asString(), Hex16(Fnv1a(frames[i].payload))) << i;
        // Video and audio frame i / 2 of the range; the end packet has no time.
        const int64_t time = i + 1 < frames.size() ? from + int64_t(i / 2) * kFrameMs / 1000 : 0;
        ASSERT_EQ(lines[i]["time"].asInt64(), time) << i;
    }
    EXPECT_EQ(Probe(dir_, "download.h264", video), "352,288,15000\n");
    EXPECT_TRUE(sim.WaitLine({"session 1 stream end frames=30001"}));
    // A download's end packet does not close the connection.
    EXPECT_FALSE(p.client().closed()) << "the session stays open";
}

// CHANNEL 5 with MULPLAY: channels 1 and 3 as streams 0 and 2 of
// smf20150608 (whatever format is configured), frame by frame in step;
// channel 2's segment is not asked for.
TEST_F(MediaSimPlayback, MultiChannelPlaybackSendsTheMaskedChannelsInStep) {
    // The configured format is stdsc, yet the frames are read as smf and the log names
    // smf20150608: a multi-channel stream uses that format whatever is set.
    Sim sim({"-v", "--stream-format", "stdsc"});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    const int64_t t = kDay + 6 * kHour;
    // Mask 5 selects channels 1 and 3; the channel 2 segment is sent but not played. Each selected
    // segment is two seconds, 50 frames.
    Playback p(port, RemoteFile(1, 5, t, {{1, t, t + 1}, {2, t, t + 1}, {3, t, t + 1}}, kDownload, true), Fmt::kSmf);
    ASSERT_EQ(p.errorCode(), 0);
    ASSERT_TRUE(p.ReadUntil([](const auto& f) { return HasEnd(f, 2); }));
    const std::vector<ArrivedFrame>& frames = p.frames();
    // 50 frames on each of two channels, then one end packet per channel.
    ASSERT_EQ(frames.size(), 102u);
    for (size_t i = 0; i < 100; ++i) {
        // Stream numbers are channel minus one, and the channels alternate with the same pts in
        // each pair.
        EXPECT_EQ(frames[i].stream, i % 2 == 0 ? 0 : 2) << i;
        EXPECT_EQ(int64_t(frames[i].pts), t * 1000 + int64_t(i / 2) * kFrameMs) << i;
    }
    EXPECT_NE(frames[0].payload, frames[1].payload) << "each channel its own picture";
    EXPECT_EQ(frames[100].type, kEnd);
    EXPECT_EQ(frames[101].type, kEnd);
    // The two end packets may come in either order, so they are compared as a set.
    EXPECT_EQ((std::set<int>{frames[100].stream, frames[101].stream}), (std::set<int>{0, 2}));
    std::vector<ArrivedFrame> third;
    for (const ArrivedFrame& f : frames) {
        if (f.stream == 2 && f.type <= 1) {
            third.push_back(f);
        }
    }
    EXPECT_EQ(Probe(dir_, "channel3.h264", third), "352,288,50\n");
    EXPECT_TRUE(sim.WaitLine({"session 1 stream start format=smf20150608 kind=download vehicle=1 channels=1,3"}));
}

// A register the library cannot serve is answered with an error code and
// nothing follows; the session stays. Registers with frames set or without a
// library keep the fixed recorded stream.
TEST_F(MediaSimPlayback, RegistersTheLibraryCannotServeGetAnErrorCode) {
    Sim sim({"-v"});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    const int64_t t = kDay + 5 * kHour;
    struct Case {
        const char* name;
        std::string param;
        int64_t code;
        const char* warning;
    };
    // Parses the valid register text, drops one member and re-serialises, giving a register that
    // is complete except for that member.
    auto without = [&](const char* member) {
        const std::string text = RemoteFile(1, 1, t, {{1, t, t + 9}});
        Json::Value v;
        Json::CharReaderBuilder b;
        std::unique_ptr<Json::CharReader> r(b.newCharReader());
        EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, nullptr));
        v.removeMember(member);
        return Text(v);
    };
    // Error codes as the cases use them: 2 for an unknown vehicle, 3 for a malformed register, 4
    // for a well-formed one with no recording to play.
    const std::vector<Case> cases = {
        {"no such vehicle", RemoteFile(9, 1, t, {{1, t, t + 9}}), 2, "vehicle 9 is not in the library"},
        {"no segments", without("TIMESEGLIST"), 3, "\"TIMESEGLIST\" is missing"},
        {"no channel", without("CHANNEL"), 3, "\"CHANNEL\" is missing"},
        {"channel 0", RemoteFile(1, 0, t, {{1, t, t + 9}}), 3, "\"CHANNEL\" 0"},
        {"channel mask 0", RemoteFile(1, 0, t, {{1, t, t + 9}}, 0, true), 3, "\"CHANNEL\" 0"},
        {"a segment ending before it starts", RemoteFile(1, 1, t, {{1, t, t - 1}}), 3, "element 0"},
        {"a segment on channel 33", RemoteFile(1, 1, t, {{33, t, t + 1}}), 3, "element 0: \"CHANNEL\" 33"},
        {"recorded in 1970", RemoteFile(1, 1, 0, {{1, 100, 200}}), 4, "no recording"},
        {"another channel's segment", RemoteFile(1, 1, t, {{2, t, t + 9}}), 4, "no recording"},
        {"after the segments", RemoteFile(1, 1, t + 100, {{1, t, t + 9}}), 4, "no recording"},
        {"on a channel the vehicle lacks", RemoteFile(1, 5, t, {{5, t, t + 9}}), 4, "no recording"},
        {"too many segments", RemoteFile(1, 1, t, std::vector<Asked>(4097, Asked{1, t, t})), 3, "more than 4096"},
    };
    // Each Playback opens a new session, numbered from 1 in the order of the cases; the log tag
    // and the keepalive's session id use that number.
    int session = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ++session;
        Playback p(port, k.param);
        ASSERT_TRUE(p.answered());
        EXPECT_EQ(p.errorCode(), k.code);
        const std::string tag = "session " + std::to_string(session) + " ";
        EXPECT_TRUE(
            sim.WaitLine({tag + "warning register refused with errorcode " + std::to_string(k.code), k.warning}));
        // Nothing follows the refusal within 200 ms.
        EXPECT_TRUE(p.client().Recv(1, milliseconds(200)).empty());
        ASSERT_TRUE(p.client().Send(MessagePacket(kMediaMsgKeepAlive, 0, "", "sim-" + std::to_string(session))));
        EXPECT_TRUE(sim.WaitLine({tag + "keepalive count=1"}));
        // A zero bound checks the log lines already written rather than waiting.
        EXPECT_FALSE(sim.WaitLine({tag + "stream start"}, milliseconds(0)));
    }

    struct Fixed {
        const char* name;
        std::vector<std::string> args;
        size_t frames;
    };
    // With --frames 5 or --no-library the register is served from the fixed stream of 5 or 100
    // frames, not from the library.
    const Fixed fixed[] = {{"frames set", {"--stream-format", "s20150608", "--frames", "5"}, 5},
                           {"no library", {"--no-library", "--stream-format", "s20150608"}, 100}};
    for (const Fixed& k : fixed) {
        SCOPED_TRACE(k.name);
        Sim old(k.args);
        const int oldPort = old.Port();
        ASSERT_GT(oldPort, 0);
        Playback p(oldPort, RemoteFile(1, 1, t, {{1, t, t + 9}}));
        ASSERT_EQ(p.errorCode(), 0);
        ASSERT_TRUE(p.ReadUntil([](const auto& f) { return HasEnd(f); }));
        const std::vector<ArrivedFrame> video = p.Video();
        ASSERT_EQ(video.size(), k.frames);
        // The fixed stream's times start at kDay even though the register asks for five hours
        // later.
        ExpectContiguous(video, 0, video.size(), kDay * 1000);  // the start time's, not the recording's
    }
}

// "times": 1 breaks the first download only, as a client's restart needs;
// the stall faults hold a library stream too.
TEST_F(MediaSimPlayback, FaultsOfARuleWithTimesBreakOnlyTheFirstSessions) {
    // The first rule matches downloads but fires only once; the second has no times, so it applies
    // to every session of vehicle 4.
    const std::string config = dir_.write("sim.json", R"({"rules": [
        {"match": {"kind": "media", "param": {"VIDEOTYPE": 2}}, "times": 1, "faults": {"close_after_bytes": 200000}},
        {"match": {"kind": "media", "param": {"VEHICLEID": 4}}, "faults": {"stall_after_bytes": 50000}}
    ]})");
    Sim sim({"-v", "--config", config});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    const int64_t t = kDay + 8 * kHour;
    // Twenty seconds, t to t + 19, that is 500 video frames when the download is not broken.
    const std::string download = RemoteFile(1, 1, t, {{1, t, t + 19}}, kDownload);
    {
        SCOPED_TRACE("the first download breaks");
        Playback p(port, download);
        ASSERT_EQ(p.errorCode(), 0);
        // The result is ignored because the close ends the wait without an end packet.
        p.ReadUntil([](const auto& f) { return HasEnd(f); });
        EXPECT_TRUE(p.client().closed());
        // The count includes the register answer, so the connection closes after exactly 200000
        // bytes in all.
        EXPECT_EQ(p.bytes(), 200000);
        EXPECT_FALSE(HasEnd(p.frames()));
        EXPECT_TRUE(sim.WaitLine({"session 1 closed reason=close-after-bytes"}));
    }
    // Sessions 2 and 3 still match the download rule, but its one time is used up, so they run to
    // the end.
    for (int session = 2; session <= 3; ++session) {
        SCOPED_TRACE("download " + std::to_string(session));
        Playback p(port, download);
        ASSERT_EQ(p.errorCode(), 0);
        ASSERT_TRUE(p.ReadUntil([](const auto& f) { return HasEnd(f); }));
        EXPECT_EQ(p.Video().size(), 500u);
        EXPECT_FALSE(p.client().closed());
    }
    {
        SCOPED_TRACE("a stalled playback");
        // The fourth session, matched by VEHICLEID 4, holds its stream after 50000 bytes while
        // keeping the connection open.
        Playback p(port, RemoteFile(4, 1, t, {{1, t, t + 59}}, kDownload));
        ASSERT_EQ(p.errorCode(), 0);
        ASSERT_TRUE(sim.WaitLine({"session 4 stall after 50000 bytes"}));
        p.ReadFor(milliseconds(500));
        // Half a second after the stall, no byte has come past the limit.
        EXPECT_EQ(p.bytes(), 50000);
        EXPECT_FALSE(p.client().closed());
    }
}

}  // namespace
