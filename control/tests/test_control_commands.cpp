// What each method sends on the way to the SDK: command code, transaction
// number, text, server identifier; the logins and their reuse; the task table
// that lets a stop name only the transaction.
#include <gtest/gtest.h>

#include "ControlFixture.h"
#include "platform/DebugSink.h"

using namespace automation;
using namespace ctltest;

namespace {

// Result code the control returns when the parameter text is refused, as the cases below show. It
// is kept as uint32_t because the methods return unsigned long.
constexpr uint32_t kBadJson = 0x80060000u;
// StopMediaTask returns this for a transaction with no remembered task. That covers one never
// started, one never stored, and one already stopped.
constexpr uint32_t kNotFound = 0x80F0000Au;
// Returned when the IP or port fails the server check. That check runs before any login is tried.
constexpr uint32_t kBadServer = 0x80F0001Bu;

// Live-task parameters in the caller's member order. The stop test reuses them to check that the
// stop text drops DATATYPE.
const char kLivePar[] =
    "{\"VEHICLEID\":1,\"CHANNEL\":2,\"PLATECOLOR\":1,\"VEHICLELICENSE\":\"A123\",\"DATATYPE\":0}";
// The text expected on the wire for kLivePar: the same members sorted by name, written compactly,
// ending in a newline.
const char kLiveText[] =
    "{\"CHANNEL\":2,\"DATATYPE\":0,\"PLATECOLOR\":1,\"VEHICLEID\":1,\"VEHICLELICENSE\":\"A123\"}\n";

// Lets cases be written as narrow UTF-8 literals while the control receives BSTR variants.
CVariant S(const std::string& utf8) { return CVariant::BstrUtf8(utf8); }

// Builds the four arguments of the server-bound methods in dispatch order: transaction, IP, port,
// parameters. The defaults are the one address every server case in the first test uses, so all of
// them share a single login.
std::vector<CVariant> ServerArgs(int32_t trans, const std::string& par, const std::string& ip = "127.0.0.1",
                                 int32_t port = 6605) {
    return {CVariant::I4(trans), S(ip), CVariant::I4(port), S(par)};
}

}  // namespace

using ControlCommands = ControlTest;

// Goes through the dispatch Call path rather than direct member calls, so argument conversion is
// exercised along with the command itself.
TEST_F(ControlCommands, EachMethodSendsItsCommandCodeAndText) {
    CqlixctlCtrl* c = NewControl();
    // Read once. Every command and the login must carry this control's group.
    const int32_t group = c->GroupId();
    // In the table, server-bound texts are re-sorted and get a newline. StartFilePlay gains
    // VIDEOTYPE 0 when it is absent. DownloadFile sends 0xF007 with VIDEOTYPE forced to 2 although
    // 0 was given. SearchCalendar loses its spaces. Local sound functions use -5 with transaction
    // 0 and no newline. CloseAllMedia maps 1 to 0x100012 and both 0 and 2 to 0x100004.
    // ScreenControl passes its code and text through untouched.
    struct Case {
        const char* method;
        std::vector<CVariant> args;
        int32_t cmd;
        int32_t transNo;
        std::string text;
        int32_t serverId;
    } cases[] = {
        {"StartLiveTask", ServerArgs(7, kLivePar), 0xF002, 7, kLiveText, 1},
        {"StartFilePlay", ServerArgs(8, "{\"VEHICLEID\":3,\"CHANNEL\":1,\"STARTTIME\":100}"), 0xF007, 8,
         "{\"CHANNEL\":1,\"STARTTIME\":100,\"VEHICLEID\":3,\"VIDEOTYPE\":0}\n", 1},
        {"StartFilePlay", ServerArgs(9, "{\"VEHICLEID\":4,\"CHANNEL\":1,\"VIDEOTYPE\":1}"), 0xF007, 9,
         "{\"CHANNEL\":1,\"VEHICLEID\":4,\"VIDEOTYPE\":1}\n", 1},
        {"DownloadFile", ServerArgs(10, "{\"VEHICLEID\":5,\"CHANNEL\":1,\"VIDEOTYPE\":0,\"SAVETO\":\"d.avi\"}"),
         0xF007, 10, "{\"CHANNEL\":1,\"SAVETO\":\"d.avi\",\"VEHICLEID\":5,\"VIDEOTYPE\":2}\n", 1},
        {"SearchCalendar", ServerArgs(11, "{\"VEHICLEID\":1, \"MONTH\":\"2024-06\"}"), 0xF004, 11,
         "{\"MONTH\":\"2024-06\",\"VEHICLEID\":1}\n", 1},
        {"SearchTimeBar", ServerArgs(12, "{\"VEHICLEID\":1}"), 0xF006, 12, "{\"VEHICLEID\":1}\n", 1},
        {"PlayControl", {CVariant::I4(8), S("{\"CTRLFLAG\":1,\"PLAYSPEED\":4}")}, 0xF008, 8,
         "{\"CTRLFLAG\":1,\"PLAYSPEED\":4}\n", 0},
        {"OpenSound", {}, -5, 0, "{\"LOCALFUNCTION\":\"OPENLIVESOUND\"}", 0},
        {"CloseSound", {}, -5, 0, "{\"LOCALFUNCTION\":\"CLOSELIVESOUND\"}", 0},
        {"SetSoundVolume", {CVariant::I4(100)}, -5, 0, "{\"LOCALFUNCTION\":\"SETVOLUME\",\"VOLUME\":100}", 0},
        {"CloseAllMedia", {CVariant::I4(1)}, 0x100012, 0, "", 0},
        {"CloseAllMedia", {CVariant::I4(0)}, 0x100004, 0, "", 0},
        {"CloseAllMedia", {CVariant::I4(2)}, 0x100004, 0, "", 0},
        {"ScreenControl", {CVariant::I4(21), CVariant::I4(0x10001F), S("{ \"CAPTURE\" : 1 }")}, 0x10001F, 21,
         "{ \"CAPTURE\" : 1 }", 0},
    };
    // The serverId column is 1 for methods sent to the server, the id of the only login, and 0 for
    // PlayControl and the local calls.
    for (const Case& k : cases) {
        // Counting before each call proves that each case sends exactly one command.
        const size_t before = fake_.Commands().size();
        CVariant result;
        ASSERT_EQ(Call(c, k.method, k.args, &result), S_OK) << k.method;
        // Success comes back as an unsigned zero, not a signed one, matching the VT_UI4 result in
        // the type library.
        EXPECT_EQ(result, CVariant::UI4(0)) << k.method;
        const auto commands = fake_.Commands();
        ASSERT_EQ(commands.size(), before + 1) << k.method;
        const FakeSdk::Command& sent = commands.back();
        EXPECT_EQ(sent.cmd, k.cmd) << k.method;
        EXPECT_EQ(sent.transNo, k.transNo) << k.method;
        EXPECT_TRUE(sent.hasText) << k.method;
        EXPECT_EQ(sent.text, k.text) << k.method;
        // The length is the byte count of the UTF-8 text with no terminator. For CloseAllMedia
        // that is 0, yet hasText is still expected to be true.
        EXPECT_EQ(sent.textLen, int32_t(k.text.size())) << k.method;
        EXPECT_EQ(sent.groupId, group) << k.method;
        EXPECT_EQ(sent.serverId, k.serverId) << k.method;
        // source and replyKind are the same for every row of the table, so any method that sends
        // other values fails here.
        EXPECT_EQ(sent.source, 0) << k.method;
        EXPECT_EQ(sent.replyKind, 3) << k.method;
    }
    // One login served every method that goes to the server.
    const auto logins = fake_.Logins();
    // The six server-bound cases share one IP and port and so reuse one login. The local methods
    // never log in.
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].ip, "127.0.0.1");
    EXPECT_EQ(logins[0].port, 6605);
    // The fixed client key the control sends with its login.
    EXPECT_EQ(logins[0].clientKey, "~korbelin~");
    EXPECT_EQ(logins[0].groupId, group);
    EXPECT_TRUE(logins[0].reservedZero);

    // WindowSet goes to the window settings, not the command path.
    CVariant result;
    // WindowSet takes only the text. It is forwarded unchanged, not re-sorted and with no newline
    // added, unlike the command texts.
    ASSERT_EQ(Call(c, "WindowSet", {S("{\"PARAM\":{\"WINNAME\":\"PREVIEW\",\"VIDEOWINDOW\":9}}")}, &result), S_OK);
    const auto windows = fake_.WindowMessages();
    // back() relies on WindowSet having recorded at least one window message.
    EXPECT_EQ(windows.back().groupId, group);
    EXPECT_EQ(windows.back().text, "{\"PARAM\":{\"WINNAME\":\"PREVIEW\",\"VIDEOWINDOW\":9}}");
}

// Logins are kept per control and keyed by IP and port together.
TEST_F(ControlCommands, TwoLiveTasksToOneServerLogInOnce) {
    CqlixctlCtrl* c = NewControl();
    EXPECT_EQ(c->StartLiveTask(1, L"127.0.0.1", 6605, L"{\"VEHICLEID\":1,\"CHANNEL\":1}"), 0u);
    EXPECT_EQ(c->StartLiveTask(2, L"127.0.0.1", 6605, L"{\"VEHICLEID\":1,\"CHANNEL\":2}"), 0u);
    // Count looks up the recorded SDK calls by name, so this is the number of login calls so far.
    EXPECT_EQ(fake_.Count("Login"), 1);
    // Another port is another server.
    EXPECT_EQ(c->StartLiveTask(3, L"127.0.0.1", 6606, L"{\"VEHICLEID\":1,\"CHANNEL\":3}"), 0u);
    // Returning to port 6605 reuses the first login, so the count stays at 2 after the next line.
    EXPECT_EQ(c->StartLiveTask(4, L"127.0.0.1", 6605, L"{\"VEHICLEID\":1,\"CHANNEL\":4}"), 0u);
    EXPECT_EQ(fake_.Count("Login"), 2);
    std::vector<int32_t> servers;
    for (const auto& cmd : fake_.Commands()) servers.push_back(cmd.serverId);
    // Server ids follow login order: 6605 got 1 and 6606 got 2. Transaction 4 goes back to 1.
    EXPECT_EQ(servers, (std::vector<int32_t>{1, 1, 2, 1}));
    // LoginCount reports the control's own table of live logins.
    EXPECT_EQ(c->LoginCount(), 2u);

    // Each control has its own logins: its group needs its own connection.
    CqlixctlCtrl* other = NewControl(platform::Rect{0, 0, 400, 300});
    // Same IP and port as before, but a new control, so a third login is made, and it carries the
    // new control's group.
    EXPECT_EQ(other->StartLiveTask(5, L"127.0.0.1", 6605, L"{\"VEHICLEID\":1,\"CHANNEL\":1}"), 0u);
    EXPECT_EQ(fake_.Count("Login"), 3);
    EXPECT_EQ(fake_.Logins().back().groupId, other->GroupId());
}

TEST_F(ControlCommands, AFailedLoginIsReturnedAndTriedAgainNextTime) {
    CqlixctlCtrl* c = NewControl();
    // The fake login returns this failure, and StartLiveTask hands it back unchanged as an
    // unsigned value.
    fake_.loginResult = int32_t(0x80010001u);
    EXPECT_EQ(c->StartLiveTask(1, L"127.0.0.1", 6605, L"{\"VEHICLEID\":1}"), 0x80010001u);
    // Nothing is sent when the login fails.
    EXPECT_TRUE(fake_.Commands().empty());
    // A failed login is not kept, which is why the next call tries again.
    EXPECT_EQ(c->LoginCount(), 0u);
    fake_.loginResult = 0;
    EXPECT_EQ(c->StartLiveTask(1, L"127.0.0.1", 6605, L"{\"VEHICLEID\":1}"), 0u);
    // Two logins in all: the failed one and its successful retry.
    EXPECT_EQ(fake_.Count("Login"), 2);
    EXPECT_EQ(fake_.Commands().size(), 1u);
}

// The server check runs before the login, and the parameter check after it. The first bad-JSON
// case therefore logs in once, and the later ones reuse that login.
TEST_F(ControlCommands, BadServersAndBadParametersAreRefusedBeforeTheCommand) {
    CqlixctlCtrl* c = NewControl();
    // Collects the debug output written during the calls so the messages can be matched
    // afterwards.
    platform::DebugCapture debug;
    struct Case {
        const wchar_t* ip;
        uint16_t port;
        const wchar_t* par;
        uint32_t code;
        int logins;  // logins made by this case
    } cases[] = {
        {L"1.2.3.", 6605, L"{}", kBadServer, 0},          // six characters
        {L"", 6605, L"{}", kBadServer, 0},
        {L"127.0.0.1", 0, L"{}", kBadServer, 0},
        {L"1.2.3.4", 6605, L"not json", kBadJson, 1},     // seven characters is an address
        {L"1.2.3.4", 6605, L"[1,2]", kBadJson, 0},        // JSON, but no object of members
        {L"1.2.3.4", 6605, L"", kBadJson, 0},
        {L"1.2.3.4", 6605, L"{\"A\":[[[[", kBadJson, 0},
    };
    for (const auto& k : cases) {
        const int before = fake_.Count("Login");
        // The parameters are converted to UTF-8 only to label a failing case.
        EXPECT_EQ(c->StartLiveTask(1, k.ip, k.port, k.par), k.code) << platform::WideToUtf8(k.par);
        EXPECT_EQ(fake_.Count("Login") - before, k.logins) << platform::WideToUtf8(k.par);
    }
    // Messages are matched exactly, including the trailing period and newline.
    EXPECT_TRUE(debug.contains("media server info error, ip=1.2.3., port=6605.\n")) << debug.text();
    EXPECT_TRUE(debug.contains("media server info error, ip=127.0.0.1, port=0.\n"));
    // One message covers refused parameter text, whichever JSON case caused it.
    EXPECT_TRUE(debug.contains("TryAddVehiclePar() in ocx 3 ansy cmd string failed.\n"));
    // PlayControl checks its text too, with no server involved.
    EXPECT_EQ(c->PlayControl(1, L"{bad"), kBadJson);

    // Several channels in step need channels.
    EXPECT_EQ(c->StartFilePlay(2, L"1.2.3.4", 6605, L"{\"MULPLAY\":1,\"CHANNEL\":0}"), kBadJson);
    EXPECT_EQ(c->StartFilePlay(2, L"1.2.3.4", 6605, L"{\"MULPLAY\":1}"), kBadJson);
    // 101 is out of range and is reported with the JSON code, while 100 was accepted in the first
    // test.
    EXPECT_EQ(c->SetSoundVolume(101), kBadJson);
    // None of the refused calls reached the command path, even though a login now exists.
    EXPECT_TRUE(fake_.Commands().empty());
    // A valid MULPLAY request to the same address reuses the existing login and sends one command.
    EXPECT_EQ(c->StartFilePlay(2, L"1.2.3.4", 6605, L"{\"MULPLAY\":1,\"CHANNEL\":3}"), 0u);
    EXPECT_EQ(fake_.Commands().size(), 1u);
}

TEST_F(ControlCommands, StopNamesTheTaskByItsTransactionOnly) {
    CqlixctlCtrl* c = NewControl();
    ASSERT_EQ(c->StartLiveTask(7, L"127.0.0.1", 6605, platform::Utf8ToWide(kLivePar)), 0u);
    ASSERT_EQ(c->StartFilePlay(8, L"127.0.0.1", 6605,
                               L"{\"VEHICLEID\":3,\"CHANNEL\":1,\"PLATECOLOR\":2,\"DEVICENO\":\"D9\"}"),
              0u);
    ASSERT_EQ(c->DownloadFile(9, L"127.0.0.1", 6605, L"{\"VEHICLEID\":3,\"CHANNEL\":2}"), 0u);
    // All three starts were remembered under their transaction numbers.
    EXPECT_EQ(c->TaskCount(), 3u);

    // Stopping a playback sends 0xF008 on its own transaction. The text is the start parameters
    // with CTRLFLAG 2 added, sorted, and keeps DEVICENO and PLATECOLOR.
    EXPECT_EQ(c->StopMediaTask(8), 0u);
    EXPECT_EQ(fake_.Commands().back().cmd, 0xF008);
    EXPECT_EQ(fake_.Commands().back().transNo, 8);
    EXPECT_EQ(fake_.Commands().back().text,
              "{\"CHANNEL\":1,\"CTRLFLAG\":2,\"DEVICENO\":\"D9\",\"PLATECOLOR\":2,\"VEHICLEID\":3}\n");
    // A live stop uses 0xF003 with the start text minus DATATYPE. For example, kLivePar without
    // DATATYPE gives the four sorted members shown.
    EXPECT_EQ(c->StopMediaTask(7), 0u);
    EXPECT_EQ(fake_.Commands().back().cmd, 0xF003);
    EXPECT_EQ(fake_.Commands().back().text,
              "{\"CHANNEL\":2,\"PLATECOLOR\":1,\"VEHICLEID\":1,\"VEHICLELICENSE\":\"A123\"}\n");
    // A download is stopped like a playback, with 0xF008.
    EXPECT_EQ(c->StopMediaTask(9), 0u);
    EXPECT_EQ(fake_.Commands().back().cmd, 0xF008) << "a download is a remote file too";
    // The stop carries server id 0, not the id of the login the start used.
    EXPECT_EQ(fake_.Commands().back().serverId, 0);

    // An unknown or already stopped transaction returns kNotFound and sends nothing.
    const size_t sent = fake_.Commands().size();
    EXPECT_EQ(c->StopMediaTask(7), kNotFound) << "stopped already";
    EXPECT_EQ(c->StopMediaTask(99), kNotFound);
    EXPECT_EQ(fake_.Commands().size(), sent);
    // Each successful stop removed its task, leaving the table empty.
    EXPECT_EQ(c->TaskCount(), 0u);
}

TEST_F(ControlCommands, OnlyNewSuccessfulStartsAreRemembered) {
    CqlixctlCtrl* c = NewControl();
    // A repeat of an earlier request adds no task.
    EXPECT_EQ(c->StartLiveTask(1, L"127.0.0.1", 6605, L"{\"VEHICLEID\":1,\"CHANNEL\":1,\"RETRY\":1}"), 0u);
    // The same vehicle channel under another transaction is a duplicate.
    EXPECT_EQ(c->StartLiveTask(2, L"127.0.0.1", 6605, L"{\"VEHICLEID\":1,\"CHANNEL\":2}"), 0u);
    // Transaction 3 asks for the same vehicle and channel as 2, so it succeeds but is not stored.
    EXPECT_EQ(c->StartLiveTask(3, L"127.0.0.1", 6605, L"{\"VEHICLEID\":1,\"CHANNEL\":2}"), 0u);
    // A licence makes it another vehicle.
    EXPECT_EQ(c->StartLiveTask(4, L"127.0.0.1", 6605, L"{\"VEHICLEID\":1,\"CHANNEL\":2,\"VEHICLELICENSE\":\"X\"}"),
              0u);
    // Searches are no tasks.
    EXPECT_EQ(c->SearchCalendar(5, L"127.0.0.1", 6605, L"{\"VEHICLEID\":1}"), 0u);
    // A start the SDK refused is no task.
    fake_.netmsgResult = int32_t(0x80F00003u);
    // The SDK's refusal code is returned as is, and no task is stored.
    EXPECT_EQ(c->StartLiveTask(6, L"127.0.0.1", 6605, L"{\"VEHICLEID\":9}"), 0x80F00003u);
    fake_.netmsgResult = 0;
    // Only transactions 2 and 4 were remembered.
    EXPECT_EQ(c->TaskCount(), 2u);
    // Each start that was not stored gives kNotFound, with no command sent.
    for (int32_t trans : {1, 3, 5, 6}) EXPECT_EQ(c->StopMediaTask(trans), kNotFound) << trans;
    EXPECT_EQ(c->StopMediaTask(2), 0u);
    EXPECT_EQ(c->StopMediaTask(4), 0u);
}

TEST_F(ControlCommands, APlaybackEndedByPlayControlIsForgotten) {
    CqlixctlCtrl* c = NewControl();
    ASSERT_EQ(c->StartFilePlay(8, L"127.0.0.1", 6605, L"{\"VEHICLEID\":3,\"CHANNEL\":1,\"VEHICLELICENSE\":\"P\"}"),
              0u);
    ASSERT_EQ(c->StartFilePlay(9, L"127.0.0.1", 6605, L"{\"VEHICLEID\":3,\"CHANNEL\":2}"), 0u);
    // CTRLFLAG 1 is sent on transaction 8 and the task stays.
    EXPECT_EQ(c->PlayControl(8, L"{\"CTRLFLAG\":1}"), 0u);
    EXPECT_EQ(c->TaskCount(), 2u) << "pausing keeps the task";
    // CTRLFLAG 2 ends the playback. The text goes out as given, sorted, with PLAYSPEED 0 kept.
    EXPECT_EQ(c->PlayControl(8, L"{\"CTRLFLAG\":2,\"PLAYSPEED\":0}"), 0u);
    EXPECT_EQ(fake_.Commands().back().cmd, 0xF008);
    EXPECT_EQ(fake_.Commands().back().text, "{\"CTRLFLAG\":2,\"PLAYSPEED\":0}\n");
    // Only transaction 9 remains.
    EXPECT_EQ(c->TaskCount(), 1u);
    // The playback ended by PlayControl is gone, so a later stop finds nothing.
    EXPECT_EQ(c->StopMediaTask(8), kNotFound);
    EXPECT_EQ(c->StopMediaTask(9), 0u);
}

TEST_F(ControlCommands, InformationTypesAndTheLayoutList) {
    CqlixctlCtrl* c = NewControl();
    // Type 1 returns the layout list read from the SDK, wrapped as a VIDEOWINDOW array.
    EXPECT_EQ(c->GetocxInformation(1), L"{\"VIDEOWINDOW\":[1,2000,2001,4,8,9,16]}");
    EXPECT_EQ(fake_.Count("GetInfos 1"), 1) << "the list is built once, at construction";
    EXPECT_EQ(c->GetocxInformation(2), L"{\"DPIC\":0,\"ALSAVE\":0}");
    // When the SDK refuses a type, the caller gets an empty string instead of an error.
    EXPECT_EQ(c->GetocxInformation(77), L"") << "a type the SDK refuses gives an empty string";
    // The type is forwarded to the SDK, and only the type is checked here.
    c->SetocxInformation(5, L"{\"PARAM\":{}}");
    ASSERT_EQ(fake_.SetInfosCalls().size(), 1u);
    EXPECT_EQ(fake_.SetInfosCalls()[0].first, 5);

    // The SDK's list, whatever its length; the default when it has none.
    fake_.layouts = {1, 2000, 2001, 4, 8, 9, 16, 24, 25, 36, 48, 49, 64};
    CqlixctlCtrl* big = NewControl(platform::Rect{0, 0, 100, 100}, false);
    // All thirteen entries come through; the list is not cut to any fixed length.
    EXPECT_EQ(big->GetVideoWinLayoutList(), L"{\"VIDEOWINDOW\":[1,2000,2001,4,8,9,16,24,25,36,48,49,64]}");
    // With the info call failing, the list falls back to the five default layouts, and type 2
    // yields an empty string.
    fake_.getInfosFails = true;
    CqlixctlCtrl* none = NewControl(platform::Rect{0, 0, 100, 100}, false);
    EXPECT_EQ(none->GetVideoWinLayoutList(), L"{\"VIDEOWINDOW\":[1,4,8,9,16]}");
    EXPECT_EQ(none->GetocxInformation(2), L"");
}
