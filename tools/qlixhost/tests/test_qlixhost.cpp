// qlixhost with the fake SDK (--sdk): scripted sessions, answers and errors,
// events in the order fired, screenshots, resize, click, sleep, wait, quit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "HostProcess.h"
#include "Picture.h"
#include "PngWriter.h"
#include "testsupport/TempDir.h"

using namespace hosttest;

namespace {

// A pixel value as Picture stores it: 0x00RRGGBB with every channel full.
constexpr uint32_t kWhite = 0xFFFFFF;

std::string Fake() { return FAKESDK_PATH; }

// Event lines carry an "event" member; answer lines carry "id" instead.
bool IsEvent(const Json::Value& v) { return v.isObject() && v.isMember("event"); }

// Index of the first line whose id is this integer. It gives values.size() when there is none, so
// callers that index with it need the answer to exist.
size_t IndexOfAnswer(const std::vector<Json::Value>& values, int id) {
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i].isObject() && values[i].isMember("id") && values[i]["id"].isInt() && values[i]["id"].asInt() == id) {
            return i;
        }
    }
    return values.size();
}

// Builds the seven args of an IntDataNotify line in the host's order; the last one is the byte
// length of text, so a text with a trailing line feed counts it.
Json::Value EventArgs(int64_t code, int trans, int kind, const char* ip, int port, const std::string& text) {
    Json::Value a(Json::arrayValue);
    a.append(Json::Int64(code));
    a.append(trans);
    a.append(kind);
    a.append(ip);
    a.append(port);
    a.append(text);
    a.append(int(text.size()));
    return a;
}

// Splits a log file at line feeds; text after the last line feed is not returned.
std::vector<std::string> LogLines(const std::string& path) {
    std::vector<std::string> lines;
    std::string all = testsupport::readFile(path);
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(all.substr(start, nl - start));
    }
    return lines;
}

}  // namespace

// Width 7 within a stride of 9 leaves two padding pixels per row filled with 0xDEADBEEF; they must
// not leak into the file. The expected value masks off the top byte, so the writer's output is
// compared as RGB only. At x=2, y=1 the pixel is (72<<16)|(60<<8)|0x17.
TEST(PngWriter, WritesWhatImageMagickReadsBackPixelForPixel) {
    testsupport::TempDir dir("qlixhost-png");
    // A stride wider than the picture, and colours that show a swapped channel.
    const int w = 7;
    const int h = 5;
    const int stride = 9;
    std::vector<uint32_t> pixels(size_t(stride) * h, 0xDEADBEEF);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) pixels[size_t(y) * stride + x] = uint32_t((x * 36) << 16 | (y * 60) << 8 | 0x17);
    }
    std::string error;
    const std::string path = dir.file("p.png");
    ASSERT_TRUE(CPngWriter::Write(path, pixels.data(), w, h, stride, &error)) << error;
    EXPECT_EQ(Identify(path), "7 5");
    const Picture pic = Decode(path);
    ASSERT_EQ(pic.width, w);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) EXPECT_EQ(pic.at(x, y), pixels[size_t(y) * stride + x] & 0xFFFFFF) << x << "," << y;
    }
    // A width of 0 gives no encoded bytes.
    EXPECT_TRUE(CPngWriter::Encode(pixels.data(), 0, 5, 9).empty());
    // Writing into a directory that does not exist fails, and the error names the path.
    EXPECT_FALSE(CPngWriter::Write(dir.file("missing/dir/p.png"), pixels.data(), w, h, stride, &error));
    EXPECT_NE(error.find("missing/dir/p.png"), std::string::npos) << error;
}

// One script covers the call kinds: good calls, a wait, non-JSON lines, an unknown method, wrong
// argument types, counts and ranges, a property get and put, an unknown host command, a missing
// control, and a call after quit.
TEST(QlixHost, AScriptGetsItsAnswersErrorsAndEventsInOrder) {
    testsupport::TempDir dir("qlixhost-script");
    const std::string log = dir.file("sdk.log");
    const std::string script = dir.write("s.jsonl",
        "{\"id\":1,\"call\":\"GetVideoWinLayoutList\",\"args\":[]}\n"
        "{\"id\":2,\"call\":\"StartLiveTask\",\"args\":[7,\"127.0.0.1\",6605,\"{\\\"VEHICLEID\\\":1,\\\"CHANNEL\\\":1}\"]}\n"
        "{\"id\":3,\"host\":\"wait\",\"args\":[1048588,5000]}\n"
        "this is not json\n"
        "\n"
        "[1,2]\n"
        "{\"id\":4,\"call\":\"NoSuchMethod\",\"args\":[]}\n"
        "{\"id\":5,\"call\":\"StartLiveTask\",\"args\":[\"7\",\"127.0.0.1\",6605,\"{}\"]}\n"
        "{\"id\":6,\"call\":\"StartLiveTask\",\"args\":[7,\"127.0.0.1\",70000,\"{}\"]}\n"
        "{\"id\":7,\"call\":\"StartLiveTask\",\"args\":[7,\"127.0.0.1\",6605]}\n"
        "{\"id\":8,\"call\":\"SetSoundVolume\",\"args\":[1.5]}\n"
        "{\"id\":9,\"call\":\"ocxInformation\",\"args\":[2]}\n"
        "{\"id\":10,\"call\":\"ocxInformation\",\"args\":[2,\"{\\\"DPIC\\\":0}\"]}\n"
        "{\"id\":11,\"call\":\"SetSoundVolume\",\"args\":[101]}\n"
        "{\"id\":12,\"host\":\"bogus\"}\n"
        "{\"id\":13,\"call\":\"OpenSound\",\"control\":3}\n"
        "{\"id\":14,\"call\":\"StopMediaTask\",\"args\":[7]}\n"
        "{\"id\":15,\"host\":\"wait\",\"args\":[\"0x20F003\",5000]}\n"
        "{\"id\":16,\"host\":\"wait\",\"args\":[1048588,5000]}\n"
        "{\"id\":17,\"host\":\"quit\"}\n"
        "{\"id\":18,\"call\":\"OpenSound\"}\n");
    // The fake SDK writes each call it receives to the file named by QLIX_FAKESDK_LOG, which the
    // end of the test reads.
    HostProcess host({"--sdk", Fake(), "--script", script, "--size", "320x240"}, {"QLIX_FAKESDK_LOG=" + log});
    // quit without a status gives exit status 0.
    ASSERT_EQ(host.Wait(), 0);
    const std::vector<Json::Value> out = host.Values();

    // Every line is JSON; answers come once each, in the order of the calls.
    std::vector<int> ids;
    for (const Json::Value& v : out) {
        ASSERT_TRUE(v.isObject()) << v;
        if (!IsEvent(v) && v["id"].isInt()) ids.push_back(v["id"].asInt());
    }
    // Id 18 is missing because quit ends the host before that line is read; the bad lines are
    // excluded because their id is null, not an integer.
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}));

    auto answer = [&](int id) { return out[IndexOfAnswer(out, id)]; };
    EXPECT_EQ(answer(1)["result"].asString(), "{\"VIDEOWINDOW\":[1,2000,2001,4,8,9,16]}");
    EXPECT_EQ(answer(2)["result"], Json::Value(0));
    EXPECT_NE(answer(4)["error"].asString().find("unknown call: NoSuchMethod"), std::string::npos);
    EXPECT_NE(answer(5)["error"].asString().find("argument 1 (trans_no) of StartLiveTask must be long"),
              std::string::npos)
        << answer(5);
    EXPECT_NE(answer(6)["error"].asString().find("argument 3 (server_port) of StartLiveTask is out of range"),
              std::string::npos)
        << answer(6);
    EXPECT_NE(answer(7)["error"].asString().find("takes 4 arguments, got 3"), std::string::npos) << answer(7);
    EXPECT_NE(answer(8)["error"].asString().find("argument 1 of SetSoundVolume is a fraction"), std::string::npos)
        << answer(8);
    EXPECT_EQ(answer(9)["result"].asString(), "{\"DPIC\":0,\"ALSAVE\":0}");
    EXPECT_TRUE(answer(10).isMember("result") && answer(10)["result"].isNull()) << answer(10);
    // A volume of 101 passes the host's argument checks and comes back as a result value, not as
    // an error line.
    EXPECT_EQ(answer(11)["result"].asUInt(), 0x80060000u);
    EXPECT_NE(answer(12)["error"].asString().find("unknown host command"), std::string::npos);
    EXPECT_NE(answer(13)["error"].asString().find("no control 3"), std::string::npos);
    EXPECT_EQ(answer(14)["result"], Json::Value(0));
    EXPECT_EQ(answer(17)["result"], Json::Value(0));

    // The lines that were no calls: an error each, with a null id.
    int badLines = 0;
    for (const Json::Value& v : out) {
        if (v.isObject() && v.isMember("id") && v["id"].isNull()) {
            EXPECT_NE(v["error"].asString().find("bad JSON line"), std::string::npos) << v;
            ++badLines;
        }
    }
    // Only "this is not json" and "[1,2]" count here.
    EXPECT_EQ(badLines, 2) << "the blank line is skipped";

    // Events: the answer and the state of each command, in the order fired;
    // the refused traffic report never shows.
    std::vector<Json::Value> events;
    std::vector<size_t> at;
    for (size_t i = 0; i < out.size(); ++i) {
        if (IsEvent(out[i])) {
            EXPECT_EQ(out[i]["event"].asString(), "IntDataNotify");
            EXPECT_EQ(out[i]["control"], Json::Value(0));
            events.push_back(out[i]["args"]);
            at.push_back(i);
        }
    }
    // The two commands give two events each: an echo and a connection state.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], EventArgs(0x20F002, 7, 3, "127.0.0.1", 6605, "{\"ECHO\":61442,\"SEQ\":1}\n"));
    EXPECT_EQ(events[1], EventArgs(0x10000C, 7, 4, "127.0.0.1", 6605, "{\"CMDTYPE\":\"CTSSTATE\",\"SEQ\":2}\n"));
    // StopMediaTask names no server, so its events carry an empty ip and port 0.
    EXPECT_EQ(events[2], EventArgs(0x20F003, 7, 3, "", 0, "{\"ECHO\":61443,\"SEQ\":3}\n"));
    EXPECT_EQ(events[3], EventArgs(0x10000C, 7, 4, "", 0, "{\"CMDTYPE\":\"CTSSTATE\",\"SEQ\":4}\n"));
    EXPECT_GT(at[0], IndexOfAnswer(out, 2));
    // The connection-state event comes before the answer to wait 3, so that wait was answered by
    // the event it found.
    EXPECT_LT(at[1], IndexOfAnswer(out, 3)) << "the wait answered after the event";
    // Each event answers at most one wait: wait 3 claimed events[1], so wait 16 gets the later
    // events[3] even though events[1] also has msg_type 0x10000C (1048588).
    EXPECT_EQ(answer(3)["result"], events[1]);
    EXPECT_EQ(answer(15)["result"], events[2]);
    EXPECT_EQ(answer(16)["result"], events[3]) << "the first connection state was claimed by the first wait";

    // What reached the SDK, and that quit ended the controls.
    const std::vector<std::string> calls = LogLines(log);
    auto has = [&](const std::string& line) { return std::find(calls.begin(), calls.end(), line) != calls.end(); };
    EXPECT_TRUE(has("Login 127.0.0.1:6605 server 1"));
    // (the texts end in a line feed, so the log line ends there)
    EXPECT_TRUE(has("Netmsg 61442 7 1 {\"CHANNEL\":1,\"VEHICLEID\":1}"));
    EXPECT_TRUE(has("Netmsg 61443 7 0 {\"CHANNEL\":1,\"PLATECOLOR\":0,\"VEHICLEID\":1}"));
    EXPECT_TRUE(has("SetInfos 2 {\"DPIC\":0}"));
    EXPECT_TRUE(has("Fired 1048599 kind 0 result " + std::to_string(int32_t(0x80F00051u))));
    ASSERT_GE(calls.size(), 2u);
    // The last two SDK calls show that quit ended the control before the SDK was uninitialised.
    EXPECT_EQ(calls[calls.size() - 2], "DeleteUi 5");
    EXPECT_EQ(calls.back(), "UnInit");
}

// Two controls in a 640x360 window give halves 320 wide. The text boxes are centred on x=160 and
// x=480 at y=180, hence the ranges 110..210 and 430..530 by 165..195.
TEST(QlixHost, ScreenshotsResizeClicksAndWaits) {
    testsupport::TempDir dir("qlixhost-shots");
    HostProcess host({"--sdk", Fake(), "--size", "640x360", "--controls", "2"});
    int id = 0;
    auto call = [&](const std::string& body) {
        ++id;
        host.Send("{\"id\":" + std::to_string(id) + "," + body + "}");
        const std::optional<Json::Value> a = host.Answer(id);
        return a ? *a : Json::Value("no answer");
    };
    auto shot = [&](const std::string& name) {
        const std::string path = dir.file(name);
        EXPECT_EQ(call("\"host\":\"screenshot\",\"args\":[\"" + path + "\"]")["result"], Json::Value(0));
        return path;
    };

    // Two controls side by side, each white with its text in its middle.
    const std::string first = shot("first.png");
    EXPECT_EQ(Identify(first), "640 360");
    Picture pic = Decode(first);
    ASSERT_EQ(pic.width, 640);
    EXPECT_EQ(pic.at(2, 2), kWhite);
    EXPECT_EQ(pic.at(637, 357), kWhite);
    EXPECT_GT(DarkIn(pic, 110, 165, 210, 195), 40);
    EXPECT_GT(DarkIn(pic, 430, 165, 530, 195), 40);
    // Nothing dark above y=150: only the text is drawn.
    EXPECT_EQ(DarkIn(pic, 0, 0, 640, 150), 0);

    EXPECT_EQ(call("\"host\":\"resize\",\"args\":[320,200]")["result"], Json::Value(0));
    const std::string smaller = shot("smaller.png");
    EXPECT_EQ(Identify(smaller), "320 200");
    pic = Decode(smaller);
    // After resizing to 320x200 each half is 160 wide, so the centres move to x=80 and x=240 at
    // y=100.
    EXPECT_GT(DarkIn(pic, 30, 85, 130, 115), 40) << "drawn again in the new halves";
    EXPECT_GT(DarkIn(pic, 190, 85, 290, 115), 40);

    // Larger than the desktop: the desktop grows with it.
    EXPECT_EQ(call("\"host\":\"resize\",\"args\":[2400,1300]")["result"], Json::Value(0));
    const std::string larger = shot("larger.png");
    EXPECT_EQ(Identify(larger), "2400 1300");
    pic = Decode(larger);
    EXPECT_EQ(pic.at(2399, 1299), kWhite);
    // At 2400x1300 the second control's centre is x=1800, y=650.
    EXPECT_GT(DarkIn(pic, 1750, 630, 1850, 670), 40);

    EXPECT_EQ(call("\"host\":\"click\",\"args\":[10,10]")["result"], Json::Value(0));
    // Each is refused: x=2400 equals the width and so lies outside 0..2399, -1 is negative, one
    // coordinate is too few, and strings are not numbers.
    for (const char* bad : {"[2400,10]", "[-1,0]", "[10]", "[\"10\",\"10\"]"}) {
        EXPECT_TRUE(call(std::string("\"host\":\"click\",\"args\":") + bad).isMember("error")) << bad;
    }
    EXPECT_NE(call("\"host\":\"screenshot\",\"args\":[\"" + dir.file("no/such/dir.png") + "\"]")["error"]
                  .asString()
                  .find("screenshot:"),
              std::string::npos);
    EXPECT_TRUE(call("\"host\":\"resize\",\"args\":[0,100]").isMember("error"));
    EXPECT_TRUE(call("\"host\":\"sleep\",\"args\":[-5]").isMember("error"));

    auto start = testsupport::Clock::now();
    EXPECT_EQ(call("\"host\":\"sleep\",\"args\":[150]")["result"], Json::Value(0));
    EXPECT_GE(testsupport::MsSince(start), 150);
    start = testsupport::Clock::now();
    // 30583 is 0x7777; the timeout error gives the type in hex and the bound in ms.
    const Json::Value timedOut = call("\"host\":\"wait\",\"args\":[30583,300]");
    EXPECT_GE(testsupport::MsSince(start), 300);
    EXPECT_NE(timedOut["error"].asString().find("no event 0x7777 within 300 ms"), std::string::npos) << timedOut;
    // A wait for the other control only: its event is not the first one's.
    EXPECT_EQ(call("\"call\":\"OpenSound\",\"control\":1")["result"], Json::Value(0));
    // The only connection-state event so far came from control 1, so a wait limited to control 0
    // times out.
    const Json::Value other = call("\"host\":\"wait\",\"control\":0,\"args\":[1048588,300]");
    EXPECT_TRUE(other.isMember("error")) << other;
    // With a text, only an event whose cmd_str holds it answers.
    const Json::Value notThat = call("\"host\":\"wait\",\"control\":1,\"args\":[1048588,300,\"\\\"SEQ\\\":99\"]");
    EXPECT_TRUE(notThat.isMember("error")) << notThat;
    EXPECT_TRUE(call("\"host\":\"wait\",\"args\":[1048588,300,7]").isMember("error")) << "a text that is no string";
    // The earlier failed waits claimed nothing, so control 1's event is still there to answer this
    // one.
    const Json::Value mine = call("\"host\":\"wait\",\"control\":1,\"args\":[1048588,5000,\"CTSSTATE\"]");
    EXPECT_EQ(mine["result"][0], Json::Value(0x10000C)) << mine;

    // The status given to quit becomes the exit status.
    EXPECT_EQ(call("\"host\":\"quit\",\"args\":[3]")["result"], Json::Value(0));
    EXPECT_EQ(host.Wait(), 3);
}

// Closing standard input must end the host as quit does: exit 0, with Init first and UnInit last
// in the SDK log.
TEST(QlixHost, TheEndOfTheInputEndsTheControls) {
    testsupport::TempDir dir("qlixhost-eof");
    const std::string log = dir.file("sdk.log");
    HostProcess host({"--sdk", Fake()}, {"QLIX_FAKESDK_LOG=" + log});
    host.Send("{\"id\":1,\"call\":\"CloseSound\",\"args\":[]}");
    ASSERT_TRUE(host.Answer(1).has_value());
    host.CloseInput();
    EXPECT_EQ(host.Wait(), 0);
    const std::vector<std::string> calls = LogLines(log);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "Init");
    EXPECT_EQ(calls.back(), "UnInit");
    // The CloseSound call reached the SDK exactly once.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Netmsg -5 0 0 {\"LOCALFUNCTION\":\"CLOSELIVESOUND\"}"), 1);
}

// Nine controls in 900 pixels give columns 100 wide starting at x=i*100. The test expects the
// first eight white and the ninth column, x 800..899, black: all 100*100 of its pixels count as
// dark.
TEST(QlixHost, TheNinthControlDrawsNothing) {
    testsupport::TempDir dir("qlixhost-nine");
    const std::string path = dir.file("nine.png");
    HostProcess host({"--sdk", Fake(), "--size", "900x100", "--controls", "9"});
    host.Send("{\"id\":1,\"host\":\"screenshot\",\"args\":[\"" + path + "\"]}");
    ASSERT_TRUE(host.Answer(1).has_value());
    host.CloseInput();
    EXPECT_EQ(host.Wait(), 0);
    const Picture pic = Decode(path);
    ASSERT_EQ(pic.width, 900);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(pic.at(i * 100 + 3, 3), kWhite) << i;
    EXPECT_EQ(pic.at(803, 3), 0u) << "the host's black shows through the ninth";
    EXPECT_EQ(DarkIn(pic, 800, 0, 900, 100), 100 * 100);
}

// --help and --describe exit 0 before reading input. The output is read by a separate thread, so
// the checks wait until more than 20 lines have arrived.
TEST(QlixHost, CommandLine) {
    {
        HostProcess help({"--help"});
        EXPECT_EQ(help.Wait(), 0);
        help.CloseInput();
        testsupport::WaitUntil([&] { return help.Lines().size() > 20; });
        std::string all;
        for (const std::string& l : help.Lines()) all += l + "\n";
        for (const char* part : {"--size WxH", "--controls N", "--script FILE", "--window", "screenshot", "wait"}) {
            EXPECT_NE(all.find(part), std::string::npos) << part;
        }
    }
    {
        HostProcess describe({"--describe"});
        EXPECT_EQ(describe.Wait(), 0);
        testsupport::WaitUntil([&] { return describe.Lines().size() > 20; });
        std::string all;
        for (const std::string& l : describe.Lines()) all += l + "\n";
        EXPECT_NE(all.find("library qlixctlLib"), std::string::npos);
        EXPECT_NE(all.find("IntDataNotify(long msg_type"), std::string::npos);
    }
    // "--size 100" lacks the x, "10x10" is below 16, "--script" has no value, and a missing script
    // or library gives 1 instead of 2.
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--controls", "0"}, 2},       {{"--controls", "17"}, 2},        {{"--size", "100"}, 2},
        {{"--size", "10x10"}, 2},       {{"--bogus"}, 2},                 {{"--script"}, 2},
        {{"--script", "/no/such/file"}, 1}, {{"--sdk", "/no/such/lib.so"}, 1},
    };
    for (const Case& c : cases) {
        HostProcess p(c.args);
        // Closing the input lets a host that did start end on its own, so Wait never waits for the
        // whole bound.
        p.CloseInput();
        EXPECT_EQ(p.Wait(), c.status) << c.args[0];
    }
}
