// Remote files and searches: a broken download continues into its next file,
// requests the host numbered 0 keep their own entries, repeats and answers
// that come at the wrong time change nothing.
#include <set>

#include "DownloadRestart.h"
#include "GroupFixture.h"
#include "JsonText.h"
#include "platform/DebugSink.h"

using namespace sdktest;

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t Code(uint32_t c) { return static_cast<int32_t>(c); }
constexpr int64_t kDay = 1717200000;  // 2024-06-01 00:00:00 UTC

std::string FailedAt(int64_t timeLow) {
    return "{\"CMDTYPE\":\"DOWNLOADSTATE\",\"DOWNLOADSTATE\":{\"PACNT\":3,\"PTSH\":0,\"PTSL\":5,\"STATE\":0,"
           "\"TIMEH\":0,\"TIMEL\":" + std::to_string(timeLow) + "}}\n";
}

class RemoteFiles : public GroupTest {
protected:
    void TearDown() override {
        downloadrestart::SetDelayUnitForTests(0);
        GroupTest::TearDown();
    }
    using GroupTest::Send;
    int32_t Send(int32_t code, int32_t hostNo, const std::string& text, int32_t serverId) {
        return GroupTest::Send(code, hostNo, text.c_str(), serverId);
    }
    Json::Value TextOf(int32_t sdkNo) {
        std::string text;
        Json::Value root;
        EXPECT_TRUE(Group()->GetHistoryEntry(sdkNo, nullptr, &text));
        EXPECT_TRUE(jsontext::Parse(text.c_str(), &root)) << text;
        return root;
    }
    // The host's download of channel 1 from start to start + 600 into file, as
    // the control asks for it ("VIDEOTYPE" 2).
    static std::string Download(int32_t vehicle, int64_t start, const std::string& file) {
        const std::string s = std::to_string(start);
        const std::string e = std::to_string(start + 600);
        return "{\"CHANNEL\":1,\"ENDTIME\":" + e + ",\"PLATECOLOR\":1,\"SAVETO\":\"" + file + "\",\"STARTTIME\":" + s +
               ",\"TIMEBAR\":\"{\\\"TIMESEGLIST\\\":[{\\\"CHANNEL\\\":1,\\\"ENDTIME\\\":" + std::to_string(kDay + 86399) +
               ",\\\"STARTTIME\\\":" + std::to_string(kDay) + "}]}\",\"VEHICLEID\":" + std::to_string(vehicle) +
               ",\"VIDEOTYPE\":2}";
    }
};

}  // namespace

TEST(DownloadRestart, FileNamesAndPausesOfTheNextTries) {
    const struct {
        const char* saveTo;
        int k;
        const char* next;
    } cases[] = {
        {"/d/clip.avi", 1, "/d/clip(1).avi"},
        {"/d/clip(1).avi", 2, "/d/clip(2).avi"},
        {"/d/clip(2).avi", 3, "/d/clip(3).avi"},
        {"/d/clip.AVI", 1, "/d/clip(1).avi"},
        {"/d/clip", 1, "/d/clip(1).avi"},
        {"/d/take(1).avi", 1, "/d/take(1)(1).avi"},  // the host's own "(1)" is no restart's
        {"/d/clip(5).avi", 2, "/d/clip(5)(2).avi"},
        {"c:\\rec\\a.avi", 1, "c:\\rec\\a(1).avi"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(downloadrestart::FileName(c.saveTo, c.k), c.next) << c.saveTo << " try " << c.k;
    }
    EXPECT_EQ(downloadrestart::DelayMs(1), 5000);
    EXPECT_EQ(downloadrestart::DelayMs(2), 15000);
    EXPECT_EQ(downloadrestart::DelayMs(3), 25000);
}

// Each failure of a download moves its entry on: the next file, the start
// where the stream stopped, the segments cut to what is left, the growing
// pause; the host hears nothing of it until the fourth failure, which ends
// the download.
TEST_F(RemoteFiles, AFailedDownloadContinuesFromWhereItStoppedThreeTimes) {
    const std::string text =
        "{\"CHANNEL\":1,\"PLATECOLOR\":1,\"SAVETO\":\"/rec/a.avi\",\"STARTTIME\":" + std::to_string(kDay + 600) +
        ",\"TIMESEGLIST\":[{\"CHANNEL\":1,\"ENDTIME\":" + std::to_string(kDay + 1200) +
        ",\"STARTTIME\":" + std::to_string(kDay + 600) + "}],\"VEHICLEID\":2}";
    const int32_t task = AddTask(0xF007, 63, text, 1, nullptr, true);
    const int16_t pauses[] = {5000, 15000, 25000};
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        const std::string failed = FailedAt(kDay + 600 + 100 * k);
        videosdk_cmd_info r = Record(id_, 3, 0x10000A, task, failed.c_str());
        EXPECT_EQ(Group()->Event(&r), 0u);
        EXPECT_TRUE(log_.All().empty()) << "a failure that is restarted does not reach the host";
        const CmdHistoryEntry e = Entry(task);
        EXPECT_EQ(e.nNextTry, k);
        EXPECT_EQ(e.nResendDelay, pauses[k - 1]);
        EXPECT_EQ(e.nStreamId, -1);
        const Json::Value now = TextOf(task);
        EXPECT_EQ(now["SAVETO"].asString(), "/rec/a(" + std::to_string(k) + ").avi");
        EXPECT_EQ(now["STARTTIME"].asInt64(), kDay + 600 + 100 * k);
        ASSERT_EQ(now["TIMESEGLIST"].size(), 1u);
        EXPECT_EQ(now["TIMESEGLIST"][0]["STARTTIME"].asInt64(), kDay + 600 + 100 * k) << "what is left of it";
        EXPECT_EQ(now["TIMESEGLIST"][0]["ENDTIME"].asInt64(), kDay + 1200);
    }
    const std::string last = FailedAt(kDay + 1000);
    videosdk_cmd_info r = Record(id_, 3, 0x10000A, task, last.c_str());
    EXPECT_EQ(Group()->Event(&r), 0u);
    const auto got = log_.WithCode(0x10000A);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].transNo, 63);
    EXPECT_EQ(got[0].text, last);
    EXPECT_FALSE(Group()->GetHistoryEntry(task, nullptr)) << "over: a new download of the channel may start";
}

// A stream that broke before its first frame starts again where it started;
// a playback's failure is no download's and goes to the host as it is.
TEST_F(RemoteFiles, OnlyDownloadsRestartAndANoTimeKeepsTheStart) {
    const std::string text = "{\"CHANNEL\":1,\"SAVETO\":\"/rec/b.avi\",\"STARTTIME\":" + std::to_string(kDay + 60) +
                             ",\"TIMESEGLIST\":[{\"CHANNEL\":1,\"ENDTIME\":" + std::to_string(kDay + 600) +
                             ",\"STARTTIME\":" + std::to_string(kDay) + "}],\"VEHICLEID\":3}";
    const int32_t download = AddTask(0xF007, 64, text, 1, nullptr, true);
    const std::string nothing = FailedAt(0);
    videosdk_cmd_info r = Record(id_, 3, 0x10000A, download, nothing.c_str());
    Group()->Event(&r);
    EXPECT_EQ(TextOf(download)["STARTTIME"].asInt64(), kDay + 60);
    EXPECT_EQ(TextOf(download)["SAVETO"].asString(), "/rec/b(1).avi");

    RecordingHandler& handler = NewHandler(nullptr);
    const int32_t playback = AddTask(0xF007, 65, "{\"CHANNEL\":1,\"VEHICLEID\":3}", 1, &handler);
    r = Record(id_, 3, 0x10000A, playback, nothing.c_str());
    Group()->Event(&r);
    const auto got = log_.WithCode(0x10000A);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].transNo, 65);
    EXPECT_TRUE(Group()->GetHistoryEntry(playback, nullptr));
}

// Against the simulator, every session of which breaks part-way: the download
// is logged in again after each pause, from where the last one stopped, into
// a(1).avi, a(2).avi and a(3).avi; the fourth failure reaches the host.
TEST_F(RemoteFiles, ABrokenDownloadIsLoggedInAgainIntoItsNextFiles) {
    testsupport::TempDir dir("sdk-restart");
    downloadrestart::SetDelayUnitForTests(100);
    const int32_t server = StartAndLogin({"--close-after-bytes", "150000"});
    ASSERT_EQ(Send(0xF007, 66, Download(2, kDay + 3600, dir.file("a.avi")), server), kOk);
    const auto failed = log_.Wait(0x10000A, milliseconds(60000));
    ASSERT_TRUE(failed) << "no final failure";
    // Progress reports come first; the last state is the failure.
    testsupport::WaitUntil(
        [&] {
            const auto all = log_.WithCode(0x10000A);
            return all.back().text.find("\"STATE\":0") != std::string::npos;
        },
        milliseconds(60000));
    const HostEvent last = log_.WithCode(0x10000A).back();
    EXPECT_EQ(last.transNo, 66);
    EXPECT_NE(last.text.find("\"STATE\":0"), std::string::npos) << last.text;
    EXPECT_EQ(log_.WithCode(0x10000C).size(), 4u) << "the first login and three restarts";
    const std::vector<std::string> registers = sim_->Matching({"register type=61447", "\"VEHICLEID\":2"});
    ASSERT_EQ(registers.size(), 4u);
    int64_t previous = 0;
    for (const std::string& line : registers) {
        const size_t at = line.find("\"STARTTIME\":");
        ASSERT_NE(at, std::string::npos) << line;
        const int64_t start = std::stoll(line.substr(at + 12));
        EXPECT_GE(start, previous == 0 ? kDay + 3600 : previous + 1) << "each try starts where the last one stopped";
        previous = start;
    }
    for (const char* name : {"a.avi", "a(1).avi", "a(2).avi", "a(3).avi"}) {
        EXPECT_GT(testsupport::readFile(dir.file(name)).size(), 10000u) << name;
    }
    EXPECT_EQ(Group()->HistoryCount(), 0);
}

// A repeat of a request whose first login still runs would make a second
// session feed the same stream: it is refused, and one session stays.
TEST_F(RemoteFiles, ARepeatWhileTheFirstLoginRunsIsRefused) {
    const int32_t server = StartAndLogin({"--delay-ms", "1500"});
    const std::string play = "{\"CHANNEL\":1,\"PLATECOLOR\":1,\"STARTTIME\":" + std::to_string(kDay + 7200) +
                             ",\"TIMEBAR\":\"{\\\"TIMESEGLIST\\\":[{\\\"CHANNEL\\\":1,\\\"ENDTIME\\\":" +
                             std::to_string(kDay + 10800) + ",\\\"STARTTIME\\\":" + std::to_string(kDay + 7200) +
                             "}]}\",\"VEHICLEID\":1}";
    ASSERT_EQ(Send(0xF007, 67, play, server), kOk);
    const int32_t task = TaskOf(67);
    ASSERT_GT(task, 0);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Entry(task).bInProgress == 1; }));
    EXPECT_EQ(Send(0xF007, 67, "{\"CHANNEL\":1,\"RETRY\":1,\"VEHICLEID\":1}", server), Code(0x80F00003u));
    ASSERT_TRUE(Logined(67));
    EXPECT_TRUE(testsupport::StaysFalse([&] { return sim_->Matching({"register type=61447", "param="}).size() > 1; },
                                        milliseconds(2500)))
        << "one session for the request";
    // Once logged in, a repeat is taken.
    EXPECT_EQ(Send(0xF007, 67, "{\"CHANNEL\":1,\"RETRY\":1,\"VEHICLEID\":1}", server), kOk);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return sim_->Matching({"register type=61447", "param="}).size() == 2; },
                                       milliseconds(10000)));
}

// Two requests the host numbered 0 each keep their own entry, stream and
// decoder, and a search numbered 0 is answered with the host's 0.
TEST_F(RemoteFiles, RequestsNumberedZeroKeepTheirOwnEntries) {
    testsupport::TempDir dir("sdk-zero");
    const std::string config = dir.write(
        "sim.json", R"({"answers":{"0xF004":{"type":4,"param":{"ERRORCODE":0,"VEHICLEID":9,
                        "CALENDARS":[{"DATE":"20240601","RESULT":1}]}}}})");
    const int32_t server = StartAndLogin({"--config", config});
    ASSERT_EQ(Send(0xF002, 0, "{\"CHANNEL\":1,\"DATATYPE\":0,\"VEHICLEID\":9}", server), kOk);
    ASSERT_EQ(Send(0xF002, 0, "{\"CHANNEL\":2,\"DATATYPE\":0,\"VEHICLEID\":9}", server), kOk);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return log_.WithCode(0x10000C).size() == 2; }));
    for (const HostEvent& e : log_.WithCode(0x10000C)) {
        EXPECT_EQ(e.transNo, 0) << "the host's own number comes back";
    }
    EXPECT_EQ(Group()->HistoryCount(), 2);
    ASSERT_EQ(decoder_.Opens().size(), 2u);
    EXPECT_TRUE(decoder_.Closed().empty()) << "neither request orphaned the other's decoder";

    ASSERT_EQ(Send(0xF004, 0, "{\"RECORDTYPE\":9,\"SEARCHMODE\":1,\"VEHICLEID\":9}", server), kOk);
    const auto answer = log_.Wait(0x200004);
    ASSERT_TRUE(answer) << "a search numbered 0 is answered";
    EXPECT_EQ(answer->transNo, 0);
    EXPECT_NE(answer->text.find("\"RESULT3\""), std::string::npos) << answer->text;  // type 3 merged in

    // Each is stopped by its channel, with its own decoder.
    EXPECT_EQ(Send(0xF003, 0, "{\"CHANNEL\":2,\"DATATYPE\":0,\"VEHICLEID\":9}", server), kOk);
    EXPECT_EQ(decoder_.Closed(), std::vector<CMediaDataHandler*>{decoder_.Opens()[1].handler});
    EXPECT_EQ(Send(0xF003, 0, "{\"CHANNEL\":1,\"DATATYPE\":0,\"VEHICLEID\":9}", server), kOk);
    EXPECT_EQ(Group()->HistoryCount(), 0);
}

// A part of an answer whose search has ended (a sub-request could not be
// sent) goes no further; an answer of no search of this group neither.
TEST_F(RemoteFiles, AnswersOfAnEndedSearchAreDropped) {
    const int32_t sub = AddTask(0xF004, 68, "{\"RECORDTYPE\":0,\"SEARCHMODE\":0,\"VEHICLEID\":9}", 1, nullptr);
    const char* answer = "{\"CALENDARS\":[{\"DATE\":\"20240601\",\"RESULT\":1}],\"ERRORCODE\":0,\"VEHICLEID\":9}";
    for (int32_t number : {sub, 4242}) {
        videosdk_cmd_info r = Record(id_, 1, 4, number, answer);
        EXPECT_EQ(Group()->Event(&r), 0x80F0000Au) << number;
    }
    EXPECT_TRUE(log_.All().empty());
    EXPECT_FALSE(Group()->GetHistoryEntry(sub, nullptr));
}

// Control texts that are no control, and control of a task without a
// stream, give their code; nothing reaches the server or the decoder.
TEST_F(RemoteFiles, BadPlaybackControlChangesNothing) {
    const int32_t server = StartAndLogin();
    RecordingHandler& handler = NewHandler(Group());
    const int32_t play = AddTask(0xF007, 69, "{\"CHANNEL\":3,\"VEHICLEID\":1}", server, &handler);
    const struct {
        const char* text;
        uint32_t code;
    } cases[] = {
        {"{\"CTRLFLAG\":\"1\"}", 0x80060000u},
        {"{\"CTRLFLAG\":7}", 0x80060000u},
        {"{\"CTRLFLAG\":-1}", 0x80060000u},
        {"{\"CTRLFLAG\":3,\"PLAYSPEED\":\"2\"}", 0x80060000u},
        {"{\"PLAYSPEED\":2}", 0x80060000u},
        {"not json", 0x80060000u},
        {"{\"CTRLFLAG\":1}", 0x8001000Au},  // no stream yet
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Send(0xF008, 69, c.text, server), Code(c.code)) << c.text;
    }
    EXPECT_TRUE(handler.Controls().empty());
    EXPECT_FALSE(sim_->WaitLine({"command type=61448"}, milliseconds(300)));
    EXPECT_EQ(Entry(play).nStreamId, -1);
}

// Searches that ask for nothing, or are no JSON, come back as their answer
// with the error and where it was found ("POS"); nothing goes to the server
// and no search is left waiting.
TEST_F(RemoteFiles, SearchesThatAskForNothingComeBackAsErrors) {
    const int32_t server = StartAndLogin();
    const struct {
        int32_t code;
        const char* text;
        int pos;
    } cases[] = {
        {0xF004, "{\"RECORDTYPE\":0,\"SEARCHMODE\":3,\"VEHICLEID\":1}", 5},
        {0xF004, "{\"RECORDTYPE\":1,\"SEARCHMODE\":0,\"VEHICLEID\":1}", 5},  // type 0 without a mode
        {0xF004, "{\"RECORDTYPE\":64,\"VEHICLEID\":1}", 5},                  // no type 0..5
        {0xF004, "{\"SEARCHMODE\":1,\"VEHICLEID\":1}", 5},
        {0xF006, "{\"CHANNEL\":1,\"VEHICLEID\":1}", 5},
        {0xF004, "[1]", 4},
        {0xF006, "{\"CHANNEL\":1", 8},
    };
    int32_t hostNo = 300;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(Send(c.code, hostNo, c.text, server), kOk);
        const auto error = log_.Wait(c.code + 0x200000);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->transNo, hostNo);
        EXPECT_EQ(error->text, "{\"ERRORVALUE\":-2147090432,\"ERRORVALUEH\":\"80060000\",\"POS\":" +
                                   std::to_string(c.pos) + "}");
        log_.Clear();
        ++hostNo;
    }
    EXPECT_EQ(Group()->SearchCount(), 0);
    EXPECT_EQ(Group()->HistoryCount(), 0);
    EXPECT_TRUE(sim_->Matching({"command type=6144"}).empty());
}

// A download longer than the limit (15 minutes by default) is refused with
// its code, and the debug output says why.
TEST_F(RemoteFiles, ADownloadOfSixteenMinutesIsRefused) {
    testsupport::TempDir dir("sdk-limit");
    const int32_t server = StartAndLogin();
    platform::DebugCapture debug;
    std::string text = Download(4, kDay + 36000, dir.file("long.avi"));
    const std::string end = "\"ENDTIME\":" + std::to_string(kDay + 36000 + 600);
    text.replace(text.find(end), end.size(), "\"ENDTIME\":" + std::to_string(kDay + 36000 + 960));
    EXPECT_EQ(Send(0xF007, 71, text, server), Code(0x80020038u));
    EXPECT_TRUE(debug.contains("from exe failed, sec>15mins.\n")) << debug.text();
    EXPECT_TRUE(debug.contains("start time=" + std::to_string(kDay + 36000) + "(18:00:00)")) << debug.text();
    EXPECT_EQ(Group()->HistoryCount(), 0);
    EXPECT_EQ(Group()->QueuedCount(), 0);
}
