// The worker's resends, with the pause shortened: a broken stream is requested
// again, downloads give up, live streams never do.
#include <regex>

#include "GroupFixture.h"
#include "platform/DebugSink.h"

using namespace sdktest;

namespace {

// A live request: no SAVETO, and AddTask is called for it without the download flag.
const char* kLiveText = "{\"CHANNEL\":1,\"DATATYPE\":0,\"VEHICLEID\":3}";
// The download request, added with AddTask's last argument true; the folder in SAVETO does not
// matter to these tests, which never get as far as writing the file.
const char* kDownloadText = "{\"CHANNEL\":1,\"SAVETO\":\"/nonexistent/a.avi\",\"VEHICLEID\":3}";

// Counts the captured debug entries that hold part anywhere; an entry holding it twice still
// counts once, so each entry stands for one logged attempt or failure.
size_t Count(const platform::DebugCapture& capture, const std::string& part) {
    size_t n = 0;
    for (const std::string& e : capture.entries()) {
        n += e.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
}

// Adds nothing to GroupTest; it gives these tests their own suite name.
class Resend : public GroupTest {};

}  // namespace

TEST_F(Resend, ABrokenStreamIsRequestedAgainAfterThePauseAndReportsItsConnection) {
    // The pause is shortened to 300 ms so the resend comes due within the test; the real 20 s
    // pause is checked by its own test.
    CUiGroupIn3::SetResendDelayForTests(300);
    testsupport::TempDir dir("sdk-resend");
    // The first media connection breaks; the one of the resend stays.
    const int32_t server = StartAndLogin(
        {"--config", dir.write("sim.json", R"({"rules":[{"match":{"index":1},"faults":{"close_after_ms":200}}]})")});
    RecordingHandler& handler = NewHandler(Group());
    const int32_t task = AddTask(0xF002, 17, kLiveText, server, &handler);
    platform::DebugCapture debug;
    // Logs the task in and opens the first media session, the one the simulator's rule closes
    // after 200 ms.
    ASSERT_EQ(LoginTask(task), 0u);

    const auto logined = log_.Wait(0x10000C);
    ASSERT_TRUE(logined) << debug.text();
    // The second session's register line shows the request really went out again, not just that a
    // report was logged.
    EXPECT_TRUE(sim_->WaitLine({"session 2 register type=61442"}));
    EXPECT_EQ(logined->transNo, 17);
    EXPECT_EQ(logined->text,
              "{\"CMDTYPE\":\"CTSSTATE\",\"CTSSTATE\":{\"FROM\":\"MEDIA\",\"STATE\":\"LOGINED\"},\"MSGTYPE\":2158594}\n");
    // Value, data type and reply kind are those the connection report carries to the host for this
    // task.
    EXPECT_EQ(logined->value, 3);
    EXPECT_EQ(logined->dataType, SDKV_DATA_LOCAL);
    EXPECT_EQ(logined->replyKind, 3);
    // Not before the pause had passed since the break.
    const auto sinceBreak =
        std::chrono::duration_cast<milliseconds>(logined->at - handler.BreakAt()).count();
    // 299 rather than 300 leaves one millisecond for rounding between the handler's clock and the
    // log's.
    EXPECT_GE(sinceBreak, 299);
    // Reason id 21 is the decoder notification that the next test lists among the four that
    // schedule a resend.
    EXPECT_TRUE(debug.contains("after 300 msecond will resend video request command, transno=" +
                               std::to_string(task) + ", reason id=21.\n"))
        << debug.text();
    EXPECT_TRUE(debug.contains("start resend media command 0xF002 to media server, transno=" +
                               std::to_string(task) + ".\n"));

    // Running again: no resend pending, a stream of its own.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Entry(task).nResendDelay == -1; }));
    // After the resend the entry has a new stream, its fail tick and in-progress flag are reset,
    // and nRetryCount shows one resend so far.
    const CmdHistoryEntry e = Entry(task);
    EXPECT_GT(e.nStreamId, 0);
    EXPECT_EQ(e.nFailTick, 0u);
    EXPECT_EQ(e.bInProgress, 0);
    EXPECT_EQ(e.nRetryCount, 1);
}

TEST_F(Resend, OnlyTheDecodersBreakNotificationsScheduleAResend) {
    // A pause this long keeps any scheduled resend from running while the entry is read.
    CUiGroupIn3::SetResendDelayForTests(30000);  // none of them comes due here
    const struct {
        int32_t source;
        int32_t message;
        bool scheduled;
    } cases[] = {
        {1, 2, true}, {1, 4, true}, {1, 21, true}, {1, 22, true},
        {1, 3, false}, {1, 20, false}, {1, 23, false}, {2, 21, false}, {3, 21, false},
    };
    // Each case gets its own handler and task, with host numbers counting up from 100, so no case
    // sees another's state.
    int hostNo = 100;
    for (const auto& c : cases) {
        RecordingHandler& handler = NewHandler(nullptr);
        const int32_t task = AddTask(0xF002, hostNo++, kLiveText, 1, &handler);
        // Taken before the notification so the fail tick it records can be bounded.
        const uint32_t before = platform::GetTickCount();
        Group()->Notify(c.source, &handler, c.message, nullptr);
        const CmdHistoryEntry e = Entry(task);
        SCOPED_TRACE(std::to_string(c.source) + "/" + std::to_string(c.message));
        if (c.scheduled) {
            EXPECT_EQ(e.nResendDelay, 30000);
            EXPECT_EQ(e.nRetryCount, 1);
            EXPECT_EQ(e.nStreamId, -1);
            // The subtraction is unsigned: a fail tick earlier than before would wrap to a huge
            // number and fail too, so this checks both that the tick is not earlier and that it is
            // within 1000 ms.
            EXPECT_LE(e.nFailTick - before, 1000u);
            // A fresh schedule starts its pause at the failure itself.
            EXPECT_EQ(e.nScheduleTick, e.nFailTick);
        } else {
            EXPECT_EQ(e.nResendDelay, -1);
            EXPECT_EQ(e.nRetryCount, 0);
        }
        Group()->CheckCommandByTransNo(task);
    }
    // A handler of no task, and no handler at all, change nothing.
    RecordingHandler& stranger = NewHandler(nullptr);
    // This task has no handler, and the stranger handler has no task, so neither notification can
    // find an entry to schedule.
    const int32_t task = AddTask(0xF002, 200, kLiveText, 1, nullptr);
    Group()->Notify(1, &stranger, 21, nullptr);
    Group()->Notify(1, nullptr, 21, nullptr);
    EXPECT_EQ(Entry(task).nResendDelay, -1);
}

TEST_F(Resend, ADownloadRefusedByTheServerIsGivenUpAtOnce) {
    CUiGroupIn3::SetResendDelayForTests(100);
    // The simulator refuses each registration with error code 3, which its log line shows as
    // "errorcode=3".
    const int32_t server = StartAndLogin({"--refuse", "3"});
    const int32_t task = AddTask(0xF007, 21, kDownloadText, server, nullptr, true);
    // Puts the task straight into the pending-resend state, so no stream has to break first.
    ScheduleResend(task, 100);

    const auto failed = log_.Wait(0x10000A);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->transNo, 21);
    // A refusal carries the server's error in ERRORCODE, unlike a connection failure in the next
    // test.
    EXPECT_EQ(failed->text, "{\"CMDTYPE\":\"DOWNLOADSTATE\",\"DOWNLOADSTATE\":{\"ERRORCODE\":2148007939,\"STATE\":0}}\n");
    EXPECT_EQ(failed->value, 3);
    EXPECT_EQ(failed->dataType, SDKV_DATA_LOCAL);
    EXPECT_TRUE(sim_->WaitLine({"session 1 register", "errorcode=3"}));
    // One try only.
    EXPECT_TRUE(testsupport::StaysFalse([&] { return bool(sim_->WaitLine({"session 2 register"}, milliseconds(0))); },
                                        milliseconds(500)));
    // The entry stays in history, with no resend pending and exactly one failure report sent to
    // the host.
    EXPECT_EQ(Entry(task).nResendDelay, -1);
    EXPECT_EQ(log_.WithCode(0x10000A).size(), 1u);
}

TEST_F(Resend, AFailingDownloadIsTriedFiveTimesThenGivenUp) {
    CUiGroupIn3::SetResendDelayForTests(50);
    // A port nothing listens on, so every media login of a resend fails.
    const int32_t server = LoginTo(DeadPort());
    ASSERT_GT(server, 0);
    platform::DebugCapture debug;
    const int32_t task = AddTask(0xF007, 22, kDownloadText, server, nullptr, true);
    ScheduleResend(task, 50);

    const auto failed = log_.Wait(0x10000A);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->transNo, 22);
    EXPECT_EQ(failed->text, "{\"CMDTYPE\":\"DOWNLOADSTATE\",\"DOWNLOADSTATE\":{\"STATE\":0}}\n")
        << "a connection failure is no refusal: no error code";
    const std::string attempt = "start resend media command 0xF007 to media server, transno=" + std::to_string(task);
    // The first failure finds the retry count 0; the fifth finds it above 3.
    EXPECT_EQ(Count(debug, attempt), 5u);
    // Each of the five attempts logs its own failure line.
    EXPECT_EQ(Count(debug, "resend media command to media server, transno=" + std::to_string(task) + " failed"), 5u);
    // Over another 300 ms, six pauses' worth, no sixth attempt starts.
    EXPECT_TRUE(testsupport::StaysFalse([&] { return Count(debug, attempt) > 5; }, milliseconds(300)));
    const CmdHistoryEntry e = Entry(task);
    // The entry is left in history with its resend cleared.
    EXPECT_EQ(e.nResendDelay, -1);
    EXPECT_EQ(e.nRetryCount, 4);
}

TEST_F(Resend, ALiveStreamIsTriedAgainForAsLongAsItRuns) {
    CUiGroupIn3::SetResendDelayForTests(30);
    const int32_t server = LoginTo(DeadPort());
    platform::DebugCapture debug;
    // A live request, without the download flag, so it has no try limit.
    const int32_t task = AddTask(0xF002, 23, kLiveText, server, nullptr);
    ScheduleResend(task, 30);
    const std::string attempt = "start resend media command 0xF002 to media server, transno=" + std::to_string(task);
    // Eight attempts is more than the five a download gets, so the live stream has outlasted the
    // download limit.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Count(debug, attempt) >= 8; }));
    // A live stream that keeps failing sends no failure report to the host.
    EXPECT_TRUE(log_.WithCode(0x10000A).empty());
    // Between attempts the pending pause stays at the configured 30 ms.
    EXPECT_EQ(Entry(task).nResendDelay, 30);

    // Stopped, it is tried no more.
    EXPECT_EQ(Send(0xF003, 23, nullptr, server), 0);
    const size_t tries = Count(debug, attempt);
    // tries + 1 allows for one attempt already under way when the stop arrived.
    EXPECT_TRUE(testsupport::StaysFalse([&] { return Count(debug, attempt) > tries + 1; }, milliseconds(300)));
}

TEST_F(Resend, AStreamStoppedWhileItLogsInAgainIsLoggedOut) {
    CUiGroupIn3::SetResendDelayForTests(50);
    // The simulator answers after 1000 ms, so the resend's login is still running when the stop
    // comes.
    const int32_t server = StartAndLogin({"--delay-ms", "1000"});
    RecordingHandler& handler = NewHandler(Group());
    const int32_t task = AddTask(0xF002, 24, kLiveText, server, &handler);
    ScheduleResend(task, 50);
    // bInProgress is 1 while the resend's login runs.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Entry(task).bInProgress == 1; }));
    ASSERT_TRUE(sim_->WaitLine({"session 1 register"}));
    EXPECT_EQ(Send(0xF003, 24, "{\"CHANNEL\":1,\"VEHICLEID\":3}", server), 0);
    // The stop removes the entry at once, though its login has not yet answered.
    EXPECT_EQ(Group()->HistoryCount(), 0);
    // The late login finds its task gone and gives its stream up again.
    EXPECT_TRUE(sim_->WaitLine({"session 1 closed"}));
    EXPECT_TRUE(testsupport::StaysFalse([&] { return !log_.WithCode(0x10000C).empty(); }, milliseconds(200)))
        << "no connection is reported for a stopped task";
}
