// The control over the real SDK core: a private copy of libqlix3.so, loaded
// beside a settings file of the test's own, takes the place of the fake.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "ControlFixture.h"
#include "platform/Window.h"
#include "testsupport/TempDir.h"

using namespace automation;
using namespace ctltest;

namespace {

// libqlix3.so copied into a fresh folder with the given settings, loaded, and
// its entry points as a table for the control.
class SdkCopy {
public:
    // Each instance gets its own folder, so a distinct path makes dlopen load a fresh copy that
    // reads this settings file.
    explicit SdkCopy(const char* settings) {
        testsupport::writeFile(dir_.file("ocxsetting.ini"), settings);
        std::filesystem::copy_file(QLIX3_LIBRARY, dir_.file("libqlix3.so"));
        handle_ = dlopen(dir_.file("libqlix3.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        // On failure the table stays empty, Use returns false and the test reports dlerror.
        if (!handle_) return;
        auto bind = [this](auto& fn, const char* name) {
            // Casts each symbol to the field's own pointer type; a missing symbol leaves null,
            // which Complete catches.
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle_, name));
        };
        bind(table_.Init, "sdkv_Init");
        bind(table_.UnInit, "sdkv_UnInit");
        bind(table_.CreateUi, "sdkv_CreateUi");
        bind(table_.DeleteUi, "sdkv_DeleteUi");
        bind(table_.Login, "sdkv_login");
        bind(table_.Logout, "sdkv_logout");
        bind(table_.Netmsg, "sdkv_netmsg");
        bind(table_.WindowMsg, "sdkv_windowmsg");
        bind(table_.GetInfos, "sdkv_GetInfos");
        bind(table_.SetInfos, "sdkv_SetInfos");
        bind(table_.RegistIntCallback, "sdkv_RegistIntCallback");
        bind(table_.RegistMessage, "sdkv_RegistMessage");
    }
    ~SdkCopy() {
        // The control is detached before dlclose, so it never calls into unloaded code.
        SetSdkv(nullptr);
        if (handle_) dlclose(handle_);
    }
    // True only when the library loaded, every entry bound and SetSdkv took the table.
    bool Use() { return handle_ && table_.Complete() && SetSdkv(&table_); }
    const CSdkvTable& Table() const { return table_; }

private:
    // Declared first, so it is destroyed last: the folder goes only after dlclose.
    testsupport::TempDir dir_{"qlixctl-sdk"};
    void* handle_ = nullptr;
    CSdkvTable table_;
};

}  // namespace

TEST(RealSdk, TheLayoutListFollowsTheMaximumWindowCount) {
    struct Case {
        const char* settings;
        const wchar_t* list;
    } cases[] = {
        {"[resource]\nvideomax=16\n", L"{\"VIDEOWINDOW\":[1,2000,2001,4,8,9,16]}"},
        {"[resource]\nvideomax=64\n", L"{\"VIDEOWINDOW\":[1,2000,2001,4,8,9,16,24,25,36,48,49,64]}"},
        {"[resource]\nvideomax=25\n", L"{\"VIDEOWINDOW\":[1,2000,2001,4,8,9,16,24,25]}"},
    };
    // The list stops at videomax: 25 ends at 25, 64 runs to 64.
    for (const Case& c : cases) {
        SdkCopy sdk(c.settings);
        ASSERT_TRUE(sdk.Use()) << dlerror();
        CqlixctlCtrl* ctrl = CqlixctlCtrl::Create(nullptr);
        EXPECT_EQ(ctrl->GetVideoWinLayoutList(), c.list) << c.settings;
        // Information kind 1 gives the same list.
        EXPECT_EQ(ctrl->GetocxInformation(1), c.list);
        ctrl->Release();
    }
}

TEST(RealSdk, AControlLivesWithARealGroupAndGetsItsWindowEvents) {
    SdkCopy sdk("[resource]\nvideomax=16\n");
    ASSERT_TRUE(sdk.Use()) << dlerror();
    // Baseline for the pool check at the end.
    const int64_t blocks = BKP_OutstandingBlocks();
    platform::WindowDesc desc;
    desc.title = "real host";
    desc.rect = platform::Rect{0, 0, 800, 600};
    const platform::HWND host = platform::CreateWindow(desc);
    ASSERT_NE(host, nullptr);

    CqlixctlCtrl* ctrl = CqlixctlCtrl::Create(nullptr);
    RecordingSink sink;
    automation::IConnectionPoint* point = nullptr;
    ASSERT_EQ(ctrl->FindConnectionPoint(qlixctl::DIID__DqlixctlEvents, &point), S_OK);
    uint32_t cookie = 0;
    point->Advise(&sink, &cookie);
    ASSERT_EQ(ctrl->InPlaceActivate(host, platform::Rect{0, 0, 800, 600}), S_OK);
    const int32_t group = ctrl->GroupId();
    EXPECT_GE(group, 3);
    EXPECT_FALSE(platform::GetChildren(ctrl->Window()).empty()) << "the group's video area is in the control";
    // rfind from 0 returning 0 means the text starts with the prefix.
    EXPECT_EQ(ctrl->GetocxInformation(2).rfind(L"{\"DPIC\":", 0), 0u) << platform::WideToUtf8(ctrl->GetocxInformation(2));
    EXPECT_EQ(ctrl->WindowSet(L"{\"PARAM\":{\"WINNAME\":\"PREVIEW\",\"VIDEOWINDOW\":9}}"), 0u);
    EXPECT_EQ(ctrl->WindowSet(L"not json"), 0x80060000u);

    // A click on the last of the nine windows selects it: the window manager's
    // event reaches the script through the SDK and the control.
    const platform::Rect area = platform::GetWindowRect(ctrl->Window());
    // With nine windows in 800 by 600, the point 700,500 lies in the lower-right cell.
    const platform::HWND target = platform::WindowFromPoint(platform::Point{area.left + 700, area.top + 500});
    ASSERT_NE(target, nullptr);
    const platform::Rect at = platform::GetWindowRect(target);
    // The click position is made relative to the target window.
    platform::SendMessage(target, platform::WM_LBUTTONDOWN, 1,
                          platform::MAKELONG(area.left + 700 - at.left, area.top + 500 - at.top));
    // SendMessage runs on this thread, so the event has already fired when it returns.
    ASSERT_EQ(sink.Count(), 1u);
    const std::vector<CVariant> args = sink.Events()[0].args;
    EXPECT_EQ(args[0], CVariant::I4(0x100008));
    EXPECT_EQ(args[2], CVariant::I4(3));
    EXPECT_NE(args[5].Utf8().find("VIDEOWINSELCHANGE"), std::string::npos) << args[5].Utf8();

    // A server call without a server: the address check comes first.
    EXPECT_EQ(ctrl->StartLiveTask(1, L"1.2.3", 6605, L"{}"), 0x80F0001Bu);

    ASSERT_EQ(ctrl->InPlaceDeactivate(), S_OK);
    // Deleting the group again fails, which shows deactivation removed it.
    EXPECT_EQ(sdk.Table().DeleteUi(group), int32_t(0x80060000u)) << "the group is gone";
    point->Unadvise(cookie);
    ctrl->Release();
    platform::DestroyWindow(host);
    EXPECT_EQ(BKP_OutstandingBlocks(), blocks) << "blocks left out of the pool";
}
