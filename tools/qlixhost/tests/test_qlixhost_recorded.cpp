// Recorded video end to end: the script host with the real SDK against the
// simulator as a recorder. Searches are answered whole, playback follows the
// recording with its controls, downloads write what was sent and continue
// after a break.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

#include "RecordedVideo.h"
#include "testsupport/FtpServer.h"
#include "testsupport/MediaSim.h"
#include "testsupport/Probe.h"
#include "testsupport/TempDir.h"

using namespace hosttest;
using std::chrono::milliseconds;

namespace {

std::string PlayText(int vehicle, int channel, int64_t start, const std::string& bar, const std::string& more = "") {
    return "{\"CHANNEL\":" + std::to_string(channel) + ",\"PLATECOLOR\":1,\"STARTTIME\":" + std::to_string(start) +
           ",\"TIMEBAR\":" + Quoted(bar) + ",\"VEHICLEID\":" + std::to_string(vehicle) + more + "}";
}

// The host waits ms while events come in.
void Pause(HostProcess& host, int& id, int ms) {
    Call(host, id++, "\"host\":\"sleep\",\"args\":[" + std::to_string(ms) + "]", milliseconds(ms + 10000));
}

Picture Shot(HostProcess& host, int& id, const std::string& path) {
    Call(host, id++, "\"host\":\"screenshot\",\"args\":[\"" + path + "\"]");
    return Decode(path);
}

}  // namespace

// A calendar search of record types 0 and 1 in both modes of type 0 goes out
// as three sub-requests and comes back as one answer with the host's number;
// a time-bar search of types 0 and 1 on channels 1 and 2 goes out as four and
// comes back as one list, each segment marked with its record type.
TEST(QlixHostRecorder, SearchesOfTheRecorderComeBackWhole) {
    mediasimtest::Sim sim({"-v"});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    HostProcess host({"--size", "704x576"});

    ASSERT_EQ(Call(host, 1, "\"call\":\"SearchCalendar\",\"args\":" +
                                ServerArgs(8, port, "{\"MONTH\":6,\"PLATECOLOR\":1,\"RECORDTYPE\":3,\"SEARCHMODE\":3,"
                                                    "\"VEHICLEID\":1,\"YEAR\":2024}"))["result"],
              Json::Value(0));
    const Json::Value calendar = Call(host, 2, "\"host\":\"wait\",\"args\":[\"0x200004\",15000]", milliseconds(20000));
    ASSERT_TRUE(calendar.isMember("result")) << calendar;
    EXPECT_EQ(calendar["result"][1], Json::Value(8));
    const Json::Value days = ParseJson(calendar["result"][5].asString());
    EXPECT_EQ(days["ERRORCODE"], Json::Value(0)) << days;
    ASSERT_EQ(days["CALENDARS"].size(), 1u) << days;
    const Json::Value& day = days["CALENDARS"][0];
    EXPECT_EQ(day["DATE"], Json::Value(20240601)) << days;
    EXPECT_TRUE(day.isMember("RESULT") && day.isMember("RESALARM")) << "normal and alarm recordings: " << days;
    EXPECT_EQ(sim.Matching({"command type=61444"}).size(), 3u);

    ASSERT_EQ(Call(host, 3, "\"call\":\"SearchTimeBar\",\"args\":" +
                                ServerArgs(9, port, "{\"CHANNEL\":3,\"ENDTIME\":" + std::to_string(kDay + 86399) +
                                                        ",\"PLATECOLOR\":1,\"RECORDTYPE\":3,\"STARTTIME\":" +
                                                        std::to_string(kDay) + ",\"VEHICLEID\":1}"))["result"],
              Json::Value(0));
    const Json::Value bar = Call(host, 4, "\"host\":\"wait\",\"args\":[\"0x200006\",15000]", milliseconds(20000));
    ASSERT_TRUE(bar.isMember("result")) << bar;
    EXPECT_EQ(bar["result"][1], Json::Value(9));
    EXPECT_EQ(sim.Matching({"command type=61446"}).size(), 4u);
    const Json::Value segments = ParseJson(bar["result"][5].asString())["TIMESEGLIST"];
    std::set<std::pair<int, int>> kinds;  // record type, channel
    int64_t normalDay = 0;                // seconds of type 0 on channel 1
    for (const Json::Value& s : segments) {
        kinds.insert({s["DATATYPE"].asInt(), s["CHANNEL"].asInt()});
        if (s["DATATYPE"].asInt() == 0 && s["CHANNEL"].asInt() == 1) {
            normalDay += s["ENDTIME"].asInt64() - s["STARTTIME"].asInt64() + 1;
        }
    }
    EXPECT_EQ(kinds, (std::set<std::pair<int, int>>{{0, 1}, {0, 2}, {1, 1}, {1, 2}})) << segments;
    EXPECT_EQ(normalDay, 86400) << "a whole day of normal recording";
    EXPECT_EQ(EventsOf(host, 0x200004).size(), 1u) << "the sub-answers never reach the host";
    EXPECT_EQ(EventsOf(host, 0x200006).size(), 1u);
    EXPECT_EQ(Call(host, 5, "\"host\":\"quit\"")["result"], Json::Value(0));
    EXPECT_EQ(host.Wait(), 0);
}

// A playback of ten o'clock shows the recording with play states that follow
// its time: pause holds picture and time, resume goes on, 4x plays about four
// seconds a second, 1/2 stays in the decoder and plays half as fast, a reset
// continues from its time, and the stop goes out as control 2.
TEST(QlixHostRecorder, PlaybackFollowsTheRecordingAndItsControls) {
    testsupport::TempDir dir("qlixhost-playback");
    mediasimtest::Sim sim({"-v"});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    HostProcess host({"--size", "704x576"});
    int id = 1;
    const int64_t start = kDay + 36000;
    ASSERT_EQ(Call(host, id++, "\"call\":\"StartFilePlay\",\"args\":" +
                                   ServerArgs(20, port, PlayText(1, 1, start, TimeBar({1}, kDay + 36000, kDay + 39599))))
                  ["result"],
              Json::Value(0));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return PlayTimes(host).size() >= 3; }, milliseconds(15000)));
    EXPECT_EQ(PlayTimes(host).front(), start) << "the first picture is of the start";
    const Picture first = Shot(host, id, dir.file("playing.png"));
    EXPECT_GT(ColoursIn(first, 10, 40, 340, 280), 50u) << "the recording in the first window";

    // Normal speed.
    int64_t t0 = LastPlayTime(host);
    Pause(host, id, 3000);
    int64_t t1 = LastPlayTime(host);
    std::printf("[ measure ] 1x: %lld s of recording in 3 s\n", (long long)(t1 - t0));
    EXPECT_GE(t1 - t0, 2) << t0 << " .. " << t1;
    EXPECT_LE(t1 - t0, 4);

    // Pause: neither picture nor time move.
    ASSERT_EQ(Call(host, id++, "\"call\":\"PlayControl\",\"args\":[20," + Quoted("{\"CTRLFLAG\":1}") + "]")["result"],
              Json::Value(0));
    Pause(host, id, 600);
    const int64_t held = LastPlayTime(host);
    const Picture a = Shot(host, id, dir.file("paused-a.png"));
    Pause(host, id, 2000);
    const Picture b = Shot(host, id, dir.file("paused-b.png"));
    EXPECT_EQ(LastPlayTime(host), held);
    EXPECT_EQ(ChangedIn(a, b, 0, 30, 352, 288), 0) << "the picture stands still";

    // Resume at normal speed.
    ASSERT_EQ(Call(host, id++, "\"call\":\"PlayControl\",\"args\":[20," + Quoted("{\"CTRLFLAG\":0}") + "]")["result"],
              Json::Value(0));
    Pause(host, id, 2500);
    EXPECT_GE(LastPlayTime(host) - held, 1);
    EXPECT_LE(LastPlayTime(host) - held, 4);

    // Four times.
    ASSERT_EQ(Call(host, id++, "\"call\":\"PlayControl\",\"args\":[20," +
                                   Quoted("{\"CTRLFLAG\":3,\"PLAYSPEED\":3}") + "]")["result"],
              Json::Value(0));
    Pause(host, id, 500);
    t0 = LastPlayTime(host);
    Pause(host, id, 3000);
    t1 = LastPlayTime(host);
    std::printf("[ measure ] 4x: %lld s of recording in 3 s\n", (long long)(t1 - t0));
    EXPECT_GE(t1 - t0, 8) << "about 12 s of recording in 3 s: " << t0 << " .. " << t1;
    EXPECT_LE(t1 - t0, 16);
    EXPECT_TRUE(sim.WaitLine({"command type=61448", "\"CTRLFLAG\":3", "\"PLAYSPEED\":3"}));

    // Half speed stays with the decoder.
    ASSERT_EQ(Call(host, id++, "\"call\":\"PlayControl\",\"args\":[20," +
                                   Quoted("{\"CTRLFLAG\":3,\"PLAYSPEED\":-1}") + "]")["result"],
              Json::Value(0));
    Pause(host, id, 1000);
    t0 = LastPlayTime(host);
    Pause(host, id, 4000);
    t1 = LastPlayTime(host);
    std::printf("[ measure ] 1/2x: %lld s of recording in 4 s\n", (long long)(t1 - t0));
    EXPECT_GE(t1 - t0, 1) << "about 2 s of recording in 4 s: " << t0 << " .. " << t1;
    EXPECT_LE(t1 - t0, 3);
    EXPECT_TRUE(sim.Matching({"command type=61448", "\"PLAYSPEED\":-1"}).empty()) << "slow speeds never reach it";

    // A reset continues from its time.
    const int64_t jump = kDay + 38000;
    ASSERT_EQ(Call(host, id++, "\"call\":\"PlayControl\",\"args\":[20," +
                                   Quoted("{\"CTRLFLAG\":5,\"TIME\":" + std::to_string(jump) + "}") + "]")["result"],
              Json::Value(0));
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            const int64_t t = LastPlayTime(host);
            return t >= jump && t <= jump + 10;
        },
        milliseconds(15000)))
        << "last time " << LastPlayTime(host);

    EXPECT_EQ(Call(host, id++, "\"call\":\"StopMediaTask\",\"args\":[20]")["result"], Json::Value(0));
    EXPECT_TRUE(sim.WaitLine({"command type=61448", "\"CTRLFLAG\":2"}));
    EXPECT_EQ(Call(host, id++, "\"host\":\"quit\"")["result"], Json::Value(0));
    EXPECT_EQ(host.Wait(), 0);
}

// Channels 1 and 3 of one recorder ("CHANNEL" 5 with "MULPLAY" 1) come in one
// stream and play in step in the first two windows, each its own channel.
TEST(QlixHostRecorder, PlaybackOfTwoChannelsInStep) {
    testsupport::TempDir dir("qlixhost-mulplay");
    mediasimtest::Sim sim({"-v"});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    HostProcess host({"--size", "704x576"});
    int id = 1;
    const int64_t start = kDay + 7200;
    ASSERT_EQ(Call(host, id++, "\"call\":\"StartFilePlay\",\"args\":" +
                                   ServerArgs(30, port, PlayText(2, 5, start, TimeBar({1, 2, 3}, start, kDay + 10799),
                                                                 ",\"MULPLAY\":1")))["result"],
              Json::Value(0));
    EXPECT_TRUE(sim.WaitLine({"register type=61447", "\"MULPLAY\":1"}));
    EXPECT_TRUE(sim.WaitLine({"stream start", "smf20150608"}));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return PlayTimes(host).size() >= 2; }, milliseconds(15000)));
    const int64_t t0 = LastPlayTime(host);
    const Picture a = Shot(host, id, dir.file("two-a.png"));
    Pause(host, id, 3000);
    const Picture b = Shot(host, id, dir.file("two-b.png"));
    const int64_t t1 = LastPlayTime(host);
    EXPECT_GE(t1 - t0, 2) << t0 << " .. " << t1;
    EXPECT_LE(t1 - t0, 4);
    // Both windows show their channel and move; they are not the same picture.
    EXPECT_GT(ColoursIn(b, 10, 40, 340, 280), 50u);
    EXPECT_GT(ColoursIn(b, 362, 40, 692, 280), 50u);
    EXPECT_GT(ChangedIn(a, b, 10, 40, 340, 280), 1000);
    EXPECT_GT(ChangedIn(a, b, 362, 40, 692, 280), 1000);
    int differ = 0;
    for (int y = 40; y < 280; y += 2) {
        for (int x = 10; x < 340; x += 2) differ += b.at(x, y) != b.at(x + 352, y) ? 1 : 0;
    }
    EXPECT_GT(differ, 5000) << "two channels, two pictures";
    EXPECT_EQ(Call(host, id++, "\"call\":\"StopMediaTask\",\"args\":[30]")["result"], Json::Value(0));
    EXPECT_EQ(Call(host, id++, "\"host\":\"quit\"")["result"], Json::Value(0));
    EXPECT_EQ(host.Wait(), 0);
}

// A download of the last ten minutes of the day, asked for without an end:
// it ends at the day's last second, reports its progress, ends with state 1,
// and its AVI file holds exactly the video frames the simulator sent. A
// download of sixteen minutes is refused.
TEST(QlixHostRecorder, ADownloadHoldsWhatWasSent) {
    testsupport::TempDir dir("qlixhost-download");
    const std::string log = dir.file("frames.jsonl");
    mediasimtest::Sim sim({"-v", "--frame-log", log});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    HostProcess host({"--size", "704x576"});
    int id = 1;
    const int64_t start = kDay + 85800;  // 23:50:00 UTC
    const std::string avi = dir.file("late.avi");
    ASSERT_EQ(Call(host, id++, "\"call\":\"DownloadFile\",\"args\":" +
                                   ServerArgs(40, port, PlayText(3, 1, start, TimeBar({1}, kDay + 82800, kDay + 86399),
                                                                 ",\"SAVETO\":" + Quoted(avi))))["result"],
              Json::Value(0));
    const std::optional<std::string> reg = sim.WaitLine({"register type=61447", "\"VEHICLEID\":3"});
    ASSERT_TRUE(reg);
    EXPECT_NE(reg->find("\"ENDTIME\":" + std::to_string(kDay + 86399)), std::string::npos) << *reg;
    const Json::Value done =
        Call(host, id++, "\"host\":\"wait\",\"args\":[\"0x10000A\",120000,\"\\\"STATE\\\":1\"]", milliseconds(130000));
    ASSERT_TRUE(done.isMember("result")) << done;
    EXPECT_EQ(done["result"][1], Json::Value(40));

    int progress = 0;
    int64_t last = 0;
    for (const Json::Value& args : EventsOf(host, 0x10000A)) {
        const Json::Value state = ParseJson(args[5].asString())["DOWNLOADSTATE"];
        if (state["STATE"].asInt() == 2) {
            EXPECT_GT(state["TIME"].asInt64(), last);
            last = state["TIME"].asInt64();
            ++progress;
        }
    }
    EXPECT_GT(progress, 100) << "progress along the ten minutes";
    EXPECT_GE(last, kDay + 86390);

    const std::vector<LoggedFrame> sent = VideoOf(mediasimtest::ReadFrameLog(log), SessionOf(*reg));
    ASSERT_EQ(sent.size(), 600u * 25u) << "ten minutes at 25 frames a second";
    EXPECT_EQ(sent.front().time, start);
    EXPECT_EQ(sent.back().time, kDay + 86399);
    const std::vector<int64_t> written = AviVideoPacketSizes(avi);
    ASSERT_EQ(written.size(), sent.size()) << "ffprobe counts every frame sent";
    size_t same = 0;
    for (size_t i = 0; i < sent.size(); ++i) same += written[i] == sent[i].size ? 1 : 0;
    EXPECT_EQ(same, sent.size()) << "frame by frame";

    // Sixteen minutes are more than a download may hold.
    std::string longer = PlayText(3, 2, kDay + 36000, TimeBar({2}, kDay + 36000, kDay + 39599),
                                  ",\"ENDTIME\":" + std::to_string(kDay + 36960) + ",\"SAVETO\":" +
                                      Quoted(dir.file("long.avi")));
    EXPECT_EQ(Call(host, id++, "\"call\":\"DownloadFile\",\"args\":" + ServerArgs(41, port, longer))["result"]
                  .asUInt64(),
              0x80020038u);
    EXPECT_EQ(Call(host, id++, "\"host\":\"quit\"")["result"], Json::Value(0));
    EXPECT_EQ(host.Wait(), 0);
}

// The first session of a two-minute download breaks part-way: it continues
// into a(1).avi from where it stopped, and the two files hold the range with
// neither a gap nor a repeat of more than one key-frame interval (one second).
TEST(QlixHostRecorder, ABrokenDownloadContinuesIntoItsNextFile) {
    testsupport::TempDir dir("qlixhost-restart");
    const std::string log = dir.file("frames.jsonl");
    const std::string config = dir.write(
        "sim.json", "{\"frame_log\":" + Quoted(log) +
                        ",\"rules\":[{\"match\":{\"kind\":\"media\",\"param\":{\"VIDEOTYPE\":2}},\"times\":1,"
                        "\"faults\":{\"close_after_bytes\":600000}}]}");
    mediasimtest::Sim sim({"-v", "--config", config});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    HostProcess host({"--size", "704x576"});
    int id = 1;
    const int64_t start = kDay + 50400;  // 14:00
    const std::string a = dir.file("a.avi");
    ASSERT_EQ(Call(host, id++, "\"call\":\"DownloadFile\",\"args\":" +
                                   ServerArgs(50, port, PlayText(4, 1, start, TimeBar({1}, start, kDay + 53999),
                                                                 ",\"ENDTIME\":" + std::to_string(start + 119) +
                                                                     ",\"SAVETO\":" + Quoted(a))))["result"],
              Json::Value(0));
    const Json::Value done =
        Call(host, id++, "\"host\":\"wait\",\"args\":[\"0x10000A\",60000,\"\\\"STATE\\\":1\"]", milliseconds(70000));
    ASSERT_TRUE(done.isMember("result")) << done;
    EXPECT_EQ(done["result"][1], Json::Value(50));
    for (const Json::Value& args : EventsOf(host, 0x10000A)) {
        EXPECT_EQ(args[5].asString().find("\"STATE\":0"), std::string::npos) << "the break is not the host's to see";
    }
    const std::vector<std::string> registers = sim.Matching({"register type=61447", "param="});
    ASSERT_EQ(registers.size(), 2u);

    const std::vector<Json::Value> frames = mediasimtest::ReadFrameLog(log);
    const std::vector<LoggedFrame> first = VideoOf(frames, SessionOf(registers[0]));
    const std::vector<LoggedFrame> second = VideoOf(frames, SessionOf(registers[1]));
    const std::vector<int64_t> inA = AviVideoPacketSizes(a);
    const std::vector<int64_t> inA1 = AviVideoPacketSizes(dir.file("a(1).avi"));
    ASSERT_FALSE(inA.empty());
    ASSERT_LE(inA.size(), first.size());
    ASSERT_EQ(inA1.size(), second.size()) << "the restart is written whole";
    for (size_t i = 0; i < inA.size(); ++i) {
        ASSERT_EQ(inA[i], first[i].size) << "a.avi frame " << i;
    }
    for (size_t i = 0; i < inA1.size(); ++i) {
        ASSERT_EQ(inA1[i], second[i].size) << "a(1).avi frame " << i;
    }
    const uint64_t lastInA = first[inA.size() - 1].pts;
    const uint64_t firstInA1 = second.front().pts;
    EXPECT_LE(firstInA1, lastInA + 40) << "no gap";
    EXPECT_LE(lastInA - std::min(lastInA, firstInA1), 1000u) << "a repeat of at most one key-frame interval";
    EXPECT_EQ(first.front().time, start);
    EXPECT_EQ(second.back().time, start + 119) << "the range is held to its end";
    EXPECT_EQ(Call(host, id++, "\"host\":\"quit\"")["result"], Json::Value(0));
    EXPECT_EQ(host.Wait(), 0);
}

// A download that breaks every time is continued three times, after 5, 15 and
// 25 s, into a(1).avi, a(2).avi and a(3).avi; the fourth failure reaches the
// host, and the channel can then be downloaded again.
TEST(QlixHostRecorder, AfterThreeRestartsTheFailureReachesTheHost) {
    testsupport::TempDir dir("qlixhost-giveup");
    const std::string config = dir.write(
        "sim.json", "{\"rules\":[{\"match\":{\"kind\":\"media\",\"param\":{\"VIDEOTYPE\":2}},\"times\":4,"
                    "\"faults\":{\"close_after_bytes\":300000}}]}");
    mediasimtest::Sim sim({"-v", "--config", config});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    HostProcess host({"--size", "704x576"});
    int id = 1;
    const int64_t start = kDay + 54000;
    const std::string request = PlayText(4, 2, start, TimeBar({2}, start, kDay + 57599),
                                         ",\"ENDTIME\":" + std::to_string(start + 300) + ",\"SAVETO\":" +
                                             Quoted(dir.file("a.avi")));
    ASSERT_EQ(Call(host, id++, "\"call\":\"DownloadFile\",\"args\":" + ServerArgs(60, port, request))["result"],
              Json::Value(0));
    const Json::Value failed =
        Call(host, id++, "\"host\":\"wait\",\"args\":[\"0x10000A\",90000,\"\\\"STATE\\\":0\"]", milliseconds(100000));
    ASSERT_TRUE(failed.isMember("result")) << failed;
    EXPECT_EQ(failed["result"][1], Json::Value(60));
    EXPECT_EQ(sim.Matching({"register type=61447", "param="}).size(), 4u);
    for (const char* name : {"a.avi", "a(1).avi", "a(2).avi", "a(3).avi"}) {
        EXPECT_FALSE(AviVideoPacketSizes(dir.file(name)).empty()) << name;
    }
    // Over: the same download may be asked for again.
    EXPECT_EQ(Call(host, id++, "\"call\":\"DownloadFile\",\"args\":" + ServerArgs(61, port, request))["result"],
              Json::Value(0));
    EXPECT_EQ(Call(host, id++, "\"host\":\"quit\"")["result"], Json::Value(0));
    EXPECT_EQ(host.Wait(), 0);
}

namespace {

// A recorded file as the simulator's recorder writes it, for the FTP server.
void WriteRecordedFile(const std::string& file, const std::string& more = "") {
    ASSERT_EQ(std::system((std::string(MEDIASIM_PATH) + " --write-stream '" + file + "' --frames 250 --size 704x576" +
                           more + " > /dev/null")
                              .c_str()),
              0);
}

// DownloadFile's text for an FTP server's "rec.bin" into an AVI file.
std::string FtpRequest(const std::string& avi) {
    return "{\"VEHICLEID\":3,\"CHANNEL\":1,\"REMOTETYPE\":1,\"FILENAME\":\"rec.bin\",\"SAVETO\":" + Quoted(avi) + "}";
}

}  // namespace

// A recorder's file fetched from an FTP server through the control:
// DownloadFile with "REMOTETYPE" 1 reports its progress, ends with state 1,
// and its AVI file holds every video frame of the file, in order.
TEST(QlixHostRecorder, AnFtpDownloadHoldsTheWholeFile) {
    testsupport::TempDir dir("qlixhost-ftp");
    const std::string file = dir.file("rec.bin");
    const std::string log = dir.file("rec.frames");
    WriteRecordedFile(file, " --frame-log '" + log + "'");
    const std::vector<LoggedFrame> sent = VideoOf(mediasimtest::ReadFrameLog(log), 1);
    ASSERT_EQ(sent.size(), 250u);
    testsupport::FtpServer ftp(dir.path());
    ASSERT_GT(ftp.Port(), 0);
    HostProcess host({"--size", "704x576"});
    int id = 1;
    const std::string avi = dir.file("ftp.avi");
    ASSERT_EQ(Call(host, id++, "\"call\":\"DownloadFile\",\"args\":" + ServerArgs(70, ftp.Port(), FtpRequest(avi)))["result"],
              Json::Value(0));
    const Json::Value done =
        Call(host, id++, "\"host\":\"wait\",\"args\":[\"0x10000A\",60000,\"\\\"STATE\\\":1\"]", milliseconds(70000));
    ASSERT_TRUE(done.isMember("result")) << done;
    EXPECT_EQ(done["result"][1], Json::Value(70));
    int progress = 0;
    for (const Json::Value& args : EventsOf(host, 0x10000A)) {
        progress += ParseJson(args[5].asString())["DOWNLOADSTATE"]["STATE"].asInt() == 2 ? 1 : 0;
    }
    EXPECT_GT(progress, 0);
    const std::vector<int64_t> written = AviVideoPacketSizes(avi);
    ASSERT_EQ(written.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(written[i], sent[i].size) << "frame " << i;
    }
    EXPECT_EQ(Call(host, id++, "\"host\":\"quit\"")["result"], Json::Value(0));
    EXPECT_EQ(host.Wait(), 0);
}

// An FTP transfer that breaks is restarted like a streamed download: the
// file is asked for again, into the download's next file.
TEST(QlixHostRecorder, ABrokenFtpDownloadIsRestarted) {
    testsupport::TempDir dir("qlixhost-ftp-broken");
    const std::string file = dir.file("rec.bin");
    WriteRecordedFile(file);
    testsupport::FtpServer ftp(dir.path(), {"--close-after", std::to_string(std::filesystem::file_size(file) / 2)});
    ASSERT_GT(ftp.Port(), 0);
    HostProcess host({"--size", "704x576"});
    int id = 1;
    const std::string avi = dir.file("ftp.avi");
    ASSERT_EQ(Call(host, id++, "\"call\":\"DownloadFile\",\"args\":" + ServerArgs(71, ftp.Port(), FtpRequest(avi)))["result"],
              Json::Value(0));
    // The first file keeps what came; the restart (after 5 s) writes the next.
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            return std::filesystem::exists(dir.file("ftp(1).avi")) || std::filesystem::exists(dir.file("ftp(1).avi.tmp"));
        },
        std::chrono::milliseconds(20000)));
    EXPECT_GT(testsupport::ProbeH264Frames(avi), 0);
    EXPECT_EQ(Call(host, id++, "\"host\":\"quit\"")["result"], Json::Value(0));
    EXPECT_EQ(host.Wait(), 0);
}
