// Live video end to end, as a host drives it: requests to the simulator, the
// decoder library drawing the test pattern into the windows the window manager
// gave, stops, pictures, sound, local recording and deleting the group.
#include <sys/stat.h>

#include "JsonText.h"
#include "RealDecoderFixture.h"

using namespace sdktest;

namespace {

// kOk is what every accepted call returns. Code casts an unsigned result to the int32_t the SDK
// calls return, so 0x80F00003u compares equal to -2131755005.
constexpr int32_t kOk = 0;
constexpr int32_t Code(uint32_t c) { return static_cast<int32_t>(c); }

// The two live requests differ only in CHANNEL. Each gets its own stream and window, while sending
// the same one twice counts as already running.
const std::string kChannel1 = "{\"CHANNEL\":1,\"DATATYPE\":0,\"PLATECOLOR\":2,\"VEHICLEID\":7}";
const std::string kChannel2 = "{\"CHANNEL\":2,\"DATATYPE\":0,\"PLATECOLOR\":2,\"VEHICLEID\":7}";

// A path counts as present only when stat succeeds and the file holds at least one byte, so an
// empty file that was just created does not pass.
bool FileExists(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// Runs against the real decoder library, with the fixture's helpers for windows, pictures and
// probes, and not the recording decoder side.
class LiveVideo : public RealDecoderTest {};

}  // namespace

TEST_F(LiveVideo, ARequestShowsThePictureInTheWindowItWasGiven) {
    testsupport::TempDir dir("sdk-e2e-live");
    // Before any request, every window of the layout must be black. At least four windows are
    // needed because the third and fourth are checked later to stay unused.
    const int32_t server = StartStreaming();
    const std::vector<int32_t> layout = Layout();
    ASSERT_GE(layout.size(), 4u);
    for (int32_t w : layout) {
        ASSERT_TRUE(Black(w)) << "free windows are black";
    }

    ASSERT_EQ(Send(0xF002, 1, kChannel1, server), kOk);
    ASSERT_TRUE(Logined(1));
    // The first connection-state event must be that of request 1, since nothing else has been sent
    // yet.
    const auto logined = log_.WithCode(0x10000C).front();
    EXPECT_NE(logined.text.find("\"STATE\":\"LOGINED\""), std::string::npos) << logined.text;
    // Here TaskOf yields the whole history entry. Its first window must be the first of the
    // layout, the one handed out first.
    const CmdHistoryEntry first = TaskOf(1);
    ASSERT_EQ(first.nWindows[0], layout[0]);
    EXPECT_TRUE(ShowsMovingPicture(layout[0]));

    // The same channel again opens nothing; the next channel its own window.
    EXPECT_EQ(Send(0xF002, 2, kChannel1, server), Code(0x80F00003u));
    ASSERT_EQ(Send(0xF002, 3, kChannel2, server), kOk);
    ASSERT_TRUE(Logined(3));
    EXPECT_EQ(TaskOf(3).nWindows[0], layout[1]);
    EXPECT_TRUE(ShowsMovingPicture(layout[1]));
    // Two live streams mean exactly two decoders in use.
    EXPECT_EQ(DecodersInUse(), 2);

    // Into a file: an AVI, and no window or decoder.
    const std::string avi = dir.file("live.avi");
    // A SAVETO path makes the stream write that AVI, with no window and no decoder. While the
    // stream runs, the file grows under the same name plus .tmp.
    ASSERT_EQ(Send(0xF002, 4, "{\"CHANNEL\":3,\"SAVETO\":\"" + avi + "\",\"VEHICLEID\":7}", server), kOk);
    ASSERT_TRUE(Logined(4));
    EXPECT_TRUE(sim_->WaitLine({"register type=61442", "\"CHANNEL\":3"}));
    EXPECT_TRUE(WaitPumping([&] { return FileExists(avi + ".tmp"); })) << "written while the stream runs";
    // About two seconds of frames.
    ASSERT_TRUE(sim_->WaitLine({"stream start", "format=s20150608"}));
    // The predicate never turns true, so StaysFalse lasts its full two seconds and pumps this
    // thread's messages the whole time. The decoders wait on messages to windows this thread owns,
    // so the pumping keeps them going while frames arrive.
    EXPECT_TRUE(testsupport::StaysFalse([] { Pump(); return false; }, milliseconds(2000)));
    // Still two decoders, because the file stream added none, and the third and fourth windows
    // stay black.
    EXPECT_EQ(DecodersInUse(), 2);
    EXPECT_TRUE(Black(layout[2]));
    EXPECT_TRUE(Black(layout[3]));
    ASSERT_EQ(Send(0xF003, 4, "{\"CHANNEL\":3,\"VEHICLEID\":7}", server), kOk);
    EXPECT_TRUE(FileExists(avi)) << "finished by the stop";
    // The probe text must begin with h264,352,288, and its last comma-separated field, read with
    // atoi after the final comma, must be at least 10. The download test below expects that field
    // to equal the simulator's --frames value.
    const std::string probe = Probe(avi);
    EXPECT_EQ(probe.substr(0, 13), "h264,352,288,") << probe;
    EXPECT_GE(std::atoi(probe.c_str() + probe.rfind(',') + 1), 10) << probe;

    // The stop reaches the stream's session with CTRLFLAG 0, closes the decoder
    // and gives the window back, black.
    ASSERT_EQ(Send(0xF003, 1, "{\"CHANNEL\":1,\"PLATECOLOR\":2,\"VEHICLEID\":7}", server), kOk);
    // The server sees the SDK's own number for the task, first.cmd.nTransNo, not the host's 1. The
    // trailing space stops, for example, transno=1 from matching transno=12.
    EXPECT_TRUE(sim_->WaitLine({"command type=61443", "transno=" + std::to_string(first.cmd.nTransNo) + " ",
                                "param={\"CHANNEL\":1,\"CTRLFLAG\":0,\"STOP\":0,\"SWICH\":0}"}));
    EXPECT_EQ(DecodersInUse(), 1);
    // Black is polled while this thread pumps, since the decoders' work on their windows goes
    // through messages this thread must dispatch.
    EXPECT_TRUE(WaitPumping([&] { return Black(layout[0]); }));
    EXPECT_TRUE(ShowsMovingPicture(layout[1])) << "the other stream goes on";
    // No error event at all over the whole run.
    EXPECT_TRUE(log_.WithCode(0x20F002).empty());
}

TEST_F(LiveVideo, TheSynchronousModeShowsThePictureToo) {
    const int32_t server = StartStreaming();
    // LIVESYNC 1 makes the request start on the caller's thread. The connection-state event is
    // therefore already logged when Send returns, and the size is checked without waiting.
    ASSERT_EQ(sdkv_windowmsg(id_, "{\"PARAM\":{\"LIVESYNC\":1}}", 0), 0);
    ASSERT_EQ(Send(0xF002, 5, kChannel1, server), kOk);
    EXPECT_EQ(log_.WithCode(0x10000C).size(), 1u) << "started before the call returned";
    EXPECT_TRUE(ShowsMovingPicture(TaskOf(5).nWindows[0]));
}

TEST_F(LiveVideo, PicturesSoundAndRecordingOfRunningStreams) {
    testsupport::TempDir dir("sdk-e2e-local");
    const int32_t server = StartStreaming();
    const std::vector<int32_t> layout = Layout();
    ASSERT_EQ(Send(0xF002, 10, kChannel1, server), kOk);
    ASSERT_EQ(Send(0xF002, 11, kChannel2, server), kOk);
    ASSERT_TRUE(Logined(10));
    ASSERT_TRUE(Logined(11));
    ASSERT_TRUE(ShowsMovingPicture(layout[0]));
    ASSERT_TRUE(ShowsMovingPicture(layout[1]));

    // A picture now, and a series of two announced by CAPTURESTATE events.
    const std::string one = dir.file("pics/one.bmp");
    // A single picture, addressed by the task's host number 10; the written file must be a 352 by
    // 288 image.
    ASSERT_EQ(Send(0x10000E, 10, "{\"SAVETO\":\"" + one + "\"}", server), kOk);
    EXPECT_EQ(IdentifySize(one), "352 288");
    const std::string series = dir.file("pics/series.bmp");
    // CAPWAY 2 with TIME 2 asks for a series. Each picture is announced by a 0x100010 event whose
    // CAPTURESTATE.SAVETO names the file written, and every announced file is checked.
    ASSERT_EQ(Send(0x10000E, 11, "{\"CAPWAY\":2,\"SAVETO\":\"" + series + "\",\"TIME\":2}", server), kOk);
    ASSERT_TRUE(WaitPumping([&] { return log_.WithCode(0x100010).size() >= 2u; }));
    for (const HostEvent& e : log_.WithCode(0x100010)) {
        EXPECT_EQ(e.transNo, 11);
        Json::Value root;
        ASSERT_TRUE(jsontext::Parse(e.text.c_str(), &root)) << e.text;
        const std::string saved = root["CAPTURESTATE"]["SAVETO"].asString();
        EXPECT_EQ(IdentifySize(saved), "352 288") << e.text;
    }

    // The whole area with its caption, into folders that did not exist.
    const std::string area = dir.file("a/b/area.bmp");
    ASSERT_EQ(Send(0x10000E, 12, "{\"CAPWAY\":3,\"DISPLAY\":\"bus 7\",\"SAVETO\":\"" + area + "\"}", server), kOk);
    const platform::Rect host = platform::GetWindowRect(host_);
    // The whole-area picture has the host window's width and its height plus 20 rows for the
    // caption line. For example, a 640 by 480 host gives "640 500".
    EXPECT_EQ(IdentifySize(area), std::to_string(host.width()) + " " + std::to_string(host.height() + 20));

    // Sound: on for the first stream's window, then it follows the selection.
    CDecoderMgrRoot* manager = theDecoderListMgr.GetGroupManager(id_, false);
    ASSERT_NE(manager, nullptr);
    ASSERT_EQ(Group()->SoundState(), 0u) << "the group has its audio output";
    ASSERT_EQ(Send(-5, 13, "{\"LOCALFUNCTION\":\"OPENLIVESOUND\"}", server), kOk);
    EXPECT_TRUE(manager->IsSoundOnFlag());
    EXPECT_EQ(manager->GetKeyWindow(), AsWindow(layout[0]));
    const int32_t firstSound = manager->GetSoundDecoder();
    EXPECT_GE(firstSound, 0);
    // A click at 5,5 in the second stream's window: lParam packs y in the high word and x in the
    // low one. The selection is confirmed by a 0x100008 event before the key window and sound
    // decoder are compared.
    platform::SendMessage(AsWindow(layout[1]), platform::WM_LBUTTONDOWN, 0, (5 << 16) | 5);
    ASSERT_TRUE(WaitPumping([&] { return !log_.WithCode(0x100008).empty(); }));
    EXPECT_EQ(manager->GetKeyWindow(), AsWindow(layout[1]));
    EXPECT_NE(manager->GetSoundDecoder(), firstSound);
    // Volume 40 lies in the accepted range, so the call succeeds while sound is on.
    EXPECT_EQ(Send(-5, 14, "{\"LOCALFUNCTION\":\"SETVOLUME\",\"VOLUME\":40}", server), kOk);
    ASSERT_EQ(Send(-5, 15, "{\"LOCALFUNCTION\":\"CLOSELIVESOUND\"}", server), kOk);
    EXPECT_FALSE(manager->IsSoundOnFlag());

    // Local recording of the first stream.
    const std::string rec = dir.file("rec/r.avi");
    // Local recording of stream 10 starts with STATE 1 and ends with STATE 2 after about two
    // pumped seconds. The resulting AVI is then checked the same way as the live file.
    ASSERT_EQ(Send(0x100013, 10, "{\"SAVETO\":\"" + rec + "\",\"STATE\":1}", server), kOk);
    EXPECT_TRUE(testsupport::StaysFalse([] { Pump(); return false; }, milliseconds(2000)));
    ASSERT_EQ(Send(0x100013, 10, "{\"STATE\":2}", server), kOk);
    const std::string probe = Probe(rec);
    EXPECT_EQ(probe.substr(0, 13), "h264,352,288,") << probe;
    EXPECT_GE(std::atoi(probe.c_str() + probe.rfind(',') + 1), 10) << probe;

    // Closing the live videos reports each of them.
    ASSERT_EQ(Send(0x100004, 16, "", server), kOk);
    ASSERT_TRUE(WaitPumping([&] { return log_.WithCode(0x100007).size() >= 2u; }));
    std::set<int32_t> closed;
    for (const HostEvent& e : log_.WithCode(0x100007)) {
        closed.insert(e.transNo);
        EXPECT_NE(e.text.find("\"CMDTYPE\":\"CLOSERVIDEO\""), std::string::npos) << e.text;
    }
    EXPECT_EQ(closed, (std::set<int32_t>{10, 11}));

    // Deleting the group with both streams running stops everything.
    const int32_t id = id_;
    id_ = -1;
    sdkv_RegistIntCallback(nullptr, nullptr, id);
    ASSERT_EQ(sdkv_DeleteUi(id), 0);
    // After the delete, no decoder manager exists for that id, and no pool block from the group's
    // three origins is still out.
    EXPECT_EQ(theDecoderListMgr.GetGroupManager(id, false), nullptr);
    for (const char* origin : {"UiGroupIn3", "UiGroupIn3.sendnetcmd3", "UiGroupIn3.event3"}) {
        EXPECT_EQ(BKP_OutstandingBlocksOf(origin, nullptr), 0) << origin;
    }
}

TEST_F(LiveVideo, ADownloadWritesItsAviAndOpensNoWindow) {
    testsupport::TempDir dir("sdk-e2e-download");
    // The simulator sends 50 frames, and the finished AVI must report exactly that count.
    const int32_t server = StartStreaming({"--frames", "50"});
    const std::vector<int32_t> layout = Layout();
    const std::string avi = dir.file("clip.avi");
    // The time bar is JSON with escaped quotes because it travels as a string value inside the
    // request's TIMEBAR member.
    const std::string bar = R"({\"TIMESEGLIST\":[{\"CHANNEL\":1,\"ENDTIME\":1717200600,\"STARTTIME\":1717200000}]})";
    ASSERT_EQ(Send(0xF007, 20,
                   "{\"CHANNEL\":1,\"ENDTIME\":1717200300,\"SAVETO\":\"" + avi +
                       "\",\"STARTTIME\":1717200000,\"TIMEBAR\":\"" + bar + "\",\"VEHICLEID\":7}",
                   server),
              kOk);
    ASSERT_TRUE(Logined(20));
    // The registration carries the request's own range, 1717200000 to 1717200300, which lies
    // inside the bar's only segment.
    EXPECT_TRUE(sim_->WaitLine({"register type=61447", "\"ENDTIME\":1717200300,\"STARTTIME\":1717200000"}));
    // A download opens no decoder.
    EXPECT_EQ(DecodersInUse(), 0);
    // The end of the recording ends the download: the host hears of it and the task is gone.
    ASSERT_TRUE(WaitPumping([&] {
        // Only an event whose text has "STATE":1 counts; 0x10000A events in any other state are
        // skipped.
        for (const HostEvent& e : log_.WithCode(0x10000A)) {
            if (e.text.find("\"STATE\":1") != std::string::npos) {
                return true;
            }
        }
        return false;
    }));
    EXPECT_EQ(log_.WithCode(0x10000A).back().transNo, 20);
    // Once the download has ended, its task has left the history and no window was drawn on.
    EXPECT_EQ(Group()->HistoryCount(), 0);
    EXPECT_EQ(Probe(avi), "h264,352,288,50");
    for (int32_t w : layout) {
        EXPECT_TRUE(Black(w));
    }
}
