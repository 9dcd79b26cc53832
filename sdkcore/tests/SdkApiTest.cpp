// The exported entry points, each test on its own loaded copy of the library.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "SdkLibrary.h"
#include "blockpool.h"
#include "platform/DebugSink.h"
#include "platform/Window.h"
#include "testsupport/MediaSim.h"
#include "testsupport/TempDir.h"
#include "testsupport/Wait.h"

using namespace platform;

namespace {

// Result codes of the entry points, named by what the cases below expect them for.
constexpr int32_t kNoSuchObject = static_cast<int32_t>(0x80060000u);
constexpr int32_t kUnsupportedType = static_cast<int32_t>(0x80F00002u);
constexpr int32_t kAlreadyPresent = static_cast<int32_t>(0x80F00014u);
constexpr int32_t kNotRegistered = static_cast<int32_t>(0x80F0000Fu);

// Each test loads its own copy of the library through SdkLibrary; Start must run before anything
// that uses sdk_ or host_, and TearDown unloads it again.
class SdkApi : public ::testing::Test {
protected:
    void Start(const char* settings) {
        // The decoder library empties "qlix" under the temporary folder at
        // sdkv_Init: this process keeps its own; and sound goes nowhere.
        static testsupport::TempDir tmp("sdkapi-tmp");
        // The third argument 1 overwrites any value already set; the static TempDir is made once
        // and shared by every Start in the process.
        setenv("TMPDIR", tmp.path().c_str(), 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        sdk_ = std::make_unique<SdkLibrary>(settings);
        ASSERT_TRUE(sdk_->Load());
        // Taken after Load and before Init, so TearDown can check after UnInit that every block
        // the library took from the pool during its life came back.
        blocksAtStart_ = BKP_OutstandingBlocks();
        ASSERT_EQ(sdk_->Init(), 0);
        WindowDesc desc;
        desc.title = "host";
        // The rect is left, top, right, bottom: an 800 by 600 window, which the area checks below
        // rely on.
        desc.rect = Rect{100, 50, 100 + 800, 50 + 600};
        host_ = CreateWindow(desc);
        ASSERT_TRUE(host_);
    }
    // Also called by hand at the end of each case in a loop; because it clears host_ and resets
    // sdk_, the later automatic call does nothing more.
    void TearDown() override {
        if (sdk_) {
            sdk_->UnInit();
            // Compares with the count from before Init; a block still outstanding means the
            // library did not give everything back.
            EXPECT_EQ(BKP_OutstandingBlocks(), blocksAtStart_) << "blocks left out of the pool";
        }
        if (host_) {
            DestroyWindow(host_);
            host_ = nullptr;
        }
        sdk_.reset();
    }
    // GetInfos type 2 writes the storage settings as JSON; the buffer is zeroed first so the text
    // ends with a NUL.
    std::string BaseInfo() {
        char buffer[1024];
        std::memset(buffer, 0, sizeof buffer);
        EXPECT_EQ(sdk_->GetInfos(2, buffer), 0);
        return buffer;
    }

    std::unique_ptr<SdkLibrary> sdk_;
    HWND host_ = nullptr;
    int64_t blocksAtStart_ = 0;
};

}  // namespace

TEST_F(SdkApi, GroupsGetConsecutiveIdentifiersAndDeleteOnce) {
    Start(nullptr);
    const int32_t first = sdk_->CreateUi(host_);
    const int32_t second = sdk_->CreateUi(host_);
    // The first group of a fresh library gets an identifier from 3 up to 102.
    EXPECT_GE(first, 3);
    EXPECT_LE(first, 102);
    EXPECT_EQ(second, first + 1);

    EXPECT_EQ(sdk_->DeleteUi(first), 0);
    // A second delete of the same group finds nothing, as do a negative identifier and one never
    // handed out.
    EXPECT_EQ(sdk_->DeleteUi(first), kNoSuchObject);
    EXPECT_EQ(sdk_->DeleteUi(second), 0);
    EXPECT_EQ(sdk_->DeleteUi(-1), kNoSuchObject);
    EXPECT_EQ(sdk_->DeleteUi(first + 1000), kNoSuchObject);
    // Deleting the groups removes the dialogs they put under the host window.
    EXPECT_TRUE(GetChildren(host_).empty()) << "the dialogs are gone with their groups";
}

TEST_F(SdkApi, EachGroupRunsAWorkerThreadUntilItIsDeleted) {
    Start(nullptr);
    platform::DebugCapture capture;
    const int32_t id = sdk_->CreateUi(host_);
    ASSERT_GT(id, 0);
    // regex_match must cover the whole entry, newline included; the thread id is captured as
    // digits.
    const std::regex started("thread class threadid=([0-9]+) started\\.\n");
    std::smatch m;
    std::string line;
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        for (const std::string& e : capture.entries()) {
            if (std::regex_match(e, started)) {
                line = e;
                return true;
            }
        }
        return false;
    })) << capture.text();
    ASSERT_TRUE(std::regex_match(line, m, started));
    // The captured digits are the worker's thread id.
    const ThreadId worker = static_cast<ThreadId>(std::stoul(m[1]));
    EXPECT_TRUE(IsThreadAlive(worker));

    EXPECT_EQ(sdk_->DeleteUi(id), 0);
    EXPECT_TRUE(capture.contains("thread class threadid=" + std::to_string(worker) + " stopped.\n"))
        << capture.text();
    // The worker stopped on its own rather than being killed.
    EXPECT_FALSE(capture.contains("terminate thread.\n"));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !IsThreadAlive(worker); }));
}

TEST_F(SdkApi, CreateUiRefusesSomethingThatIsNoWindow) {
    Start(nullptr);
    EXPECT_EQ(sdk_->CreateUi(nullptr), -1);
    // A handle that once named a window but no longer does.
    HWND gone = CreateWindow(WindowDesc{});
    DestroyWindow(gone);
    EXPECT_EQ(sdk_->CreateUi(gone), -1);
    // A refused group leaves nothing behind: the next group works normally.
    const int32_t id = sdk_->CreateUi(host_);
    ASSERT_GT(id, 0);
    EXPECT_EQ(sdk_->DeleteUi(id), 0);
}

TEST_F(SdkApi, VideoAreaFillsTheParentAndFollowsItsSize) {
    Start(nullptr);
    const int32_t id = sdk_->CreateUi(host_);
    ASSERT_GT(id, 0);
    const std::vector<HWND> dialogs = GetChildren(host_);
    ASSERT_EQ(dialogs.size(), 1u);
    HWND dialog = dialogs[0];
    EXPECT_TRUE(IsWindowVisible(dialog));
    // The dialog covers exactly the host window, and so does the video parent below it.
    EXPECT_EQ(GetWindowRect(dialog), GetWindowRect(host_));
    const std::vector<HWND> parents = GetChildren(dialog);
    ASSERT_EQ(parents.size(), 1u);
    HWND videoParent = parents[0];
    EXPECT_EQ(GetWindowRect(videoParent), GetWindowRect(host_));
    // The window manager's windows (four video windows with their bars at first)
    // lie inside the video parent, do not overlap, and leave only the grid lines.
    auto covered = [&] {
        long area = 0;
        std::vector<Rect> seen;
        for (HWND v : GetChildren(videoParent)) {
            if (!IsWindowVisible(v)) {
                continue;
            }
            const Rect r = GetWindowRect(v);
            EXPECT_EQ(r.intersect(GetWindowRect(videoParent)), r);
            for (const Rect& other : seen) {
                EXPECT_TRUE(r.intersect(other).empty());
            }
            seen.push_back(r);
            area += long(r.width()) * r.height();
        }
        EXPECT_EQ(seen.size(), 8u);
        return area;
    };
    // Two by two: one line across and one down, one pixel wide.
    EXPECT_EQ(covered(), 800L * 600L - (800 + 600 - 1));

    // The host resizes its window and tells the SDK.
    MoveWindow(host_, Rect{100, 50, 100 + 1024, 50 + 700});
    EXPECT_EQ(sdk_->WindowMsg(id, nullptr, 0), 0);
    EXPECT_EQ(GetClientRect(dialog), (Rect{0, 0, 1024, 700}));
    EXPECT_EQ(GetClientRect(videoParent), (Rect{0, 0, 1024, 700}));
    // 1024 * 700 = 716800 pixels, minus 1024 + 700 - 1 = 1723 for the lines, gives 715077.
    EXPECT_EQ(covered(), 1024L * 700L - (1024 + 700 - 1));
    EXPECT_EQ(sdk_->DeleteUi(id), 0);
}

TEST_F(SdkApi, WindowSettings) {
    Start(nullptr);
    const int32_t id = sdk_->CreateUi(host_);
    ASSERT_GT(id, 0);
    // Returned only for a COLORS that is not an array; every other bad setting gives
    // kNoSuchObject.
    const int32_t kBadParam = static_cast<int32_t>(0x80060001u);
    const struct {
        const char* text;
        int32_t result;
    } cases[] = {
        {"{\"PARAM\":{\"LIVESYNC\":1}}", 0},
        {"{\"PARAM\":{\"LIVESYNC\":0}}", 0},
        {"{\"PARAM\":{\"LIVESYNC\":\"1\"}}", kNoSuchObject},
        {"{\"PARAM\":{\"WINNAME\":\"PLAYBACK\"}}", 0},
        {"{\"PARAM\":{\"WINNAME\":\"PREVIEW\",\"COLORS\":[{\"PARNAME\":\"VIDEOTOPBARBG\",\"COLORV\":255}]}}", 0},
        {"{\"PARAM\":{\"WINNAME\":\"PREVIEW\",\"COLORS\":7}}", kBadParam},
        {"{\"PARAM\":{\"WINNAME\":\"OTHER\"}}", kNoSuchObject},
        {"{\"PARAM\":{\"WINNAME\":[\"PREVIEW\"]}}", kNoSuchObject},
        {"{\"PARAM\":{}}", kNoSuchObject},
        {"{\"PARAM\":[1]}", kNoSuchObject},
        {"{\"NOPARAM\":1}", kNoSuchObject},
        {"not json", kNoSuchObject},
    };
    // LIVESYNC must be a number; WINNAME must be the string PREVIEW or PLAYBACK; anything else, or
    // no PARAM object, is refused.
    for (const auto& c : cases) {
        EXPECT_EQ(sdk_->WindowMsg(id, c.text, 0), c.result) << c.text;
    }
    // id + 1 names no group.
    EXPECT_EQ(sdk_->WindowMsg(id + 1, nullptr, 0), kNoSuchObject);
    EXPECT_EQ(sdk_->DeleteUi(id), 0);
}

TEST_F(SdkApi, LayoutsFollowTheConfiguredWindowCount) {
    const struct {
        const char* settings;
        int layout;
        int32_t result;
        size_t windows;  // video windows shown afterwards
    } cases[] = {
        {nullptr, 16, 0, 16},
        {nullptr, 25, static_cast<int32_t>(0x80060001u), 4},
        {nullptr, 2001, 0, 3},
        {"[resource]\nvideomax=64\n", 64, 0, 64},
        {"[resource]\nvideomax=36\n", 48, static_cast<int32_t>(0x80060001u), 4},
    };
    // Each case loads a library with its own settings and unloads it through TearDown at the end,
    // so no layout carries over. By default 16 is taken and 25 is refused, leaving 4 windows,
    // while 2001 shows 3; videomax=64 allows 64, and videomax=36 refuses 48.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.layout) + (c.settings ? c.settings : " default"));
        Start(c.settings);
        const int32_t id = sdk_->CreateUi(host_);
        ASSERT_GT(id, 0);
        const std::string text =
            "{\"PARAM\":{\"WINNAME\":\"PREVIEW\",\"VIDEOWINDOW\":" + std::to_string(c.layout) + "}}";
        EXPECT_EQ(sdk_->WindowMsg(id, text.c_str(), 0), c.result);
        // Through the settings path as well: any type but 2 is a window setting.
        EXPECT_EQ(sdk_->SetInfos(5, text.c_str(), id), c.result);
        HWND videoParent = GetChildren(GetChildren(host_).at(0)).at(0);
        size_t shown = 0;
        for (HWND w : GetChildren(videoParent)) {
            shown += IsWindowVisible(w);
        }
        // Every shown video window has its bar, so twice the count are visible.
        EXPECT_EQ(shown, 2 * c.windows) << "a bar and a video window each";
        EXPECT_EQ(sdk_->DeleteUi(id), 0);
        TearDown();
    }
}

TEST_F(SdkApi, InformationForSeveralWindowCounts) {
    const struct {
        const char* videoMax;
        std::vector<int16_t> codes;
    } cases[] = {
        {"16", {1, 2000, 2001, 4, 8, 9, 16}},
        {"20", {1, 2000, 2001, 4, 8, 9, 16}},  // not a window count: 16 stays
        {"25", {1, 2000, 2001, 4, 8, 9, 16, 24, 25}},
        {"36", {1, 2000, 2001, 4, 8, 9, 16, 24, 25, 36}},
        {"49", {1, 2000, 2001, 4, 8, 9, 16, 24, 25, 36, 48, 49}},
        {"64", {1, 2000, 2001, 4, 8, 9, 16, 24, 25, 36, 48, 49, 64}},
    };
    // Loaded but never initialised: GetInfos answers these types without Init.
    for (const auto& c : cases) {
        SdkLibrary sdk((std::string("[resource]\nvideomax=") + c.videoMax + "\n").c_str());
        ASSERT_TRUE(sdk.Load());
        // Only list[0] starts non-zero; after the call it holds the count, the codes follow, and
        // the slot after them must still be 0.
        int16_t list[64] = {63};
        ASSERT_EQ(sdk.GetInfos(1, list), 0);
        const int n = list[0];
        ASSERT_EQ(n, static_cast<int>(c.codes.size())) << c.videoMax;
        EXPECT_EQ(std::vector<int16_t>(list + 1, list + 1 + n), c.codes) << c.videoMax;
        EXPECT_EQ(list[n + 1], 0) << "written past the list for " << c.videoMax;

        // The storage settings and the settings path do not depend on the window count.
        char info[1024] = {};
        ASSERT_EQ(sdk.GetInfos(2, info), 0);
        // A plain library without storage settings reports no partitions and no live recording,
        // whatever the window count.
        EXPECT_STREQ(info, "{\"DPIC\":0,\"ALSAVE\":0}") << c.videoMax;
        char path[4096] = {};
        ASSERT_EQ(sdk.GetInfos(111, path), 0);
        // canonical resolves both spellings, so the same file compares equal however its path was
        // written.
        EXPECT_EQ(std::filesystem::canonical(path), std::filesystem::canonical(sdk.SettingsPath()))
            << c.videoMax;
    }
}

TEST_F(SdkApi, BaseInformationAndSettingsPath) {
    // liveRecoder=1 makes ALSAVE 1; the partitions in liverDisk come back in DPPL, and DPIC counts
    // them.
    Start("[resource]\nliveRecoder=1\nliverDisk=c:90d5E\n");
    EXPECT_EQ(BaseInfo(),
              "{\"DPIC\":2,\"ALSAVE\":1,\"DPPL\":[{\"DPC\":\"C\",\"DPMP\":90},{\"DPC\":\"E\",\"DPMP\":80}]}");
    char path[4096] = {};
    ASSERT_EQ(sdk_->GetInfos(111, path), 0);
    EXPECT_EQ(std::filesystem::canonical(path), std::filesystem::canonical(sdk_->SettingsPath()));

    // An unsupported type leaves the buffer as it was.
    char untouched[8] = "abcdefg";
    EXPECT_EQ(sdk_->GetInfos(7, untouched), kUnsupportedType);
    EXPECT_STREQ(untouched, "abcdefg");
}

TEST_F(SdkApi, NoPartitionsAndNoLiveRecording) {
    Start(nullptr);
    EXPECT_EQ(BaseInfo(), "{\"DPIC\":0,\"ALSAVE\":0}");
}

TEST_F(SdkApi, SetInfosStoresPartitionsInTheSettingsFile) {
    Start("[resource]\nliveRecoder=1\n");
    const int32_t id = sdk_->CreateUi(host_);
    ASSERT_GT(id, 0);
    // The entry for E with DPMP 5 is not kept: only D 75 comes back, and DPIC counts the kept
    // entries rather than the 2 that was sent.
    EXPECT_EQ(sdk_->SetInfos(2, "{\"DPIC\":2,\"DPPL\":[{\"DPC\":\"D\",\"DPMP\":75},{\"DPC\":\"E\",\"DPMP\":5}]}", id),
              0);
    EXPECT_EQ(BaseInfo(), "{\"DPIC\":1,\"ALSAVE\":1,\"DPPL\":[{\"DPC\":\"D\",\"DPMP\":75}]}");
    // The kept partition is written to the settings file as liverDisk=D75.
    EXPECT_NE(testsupport::readFile(sdk_->SettingsPath()).find("liverDisk=D75"), std::string::npos);

    // Text that is not JSON is not a partition list: it becomes a window setting, refused.
    EXPECT_EQ(sdk_->SetInfos(2, "garbage", id), kNoSuchObject);
    // Refused in the same way for a group that does not exist; either way the stored partitions
    // stay as they were.
    EXPECT_EQ(sdk_->SetInfos(2, "garbage", id + 50), kNoSuchObject);
    EXPECT_EQ(BaseInfo(), "{\"DPIC\":1,\"ALSAVE\":1,\"DPPL\":[{\"DPC\":\"D\",\"DPMP\":75}]}");
    // Other types are window settings of the group.
    EXPECT_EQ(sdk_->SetInfos(5, "{\"PARAM\":{\"WINNAME\":\"PLAYBACK\"}}", id), 0);
    EXPECT_EQ(sdk_->DeleteUi(id), 0);
}

TEST_F(SdkApi, SetInfosReportsASettingsFileThatCannotBeWritten) {
    // A folder where the settings file should be: nothing can be read from it or
    // written over it, not even by root.
    sdk_ = std::make_unique<SdkLibrary>(nullptr);
    // A folder at the settings path, made before Load so the library starts with it already there.
    std::filesystem::create_directory(sdk_->SettingsPath());
    ASSERT_TRUE(sdk_->Load());
    blocksAtStart_ = BKP_OutstandingBlocks();
    ASSERT_EQ(sdk_->Init(), 0);
    host_ = CreateWindow(WindowDesc{});
    const int32_t id = sdk_->CreateUi(host_);
    ASSERT_GT(id, 0);
    // This code comes from the settings write, not from the window-setting path that returns
    // kNoSuchObject.
    EXPECT_EQ(sdk_->SetInfos(2, "{\"DPIC\":1,\"DPPL\":[{\"DPC\":\"D\",\"DPMP\":75}]}", id),
              static_cast<int32_t>(0x8002001Fu))
        << "a partition list is not a window setting, and its failure is the host's to see";
    // The failed write left the folder where it was.
    EXPECT_TRUE(std::filesystem::is_directory(sdk_->SettingsPath()));
    EXPECT_EQ(sdk_->DeleteUi(id), 0);
}

TEST_F(SdkApi, HostileJsonIsRefusedWithoutACrash) {
    Start(nullptr);
    const int32_t id = sdk_->CreateUi(host_);
    ASSERT_GT(id, 0);
    // Deeper than the JSON reader allows: it gives up by throwing.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    const std::string deepObject = "{\"PARAM\":" + std::string(3000, '[') + std::string(3000, ']') + "}";

    // Closing the live videos is handled by the group itself: 0 once it is queued.
    videosdk_cmd_info cmd{};
    cmd.nCmd = 0x100004;
    cmd.nGroupId = id;
    cmd.nReplyKind = 3;
    const struct {
        std::string text;
        int32_t result;
    } commands[] = {
        // An identifier beyond 32 bits names no group, so it is another group's.
        {"{\"VIDEOWGRPID\":99999999999}", kNoSuchObject},
        {"{\"VIDEOWGRPID\":-99999999999}", kNoSuchObject},
        {"{\"VIDEOWGRPID\":1e300}", 0},  // no integer: not checked
        {"{\"VIDEOWGRPID\":" + std::to_string(id) + ".0}", 0},
        {deep, 0},  // not JSON: the dispatcher decides
    };
    // Each text is sent as the same record with only its text and length changed.
    for (const auto& c : commands) {
        cmd.pText = const_cast<char*>(c.text.c_str());
        cmd.nTextLen = static_cast<int32_t>(c.text.size());
        EXPECT_EQ(sdk_->Netmsg(&cmd), c.result) << c.text.substr(0, 40);
    }

    // Too deep for a window setting or a partition list, the text is refused like any other text
    // that is not JSON.
    EXPECT_EQ(sdk_->WindowMsg(id, deep.c_str(), 0), kNoSuchObject);
    EXPECT_EQ(sdk_->WindowMsg(id, deepObject.c_str(), 0), kNoSuchObject);
    EXPECT_EQ(sdk_->SetInfos(2, deep.c_str(), id), kNoSuchObject);
    // Colour values out of the 32-bit range, or negative, do not make the setting fail.
    EXPECT_EQ(sdk_->WindowMsg(id,
                              "{\"PARAM\":{\"WINNAME\":\"PREVIEW\",\"COLORS\":[{\"PARNAME\":"
                              "\"VIDEOTOPBARBG\",\"COLORV\":-1},{\"PARNAME\":\"VIDEOTOPBARBG\","
                              "\"COLORV\":99999999999}]}}",
                              0),
              0);
    // Numbers beyond 32 bits in a partition list are out of range, not fatal.
    EXPECT_EQ(sdk_->SetInfos(2,
                             "{\"DPIC\":99999999999,\"DPPL\":[{\"DPC\":\"D\",\"DPMP\":99999999999},"
                             "{\"DPC\":\"E\",\"DPMP\":50}]}",
                             id),
              0);
    // Only E 50 is kept and DPIC counts it; ALSAVE is 0 because this library has no liveRecoder
    // setting.
    EXPECT_EQ(BaseInfo(), "{\"DPIC\":1,\"ALSAVE\":0,\"DPPL\":[{\"DPC\":\"E\",\"DPMP\":50}]}");
    EXPECT_EQ(sdk_->DeleteUi(id), 0);
}

TEST_F(SdkApi, UnInitListsBlocksStillOutOfThePool) {
    Start(nullptr);
    void* kept = BKP_CreateMem(48, "SdkApiTest", "UnInitListsBlocks", 7, 0);
    ASSERT_NE(kept, nullptr);
    {
        platform::DebugCapture capture;
        EXPECT_EQ(sdk_->UnInit(), 0);
        // UnInit lists the block still out, naming it by the tags and line passed to
        // BKP_CreateMem.
        EXPECT_TRUE(capture.contains("SdkApiTest|UnInitListsBlocks|7 1 48\n")) << capture.text();
    }
    // With the block given back, a second UnInit lists nothing of this test; UnInit may be called
    // again, and TearDown calls it once more.
    BKP_DeleteMem(kept, "SdkApiTest", "UnInitListsBlocks", 12);
    platform::DebugCapture capture;
    EXPECT_EQ(sdk_->UnInit(), 0);
    EXPECT_FALSE(capture.contains("SdkApiTest|")) << capture.text();
}

TEST_F(SdkApi, CommandsAreCheckedAgainstTheirGroup) {
    Start(nullptr);
    const int32_t id = sdk_->CreateUi(host_);
    ASSERT_GT(id, 0);
    std::string other = "{\"VIDEOWGRPID\":" + std::to_string(id + 1) + "}";
    std::string same = "{\"VIDEOWGRPID\":" + std::to_string(id) + "}";
    // Zero-initialised, so nServerId is 0: no server of this group is logged in.
    videosdk_cmd_info cmd{};
    cmd.nCmd = 0x100004;
    cmd.nTransNo = 7;
    cmd.nGroupId = id;
    cmd.nReplyKind = 3;

    cmd.pText = other.data();
    cmd.nTextLen = static_cast<int32_t>(other.size());
    EXPECT_EQ(sdk_->Netmsg(&cmd), kNoSuchObject);
    // Netmsg works on its own copy: the caller's transaction number is unchanged even when the
    // command is refused.
    EXPECT_EQ(cmd.nTransNo, 7) << "the caller's record is never changed";

    // A command for the right group passes the checks and is taken by the group.
    cmd.pText = same.data();
    cmd.nTextLen = static_cast<int32_t>(same.size());
    EXPECT_EQ(sdk_->Netmsg(&cmd), 0);
    EXPECT_EQ(cmd.nTransNo, 7);
    videosdk_cmd_info noText = cmd;
    noText.pText = nullptr;
    noText.nTextLen = 0;
    // A command with no text passes the group check as well.
    EXPECT_EQ(sdk_->Netmsg(&noText), 0);
    // A command for the server without a connection to it.
    cmd.nCmd = 0xF00A;
    // 0xF00A is meant for a server, and server 0 has no session in this group.
    EXPECT_EQ(sdk_->Netmsg(&cmd), kNoSuchObject);

    cmd.nGroupId = id + 1;
    cmd.pText = other.data();
    EXPECT_EQ(sdk_->Netmsg(&cmd), kNoSuchObject) << "no such group";
    // A null record is refused with the same code.
    EXPECT_EQ(sdk_->Netmsg(nullptr), kNoSuchObject);
    EXPECT_EQ(sdk_->DeleteUi(id), 0);
}

TEST_F(SdkApi, LoginNeedsARegisteredGroup) {
    Start(nullptr);
    videosdk_userinfo user{};
    std::strcpy(user.szServerIp, "127.0.0.1");
    user.nServerPort = 6000;
    std::strcpy(user.szClientKey, "~korbelin~");
    user.nServerId = 42;
    user.nGroupId = 999;
    // Group 999 does not exist, so the login is refused before user is touched.
    EXPECT_EQ(sdk_->Login(&user), kNoSuchObject);
    EXPECT_EQ(user.nServerId, 42) << "refused before anything is written";
    EXPECT_EQ(sdk_->Login(nullptr), kNoSuchObject);
    EXPECT_EQ(sdk_->Logout(999, 1), kNoSuchObject);

    const int32_t id = sdk_->CreateUi(host_);
    user.nGroupId = id;
    // A command session connects with its first command, so nothing need listen yet.
    EXPECT_EQ(sdk_->Login(&user), 0);
    // The first server logged in gets identifier 1.
    EXPECT_EQ(user.nServerId, 1);
    user.nServerId = 42;
    // A second login to the same server is refused and gets the existing identifier written back.
    EXPECT_EQ(sdk_->Login(&user), kAlreadyPresent) << "one session per server";
    EXPECT_EQ(user.nServerId, 1) << "and its identifier";
    EXPECT_EQ(sdk_->Logout(id, 1), 0);
    // No server 0 exists to log out.
    EXPECT_EQ(sdk_->Logout(id, 0), kNoSuchObject);
    user.szServerIp[0] = '\0';
    // An empty server address fails, and nServerId is set to -1 on this failure too.
    EXPECT_NE(sdk_->Login(&user), 0);
    EXPECT_EQ(user.nServerId, -1) << "written on failure too";
    EXPECT_EQ(sdk_->DeleteUi(id), 0);
}

TEST_F(SdkApi, EventTargetsRegisterOnce) {
    Start(nullptr);
    // The unary + turns the captureless lambda into a plain function pointer.
    auto callback = +[](void*, void*) -> int32_t { return 0; };
    // Clearing with null when nothing is registered gives kNotRegistered; a second registration
    // for group 5 is refused, group 6 is separate, and null clears group 5 only once.
    EXPECT_EQ(sdk_->RegistIntCallback(nullptr, nullptr, 5), kNotRegistered);
    EXPECT_EQ(sdk_->RegistIntCallback(this, callback, 5), 0);
    EXPECT_EQ(sdk_->RegistIntCallback(this, callback, 5), kAlreadyPresent);
    EXPECT_EQ(sdk_->RegistIntCallback(this, callback, 6), 0);
    EXPECT_EQ(sdk_->RegistIntCallback(nullptr, nullptr, 5), 0);
    EXPECT_EQ(sdk_->RegistIntCallback(nullptr, nullptr, 5), kNotRegistered);

    // Window messages follow the same rules: a second registration for the group is refused even
    // with another message number.
    EXPECT_EQ(sdk_->RegistMessage(nullptr, 0x500, 1, 5), kNotRegistered);
    EXPECT_EQ(sdk_->RegistMessage(host_, 0x500, 1, 5), 0);
    EXPECT_EQ(sdk_->RegistMessage(host_, 0x501, 2, 5), kAlreadyPresent);
    EXPECT_EQ(sdk_->RegistMessage(nullptr, 0, 0, 5), 0);
}

namespace {

// Filled on the SDK's callback thread and read by the test, so both sides lock mutex.
struct HostSide {
    std::mutex mutex;
    std::vector<std::pair<int32_t, int32_t>> events;  // code, transaction number
    std::string lastText;
};

// The SDK's event callback: user is the HostSide registered for the group, delivery a
// videosdk_delivery; it records the event's code and transaction number, and stores a null text as
// empty.
int32_t RecordEvent(void* user, void* delivery) {
    auto* host = static_cast<HostSide*>(user);
    const auto* pair = static_cast<const videosdk_delivery*>(delivery);
    std::lock_guard<std::mutex> lock(host->mutex);
    host->events.emplace_back(pair->pEvent->nCode, pair->pEvent->nTransNo);
    host->lastText.assign(pair->pEvent->pText ? pair->pEvent->pText : "");
    return 0;
}

}  // namespace

TEST_F(SdkApi, AHostsCommandReachesTheServerAndItsAnswerTheHost) {
    Start(nullptr);
    // -v makes the simulator log the command lines matched below.
    mediasimtest::Sim sim({"-v"});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    const int32_t id = sdk_->CreateUi(host_);
    ASSERT_GT(id, 0);
    HostSide hostSide;
    ASSERT_EQ(sdk_->RegistIntCallback(&hostSide, &RecordEvent, id), 0);
    videosdk_userinfo user{};
    std::strcpy(user.szServerIp, "127.0.0.1");
    user.nServerPort = static_cast<uint16_t>(port);
    std::strcpy(user.szClientKey, "~korbelin~");
    user.nGroupId = id;
    ASSERT_EQ(sdk_->Login(&user), 0);

    char text[] = "{\"VEHICLEID\":12}";
    videosdk_cmd_info cmd{};
    cmd.nCmd = 0xF00A;
    cmd.nTransNo = 42;
    cmd.pText = text;
    cmd.nTextLen = static_cast<int32_t>(sizeof text - 1);
    cmd.nGroupId = id;
    cmd.nServerId = user.nServerId;
    cmd.nReplyKind = 3;
    ASSERT_EQ(sdk_->Netmsg(&cmd), 0);
    const auto line = sim.WaitLine({"command type=61450", "param={\"VEHICLEID\":12}"});
    ASSERT_TRUE(line);
    // The SDK sends the server its own transaction number, not the host's 42.
    EXPECT_EQ(line->find("transno=42 "), std::string::npos) << "the server sees the SDK's number: " << *line;
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        std::lock_guard<std::mutex> lock(hostSide.mutex);
        return !hostSide.events.empty();
    }));
    {
        std::lock_guard<std::mutex> lock(hostSide.mutex);
        // The answer's code is the command's plus 0x200000, and it carries the host's number 42
        // again.
        EXPECT_EQ(hostSide.events[0], (std::pair<int32_t, int32_t>{0x20F00A, 42}));
        EXPECT_EQ(hostSide.lastText, "{\"ERRORCODE\":0}\n");
    }
    // The group goes with its session still open; the pool gets everything back (TearDown).
    EXPECT_EQ(sdk_->RegistIntCallback(nullptr, nullptr, id), 0);
    EXPECT_EQ(sdk_->DeleteUi(id), 0);
    EXPECT_TRUE(sim.WaitLine({"session 1 closed"}));
}
