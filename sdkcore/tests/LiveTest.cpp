// Live and remote-file requests as a host sends them: admission, windows and
// decoders, what the server sees, stops, error events, the synchronous mode,
// and the local commands on running streams (pictures, sound, recording).
// The decoder side is the recording stand-in; the media server is the simulator.
#include <filesystem>
#include <fstream>

#include "GroupFixture.h"
#include "JsonText.h"
#include "mediacom/MediaComManager.h"
#include "platform/DebugSink.h"
#include "platform/Drives.h"
#include "platform/Surface.h"
#include "wndgrid.h"

using namespace sdktest;

namespace {

// Code casts an unsigned result to the int32_t that sdkv_netmsg returns; for example, 0x80F00003u
// becomes -2131755005, the ERRORVALUE that appears in event texts.
constexpr int32_t kOk = 0;
constexpr int32_t Code(uint32_t c) { return static_cast<int32_t>(c); }

const char* kChannel1 = "{\"CHANNEL\":1,\"DATATYPE\":0,\"PLATECOLOR\":2,\"VEHICLEID\":7}";
const char* kChannel2 = "{\"CHANNEL\":2,\"DATATYPE\":0,\"PLATECOLOR\":2,\"VEHICLEID\":7}";
// A third channel on the same vehicle, used after a stop to show that the freed window is handed
// out again.
const char* kChannel3 = "{\"CHANNEL\":3,\"DATATYPE\":0,\"PLATECOLOR\":2,\"VEHICLEID\":7}";
// A stop as the control sends it: the vehicle members of the task.
const char* kStop = "{\"CHANNEL\":1,\"PLATECOLOR\":2,\"VEHICLEID\":7}";

// The simulator's session number of a line "session N ...".
std::string SessionOf(const std::string& line) {
    // "session " is eight characters long, so the search for the next space starts after them. For
    // "session 12 register type=61442" the space is at 10, giving "session 12". With no later
    // space, npos keeps the whole line.
    const size_t space = line.find(' ', 8);
    return line.substr(0, space);
}

// The tests use window ids from the layout as the integer values of window handles, and this casts
// them back.
platform::HWND AsWindow(int32_t w) { return reinterpret_cast<platform::HWND>(static_cast<uintptr_t>(w)); }

// Whether the top bar above a video window shows a pixel of the mark's colour.
bool BarShows(int32_t video, bool (*isMark)(platform::Pixel)) {
    // Scans at most the 18 rows just above the window, clipped at row 0, across the window's
    // width, and stops at the first pixel the mark test accepts. A window whose top is at row 0
    // has no rows to scan and never shows a mark.
    const platform::Rect r = platform::GetWindowRect(AsWindow(video));
    auto& desktop = platform::Desktop::instance();
    for (int y = std::max(0, r.top - 18); y < r.top; ++y) {
        for (int x = r.left; x < r.right; ++x) {
            if (isMark(desktop.pixel(x, y))) {
                return true;
            }
        }
    }
    return false;
}
// A strong red with green and blue both at most 30 counts as the recording mark.
bool IsRecMark(platform::Pixel p) {
    return platform::RedOf(p) >= 200 && platform::GreenOf(p) <= 30 && platform::BlueOf(p) <= 30;
}
// Red of at least 230, green between 170 and 225 and blue at most 40 count as the sound mark.
// Recording-mark pixels, with green at most 30, never pass this test.
bool IsSoundMark(platform::Pixel p) {
    return platform::RedOf(p) >= 230 && platform::GreenOf(p) >= 170 && platform::GreenOf(p) <= 225 &&
           platform::BlueOf(p) <= 40;
}

class Live : public GroupTest {
protected:
    using GroupTest::Send;
    int32_t Send(int32_t code, int32_t hostNo, const std::string& text, int32_t serverId) {
        return GroupTest::Send(code, hostNo, text.c_str(), serverId);
    }
    std::vector<int32_t> Layout() {
        // WGM_GetLayout fills up to 64 window ids. A negative count becomes an empty layout rather
        // than a vector with a bad size.
        int32_t windows[64] = {};
        const int32_t n = WGM_GetLayout(Group()->WindowManager(), windows, 64);
        return std::vector<int32_t>(windows, windows + std::max(0, n));
    }
};

}  // namespace

TEST_F(Live, ARequestGetsAWindowADecoderAndItsStream) {
    const int32_t server = StartAndLogin();
    const std::vector<int32_t> layout = Layout();
    ASSERT_GE(layout.size(), 2u);

    ASSERT_EQ(Send(0xF002, 10, kChannel1, server), kOk);
    ASSERT_TRUE(Logined(10));
    const auto logined = log_.WithCode(0x10000C).front();
    EXPECT_EQ(logined.text, "{\"CMDTYPE\":\"CTSSTATE\",\"CTSSTATE\":{\"FROM\":\"MEDIA\",\"STATE\":\"LOGINED\"},"
                            "\"MSGTYPE\":2158594}\n");
    // TaskOf turns host number 10 into the SDK's number for the task. It must be positive, and it
    // is the number the server sees.
    const int32_t first = TaskOf(10);
    ASSERT_GT(first, 0);
    EXPECT_TRUE(sim_->WaitLine({"register type=61442", "\"CHANNEL\":1"}));
    // Exactly one decoder was opened: kind 0, a single window, the group's id, and the request
    // text passed on unchanged.
    ASSERT_EQ(decoder_.Opens().size(), 1u);
    const auto open = decoder_.Opens()[0];
    EXPECT_EQ(open.kind, 0);
    EXPECT_FALSE(open.multi);
    EXPECT_EQ(open.groupId, id_);
    EXPECT_EQ(open.text, kChannel1);
    EXPECT_EQ(open.windows, std::vector<int32_t>{layout[0]}) << "the selected window first";
    // The history entry holds the handler the decoder side returned, the first window, a positive
    // stream id from the login, and no work still in progress.
    const CmdHistoryEntry entry = Entry(first);
    EXPECT_EQ(entry.pHandler, open.handler);
    EXPECT_EQ(entry.nWindows[0], layout[0]);
    EXPECT_GT(entry.nStreamId, 0);
    EXPECT_EQ(entry.bInProgress, 0);

    // The same vehicle channel again opens nothing; another channel its own window.
    EXPECT_EQ(Send(0xF002, 11, kChannel1, server), Code(0x80F00003u));
    EXPECT_EQ(Send(0xF002, 12, kChannel2, server), kOk);
    ASSERT_TRUE(Logined(12));
    ASSERT_EQ(decoder_.Opens().size(), 2u);
    EXPECT_EQ(decoder_.Opens()[1].windows, std::vector<int32_t>{layout[1]});
    // Both running requests stay in the history.
    EXPECT_EQ(Group()->HistoryCount(), 2);

    // The stop goes to the stream's session with CTRLFLAG 0, closes the decoder
    // and frees the window: the next request gets it again.
    ASSERT_EQ(Send(0xF003, 10, kStop, server), kOk);
    EXPECT_TRUE(sim_->WaitLine({"command type=61443", "transno=" + std::to_string(first) + " ",
                                "param={\"CHANNEL\":1,\"CTRLFLAG\":0,\"STOP\":0,\"SWICH\":0}"}));
    // The only decoder closed is the one opened for request 10, and its history entry is gone.
    EXPECT_EQ(decoder_.Closed(), std::vector<CMediaDataHandler*>{open.handler});
    EXPECT_FALSE(Group()->GetHistoryEntry(first, nullptr));
    EXPECT_EQ(Send(0xF003, 10, kStop, server), Code(0x80F0000Au)) << "nothing left to stop";
    // Channel 3 gets layout[0] again, the window the stop freed, not layout[2].
    EXPECT_EQ(Send(0xF002, 13, kChannel3, server), kOk);
    ASSERT_TRUE(Logined(13));
    EXPECT_EQ(decoder_.Opens()[2].windows, std::vector<int32_t>{layout[0]});
    EXPECT_TRUE(log_.WithCode(0x20F002).empty()) << "no error events";
}

TEST_F(Live, AudioRequestsTalkAndFiles) {
    testsupport::TempDir dir("sdk-talk");
    // With IpTalkChannel=2 in the settings, the talk request (DATATYPE 2) must register on channel
    // 99 with DEVICETYPE 53251. The settings are reloaded empty right afterwards so later requests
    // see none of it.
    TheApp().LoadOcxSetting(dir.write("ocxsetting.ini", "[resource]\nIpTalkChannel=2\ntypefor=1\n"));
    const int32_t server = StartAndLogin();
    // Talk reaches the server on channel 99 with the second layout's mark, and
    // has no window.
    ASSERT_EQ(Send(0xF002, 20, "{\"CHANNEL\":1,\"DATATYPE\":2,\"VEHICLEID\":7}", server), kOk);
    ASSERT_TRUE(Logined(20));
    EXPECT_TRUE(sim_->WaitLine({"register type=61442", "\"CHANNEL\":99", "\"DEVICETYPE\":53251"}));
    TheApp().LoadOcxSetting(dir.write("ocxsetting.ini", "[resource]\n"));
    ASSERT_EQ(decoder_.Opens().size(), 1u);
    // Talk opens a decoder of kind 1 on window 0, which means no display window.
    EXPECT_EQ(decoder_.Opens()[0].kind, 1);
    EXPECT_EQ(decoder_.Opens()[0].windows, std::vector<int32_t>{0});

    // Audio covers every channel of the vehicle; DATATYPE 4 opens nothing here.
    EXPECT_EQ(Send(0xF002, 21, "{\"CHANNEL\":5,\"DATATYPE\":3,\"VEHICLEID\":7}", server), Code(0x80F00003u));
    // DATATYPE 4 on vehicle 8 is accepted and logs in, but its entry has no handler, as checked
    // below.
    ASSERT_EQ(Send(0xF002, 22, "{\"CHANNEL\":1,\"DATATYPE\":4,\"VEHICLEID\":8}", server), kOk);
    ASSERT_TRUE(Logined(22));
    // A stream into a file: no decoder, no window, marked for the media library.
    ASSERT_EQ(Send(0xF002, 23, "{\"CHANNEL\":1,\"SAVETO\":\"" + dir.file("live.avi") + "\",\"VEHICLEID\":9}", server),
              kOk);
    ASSERT_TRUE(Logined(23));
    // Still one open: neither the DATATYPE 4 request nor the file stream opened a decoder. The
    // file stream's entry is flagged bSaveToFile and has window 0.
    EXPECT_EQ(decoder_.Opens().size(), 1u);
    EXPECT_EQ(Entry(TaskOf(23)).bSaveToFile, 1);
    EXPECT_EQ(Entry(TaskOf(23)).nWindows[0], 0);
    EXPECT_EQ(Entry(TaskOf(22)).pHandler, nullptr);

    // The talk stop carries CTRLFLAG 4.
    const int32_t talk = TaskOf(20);
    ASSERT_EQ(Send(0xF003, 20, "{\"VEHICLEID\":7}", server), kOk);
    EXPECT_TRUE(sim_->WaitLine({"command type=61443", "transno=" + std::to_string(talk) + " ",
                                "param={\"CHANNEL\":99,\"CTRLFLAG\":4,\"STOP\":0,\"SWICH\":0}"}));
}

TEST_F(Live, AFailedStartIsReportedWithItsPositionAndLeavesNothing) {
    testsupport::TempDir dir("sdk-refuse");
    // The simulator refuses media registrations whose param has CHANNEL 3, so only channel 3 fails
    // at the server; channel 1 fails earlier, at the decoder.
    const int32_t server = StartAndLogin({"--config", dir.write("sim.json",
        R"({"rules":[{"match":{"kind":"media","param":{"CHANNEL":3}},"faults":{"refuse":5}}]})")});
    const std::vector<int32_t> layout = Layout();

    // No decoder: the window goes back, the host hears of it at position 2.
    decoder_.FailOpens(0x80050001u);
    ASSERT_EQ(Send(0xF002, 30, kChannel1, server), kOk);
    const auto prepare = log_.Wait(0x20F002);
    ASSERT_TRUE(prepare);
    EXPECT_EQ(prepare->transNo, 30);
    EXPECT_EQ(prepare->text, "{\"ERRORVALUE\":-2147352565,\"ERRORVALUEH\":\"8002000B\",\"POS\":2}");
    EXPECT_EQ(prepare->dataType, SDKV_DATA_SERVER);
    EXPECT_EQ(Group()->HistoryCount(), 0);
    // Opens succeed again before the next request.
    decoder_.FailOpens(0);

    // The server refuses the stream: the task goes with its decoder, position 3.
    log_.Clear();
    ASSERT_EQ(Send(0xF002, 31, kChannel3, server), kOk);
    const auto refused = log_.Wait(0x20F002);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->transNo, 31);
    // 0x80080005 read as int32_t is -2146959355, reported at position 3. The second decoder,
    // opened before the server refused, is the one closed.
    EXPECT_EQ(refused->text, "{\"ERRORVALUE\":-2146959355,\"ERRORVALUEH\":\"80080005\",\"POS\":3}");
    EXPECT_EQ(Group()->HistoryCount(), 0);
    ASSERT_EQ(decoder_.Opens().size(), 2u);
    EXPECT_EQ(decoder_.Closed(), std::vector<CMediaDataHandler*>{decoder_.Opens()[1].handler});
    // Neither failed request produced a connection-state event.
    EXPECT_TRUE(log_.WithCode(0x10000C).empty());

    // Both windows were given back.
    ASSERT_EQ(Send(0xF002, 32, kChannel2, server), kOk);
    ASSERT_TRUE(Logined(32));
    // Getting layout[0] shows that the window of the decoder failure was freed too.
    EXPECT_EQ(decoder_.Opens().back().windows, std::vector<int32_t>{layout[0]});
}

TEST_F(Live, TheSynchronousModeStartsOnTheCallersThread) {
    const int32_t server = StartAndLogin();
    ASSERT_EQ(sdkv_windowmsg(id_, "{\"PARAM\":{\"LIVESYNC\":1}}", 0), 0);
    ASSERT_EQ(Send(0xF002, 40, kChannel1, server), kOk);
    // Done when the call returns: the stream is logged in and the host was told.
    ASSERT_EQ(log_.WithCode(0x10000C).size(), 1u);
    // Nothing is left queued for the worker.
    EXPECT_EQ(Group()->QueuedCount(), 0);
    const int32_t task = TaskOf(40);
    EXPECT_GT(Entry(task).nStreamId, 0);
    // Failures come back from the call, with no error event.
    EXPECT_EQ(Send(0xF002, 41, kChannel1, server), Code(0x80F00003u));
    decoder_.FailOpens(0x80050001u);
    // With opens failing, the decoder failure comes back from the call as 0x8002000B, the same
    // value the asynchronous event reported.
    EXPECT_EQ(Send(0xF002, 42, kChannel2, server), Code(0x8002000Bu));
    // DATATYPE 9 is out of range and is refused with 0x80060000.
    EXPECT_EQ(Send(0xF002, 43, "{\"CHANNEL\":2,\"DATATYPE\":9,\"VEHICLEID\":7}", server), Code(0x80060000u));
    // For 200 ms no error event appears, and only the first task stays in the history.
    EXPECT_TRUE(testsupport::StaysFalse([&] { return !log_.WithCode(0x20F002).empty(); }, milliseconds(200)));
    EXPECT_EQ(Group()->HistoryCount(), 1);
}

TEST_F(Live, BadRequestsGetTheirCodesAndLeaveTheRunningStreams) {
    testsupport::TempDir dir("sdk-bad");
    const int32_t server = StartAndLogin();
    ASSERT_EQ(Send(0xF002, 50, kChannel1, server), kOk);
    ASSERT_TRUE(Logined(50));
    const int32_t live = TaskOf(50);
    // A search's entry, and a stream into a file.
    AddTask(0xF005, 51, "{\"CHANNEL\":4,\"VEHICLEID\":7}", server, nullptr);
    ASSERT_EQ(Send(0xF002, 52, "{\"CHANNEL\":6,\"SAVETO\":\"" + dir.file("f.avi") + "\",\"VEHICLEID\":7}", server),
              kOk);
    ASSERT_TRUE(Logined(52));

    // The time bar covers channel 1 for an hour from 1717200000. remote builds a request for
    // vehicle 8 starting at that time, with extra members appended.
    const std::string bar = R"({\"TIMESEGLIST\":[{\"CHANNEL\":1,\"ENDTIME\":1717203600,\"STARTTIME\":1717200000}]})";
    auto remote = [&](const std::string& members) {
        return "{\"CHANNEL\":1,\"STARTTIME\":1717200000,\"TIMEBAR\":\"" + bar + "\",\"VEHICLEID\":8" + members + "}";
    };
    // Each case gives a command code, host number, text, an offset added to the server id, the
    // expected result, and the reason shown on failure. Host numbers 51 and 52 refer to the search
    // and the file stream set up above.
    const struct {
        int32_t code;
        int32_t hostNo;
        std::string text;
        int32_t serverOffset;
        int32_t result;
        const char* why;
    } cases[] = {
        {0xF002, 60, "not json", 0, Code(0x80F00004u), "a request that is not JSON"},
        {0xF002, 61, "[1,2]", 0, Code(0x80F00004u), "a request that is no object"},
        {0xF002, 62, "{\"CHANNEL\":\"2\",\"VEHICLEID\":7}", 0, Code(0x80FF0000u), "CHANNEL as a string"},
        {0xF002, 63, "{\"CHANNEL\":2,\"DATATYPE\":5,\"VEHICLEID\":7}", 0, Code(0x80060000u), "DATATYPE above 4"},
        {0xF002, 64, "{\"CHANNEL\":2,\"DATATYPE\":-1,\"VEHICLEID\":7}", 0, Code(0x80060000u), "DATATYPE below 0"},
        {0xF002, 65, "{\"CHANNEL\":2,\"DATATYPE\":\"1\",\"VEHICLEID\":7}", 0, Code(0x80FF0000u), "DATATYPE text"},
        {0xF002, 66, kChannel2, 5, Code(0x80F0000Fu), "no such server connection"},
        {0xF002, 67, kChannel1, 0, Code(0x80F00003u), "already running"},
        {0xF003, 68, "{\"CHANNEL\":9,\"VEHICLEID\":7}", 0, Code(0x80F0000Au), "a stop of a task not running"},
        {0xF003, 69, "", 0, Code(0x80F00004u), "a stop of an unknown number"},
        {0xF007, 70, "{\"CHANNEL\":1,\"VEHICLEID\":8}", 0, Code(0x80060000u), "no time bar"},
        {0xF007, 71, "{\"CHANNEL\":1,\"STARTTIME\":1,\"TIMEBAR\":\"{x\",\"VEHICLEID\":8}", 0, Code(0x80F0001Au),
         "a time bar that is not JSON"},
        {0xF007, 72, "not json", 0, Code(0x80F00004u), "a remote file request that is not JSON"},
        {0xF007, 73, "{\"CHANNEL\":1,\"TIMEBAR\":\"{}\",\"VEHICLEID\":8}", 0, Code(0x80060000u), "start time 0"},
        {0xF007, 74, remote(",\"ENDTIME\":1717200961,\"SAVETO\":\"" + dir.file("d.avi") + "\""), 0,
         Code(0x80020038u), "a download over the limit"},
        {0xF007, 75, remote(",\"ENDTIME\":1717199000,\"SAVETO\":\"" + dir.file("d.avi") + "\""), 0,
         Code(0x80060000u), "a download that ends before it starts"},
        {0xF007, 76, "{\"CHANNEL\":2,\"STARTTIME\":1717200000,\"TIMEBAR\":\"" + bar + "\",\"VEHICLEID\":8}", 0,
         Code(0x80020039u), "nothing of that channel in the time bar"},
        {0xF007, 77, remote(",\"MULPLAY\":1,\"SAVETO\":\"" + dir.file("d.avi") + "\""), 0, Code(0x80F00002u),
         "a download of several channels"},
        {0xF007, 78, "{\"CHANNEL\":1,\"RETRY\":1,\"VEHICLEID\":8}", 0, Code(0x80F00004u), "a repeat of nothing"},
        {-5, 79, "not json", 0, Code(0x80F00018u), "a local function that is not JSON"},
        {-5, 80, "{\"LOCALFUNCTION\":\"DANCE\"}", 0, Code(0x80F00002u), "an unknown local function"},
        {-5, 81, "{\"LOCALFUNCTION\":1}", 0, Code(0x80F00002u), "LOCALFUNCTION as a number"},
        {-5, 82, "{\"LOCALFUNCTION\":\"SETVOLUME\",\"VOLUME\":\"5\"}", 0, Code(0x80060000u), "VOLUME as a string"},
        {0x10000E, 83, "{\"CHANNEL\":9,\"VEHICLEID\":7}", 0, Code(0x80F0000Au), "a picture of no stream"},
        {0x10000E, 84, "not json", 0, Code(0x80060000u), "a picture request that is not JSON"},
        {0x10000E, 52, "{\"SAVETO\":\"x.bmp\"}", 0, Code(0x80FF0000u), "a picture of a stream into a file"},
        {0x100013, 85, "{\"CHANNEL\":9,\"STATE\":1}", 0, Code(0x80F0000Au), "recording of no stream"},
        {0x100013, 51, "{\"STATE\":1}", 0, Code(0x80010019u), "recording of a search"},
        {0x100013, 52, "{\"STATE\":1}", 0, Code(0x80FF0000u), "recording of a stream into a file"},
        {0x7777, 86, "{\"A\":1}", 0, kOk, "unknown codes go to the server"},
    };
    // An empty text is sent as nullptr with length 0. Only case 66 adds 5 to the server id, naming
    // a connection that does not exist. Download 74 ends 961 s after its start, and download 75
    // ends 1000 s before it.
    for (const auto& c : cases) {
        const char* text = c.text.empty() ? nullptr : c.text.c_str();
        EXPECT_EQ(GroupTest::Send(c.code, c.hostNo, text, server + c.serverOffset), c.result)
            << c.why;
    }
    // A group being deleted takes no commands.
    ASSERT_TRUE(Group()->MarkClosing());
    EXPECT_EQ(Send(0xF002, 90, kChannel3, server), Code(0x80060000u));
    EXPECT_EQ(Send(0xF003, 50, nullptr, server), Code(0x80060000u));
    EXPECT_EQ(Send(-5, 91, "{\"LOCALFUNCTION\":\"OPENLIVESOUND\"}", server), Code(0x80060000u));
    Group()->ClearClosing();

    // Nothing of the above was started or touched the running stream.
    EXPECT_TRUE(testsupport::StaysFalse([&] { return Group()->QueuedCount() > 0 || !log_.WithCode(0x20F002).empty(); },
                                        milliseconds(200)));
    // The one open is live 50's, nothing was closed, the three tasks remain, and the live stream
    // keeps its positive stream id.
    EXPECT_EQ(decoder_.Opens().size(), 1u);
    EXPECT_TRUE(decoder_.Closed().empty());
    EXPECT_EQ(Group()->HistoryCount(), 3);
    EXPECT_GT(Entry(live).nStreamId, 0);
    // With a zero bound, the simulator must not have logged any closed session.
    EXPECT_FALSE(sim_->WaitLine({"closed"}, milliseconds(0)));
}

TEST_F(Live, ARemoteFileRequestAsksForItsPartOfTheTimeBar) {
    const int32_t server = StartAndLogin({"--no-library"});  // what goes out, not what comes back
    // Channel 1 has two segments, 1717199000 to 1717200300 and 1717200500 to 1717202000; channel 2
    // has one, which playback of channel 1 leaves out.
    const std::string bar =
        R"({\"TIMESEGLIST\":[{\"CHANNEL\":1,\"ENDTIME\":1717200300,\"STARTTIME\":1717199000},)"
        R"({\"CHANNEL\":2,\"ENDTIME\":1717200300,\"STARTTIME\":1717200000},)"
        R"({\"CHANNEL\":1,\"ENDTIME\":1717202000,\"STARTTIME\":1717200500}]})";
    const std::string play = "{\"CHANNEL\":1,\"ENDTIME\":1717200600,\"PLATECOLOR\":1,\"STARTTIME\":1717200000,"
                             "\"TIMEBAR\":\"" + bar + "\",\"VEHICLEID\":4}";
    ASSERT_EQ(Send(0xF007, 100, play, server), kOk);
    ASSERT_TRUE(Logined(100));
    // Playback keeps the channel's segments as they are; no TIMEBAR or ENDTIME goes out.
    EXPECT_TRUE(sim_->WaitLine({"register type=61447",
                                "\"TIMESEGLIST\":[{\"CHANNEL\":1,\"ENDTIME\":1717200300,\"STARTTIME\":1717199000},"
                                "{\"CHANNEL\":1,\"ENDTIME\":1717202000,\"STARTTIME\":1717200500}]"}));
    // Neither the TIMEBAR member nor the request's own ENDTIME appears in the registration.
    EXPECT_FALSE(sim_->WaitLine({"register type=61447", "TIMEBAR"}, milliseconds(0)));
    EXPECT_FALSE(sim_->WaitLine({"register type=61447", "ENDTIME\":1717200600"}, milliseconds(0)));
    ASSERT_EQ(decoder_.Opens().size(), 1u);
    // Playback opens a decoder of kind 2.
    EXPECT_EQ(decoder_.Opens()[0].kind, 2);
    EXPECT_EQ(Send(0xF007, 101, play, server), Code(0x80F00003u)) << "the same playback again";

    // A download is cut to its range and opens neither decoder nor window.
    testsupport::TempDir dir("sdk-remote");
    const std::string down = "{\"CHANNEL\":1,\"ENDTIME\":1717200600,\"PLATECOLOR\":1,\"SAVETO\":\"" +
                             dir.file("d.avi") + "\",\"STARTTIME\":1717200000,\"TIMEBAR\":\"" + bar +
                             "\",\"VEHICLEID\":5}";
    // Cut to 1717200000 to 1717200600, the first segment becomes 1717200000 to 1717200300 and the
    // second 1717200500 to 1717200600. Vehicle 5 tells this registration apart from the playback's
    // vehicle 4.
    ASSERT_EQ(Send(0xF007, 102, down, server), kOk);
    ASSERT_TRUE(Logined(102));
    EXPECT_TRUE(sim_->WaitLine({"register type=61447", "\"VEHICLEID\":5",
                                "\"TIMESEGLIST\":[{\"CHANNEL\":1,\"ENDTIME\":1717200300,\"STARTTIME\":1717200000},"
                                "{\"CHANNEL\":1,\"ENDTIME\":1717200600,\"STARTTIME\":1717200500}]"}));
    // The download opened no decoder, so there is still one open.
    EXPECT_EQ(decoder_.Opens().size(), 1u);

    // A repeat of the running playback logs it in again at once.
    ASSERT_EQ(Send(0xF007, 100, "{\"CHANNEL\":1,\"RETRY\":1,\"VEHICLEID\":4}", server), kOk);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return log_.WithCode(0x10000C).size() == 3u; }));
}

TEST_F(Live, PicturesOfAStreamAndOfTheWholeArea) {
    testsupport::TempDir dir("sdk-capture");
    const int32_t server = StartAndLogin();
    ASSERT_EQ(Send(0xF002, 110, kChannel1, server), kOk);
    ASSERT_EQ(Send(0xF002, 111, kChannel2, server), kOk);
    ASSERT_TRUE(Logined(110));
    ASSERT_TRUE(Logined(111));
    CMediaDataHandler* second = Entry(TaskOf(111)).pHandler;

    // By the request's number, and without number by its vehicle channel.
    ASSERT_EQ(Send(0x10000E, 111, "{\"SAVETO\":\"a.bmp\"}", server), kOk);
    // With host number 0, the vehicle's channel 2 picks the same second stream. The decoder gets
    // the request text unchanged.
    ASSERT_EQ(Send(0x10000E, 0, "{\"CHANNEL\":2,\"PLATECOLOR\":2,\"SAVETO\":\"b.bmp\",\"VEHICLEID\":7}", server),
              kOk);
    ASSERT_EQ(decoder_.captures.size(), 2u);
    EXPECT_EQ(decoder_.captures[0].handler, second);
    EXPECT_EQ(decoder_.captures[0].text, "{\"SAVETO\":\"a.bmp\"}");
    EXPECT_EQ(decoder_.captures[1].handler, second);

    // The whole area: the host window's pixels with the caption band, into
    // folders that did not exist.
    const platform::Rect host = platform::GetWindowRect(host_);
    const std::string path = dir.file("x/y/area.bmp");
    ASSERT_EQ(Send(0x10000E, 112, "{\"CAPWAY\":3,\"DISPLAY\":\"bus 7\",\"SAVETO\":\"" + path + "\"}", server), kOk);
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    std::vector<uint8_t> bmp((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bmp.size(), 54u);
    // Reads little-endian 32-bit fields from the BMP headers: width at offset 18, height at 22,
    // and the pixel data offset at 10.
    auto u32 = [&](size_t at) { return uint32_t(bmp[at]) | uint32_t(bmp[at + 1]) << 8 | uint32_t(bmp[at + 2]) << 16 |
                                       uint32_t(bmp[at + 3]) << 24; };
    const int width = int(u32(18));
    const int height = int(u32(22));
    EXPECT_EQ(width, host.width());
    EXPECT_EQ(height, host.height() + 20) << "one caption line";
    // A pixel of the area: the grid line colour at a cell edge would do, but any
    // pixel must equal the desktop's at that place.
    const uint32_t offset = u32(10);
    // Each row holds 3 bytes per pixel, padded up to a multiple of 4. Width 640 gives 1920 as is,
    // and width 641 gives 1923, rounded up to 1924.
    const size_t stride = (size_t(width) * 3 + 3) & ~size_t(3);
    const int yTop = host.height() / 2;  // picture rows follow the caption band rows bottom-up
    // Rows are stored bottom-up, so image row yTop counted from the top is file row height - 1 -
    // yTop. A 480-row host gives height 500 and yTop 240, so file row 259; the column is width /
    // 3, at 3 bytes each.
    const size_t at = offset + size_t(height - 1 - yTop) * stride + size_t(width / 3) * 3;
    ASSERT_LT(at + 2, bmp.size());
    const platform::Pixel want = platform::Desktop::instance().pixel(host.left + width / 3, host.top + yTop);
    // Pixel bytes are stored blue, green, red.
    EXPECT_EQ(bmp[at], platform::BlueOf(want));
    EXPECT_EQ(bmp[at + 1], platform::GreenOf(want));
    EXPECT_EQ(bmp[at + 2], platform::RedOf(want));
    // No pool block taken while capturing the screen is still out.
    EXPECT_EQ(BKP_OutstandingBlocksOf("UiGroupIn3.sendnetcmd3", "CUiGroupIn3::CaptureScreen"), 0);
}

TEST_F(Live, SoundAndItsMark) {
    const int32_t server = StartAndLogin();
    const std::vector<int32_t> layout = Layout();
    ASSERT_EQ(Send(-5, 120, "{\"LOCALFUNCTION\":\"OPENLIVESOUND\"}", server), kOk);
    // Opening sound twice is accepted. The soundOn record below, {1, 1, 0}, shows that each open
    // reached the decoder side.
    ASSERT_EQ(Send(-5, 121, "{\"LOCALFUNCTION\":\"OPENLIVESOUND\"}", server), kOk);
    EXPECT_EQ(Group()->IsSoundOn(), 1);
    // The mark sits on the selected window while sound is on, and is gone after the close.
    EXPECT_TRUE(BarShows(layout[0], IsSoundMark)) << "on the selected window";
    ASSERT_EQ(Send(-5, 122, "{\"LOCALFUNCTION\":\"CLOSELIVESOUND\"}", server), kOk);
    EXPECT_EQ(Group()->IsSoundOn(), 0);
    EXPECT_FALSE(BarShows(layout[0], IsSoundMark));
    EXPECT_EQ(decoder_.soundOn, (std::vector<uint8_t>{1, 1, 0}));
    EXPECT_EQ(decoder_.SoundWindows(), (std::vector<int32_t>{0, 0, 0})) << "the window kept";
    EXPECT_EQ(Send(-5, 123, "{\"LOCALFUNCTION\":\"SETVOLUME\",\"VOLUME\":50}", server), kOk);
    // Volume 101 reaches the decoder too, and its 0x80060000 result comes back from the call; both
    // volumes are recorded.
    EXPECT_EQ(Send(-5, 124, "{\"LOCALFUNCTION\":\"SETVOLUME\",\"VOLUME\":101}", server), Code(0x80060000u));
    EXPECT_EQ(decoder_.volumes, (std::vector<int32_t>{50, 101}));
}

TEST_F(Live, SoundIsRefusedWhenTheGroupHasNoAudioOutput) {
    // A second group whose decoder side found no audio output.
    decoder_.SetSoundState(0x80F00019u);
    const int32_t other = sdkv_CreateUi(host_);
    ASSERT_GT(other, 0);
    decoder_.SetSoundState(0);
    // The command is built by hand because Send always targets id_.
    videosdk_cmd_info cmd{};
    cmd.nCmd = -5;
    cmd.nGroupId = other;
    cmd.nReplyKind = 3;
    for (const char* f : {"OPENLIVESOUND", "CLOSELIVESOUND"}) {
        const std::string text = std::string("{\"LOCALFUNCTION\":\"") + f + "\"}";
        cmd.pText = const_cast<char*>(text.c_str());
        cmd.nTextLen = int32_t(text.size());
        // Both functions are refused with the state the decoder side gave the group, and nothing
        // reaches the decoder.
        EXPECT_EQ(sdkv_netmsg(&cmd), Code(0x80F00019u)) << f;
    }
    EXPECT_TRUE(decoder_.soundOn.empty());
    // The second group is deleted here because TearDown deletes only id_.
    EXPECT_EQ(sdkv_DeleteUi(other), 0);
    WGM_set_sound_state(0);  // the window manager keeps it for the process
}

TEST_F(Live, LocalRecordingGoesToTheDecoderAndSwitchesTheMark) {
    const int32_t server = StartAndLogin();
    ASSERT_EQ(Send(0xF002, 130, kChannel1, server), kOk);
    ASSERT_TRUE(Logined(130));
    const CmdHistoryEntry task = Entry(TaskOf(130));
    // The handler is the RecordingHandler the decoder side made for this task. The cast lets the
    // test set its control result and read what it was told.
    auto* handler = static_cast<RecordingHandler*>(task.pHandler);
    const int32_t window = task.nWindows[0];
    ASSERT_NE(window, 0);
    EXPECT_FALSE(BarShows(window, IsRecMark));

    const std::string start = "{\"SAVETO\":\"/tmp/r.avi\",\"STATE\":1}";
    ASSERT_EQ(Send(0x100013, 130, start.c_str(), server), kOk);
    EXPECT_TRUE(BarShows(window, IsRecMark));
    // A refusal of the decoder comes back and leaves the mark.
    handler->SetControlResult(0x80040001u);
    EXPECT_EQ(Send(0x100013, 130, "{\"STATE\":2}", server), Code(0x80040001u));
    EXPECT_TRUE(BarShows(window, IsRecMark));
    handler->SetControlResult(0);
    ASSERT_EQ(Send(0x100013, 130, "{\"STATE\":2}", server), kOk);
    EXPECT_FALSE(BarShows(window, IsRecMark));
    const std::vector<std::string> controls = handler->Controls();
    // Three controls: the start, the refused stop and the accepted stop. The refused one was
    // recorded too.
    ASSERT_EQ(controls.size(), 3u);
    EXPECT_EQ(controls[0], start);
    EXPECT_EQ(controls[2], "{\"STATE\":2}");
}

// With recording on, a live stream the media library records shows the
// mark in its window; one whose licence names no folder has no file and no
// mark, and its video runs all the same.
TEST_F(Live, ALocallyRecordedStreamShowsTheRecordingMark) {
    testsupport::TempDir disk("sdk-liverec");
    // Drive C maps to the temporary folder. configure loads the settings and hands the base config
    // to the media manager.
    platform::DriveMap::instance().set('C', disk.path());
    auto configure = [&](const char* text) {
        TheApp().LoadOcxSetting(disk.write("ocxsetting.ini", text));
        OCX_BASECONFIG config = TheApp().BaseConfig();
        theMediaManager.SetVideoCount(&config);
    };
    configure("[resource]\nliveRecoder=1\nliverDisk=C100\n");  // whatever /tmp holds
    const int32_t server = StartAndLogin();
    ASSERT_EQ(Send(0xF002, 150, "{\"CHANNEL\":1,\"DATATYPE\":0,\"VEHICLEID\":7,\"VEHICLELICENSE\":\"V9\"}", server),
              kOk);
    ASSERT_EQ(Send(0xF002, 151, "{\"CHANNEL\":2,\"DATATYPE\":0,\"VEHICLEID\":7,\"VEHICLELICENSE\":\"../V9\"}", server),
              kOk);
    ASSERT_TRUE(Logined(150));
    ASSERT_TRUE(Logined(151));
    const int32_t recorded = Entry(TaskOf(150)).nWindows[0];
    const int32_t plain = Entry(TaskOf(151)).nWindows[0];
    EXPECT_TRUE(BarShows(recorded, IsRecMark));
    EXPECT_FALSE(BarShows(plain, IsRecMark));
    // Waiting for the second registration makes sure both streams are running.
    EXPECT_TRUE(sim_->WaitLine({"register type=61442", "\"CHANNEL\":2"}));
    // Some video in the file before the stop (a file without video is removed).
    const std::string day = disk.path() + "/qlix_video/V9";
    EXPECT_TRUE(testsupport::WaitUntil([&] {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(day, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_regular_file(ec) && it->file_size(ec) > 50000) {
                return true;
            }
        }
        return false;
    }));
    ASSERT_EQ(Send(0xF003, 150, "{\"CHANNEL\":1,\"VEHICLEID\":7}", server), kOk);
    ASSERT_EQ(Send(0xF003, 151, "{\"CHANNEL\":2,\"VEHICLEID\":7}", server), kOk);
    EXPECT_FALSE(BarShows(recorded, IsRecMark)) << "the freed window lost its mark";
    // Settings and drive mapping are reset before the files are counted.
    configure("[resource]\n");
    platform::DriveMap::instance().set('C', "");
    ASSERT_TRUE(std::filesystem::is_directory(day));
    int files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(day)) {
        files += e.is_regular_file() ? 1 : 0;
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    }
    // Exactly one regular file, with no .tmp left. disk/V9, the place that ../V9 would reach from
    // qlix_video, must not exist.
    EXPECT_EQ(files, 1) << "one recording; none for the licence outside the folder";
    EXPECT_FALSE(std::filesystem::exists(disk.path() + "/V9"));
}

TEST_F(Live, DeletingAGroupStopsItsStartedStreams) {
    const int32_t server = StartAndLogin();
    ASSERT_EQ(Send(0xF002, 140, kChannel1, server), kOk);
    ASSERT_EQ(Send(0xF002, 141, "{\"CHANNEL\":1,\"DATATYPE\":2,\"VEHICLEID\":7}", server), kOk);
    ASSERT_TRUE(Logined(140));
    ASSERT_TRUE(Logined(141));
    // Closing the live videos tells the host of each.
    ASSERT_EQ(Send(0x100004, 142, nullptr, server), kOk);
    // Exactly two close events; the tasks stay in the history until the host stops them.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return log_.WithCode(0x100007).size() == 2u; }));
    EXPECT_EQ(Group()->HistoryCount(), 2) << "the host stops them";

    const int32_t id = id_;
    // As in the recording test, id_ is set to -1 so TearDown skips this group, and the callback is
    // unregistered before the delete.
    id_ = -1;
    sdkv_RegistIntCallback(nullptr, nullptr, id);
    ASSERT_EQ(sdkv_DeleteUi(id), 0);
    // The host's stops carry no text here: the sessions close without a stop message.
    for (const char* channel : {"\"DATATYPE\":0", "\"DATATYPE\":2"}) {
        // For each registration, its "session N" prefix must later be logged as closed.
        const auto reg = sim_->WaitLine({"register type=61442", channel});
        ASSERT_TRUE(reg);
        EXPECT_TRUE(sim_->WaitLine({SessionOf(*reg) + " closed"})) << *reg;
    }
    // Both decoders are closed, and no block from the group's three pool origins is left.
    EXPECT_EQ(decoder_.Closed().size(), 2u);
    for (const char* origin : {"UiGroupIn3", "UiGroupIn3.sendnetcmd3", "UiGroupIn3.event3"}) {
        EXPECT_EQ(BKP_OutstandingBlocksOf(origin, nullptr), 0) << origin;
    }
}

TEST_F(Live, ADuplicateFoundByTheWorkerIsReportedAtPositionOne) {
    // Every answer is late: the worker spends a second in the first login while
    // the next two requests, the same channel twice, pass admission.
    const int32_t server = StartAndLogin({"--delay-ms", "1000"});
    // The first request is on vehicle 8, unlike kChannel1's vehicle 7, so 151 is no duplicate of
    // it; 152 repeats 151.
    ASSERT_EQ(Send(0xF002, 150, "{\"CHANNEL\":1,\"VEHICLEID\":8}", server), kOk);
    // Waiting for one history entry means the worker already holds the first request while the
    // next two arrive.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Group()->HistoryCount() == 1; }));
    ASSERT_EQ(Send(0xF002, 151, kChannel1, server), kOk);
    ASSERT_EQ(Send(0xF002, 152, kChannel1, server), kOk);
    const auto duplicate = log_.Wait(0x20F002);
    ASSERT_TRUE(duplicate);
    EXPECT_EQ(duplicate->transNo, 152);
    // -2131755005 is 0x80F00003 read as int32_t, reported at position 1.
    EXPECT_EQ(duplicate->text, "{\"ERRORVALUE\":-2131755005,\"ERRORVALUEH\":\"80F00003\",\"POS\":1}");
    ASSERT_TRUE(Logined(151));
    // Two opens, for 150 and 151.
    EXPECT_EQ(decoder_.Opens().size(), 2u) << "nothing opened for the duplicate";
    EXPECT_EQ(Group()->HistoryCount(), 2);
}

TEST_F(Live, APlaybackOfSeveralChannelsGetsAWindowPerChannel) {
    const int32_t server = StartAndLogin({"--no-library"});  // what goes out, not what comes back
    const std::vector<int32_t> layout = Layout();
    const std::string bar = R"({\"TIMESEGLIST\":[{\"CHANNEL\":1,\"ENDTIME\":9,\"STARTTIME\":5},)"
                            R"({\"CHANNEL\":2,\"ENDTIME\":9,\"STARTTIME\":5},{\"CHANNEL\":3,\"ENDTIME\":9,\"STARTTIME\":5},)"
                            R"({\"CHANNEL\":40,\"ENDTIME\":9,\"STARTTIME\":5}]})";
    // DebugCapture collects the debug output so the message about channel 40 can be checked.
    platform::DebugCapture debug;
    ASSERT_EQ(Send(0xF007, 160,
                   "{\"CHANNEL\":5,\"MULPLAY\":1,\"STARTTIME\":1717200000,\"TIMEBAR\":\"" + bar + "\",\"VEHICLEID\":4}",
                   server),
              kOk);
    ASSERT_TRUE(Logined(160));
    // Only channels 1 and 3 reach the registration; channel 40 is dropped with a debug message.
    EXPECT_TRUE(sim_->WaitLine({"register type=61447", "\"TIMESEGLIST\":[{\"CHANNEL\":1,\"ENDTIME\":9,\"STARTTIME\":5},"
                                                       "{\"CHANNEL\":3,\"ENDTIME\":9,\"STARTTIME\":5}]"}));
    EXPECT_TRUE(debug.contains("the channel=40 should >= 1 and <= 32 in timebar.\n"));
    ASSERT_EQ(decoder_.Opens().size(), 1u);
    const auto open = decoder_.Opens()[0];
    // A single multi-window open of kind 2 covers two windows, and the entry's third window slot
    // stays 0.
    EXPECT_TRUE(open.multi);
    EXPECT_EQ(open.kind, 2);
    EXPECT_EQ(open.windows, (std::vector<int32_t>{layout[0], layout[1]}));
    const CmdHistoryEntry entry = Entry(TaskOf(160));
    EXPECT_EQ(entry.nWindows[0], layout[0]);
    EXPECT_EQ(entry.nWindows[1], layout[1]);
    EXPECT_EQ(entry.nWindows[2], 0);
}

TEST_F(Live, ADownloadWithoutEndStopsAtTheLimitOrTheEndOfTheDay) {
    testsupport::TempDir dir("sdk-dayend");
    const int32_t server = StartAndLogin();
    const int64_t midnight = 1717200000;  // 00:00:00 UTC
    const struct {
        int64_t start;
        int64_t end;
        const char* why;
    } cases[] = {
        {midnight + 36000, midnight + 36000 + 900, "10:00: the default span"},
        {midnight + 85800, midnight + 86399, "23:50: the last second of the day"},
    };
    // Host numbers 170 and 171 also serve as VEHICLEID, which tells the two registrations apart.
    int32_t hostNo = 170;
    for (const auto& c : cases) {
        // The bar runs from midnight to midnight + 90000 with escaped quotes, since it sits inside
        // the TIMEBAR string. It reaches past the day's end, so it does not cut either download.
        const std::string bar = "{\\\"TIMESEGLIST\\\":[{\\\"CHANNEL\\\":1,\\\"ENDTIME\\\":" + std::to_string(midnight + 90000) +
                                ",\\\"STARTTIME\\\":" + std::to_string(midnight) + "}]}";
        const std::string text = "{\"CHANNEL\":1,\"SAVETO\":\"" + dir.file(std::to_string(hostNo) + ".avi") +
                                 "\",\"STARTTIME\":" + std::to_string(c.start) + ",\"TIMEBAR\":\"" + bar +
                                 "\",\"VEHICLEID\":" + std::to_string(hostNo) + "}";
        ASSERT_EQ(Send(0xF007, hostNo, text, server), kOk) << c.why;
        // At 10:00 the expected range is 36000 to 36900, a span of 900 s. At 23:50, 85800 + 900 =
        // 86700 would pass 86399, so the end is the last second of the day.
        EXPECT_TRUE(sim_->WaitLine({"register type=61447", "\"VEHICLEID\":" + std::to_string(hostNo),
                                    "[{\"CHANNEL\":1,\"ENDTIME\":" + std::to_string(c.end) +
                                        ",\"STARTTIME\":" + std::to_string(c.start) + "}]"}))
            << c.why;
        ++hostNo;
    }
}
