// qlixhost with the real SDK against the media server simulator: a live video
// logs in and shows the test pattern, a record search reaches the server.
#include <gtest/gtest.h>

#include <set>

#include "HostProcess.h"
#include "Picture.h"
#include "testsupport/MediaSim.h"
#include "testsupport/TempDir.h"

using namespace hosttest;
using std::chrono::milliseconds;


// The video source is 352 x 288 and the host picture is 704 x 576, so the area sampled below (x
// 10..338, y 40..276) lies inside the top-left 352 x 288 of the screenshot.
TEST(QlixHostSim, LiveVideoLogsInAndShowsTheTestPatternInTheFirstWindow) {
    testsupport::TempDir dir("qlixhost-live");
    mediasimtest::Sim sim({"-v", "--stream-format", "s20150608", "--size", "352x288"});
    const int port = sim.Port();
    // Every later request names this port, so a simulator that did not start ends the test here.
    ASSERT_GT(port, 0);
    HostProcess host({"--size", "704x576"});

    // The first argument of ServerArgs, 7, is the number the host reports back in position 1 of
    // its events and the one StopMediaTask takes later.
    const Json::Value started =
        Call(host, 1, "\"call\":\"StartLiveTask\",\"args\":" +
                          ServerArgs(7, port, "{\"VEHICLEID\":1,\"CHANNEL\":1,\"PLATECOLOR\":1,\"DATATYPE\":0}"));
    EXPECT_EQ(started["result"], Json::Value(0)) << started;
    // The reply timeout of 20 s leaves room beyond the host's own 15 s wait, so a missing event
    // arrives as the host's answer rather than as a timeout of Call.
    const Json::Value logined = Call(host, 2, "\"host\":\"wait\",\"args\":[\"0x10000C\",15000]", milliseconds(20000));
    ASSERT_TRUE(logined.isMember("result")) << logined;
    EXPECT_NE(logined["result"][5].asString().find("LOGINED"), std::string::npos) << logined;
    EXPECT_EQ(logined["result"][1], Json::Value(7)) << "the host's transaction number";
    // The simulator logs what it received; this line shows that the live request reached it.
    EXPECT_TRUE(sim.WaitFor("register type=61442").has_value());

    // Pictures arrive: the first window shows the moving pattern, the others stay black.
    const std::string shot = dir.file("live.png");
    bool pattern = false;
    // At most 20 rounds of a 500 ms sleep and a screenshot, about 10 s in all; request ids run 10
    // and 11 in the first round up to 48 and 49 in the last, below the 60 used afterwards.
    for (int attempt = 0; attempt < 20 && !pattern; ++attempt) {
        Call(host, 10 + attempt * 2, "\"host\":\"sleep\",\"args\":[500]");
        ASSERT_EQ(Call(host, 11 + attempt * 2, "\"host\":\"screenshot\",\"args\":[\"" + shot + "\"]")["result"],
                  Json::Value(0));
        const Picture pic = Decode(shot);
        ASSERT_EQ(pic.width, 704);
        // The grid holds 83 x 60 = 4980 samples; a black window gives a single colour, and more
        // than 50 distinct colours counts as the moving pattern.
        std::set<uint32_t> colours;
        for (int y = 40; y < 280; y += 4) {
            for (int x = 10; x < 340; x += 4) colours.insert(pic.at(x, y));
        }
        pattern = colours.size() > 50;
    }
    // The screenshot file is overwritten each round, so the path names the last picture taken.
    EXPECT_TRUE(pattern) << "no picture in the first window; last screenshot " << shot;

    // Task 7 is the number given to ServerArgs above.
    EXPECT_EQ(Call(host, 60, "\"call\":\"StopMediaTask\",\"args\":[7]")["result"], Json::Value(0));
    EXPECT_EQ(Call(host, 61, "\"host\":\"quit\"")["result"], Json::Value(0));
    // The host process must exit with status 0 after the quit answer.
    EXPECT_EQ(host.Wait(), 0);
}

// The simulator answers the search from its configuration; the test then checks the command at the
// simulator and the answer's fields as the script sees them.
TEST(QlixHostSim, ARecordSearchReachesTheServerAndItsAnswerReachesTheScript) {
    testsupport::TempDir dir("qlixhost-search");
    // A media server answers a calendar search with message type 4.
    const std::string config = dir.write("sim.json",
        "{\"answers\":{\"0xF004\":{\"type\":4,\"param\":{\"ERRORCODE\":0,\"VEHICLEID\":1,"
        "\"CALENDARS\":[{\"DATE\":\"20240601\",\"RESULT\":1}]}}}}");
    // The configuration file supplies the canned answer keyed by 0xF004.
    mediasimtest::Sim sim({"-v", "--config", config});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    HostProcess host({"--size", "640x360"});
    // Transaction number 8 should come back in position 1 of the answer event.
    const Json::Value searched =
        Call(host, 1, "\"call\":\"SearchCalendar\",\"args\":" +
                          ServerArgs(8, port, "{\"VEHICLEID\":1,\"CHANNEL\":1,\"PLATECOLOR\":1,\"RECORDTYPE\":1,"
                                              "\"SEARCHMODE\":1,\"YEAR\":2024,\"MONTH\":6}"));
    EXPECT_EQ(searched["result"], Json::Value(0)) << searched;
    // Waits for one simulator log line that contains both strings; 61444 is 0xF004, the key the
    // configuration answers.
    const std::optional<std::string> command = sim.WaitLine({"command type=61444", "\"VEHICLEID\":1"});
    EXPECT_TRUE(command.has_value()) << "the search never reached the simulator";
    const Json::Value answered = Call(host, 2, "\"host\":\"wait\",\"args\":[\"0x200004\",10000]", milliseconds(15000));
    // The host's whole output is gathered first, so that a missing result shows everything the
    // host printed.
    std::string transcript;
    for (const std::string& line : host.Lines()) transcript += line + "\n";
    ASSERT_TRUE(answered.isMember("result")) << transcript;
    EXPECT_EQ(answered["result"][1], Json::Value(8)) << "the host's transaction number";
    // Positions 3 and 4 carry the server's address and port, and position 5 the answer's text.
    EXPECT_EQ(answered["result"][3], Json::Value("127.0.0.1"));
    EXPECT_EQ(answered["result"][4], Json::Value(port));
    EXPECT_NE(answered["result"][5].asString().find("CALENDARS"), std::string::npos) << answered;
    EXPECT_EQ(Call(host, 3, "\"host\":\"quit\"")["result"], Json::Value(0));
    EXPECT_EQ(host.Wait(), 0);
}

// Remote files: a playback and a download each open a 0xF007 stream at the
// server (the download with "VIDEOTYPE" 2 and its file), and stopping the
// playback from the script sends 0xF008 with "CTRLFLAG" 2 on its session.
TEST(QlixHostSim, PlaybackAndDownloadReachTheServerAndThePlaybackStopsWithControlTwo) {
    testsupport::TempDir dir("qlixhost-remote");
    // The simulator sends 50 frames of the 352 x 288 stream.
    mediasimtest::Sim sim({"-v", "--stream-format", "s20150608", "--size", "352x288", "--frames", "50"});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    HostProcess host({"--size", "704x576"});
    // The time bar covers one segment of 3600 s on channel 1; each request asks for its first 600
    // s.
    const std::string bar = R"({"TIMESEGLIST":[{"CHANNEL":1,"ENDTIME":1717203600,"STARTTIME":1717200000}]})";
    // Builds one request per vehicle; the time bar goes in as a quoted JSON string, and `more`
    // adds fields before the closing brace.
    auto request = [&](int vehicle, const std::string& more) {
        return "{\"CHANNEL\":1,\"ENDTIME\":1717200600,\"PLATECOLOR\":1,\"STARTTIME\":1717200000,\"TIMEBAR\":" +
               Quoted(bar) + ",\"VEHICLEID\":" + std::to_string(vehicle) + more + "}";
    };

    const Json::Value played = Call(host, 1, "\"call\":\"StartFilePlay\",\"args\":" + ServerArgs(9, port, request(4, "")));
    EXPECT_EQ(played["result"], Json::Value(0)) << played;
    // Vehicle 4 marks the playback's register line at the simulator, where it must carry
    // "VIDEOTYPE" 0.
    const std::optional<std::string> playRegister = sim.WaitLine({"register type=61447", "\"VEHICLEID\":4"});
    ASSERT_TRUE(playRegister.has_value()) << "the playback never reached the simulator";
    EXPECT_NE(playRegister->find("\"VIDEOTYPE\":0"), std::string::npos) << *playRegister;

    const std::string avi = dir.file("download.avi");
    // The download runs as transaction 10 for vehicle 5 and names its target file in "SAVETO".
    const Json::Value downloaded = Call(
        host, 2, "\"call\":\"DownloadFile\",\"args\":" + ServerArgs(10, port, request(5, ",\"SAVETO\":" + Quoted(avi))));
    EXPECT_EQ(downloaded["result"], Json::Value(0)) << downloaded;
    const std::optional<std::string> downRegister = sim.WaitLine({"register type=61447", "\"VEHICLEID\":5"});
    ASSERT_TRUE(downRegister.has_value()) << "the download never reached the simulator";
    EXPECT_NE(downRegister->find("\"VIDEOTYPE\":2"), std::string::npos) << *downRegister;

    // Stopping transaction 9 ends the playback only; the simulator must then see a control command
    // with "CTRLFLAG" 2.
    EXPECT_EQ(Call(host, 3, "\"call\":\"StopMediaTask\",\"args\":[9]")["result"], Json::Value(0));
    EXPECT_TRUE(sim.WaitLine({"command type=61448", "\"CTRLFLAG\":2"}).has_value())
        << "no playback stop with CTRLFLAG 2 at the simulator";
    // A second stop of the same task gets the error code 0x80F0000A instead of 0.
    EXPECT_EQ(Call(host, 4, "\"call\":\"StopMediaTask\",\"args\":[9]")["result"].asInt64(), 0x80F0000All)
        << "a stopped task is forgotten";
    EXPECT_EQ(Call(host, 5, "\"host\":\"quit\"")["result"], Json::Value(0));
    EXPECT_EQ(host.Wait(), 0);
}

// A shell script runs the host in the background with two requests piped in: a 3 s sleep, then
// quit. After 1.5 s, while the host is still sleeping, it captures the root window, then waits for
// the host to finish.
TEST(QlixHostScreen, WindowShowsTheHostWindowOnARealDisplay) {
    testsupport::TempDir dir("qlixhost-screen");
    // Under a virtual X server: the host runs with --window while the root
    // window is captured, then quits.
    const std::string script = dir.write("run.sh",
        "(printf '%s\\n' '{\"id\":1,\"host\":\"sleep\",\"args\":[3000]}' '{\"id\":2,\"host\":\"quit\"}' | '" +
            std::string(QLIXHOST_PATH) + "' --window --size 640x360 --sdk '" + FAKESDK_PATH + "' > '" +
            dir.file("out.txt") + "' 2>&1) &\n"
            "sleep 1.5\n"
            "import -window root '" + dir.file("root.png") + "'\n"
            "wait\n");
    // xvfb-run -a picks a free display with an 800 x 600, 24-bit screen; timeout bounds the whole
    // run to 60 s.
    const std::string run = "timeout 60 xvfb-run -a -s '-screen 0 800x600x24' sh '" + script + "' 2>&1";
    RunCommand(run);
    const std::string out = testsupport::readFile(dir.file("out.txt"));
    // The quit answer in the host's output shows that the script ran to its end.
    EXPECT_NE(out.find("{\"id\":2,\"result\":0}"), std::string::npos) << out;
    EXPECT_EQ(out.find("headless"), std::string::npos) << out;
    const Picture root = Decode(dir.file("root.png"));
    // A width of 800 proves that the capture is of the virtual screen.
    ASSERT_EQ(root.width, 800) << "no capture of the X screen";
    // Somewhere on the screen: the white 640 x 360 face with its text.
    int white = 0;
    // 640 x 360 is 230400 pixels; the count must lie between 207360 (90 %) and that total, so the
    // face is on screen and not much else is white.
    for (uint32_t p : root.pixels) white += p == 0xFFFFFF ? 1 : 0;
    EXPECT_GT(white, 640 * 360 * 9 / 10);
    EXPECT_LE(white, 640 * 360);
}
