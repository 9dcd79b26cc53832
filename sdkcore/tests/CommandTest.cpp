// Host commands: dispatch by code, what reaches the media server and with which
// number, searches, playback control, stops, and deleting a group.
#include <atomic>
#include <set>
#include <thread>

#include "GroupFixture.h"
#include "JsonText.h"
#include "platform/DebugSink.h"

using namespace sdktest;

namespace {

// The codes below are signed 32-bit views of unsigned constants, so that EXPECT_EQ compares them
// with the int32_t results of Send and with ERRORVALUE in queued answers.
constexpr int32_t kNoSuchObject = static_cast<int32_t>(0x80060000u);
constexpr int32_t kNotAvailable = static_cast<int32_t>(0x80FF0000u);
constexpr int32_t kNoTask = static_cast<int32_t>(0x80F0000Au);
constexpr int32_t kCheckNotJson = static_cast<int32_t>(0x80F00004u);
constexpr int32_t kDuplicate = static_cast<int32_t>(0x80F00003u);
constexpr int32_t kUnsupported = static_cast<int32_t>(0x80F00002u);
// The case table expects this code when a command's text is not JSON, before anything reaches the
// simulator.
constexpr int32_t kParamNotJson = static_cast<int32_t>(0x80030019u);  // the media library's

// This is a live-video request text for code 0xF002. The dispatch table sends it again under the
// same server so that it meets the running task and returns kDuplicate.
const char* kLiveText = "{\"CHANNEL\":2,\"DATATYPE\":0,\"PLATECOLOR\":1,\"VEHICLEID\":5}";

// The SDK number the simulator saw for the first command line with all parts.
int32_t TransNoOf(const std::string& line) {
    // The number is read with atoi right after the 8 characters of "transno=". A line without the
    // marker gives -1, and a marker with no digits after it gives 0.
    const size_t at = line.find("transno=");
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 8);
}

// The fixture adds nothing of its own; GroupTest supplies StartAndLogin, AddTask, Send, sim_,
// log_, decoder_ and the group.
class Commands : public GroupTest {};

}  // namespace

// One live task is started first so that every case below can also be checked for leaving that
// stream untouched.
TEST_F(Commands, EachCodeGetsItsAnswerAndLeavesTheRestRunning) {
    const int32_t server = StartAndLogin();
    RecordingHandler& handler = NewHandler(Group());
    // AddTask returns the SDK's number for the task, not the host's 70; Entry(live) later expects
    // it as cmd.nTransNo.
    const int32_t live = AddTask(0xF002, 70, kLiveText, server, &handler);
    ASSERT_EQ(LoginTask(live), 0u);
    // 61442 is 0xF002 in decimal. Waiting for the register line ensures the stream exists before
    // any case runs against it.
    ASSERT_TRUE(sim_->WaitLine({"register type=61442"}));

    // Each case holds a command code, the host's transaction number, a parameter text (null for
    // none), the expected return of Send, and the reason shown on failure.
    const struct {
        int32_t code;
        int32_t hostNo;
        const char* text;
        int32_t result;
        const char* why;
    } cases[] = {
        {0xF00A, 1, "{\"A\":1}", 0, "other codes go to the server"},
        {0x1234, 2, "{\"B\":2}", 0, "unknown codes go to the server unchanged"},
        {0xF00A, 3, "not json", kParamNotJson, "the server gets no text that is not JSON"},
        {0xF00A, 4, nullptr, 0, "a command without parameters"},
        {0xF003, 777, nullptr, kCheckNotJson, "a stop of an unknown number, nothing to compare"},
        {0xF003, 778, "{\"CHANNEL\":9,\"VEHICLEID\":5}", kNoTask, "a stop of a task that is not running"},
        {0xF003, 779, "{\"CHANNEL\":\"2\",\"VEHICLEID\":5}", kNotAvailable, "CHANNEL as a string"},
        {0xF003, 780, "not json", kCheckNotJson, "a stop text that is not JSON"},
        {0xF008, 781, "{\"CTRLFLAG\":7}", kNoSuchObject, "playback control out of range"},
        {0xF008, 782, "{\"CTRLFLAG\":-1}", kNoSuchObject, "playback control out of range"},
        {0xF008, 783, "{\"CTRLFLAG\":\"1\"}", kNoSuchObject, "CTRLFLAG as a string"},
        {0xF008, 784, "not json", kNoSuchObject, "playback control that is not JSON"},
        {0xF008, 785, "{\"CTRLFLAG\":1,\"VEHICLEID\":77}", kNoTask, "playback control without a playback"},
        {0xF004, 10, "not json", 0, "searches are queued; the worker reports the error"},
        {0x100004, 11, nullptr, 0, "closing the live videos is queued"},
        {0xF002, 12, kLiveText, kDuplicate, "the same vehicle channel again"},
        {0xF007, 13, "{}", kNoSuchObject, "a remote file without a time bar"},
        {-5, 14, "{}", kUnsupported, "no local function named"},
        {0x10000E, 15, "{}", kNoTask, "a picture of no running stream"},
        {0x100013, 16, "{}", kNoTask, "recording of no running stream"},
    };
    // The cases run in order on one group and one server. The 0xF002 duplicate case depends on the
    // live task still running at that point.
    for (const auto& c : cases) {
        EXPECT_EQ(Send(c.code, c.hostNo, c.text, server), c.result) << c.why;
    }
    // The queued search that is not JSON comes back as its answer with the error.
    const auto error = log_.Wait(0x20F004);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->transNo, 10);
    // -2147090432 is 0x80060000 read as a signed 32-bit value, the same as kNoSuchObject.
    // ERRORVALUEH repeats that value in hex.
    EXPECT_EQ(error->text, "{\"ERRORVALUE\":-2147090432,\"ERRORVALUEH\":\"80060000\",\"POS\":4}");
    EXPECT_EQ(error->dataType, SDKV_DATA_SERVER);

    // Nothing of the above touched the running stream, and commands still go out.
    const CmdHistoryEntry entry = Entry(live);
    EXPECT_EQ(entry.cmd.nTransNo, live);
    EXPECT_GT(entry.nStreamId, 0);
    // A zero timeout checks only the lines already received: no close has reached the simulator
    // yet.
    EXPECT_FALSE(sim_->WaitLine({"closed"}, milliseconds(0)));
    EXPECT_EQ(Send(0xF00A, 20, "{\"LAST\":1}", server), 0);
    // 61450 is 0xF00A, so forwarding still works after all the refusals.
    EXPECT_TRUE(sim_->WaitLine({"command type=61450", "{\"LAST\":1}"}));
    // 4660 is 0x1234. The unknown code from the table reached the server with its text unchanged.
    EXPECT_TRUE(sim_->WaitLine({"command type=4660", "{\"B\":2}"}));
    // server + 5 names no logged-in connection, so the command is refused and not sent.
    EXPECT_EQ(Send(0xF00A, 21, "{}", server + 5), kNoSuchObject) << "no such connection";

    // 0x100012 ends every task of the group. The history is already empty when Send returns, and
    // the live stream's close then reaches the simulator.
    EXPECT_EQ(Send(0x100012, 22, nullptr, server), 0) << "stop every task";
    EXPECT_EQ(Group()->HistoryCount(), 0);
    EXPECT_TRUE(sim_->WaitLine({"closed"}));
}

// The SDK swaps the host's transaction number for one of its own before sending, and restores the
// host's number on the answer.
TEST_F(Commands, ServerCommandsCarryTheSdkNumberAndAnswersTheHostsNumber) {
    const int32_t server = StartAndLogin();
    ASSERT_GT(server, 0);
    // DebugCapture gathers the SDK's debug output while it is in scope; the mapping message is
    // looked for below.
    platform::DebugCapture debug;
    ASSERT_EQ(Send(0xF00A, 42, "{\"VEHICLEID\":1}", server), 0);
    const auto line = sim_->WaitLine({"command type=61450"});
    ASSERT_TRUE(line);
    // The number the simulator received must differ from the host's 42 and must appear in the
    // debug line about the swap.
    const int32_t sdkNo = TransNoOf(*line);
    EXPECT_NE(sdkNo, 42) << *line;
    EXPECT_TRUE(debug.contains("to sdk, trans no 42 fixed to " + std::to_string(sdkNo) + " for cmd=0xF00A.\n"))
        << debug.text();

    // The answer to 0xF00A arrives as 0x20F00A. textLen 16 counts the 15 characters of the JSON
    // plus its trailing newline.
    const auto answer = log_.Wait(0x20F00A);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->transNo, 42);
    EXPECT_EQ(answer->text, "{\"ERRORCODE\":0}\n");
    EXPECT_EQ(answer->textLen, 16);
    EXPECT_EQ(answer->dataType, SDKV_DATA_SERVER);
    EXPECT_EQ(answer->value, 0);
    // The answer keeps the request's reply kind 3 and names the server the command went to.
    EXPECT_EQ(answer->replyKind, 3);
    EXPECT_EQ(answer->serverId, server);

    // A command another group's "VIDEOWGRPID" refuses leaves no number behind.
    const int32_t mapped = TheApp().TransTableSize(id_);
    // This VIDEOWGRPID names id_ + 1, a group other than the one being sent through.
    const std::string otherGroup = "{\"VIDEOWGRPID\":" + std::to_string(id_ + 1) + "}";
    EXPECT_EQ(Send(0xF00A, 44, otherGroup.c_str(), server), kNoSuchObject);
    EXPECT_EQ(TheApp().TransTableSize(id_), mapped);

    // Beyond 0xF00B the answer keeps its code.
    ASSERT_EQ(Send(0xF00C, 43, "{}", server), 0);
    // 0xF00C lies above 0xF00B, so its answer keeps the plain code and nothing is delivered as
    // 0x20F00C.
    const auto other = log_.Wait(0xF00C);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->transNo, 43);
    EXPECT_TRUE(log_.WithCode(0x20F00C).empty());
}

TEST_F(Commands, SearchesAreSplitAndTheirAnswersMergedIntoOne) {
    // The temporary config gives the simulator one canned answer per command code. Every
    // sub-request of a search gets that same answer.
    testsupport::TempDir dir("sdk-search");
    const std::string config = dir.write(
        "sim.json",
        R"({"answers":{
          "0xF004":{"type":4,"param":{"ERRORCODE":0,"VEHICLEID":9,
                    "CALENDARS":[{"DATE":"20240601","RESULT":1},{"DATE":"20240602","RESULT":0}]}},
          "0xF006":{"type":6,"param":{"ERRORCODE":0,"VEHICLEID":9,"TIMESEGLIST":[{"ENDTIME":200,"STARTTIME":100}]}},
          "0xF005":{"type":5,"param":{"ERRORCODE":0,"FILES":[1]}}}})");
    // --config makes the simulator load those answers.
    const int32_t server = StartAndLogin({"--config", config});

    // Record types 0 and 3, both modes of type 0: three sub-requests.
    ASSERT_EQ(Send(0xF004, 50, "{\"RECORDTYPE\":9,\"SEARCHMODE\":3,\"VEHICLEID\":9}", server), 0);
    // The merged answer comes as 0x200004, the canned answer's type 4 raised by 0x200000, and
    // carries the host's number 50.
    const auto calendar = log_.Wait(0x200004);
    ASSERT_TRUE(calendar);
    EXPECT_EQ(calendar->transNo, 50);
    // Each sub-request received the same canned calendar, so every field merged into a date
    // repeats that date's RESULT. DATE arrives as a number, although the simulator sent a string.
    EXPECT_EQ(calendar->text,
              "{\"CALENDARS\":[{\"DATE\":20240601,\"RESALARM\":1,\"RESULT\":1,\"RESULT3\":1},"
              "{\"DATE\":20240602,\"RESALARM\":0,\"RESULT\":0,\"RESULT3\":0}],\"ERRORCODE\":0,\"VEHICLEID\":9}\n");
    // 61444 is 0xF004. Collecting the numbers in a set shows whether any two sub-requests shared
    // one.
    std::set<int32_t> numbers;
    for (const char* sub : {"\"RECORDTYPE\":0,\"SEARCHMODE\":0", "\"RECORDTYPE\":0,\"SEARCHMODE\":1",
                            "\"RECORDTYPE\":3,\"SEARCHMODE\":0"}) {
        const auto line = sim_->WaitLine({"command type=61444", sub});
        ASSERT_TRUE(line) << sub;
        numbers.insert(TransNoOf(*line));
    }
    EXPECT_EQ(numbers.size(), 3u) << "each sub-request has a number of its own";

    // Record types 0 and 1 on channels 1 and 2: four sub-requests.
    ASSERT_EQ(Send(0xF006, 51, "{\"CHANNEL\":3,\"RECORDTYPE\":3,\"VEHICLEID\":9}", server), 0);
    const auto timeBar = log_.Wait(0x200006);
    ASSERT_TRUE(timeBar);
    EXPECT_EQ(timeBar->transNo, 51);
    Json::Value merged;
    ASSERT_TRUE(jsontext::Parse(timeBar->text.c_str(), &merged));
    ASSERT_EQ(merged["TIMESEGLIST"].size(), 4u) << timeBar->text;
    // The low bit of each segment's DATATYPE must split the four segments into two and two.
    int perType[2] = {0, 0};
    for (const Json::Value& s : merged["TIMESEGLIST"]) {
        EXPECT_EQ(s["STARTTIME"].asInt(), 100);
        perType[s["DATATYPE"].asInt() & 1]++;
    }
    EXPECT_EQ(perType[0], 2);
    EXPECT_EQ(perType[1], 2);

    // A file search goes out whole and comes back as it is.
    ASSERT_EQ(Send(0xF005, 52, "{\"VEHICLEID\":9}", server), 0);
    // A file search is not split. Its answer comes as 0x200005, from the canned type 5, and its
    // text is unchanged apart from a trailing newline.
    const auto files = log_.Wait(0x200005);
    ASSERT_TRUE(files);
    EXPECT_EQ(files->transNo, 52);
    EXPECT_EQ(files->text, "{\"ERRORCODE\":0,\"FILES\":[1]}\n");

    // One answer each; nothing of the searches is left behind.
    EXPECT_TRUE(testsupport::StaysFalse([&] { return log_.WithCode(0x200004).size() > 1; }, milliseconds(200)));
    EXPECT_EQ(log_.WithCode(0x200006).size(), 1u);
    // After all three searches, the pending searches, the history and the number table are empty.
    EXPECT_EQ(Group()->SearchCount(), 0);
    EXPECT_EQ(Group()->HistoryCount(), 0);
    EXPECT_EQ(TheApp().TransTableSize(id_), 0);
}

TEST_F(Commands, SearchesCarryTheDeviceTypeWithTheSecondStreamLayout) {
    testsupport::TempDir dir("sdk-typefor");
    // With typefor=1 loaded, the marked commands gain a DEVICETYPE member, as the simulator lines
    // checked below show. The setting is reloaded without it once the sends are done.
    TheApp().LoadOcxSetting(dir.write("ocxsetting.ini", "[resource]\ntypefor=1\n"));
    // A playback without a time range: the simulator without its recorder takes it.
    const int32_t server = StartAndLogin({"--no-library"});
    RecordingHandler& handler = NewHandler(Group());
    // The playback uses host number 62, the same number the 0xF008 control below uses, so that
    // control finds this task.
    const int32_t play = AddTask(0xF007, 62, "{\"CHANNEL\":3,\"VEHICLEID\":1}", server, &handler);
    ASSERT_EQ(LoginTask(play), 0u);
    // The results are kept and checked only after the setting is restored, so a failing assertion
    // cannot leave typefor on for later tests.
    const int32_t timeBar = Send(0xF006, 60, "{\"CHANNEL\":0,\"RECORDTYPE\":1}", server);
    const int32_t notJson = Send(0xF004, 61, "not json", server);
    const int32_t files = Send(0xF005, 63, "{\"VEHICLEID\":9}", server);
    const int32_t control = Send(0xF008, 62, "{\"CTRLFLAG\":1}", server);
    // 61445 is 0xF005. Once the file search is seen, every send above has been handled, so the
    // setting can be put back.
    EXPECT_TRUE(sim_->WaitLine({"command type=61445"}));
    TheApp().LoadOcxSetting(dir.write("ocxsetting.ini", "[resource]\n"));
    EXPECT_EQ(timeBar, 0);
    // With marking on, the not-JSON search is refused at once. Without marking, it was queued and
    // returned 0.
    EXPECT_EQ(notJson, static_cast<int32_t>(0x80F00018u)) << "the text to mark is not JSON";
    EXPECT_EQ(files, 0);
    EXPECT_EQ(control, 0);
    // The marked texts are longer than the host's: all of each reaches the server.
    EXPECT_TRUE(sim_->WaitLine(
        {"command type=61446", "param={\"CHANNEL\":0,\"DEVICETYPE\":53251,\"RECORDTYPE\":0}"}));
    EXPECT_TRUE(sim_->WaitLine({"command type=61445", "param={\"DEVICETYPE\":53251,\"VEHICLEID\":9}"}));
    // 61448 is 0xF008. The control text gains CHANNEL 3 from the playback request as well as
    // DEVICETYPE.
    EXPECT_TRUE(sim_->WaitLine({"command type=61448", "param={\"CHANNEL\":3,\"CTRLFLAG\":1,\"DEVICETYPE\":53251}"}));
    // Any answer to the file search must carry no POS, since a POS accompanies an error.
    for (const HostEvent& e : log_.WithCode(0x20F005)) {
        EXPECT_EQ(e.text.find("POS"), std::string::npos) << "no error for the file search: " << e.text;
    }
}

TEST_F(Commands, PlaybackControlOfARunningPlayback) {
    const int32_t server = StartAndLogin({"--no-library"});
    RecordingHandler& handler = NewHandler(Group());
    // PLATECOLOR is given here but does not appear in the control texts checked below; CHANNEL and
    // MULPLAY do.
    const int32_t play =
        AddTask(0xF007, 30, "{\"CHANNEL\":3,\"MULPLAY\":0,\"PLATECOLOR\":2,\"VEHICLEID\":1}", server, &handler);
    ASSERT_EQ(LoginTask(play), 0u);
    // 61447 is 0xF007.
    ASSERT_TRUE(sim_->WaitLine({"register type=61447"}));
    // The task's SDK number is matched with a trailing space, so that "transno=3" cannot also
    // match "transno=31".
    const std::string number = "transno=" + std::to_string(play) + " ";

    EXPECT_EQ(Send(0xF008, 30, "{\"CTRLFLAG\":1,\"PLAYSPEED\":0}", server), 0);
    EXPECT_TRUE(sim_->WaitLine(
        {"command type=61448", number, "param={\"CHANNEL\":3,\"CTRLFLAG\":1,\"MULPLAY\":0,\"PLAYSPEED\":0}"}));
    // Slow speeds stay with the decoder.
    EXPECT_EQ(Send(0xF008, 30, "{\"CTRLFLAG\":3,\"PLAYSPEED\":-2}", server), 0);
    EXPECT_EQ(Send(0xF008, 30, "{\"CTRLFLAG\":4,\"PLAYSPEED\":0}", server), 0);
    // Waiting for the later CTRLFLAG 4 line first means the slow-speed control would already have
    // arrived had it been sent. A zero timeout is then enough.
    EXPECT_TRUE(sim_->WaitLine({"command type=61448", "\"CTRLFLAG\":4"}));
    EXPECT_FALSE(sim_->WaitLine({"\"PLAYSPEED\":-2"}, milliseconds(0)));
    // The handler saw all three controls. The slow one was completed with CHANNEL and MULPLAY just
    // like the forwarded ones.
    const std::vector<std::string> controls = handler.Controls();
    ASSERT_EQ(controls.size(), 3u);
    EXPECT_EQ(controls[1], "{\"CHANNEL\":3,\"CTRLFLAG\":3,\"MULPLAY\":0,\"PLAYSPEED\":-2}\n");

    // Stop: the stop of a playback goes out and the task is gone with its decoder.
    EXPECT_EQ(Send(0xF008, 30, "{\"CTRLFLAG\":2}", server), 0);
    // The stop goes out with PLAYSPEED and TIME added as 0, and the simulator then closes the
    // stream.
    EXPECT_TRUE(sim_->WaitLine({"command type=61448", number, "\"CTRLFLAG\":2,\"PLAYSPEED\":0,\"TIME\":0"}));
    EXPECT_TRUE(sim_->WaitLine({"closed"}));
    EXPECT_EQ(Group()->HistoryCount(), 0);
    EXPECT_EQ(decoder_.Closed(), std::vector<CMediaDataHandler*>{&handler});
    // The same host number after the stop finds no task.
    EXPECT_EQ(Send(0xF008, 30, "{\"CTRLFLAG\":1}", server), kNoTask);
}

TEST_F(Commands, AStopSendsTheStopOfItsKindAndFreesTheTask) {
    // Each kind pairs a live request with the stop text expected for it. DATATYPE 0 stops with
    // CTRLFLAG 0, and DATATYPE 2 with CTRLFLAG 4.
    const struct {
        const char* request;
        const char* stop;
    } kinds[] = {
        {"{\"CHANNEL\":2,\"DATATYPE\":0,\"VEHICLEID\":5}", "param={\"CHANNEL\":2,\"CTRLFLAG\":0,\"STOP\":0,\"SWICH\":0}"},
        {"{\"CHANNEL\":99,\"DATATYPE\":2,\"VEHICLEID\":5}", "param={\"CHANNEL\":99,\"CTRLFLAG\":4,\"STOP\":0,\"SWICH\":0}"},
    };
    const int32_t server = StartAndLogin();
    // Host numbers 80 and 81 give each kind its own task.
    int hostNo = 80;
    for (const auto& k : kinds) {
        RecordingHandler& handler = NewHandler(Group());
        const int32_t task = AddTask(0xF002, hostNo, k.request, server, &handler);
        ASSERT_EQ(LoginTask(task), 0u);
        // The host stops by its own number; the text names the vehicle.
        EXPECT_EQ(Send(0xF003, hostNo, "{\"VEHICLEID\":5}", server), 0);
        // 61443 is 0xF003. The stop that goes out carries the task's SDK number, not the host's.
        EXPECT_TRUE(sim_->WaitLine({"command type=61443", "transno=" + std::to_string(task) + " ", k.stop}))
            << k.request;
        // The history entry is gone and the task's decoder was closed last.
        EXPECT_FALSE(Group()->GetHistoryEntry(task, nullptr));
        EXPECT_EQ(decoder_.Closed().back(), &handler);
        // A second stop for the same host number finds nothing.
        EXPECT_EQ(Send(0xF003, hostNo, "{\"VEHICLEID\":5}", server), kNoTask) << "stopped once";
        ++hostNo;
    }
}

TEST_F(Commands, DeletingAGroupWithSessionsOpenLeavesNothingOfIt) {
    // --silent 0xF004 keeps the simulator from answering searches, so the search below stays
    // pending.
    const int32_t server = StartAndLogin({"--silent", "0xF004", "--no-library"});
    RecordingHandler& first = NewHandler(Group());
    RecordingHandler& second = NewHandler(Group());
    const int32_t a = AddTask(0xF002, 90, kLiveText, server, &first);
    const int32_t b = AddTask(0xF007, 91, "{\"CHANNEL\":1,\"VEHICLEID\":5}", server, &second);
    ASSERT_EQ(LoginTask(a), 0u);
    ASSERT_EQ(LoginTask(b), 0u);
    // A download waiting for its resend, and a search that is never answered.
    CUiGroupIn3::SetResendDelayForTests(30000);
    const int32_t c = AddTask(0xF007, 92, "{\"CHANNEL\":2,\"SAVETO\":\"/nonexistent/x.avi\",\"VEHICLEID\":5}",
                              server, nullptr, true);
    // RECORDTYPE 3 with SEARCHMODE 1 is split. Seeing its sub-request with RECORDTYPE 1 shows that
    // the search is out and pending.
    ASSERT_EQ(Send(0xF004, 93, "{\"RECORDTYPE\":3,\"SEARCHMODE\":1}", server), 0);
    ASSERT_TRUE(sim_->WaitLine({"command type=61444", "\"RECORDTYPE\":1"}));
    EXPECT_GT(Group()->SearchCount(), 0);
    (void)c;
    // A positive count under the resend's tag shows the download's command is held. After deletion
    // the count must reach zero.
    EXPECT_GT(BKP_OutstandingBlocksOf("UiGroupIn3.sendnetcmd3", nullptr), 0);

    const int32_t id = id_;
    // id_ is cleared so the fixture does not delete the group a second time.
    id_ = -1;
    EXPECT_EQ(sdkv_DeleteUi(id), 0);
    // A second delete of the same id no longer finds the group.
    EXPECT_EQ(sdkv_DeleteUi(id), kNoSuchObject);
    // Nothing remains allocated under any of the group's three tags.
    EXPECT_EQ(BKP_OutstandingBlocksOf("UiGroupIn3.sendnetcmd3", nullptr), 0);
    EXPECT_EQ(BKP_OutstandingBlocksOf("UiGroupIn3", nullptr), 0);
    EXPECT_EQ(BKP_OutstandingBlocksOf("UiGroupIn3.event3", nullptr), 0);
    EXPECT_EQ(decoder_.Closed().size(), 2u) << "both decoders closed";
    EXPECT_EQ(decoder_.deletedGroups, std::vector<int32_t>{id});
    // The transaction table reports -1 for a group that no longer has one.
    EXPECT_EQ(TheApp().TransTableSize(id), -1);
    // Both media sessions and the command session are closed.
    for (const char* s : {"session 1 closed", "session 2 closed", "session 3 closed"}) {
        EXPECT_TRUE(sim_->WaitLine({s})) << s;
    }
}

TEST_F(Commands, CommandsForAGroupBeingDeletedAreRefusedWhileOthersRun) {
    const int32_t server = StartAndLogin();
    // A second group that must not notice.
    const int32_t other = sdkv_CreateUi(host_);
    ASSERT_GT(other, 0);
    EventLog otherLog;
    ASSERT_EQ(sdkv_RegistIntCallback(&otherLog, &EventLog::Callback, other), 0);
    videosdk_userinfo user = UserFor(other, sim_->Port());
    ASSERT_EQ(sdkv_login(&user), 0);

    // These atomics are shared with the sender thread. Any return other than 0 or kNoSuchObject
    // counts as unexpected.
    std::atomic<bool> deleted{false};
    std::atomic<int> unexpected{0};
    std::atomic<int> refused{0};
    const int32_t id = id_;
    std::thread sender([&] {
        // Bounded: until the group is gone, and a few more.
        for (int i = 0, after = 0; i < 20000 && after < 50; ++i) {
            videosdk_cmd_info cmd{};
            // Sends alternate between 0x100004 and 0xF00A, so both paths race the deletion.
            cmd.nCmd = (i % 2) ? 0x100004 : 0xF00A;
            cmd.nTransNo = i + 1;
            cmd.pText = const_cast<char*>("{}");
            cmd.nTextLen = 2;
            cmd.nGroupId = id;
            cmd.nServerId = server;
            cmd.nReplyKind = 3;
            const int32_t rc = sdkv_netmsg(&cmd);
            if (rc == kNoSuchObject) {
                ++refused;
            } else if (rc != 0) {
                ++unexpected;
            }
            after += deleted.load() ? 1 : 0;
        }
    });
    // Deletion starts only once a forwarded command has reached the simulator, so the sender is
    // known to be running during it.
    ASSERT_TRUE(sim_->WaitLine({"command type=61450"}));
    id_ = -1;
    EXPECT_EQ(sdkv_DeleteUi(id), 0);
    deleted = true;
    sender.join();
    EXPECT_EQ(unexpected.load(), 0);
    // At least the last 50 sends follow the deletion, so at least 50 must be refused.
    EXPECT_GE(refused.load(), 50);

    // The other group goes on.
    videosdk_cmd_info cmd{};
    // Only nCmd and nGroupId are set here. The lookup of the deleted group fails before any other
    // field is used.
    cmd.nCmd = 0x100004;
    cmd.nGroupId = id;
    EXPECT_EQ(sdkv_netmsg(&cmd), kNoSuchObject) << "the deleted group is not found";
    cmd.nCmd = 0xF00A;
    cmd.nTransNo = 5;
    cmd.pText = const_cast<char*>("{\"OTHER\":1}");
    cmd.nTextLen = 11;
    cmd.nGroupId = other;
    cmd.nServerId = user.nServerId;
    cmd.nReplyKind = 3;
    EXPECT_EQ(sdkv_netmsg(&cmd), 0);
    const auto answer = otherLog.Wait(0x20F00A);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->transNo, 5);
    // The callback is unregistered before otherLog goes out of scope, and then the second group is
    // deleted.
    sdkv_RegistIntCallback(nullptr, nullptr, other);
    EXPECT_EQ(sdkv_DeleteUi(other), 0);
}
