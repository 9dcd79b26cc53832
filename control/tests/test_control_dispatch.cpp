// The control's scripting interface as a host sees it: the type library, the
// table of members with their DISPIDs and types, and calls by DISPID and by
// name with their argument checks.
#include <gtest/gtest.h>

#include "ControlFixture.h"
#include "qlixctlTypeLib.h"

using namespace automation;
using namespace ctltest;

namespace {

// One row per interface member. The same DISPID appears twice for a property, once for get and
// once for put.
struct Expected {
    DISPID id;
    const char* name;
    MemberKind kind;
    VarType result;
    std::vector<VarType> params;
};

// The port is VT_UI2, so a port argument outside 0 to 65535 overflows instead of being truncated.
const std::vector<VarType> kServerCall{VT_I4, VT_BSTR, VT_UI2, VT_BSTR};

}  // namespace

TEST(TypeLib, DescribesTheLibraryItsInterfacesAndClasses) {
    const CTypeLib& lib = *qlixctl_TypeLib();
    EXPECT_EQ(lib.Name(), "qlixctlLib");
    EXPECT_EQ(lib.VersionText(), "1.0");
    // 1033 is the LCID for US English.
    EXPECT_EQ(lib.Lcid(), 1033u);
    EXPECT_EQ(lib.LibId(), qlixctl::LIBID_qlixctlLib);
    ASSERT_EQ(lib.Interfaces().size(), 2u);
    EXPECT_EQ(lib.FindInterface(qlixctl::DIID__Dqlixctl)->Name(), "_Dqlixctl");
    EXPECT_EQ(lib.FindInterface(qlixctl::DIID__DqlixctlEvents)->Name(), "_DqlixctlEvents");

    // Classes are found by ProgID. The version suffix is part of the string.
    const CCoClassDesc* control = lib.FindProgId("QLIXCTL.qlixctlCtrl.1");
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->name, "qlixctl");
    EXPECT_EQ(control->clsid, qlixctl::CLSID_qlixctl);
    EXPECT_EQ(control->registryName, "qlixctl Control");
    EXPECT_EQ(control->miscStatus, 0x20191u);
    EXPECT_EQ(control->threadingModel, "Apartment");
    // Pointer comparisons: the class must refer to the library's own interface objects.
    EXPECT_EQ(control->defaultInterface, lib.FindInterface(qlixctl::DIID__Dqlixctl));
    EXPECT_EQ(control->sourceInterface, lib.FindInterface(qlixctl::DIID__DqlixctlEvents));
    const CCoClassDesc* page = lib.FindProgId("QLIXCTL.qlixctlPropPage.1");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->clsid, qlixctl::CLSID_qlixctlPropPage);
    EXPECT_EQ(page->registryName, "qlixctl Property Page");

    // Every identifier differs from every other.
    const CGuid ids[] = {qlixctl::LIBID_qlixctlLib, qlixctl::DIID__Dqlixctl, qlixctl::DIID__DqlixctlEvents,
                         qlixctl::CLSID_qlixctl, qlixctl::CLSID_qlixctlPropPage};
    // Compares every pair once, with j starting after i.
    for (size_t i = 0; i < std::size(ids); ++i) {
        for (size_t j = i + 1; j < std::size(ids); ++j) EXPECT_NE(ids[i], ids[j]);
    }
    // Describe renders the library as ODL text. The search pins one full method declaration, down
    // to the parameter names.
    const std::string odl = lib.Describe();
    EXPECT_NE(odl.find("library qlixctlLib"), std::string::npos);
    EXPECT_NE(odl.find("[id(1)] unsigned long StartLiveTask(long trans_no, BSTR server_ip, unsigned short "
                       "server_port, BSTR parEx);"),
              std::string::npos)
        << odl;
}

TEST(TypeLib, TheDispatchInterfaceHasEveryMethodWithItsDispidAndTypes) {
    const Expected expected[] = {
        {1, "StartLiveTask", MemberKind::Method, VT_UI4, kServerCall},
        {2, "StartFilePlay", MemberKind::Method, VT_UI4, kServerCall},
        {4, "PlayControl", MemberKind::Method, VT_UI4, {VT_I4, VT_BSTR}},
        {5, "StopMediaTask", MemberKind::Method, VT_UI4, {VT_I4}},
        {6, "OpenSound", MemberKind::Method, VT_UI4, {}},
        {7, "CloseSound", MemberKind::Method, VT_UI4, {}},
        {8, "SetSoundVolume", MemberKind::Method, VT_UI4, {VT_I4}},
        {9, "CloseAllMedia", MemberKind::Method, VT_UI4, {VT_I4}},
        {10, "SearchCalendar", MemberKind::Method, VT_UI4, kServerCall},
        {12, "SearchTimeBar", MemberKind::Method, VT_UI4, kServerCall},
        {13, "WindowSet", MemberKind::Method, VT_UI4, {VT_BSTR}},
        {14, "ScreenControl", MemberKind::Method, VT_UI4, {VT_I4, VT_I4, VT_BSTR}},
        {15, "GetVideoWinLayoutList", MemberKind::Method, VT_BSTR, {}},
        {16, "DownloadFile", MemberKind::Method, VT_UI4, kServerCall},
        {17, "ocxInformation", MemberKind::PropertyGet, VT_BSTR, {VT_I4}},
        {17, "ocxInformation", MemberKind::PropertyPut, VT_VOID, {VT_I4, VT_BSTR}},
    };
    // The exact count rules out extra members. The property accounts for two of the sixteen rows.
    const CTypeInfo& info = CqlixctlTypeLib::Dispatch();
    ASSERT_EQ(info.Members().size(), std::size(expected));
    for (const Expected& e : expected) {
        // Looks up by DISPID and kind, so the property's get and put are found separately.
        const CMemberDesc* m = info.Find(e.id, e.kind);
        ASSERT_NE(m, nullptr) << e.name;
        EXPECT_EQ(m->name, e.name);
        EXPECT_EQ(m->result, e.result) << e.name;
        std::vector<VarType> params;
        for (const CParamDesc& p : m->params) params.push_back(p.type);
        EXPECT_EQ(params, e.params) << e.name;
    }
    // These DISPIDs are not assigned and must not resolve to a method.
    for (DISPID gap : {0, 3, 11, 18}) {
        EXPECT_EQ(info.Find(gap, MemberKind::Method), nullptr) << gap;
    }

    const CTypeInfo& events = CqlixctlTypeLib::Events();
    // The event interface has a single member, IntDataNotify with seven parameters.
    ASSERT_EQ(events.Members().size(), 1u);
    const CMemberDesc& notify = events.Members()[0];
    EXPECT_EQ(notify.dispid, 1);
    EXPECT_EQ(notify.name, "IntDataNotify");
    std::vector<std::string> names;
    std::vector<VarType> types;
    for (const CParamDesc& p : notify.params) {
        names.push_back(p.name);
        types.push_back(p.type);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"msg_type", "trans_no", "data_type", "server_ip", "server_port",
                                                "cmd_str", "cmd_len"}));
    EXPECT_EQ(types, (std::vector<VarType>{VT_I4, VT_I4, VT_I4, VT_BSTR, VT_UI2, VT_BSTR, VT_I4}));
}

using ControlDispatch = ControlTest;

TEST_F(ControlDispatch, EveryMemberIsReachableByNameAndByDispid) {
    CqlixctlCtrl* c = NewControl();
    const CTypeInfo* info = nullptr;
    ASSERT_EQ(c->GetTypeInfo(&info), S_OK);
    for (const CMemberDesc& m : info->Members()) {
        // Starting from -7 means a call that leaves id untouched still fails the comparison.
        DISPID id = -7;
        EXPECT_EQ(c->GetIDsOfNames(m.name, &id), S_OK);
        EXPECT_EQ(id, m.dispid);
    }
    DISPID id = 0;
    EXPECT_EQ(c->GetIDsOfNames("getvideowinlayoutlist", &id), S_OK) << "names compare without case";
    EXPECT_EQ(id, 15);
    // A prefix of a member name does not match.
    EXPECT_EQ(c->GetIDsOfNames("StartLive", &id), DISP_E_UNKNOWNNAME);

    CVariant result;
    uint32_t argErr = 0;
    // Called by DISPID, skipping name lookup. 15 is GetVideoWinLayoutList.
    EXPECT_EQ(c->Invoke(15, DISPATCH_METHOD, {}, &result, &argErr), S_OK);
    EXPECT_EQ(result, CVariant::Bstr(L"{\"VIDEOWINDOW\":[1,2000,2001,4,8,9,16]}"));
    // DISPID 8 is SetSoundVolume, and the value reaches the local command text.
    EXPECT_EQ(c->Invoke(8, DISPATCH_METHOD, {CVariant::I4(50)}, &result, &argErr), S_OK);
    EXPECT_EQ(result, CVariant::UI4(0));
    EXPECT_EQ(fake_.Commands().back().text, "{\"LOCALFUNCTION\":\"SETVOLUME\",\"VOLUME\":50}");

    // The property: get by index, put by index and value.
    EXPECT_EQ(c->Invoke(17, DISPATCH_PROPERTYGET, {CVariant::I4(2)}, &result, &argErr), S_OK);
    EXPECT_EQ(result, CVariant::Bstr(L"{\"DPIC\":0,\"ALSAVE\":0}"));
    // A property put passes a null result pointer, and the value is forwarded to SetInfos with its
    // type.
    EXPECT_EQ(c->Invoke(17, DISPATCH_PROPERTYPUT, {CVariant::I4(2), CVariant::Bstr(L"{\"DPIC\":1}")}, nullptr,
                        &argErr),
              S_OK);
    ASSERT_EQ(fake_.SetInfosCalls().size(), 1u);
    EXPECT_EQ(fake_.SetInfosCalls()[0], std::make_pair(2, std::string("{\"DPIC\":1}")));
}

TEST_F(ControlDispatch, ArgumentsOfTheWrongTypeOrNumberNeverReachTheSdk) {
    CqlixctlCtrl* c = NewControl();
    // Taken before the cases so the end can prove that none of them sent anything.
    const size_t commandsBefore = fake_.Commands().size();
    struct Case {
        const char* name;
        uint16_t flags;
        std::vector<CVariant> args;
        HRESULT hr;
        uint32_t argErr;
    } cases[] = {
        {"StartLiveTask", DISPATCH_METHOD,
         {CVariant::Bstr(L"7"), CVariant::Bstr(L"127.0.0.1"), CVariant::I4(6605), CVariant::Bstr(L"{}")},
         DISP_E_TYPEMISMATCH, 0},
        {"StartLiveTask", DISPATCH_METHOD,
         {CVariant::I4(7), CVariant::I4(127), CVariant::I4(6605), CVariant::Bstr(L"{}")}, DISP_E_TYPEMISMATCH, 1},
        {"StartLiveTask", DISPATCH_METHOD,
         {CVariant::I4(7), CVariant::Bstr(L"127.0.0.1"), CVariant::I4(70000), CVariant::Bstr(L"{}")},
         DISP_E_OVERFLOW, 2},
        {"StartLiveTask", DISPATCH_METHOD,
         {CVariant::I4(7), CVariant::Bstr(L"127.0.0.1"), CVariant::I4(-1), CVariant::Bstr(L"{}")},
         DISP_E_OVERFLOW, 2},
        {"StartLiveTask", DISPATCH_METHOD, {CVariant::I4(7), CVariant::Bstr(L"127.0.0.1"), CVariant::I4(6605)},
         DISP_E_BADPARAMCOUNT, 99},
        {"StopMediaTask", DISPATCH_METHOD, {CVariant::UI4(0x80000000u)}, DISP_E_OVERFLOW, 0},
        {"OpenSound", DISPATCH_METHOD, {CVariant::I4(1)}, DISP_E_BADPARAMCOUNT, 99},
        {"WindowSet", DISPATCH_METHOD, {CVariant()}, DISP_E_TYPEMISMATCH, 0},
        {"ScreenControl", DISPATCH_METHOD, {CVariant::I4(1), CVariant::Bstr(L"2"), CVariant::Bstr(L"")},
         DISP_E_TYPEMISMATCH, 1},
        {"ocxInformation", DISPATCH_PROPERTYPUT, {CVariant::I4(2), CVariant::I4(5)}, DISP_E_TYPEMISMATCH, 1},
        {"ocxInformation", DISPATCH_PROPERTYGET, {}, DISP_E_BADPARAMCOUNT, 99},
        {"StopMediaTask", DISPATCH_PROPERTYGET, {CVariant::I4(1)}, DISP_E_MEMBERNOTFOUND, 99},
    };
    // argErr is the 0-based index of the offending argument in the order given. 99 stays for count
    // and member errors, where no argument is named.
    for (const Case& k : cases) {
        // Seeded with -5 so the check below shows the control clears the result on failure.
        CVariant result = CVariant::I4(-5);
        uint32_t argErr = 99;
        EXPECT_EQ(Call(c, k.name, k.args, &result, k.flags, &argErr), k.hr) << k.name;
        EXPECT_EQ(argErr, k.argErr) << k.name;
        EXPECT_TRUE(result.IsEmpty()) << k.name;
    }
    uint32_t argErr = 0;
    CVariant result;
    // Unassigned DISPIDs are refused before any argument is looked at.
    for (DISPID missing : {3, 11, 0, 18}) {
        EXPECT_EQ(c->Invoke(missing, DISPATCH_METHOD, {}, &result, &argErr), DISP_E_MEMBERNOTFOUND) << missing;
    }
    // No case reached the SDK: no command, no login, no SetInfos call.
    EXPECT_EQ(fake_.Commands().size(), commandsBefore);
    EXPECT_EQ(fake_.Count("Login"), 0);
    EXPECT_TRUE(fake_.SetInfosCalls().empty());
}
