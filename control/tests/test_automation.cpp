// The automation layer on its own: values and their conversions, identifiers,
// dispatch tables, connection points, class objects, the class registry and
// the object-safety rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include "automation/ClassFactory.h"
#include "automation/ClassRegistry.h"
#include "automation/ConnectionPoint.h"
#include "automation/DispatchTable.h"
#include "automation/Guid.h"
#include "automation/ObjectSafety.h"
#include "automation/Variant.h"
#include "testsupport/TempDir.h"

using namespace automation;

// An integer converts when the value fits the target: 65535 fits VT_UI2, but 65536 and -1 do not.
// Strings never become numbers, numbers never become strings, an empty value converts to nothing,
// and VT_VOID is not a target type.
TEST(Variant, ConvertsIntegersWhenTheValueFitsAndNeverStringsAndNumbers) {
    struct Case {
        CVariant from;
        VarType to;
        HRESULT hr;
        CVariant expected;
    } cases[] = {
        {CVariant::I4(6605), VT_UI2, S_OK, CVariant::UI2(6605)},
        {CVariant::I4(65535), VT_UI2, S_OK, CVariant::UI2(65535)},
        {CVariant::I4(65536), VT_UI2, DISP_E_OVERFLOW, {}},
        {CVariant::I4(-1), VT_UI2, DISP_E_OVERFLOW, {}},
        {CVariant::I4(-1), VT_UI4, DISP_E_OVERFLOW, {}},
        {CVariant::UI4(0x7FFFFFFFu), VT_I4, S_OK, CVariant::I4(0x7FFFFFFF)},
        {CVariant::UI4(0x80000000u), VT_I4, DISP_E_OVERFLOW, {}},
        {CVariant::UI2(7), VT_I4, S_OK, CVariant::I4(7)},
        {CVariant::Bstr(L"6605"), VT_UI2, DISP_E_TYPEMISMATCH, {}},
        {CVariant::I4(1), VT_BSTR, DISP_E_TYPEMISMATCH, {}},
        {CVariant(), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {CVariant(), VT_BSTR, DISP_E_TYPEMISMATCH, {}},
        {CVariant::Bstr(L"x"), VT_BSTR, S_OK, CVariant::Bstr(L"x")},
        {CVariant::I4(1), VT_VOID, DISP_E_BADVARTYPE, {}},
    };
    for (const Case& c : cases) {
        // out starts as I4(12345), but only the successful cases compare it with the expected
        // value.
        CVariant out = CVariant::I4(12345);
        EXPECT_EQ(c.from.ChangeType(c.to, &out), c.hr) << VarTypeName(c.from.Type()) << " -> " << VarTypeName(c.to);
        if (c.hr == S_OK) {
            EXPECT_EQ(out, c.expected);
        }
    }
    // BstrUtf8 decodes UTF-8 into the wide string and Utf8 encodes it back, so the three-byte
    // sequence and the single wide character map to each other.
    EXPECT_EQ(CVariant::BstrUtf8("plate \xE4\xBA\xAC").AsBstr(), std::wstring(L"plate \u4EAC"));
    EXPECT_EQ(CVariant::Bstr(L"plate \u4EAC").Utf8(), "plate \xE4\xBA\xAC");
}

TEST(Guid, RegistryFormRoundTripsAndBadTextsAreRefused) {
    const CGuid g{0x5A1C0D13, 0x7C3E, 0x4B52, {0x9E, 0x61, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x50}};
    // ToString gives upper-case hex in braces; Parse also accepts lower case without braces.
    EXPECT_EQ(g.ToString(), "{5A1C0D13-7C3E-4B52-9E61-0A1B2C3D4E50}");
    EXPECT_EQ(CGuid::Parse(g.ToString()), g);
    EXPECT_EQ(CGuid::Parse("5a1c0d13-7c3e-4b52-9e61-0a1b2c3d4e50"), g);
    // The refused texts are: empty, empty braces, one digit short, a dash in the wrong place, a
    // non-hex digit, and a closing brace with no opening one.
    for (const char* bad : {"", "{}", "{5A1C0D13-7C3E-4B52-9E61-0A1B2C3D4E5}", "{5A1C0D13-7C3E-4B52-9E610-A1B2C3D4E50}",
                            "{5A1C0D13-7C3E-4B52-9E61-0A1B2C3D4E5G}", "5A1C0D13-7C3E-4B52-9E61-0A1B2C3D4E50}"}) {
        EXPECT_FALSE(CGuid::Parse(bad).has_value()) << bad;
    }
}

namespace {

const CTypeInfo& SampleInterface() {
    // Member 2 is a property with one index parameter, and its put takes the index and then the
    // value; member 3 is described but never bound.
    static const CTypeInfo info("_DSample", CGuid{1, 2, 3, {4}},
                                {{1, "Add", MemberKind::Method, VT_I4, {{"a", VT_I4}, {"port", VT_UI2}}},
                                 {2, "Name", MemberKind::PropertyGet, VT_BSTR, {{"index", VT_I4}}},
                                 {2, "Name", MemberKind::PropertyPut, VT_VOID, {{"index", VT_I4}, {"v", VT_BSTR}}},
                                 {3, "Unbound", MemberKind::Method, VT_VOID, {}}});
    return info;
}

}  // namespace

TEST(DispatchTable, ChecksMemberCountAndTypesBeforeTheHandlerRuns) {
    CDispatchTable table(SampleInterface());
    int calls = 0;
    std::wstring stored;
    // Add is described with an I4 and a UI2, and the handler receives the second argument already
    // converted to VT_UI2.
    ASSERT_TRUE(table.Bind(1, MemberKind::Method, [&](const std::vector<CVariant>& a, CVariant* r) {
        ++calls;
        EXPECT_EQ(a[1].Type(), VT_UI2);  // converted before the handler sees it
        *r = CVariant::I4(a[0].AsI4() + a[1].AsUI2());
        return S_OK;
    }));
    ASSERT_TRUE(table.Bind(2, MemberKind::PropertyGet, [&](const std::vector<CVariant>&, CVariant* r) {
        *r = CVariant::Bstr(stored);
        return S_OK;
    }));
    ASSERT_TRUE(table.Bind(2, MemberKind::PropertyPut, [&](const std::vector<CVariant>& a, CVariant*) {
        stored = a[1].AsBstr();
        return S_OK;
    }));
    // Binding fails for a DISPID that is not described, and for a kind the described member does
    // not have.
    EXPECT_FALSE(table.Bind(9, MemberKind::Method, [](const std::vector<CVariant>&, CVariant*) { return S_OK; }));
    EXPECT_FALSE(table.Bind(1, MemberKind::PropertyGet, [](const std::vector<CVariant>&, CVariant*) { return S_OK; }));

    DISPID id = 0;
    // Name lookup ignores case, and a miss sets the id to DISPID_UNKNOWN.
    EXPECT_EQ(table.GetIDsOfNames("aDD", &id), S_OK);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(table.GetIDsOfNames("Sub", &id), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(id, DISPID_UNKNOWN);

    CVariant result;
    uint32_t argErr = 99;
    EXPECT_EQ(table.Invoke(1, DISPATCH_METHOD, {CVariant::I4(2), CVariant::I4(40)}, &result, &argErr), S_OK);
    EXPECT_EQ(result, CVariant::I4(42));

    // Every bad call fails before the handler runs. A wrong argument count leaves argErr alone,
    // while a type or range failure sets it to the argument's index: 0 for the string given for
    // the I4, and 1 for 70000, which is too large for UI2. PROPERTYGET on a method, an unbound or
    // unknown DISPID, and PROPERTYPUT combined with METHOD are also refused.
    struct Bad {
        DISPID id;
        uint16_t flags;
        std::vector<CVariant> args;
        HRESULT hr;
        uint32_t argErr;
    } bad[] = {
        {1, DISPATCH_METHOD, {CVariant::I4(2)}, DISP_E_BADPARAMCOUNT, 99},
        {1, DISPATCH_METHOD, {CVariant::I4(2), CVariant::I4(1), CVariant::I4(0)}, DISP_E_BADPARAMCOUNT, 99},
        {1, DISPATCH_METHOD, {CVariant::Bstr(L"2"), CVariant::I4(1)}, DISP_E_TYPEMISMATCH, 0},
        {1, DISPATCH_METHOD, {CVariant::I4(2), CVariant::I4(70000)}, DISP_E_OVERFLOW, 1},
        {1, DISPATCH_PROPERTYGET, {CVariant::I4(2), CVariant::I4(1)}, DISP_E_MEMBERNOTFOUND, 99},
        {3, DISPATCH_METHOD, {}, DISP_E_MEMBERNOTFOUND, 99},  // described, nothing bound
        {11, DISPATCH_METHOD, {}, DISP_E_MEMBERNOTFOUND, 99},
        {2, DISPATCH_PROPERTYPUT | DISPATCH_METHOD, {CVariant::I4(0), CVariant::Bstr(L"x")}, E_INVALIDARG, 99},
    };
    for (const Bad& b : bad) {
        // argErr is reset to 99 on each round, so an argErr the call did not touch reads 99.
        argErr = 99;
        EXPECT_EQ(table.Invoke(b.id, b.flags, b.args, &result, &argErr), b.hr) << "dispid " << b.id;
        EXPECT_EQ(argErr, b.argErr) << "dispid " << b.id;
    }
    EXPECT_EQ(calls, 1) << "no bad call reached the handler";

    // A property: put with the value last, get by METHOD|PROPERTYGET as scripts call it.
    EXPECT_EQ(table.Invoke(2, DISPATCH_PROPERTYPUT, {CVariant::I4(0), CVariant::Bstr(L"cam")}, nullptr, &argErr), S_OK);
    // The put passes no result pointer; the get, made with METHOD|PROPERTYGET, returns the value
    // just stored.
    EXPECT_EQ(table.Invoke(2, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {CVariant::I4(0)}, &result, &argErr), S_OK);
    EXPECT_EQ(result, CVariant::Bstr(L"cam"));
}

TEST(DispatchTable, AHandlerThatThrowsBecomesAnExceptionResult) {
    CDispatchTable table(SampleInterface());
    // The handler writes a result and then throws; Invoke turns this into DISP_E_EXCEPTION and
    // leaves result empty, so nothing from the failed call is visible.
    table.Bind(1, MemberKind::Method, [](const std::vector<CVariant>&, CVariant* r) -> HRESULT {
        *r = CVariant::I4(5);
        throw std::runtime_error("handler failed");
    });
    CVariant result;
    uint32_t argErr = 0;
    EXPECT_EQ(table.Invoke(1, DISPATCH_METHOD, {CVariant::I4(1), CVariant::I4(1)}, &result, &argErr),
              DISP_E_EXCEPTION);
    EXPECT_TRUE(result.IsEmpty());
}

namespace {

// Logs name:dispid:first argument for every call and then runs onInvoke, which lets a test act
// from inside a firing.
class ListSink : public IEventSink {
public:
    explicit ListSink(std::vector<std::string>* log, std::string name) : log_(log), name_(std::move(name)) {}
    HRESULT Invoke(DISPID id, const std::vector<CVariant>& args) override {
        log_->push_back(name_ + ":" + std::to_string(id) + ":" + std::to_string(args[0].AsI4()));
        if (onInvoke) onInvoke();
        return S_OK;
    }
    std::function<void()> onInvoke;

private:
    std::vector<std::string>* log_;
    std::string name_;
};

const CTypeInfo& SampleEvents() {
    static const CTypeInfo info("_DSampleEvents", CGuid{5, 6, 7, {8}},
                                {{1, "Happened", MemberKind::Method, VT_VOID, {{"code", VT_I4}, {"text", VT_BSTR}}}});
    return info;
}

}  // namespace

TEST(ConnectionPoint, FiresDescribedEventsToEverySinkInAdviseOrder) {
    CConnectionPoint point(SampleEvents());
    std::vector<std::string> log;
    ListSink a(&log, "a");
    ListSink b(&log, "b");
    uint32_t ca = 0;
    uint32_t cb = 0;
    ASSERT_EQ(point.Advise(&a, &ca), S_OK);
    ASSERT_EQ(point.Advise(&b, &cb), S_OK);
    // Each Advise gets its own cookie, and events reach sinks in the order they were advised.
    EXPECT_NE(ca, cb);
    CGuid iid;
    EXPECT_EQ(point.GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, SampleEvents().Iid());

    EXPECT_EQ(point.Fire(1, {CVariant::I4(7), CVariant::Bstr(L"t")}), S_OK);
    EXPECT_EQ(log, (std::vector<std::string>{"a:1:7", "b:1:7"}));

    // What the object did not describe reaches no sink.
    log.clear();
    // Fire checks the event's description first. An unknown DISPID, a wrong argument count, or a
    // UI2 where an I4 is described each fail with nothing delivered, even though ChangeType would
    // accept UI2 to I4.
    EXPECT_EQ(point.Fire(2, {CVariant::I4(7), CVariant::Bstr(L"t")}), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(point.Fire(1, {CVariant::I4(7)}), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(point.Fire(1, {CVariant::UI2(7), CVariant::Bstr(L"t")}), DISP_E_TYPEMISMATCH);
    EXPECT_TRUE(log.empty());

    // A sink that unadvises itself while the event is fired: the others still get it.
    a.onInvoke = [&] { point.Unadvise(ca); };
    // Sink a gets event 8 and removes itself; b still gets 8, event 9 reaches only b, and a second
    // Unadvise of ca finds no connection.
    EXPECT_EQ(point.Fire(1, {CVariant::I4(8), CVariant::Bstr(L"")}), S_OK);
    EXPECT_EQ(point.Fire(1, {CVariant::I4(9), CVariant::Bstr(L"")}), S_OK);
    EXPECT_EQ(log, (std::vector<std::string>{"a:1:8", "b:1:8", "b:1:9"}));
    EXPECT_EQ(point.Unadvise(ca), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(point.SinkCount(), 1u);
}

TEST(ConnectionPoint, ASinkExceptionReachesTheFiringObject) {
    CConnectionPoint point(SampleEvents());
    std::vector<std::string> log;
    ListSink a(&log, "a");
    // Fire does not catch the sink's exception, so it reaches the code that fired the event.
    a.onInvoke = [] { throw std::runtime_error("sink broke"); };
    uint32_t cookie = 0;
    point.Advise(&a, &cookie);
    EXPECT_THROW(point.Fire(1, {CVariant::I4(1), CVariant::Bstr(L"")}), std::runtime_error);
}

namespace {

// Counts itself in the module from construction to destruction, answers only IUnknown, and deletes
// itself on its last Release.
class Counted : public IUnknown {
public:
    explicit Counted(CServerModule* module) : module_(module) { module_->ObjectCreated(); }
    HRESULT QueryInterface(const CGuid& iid, void** out) override {
        if (iid == IID_IUnknown) {
            *out = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return refs_.Add(); }
    uint32_t Release() override {
        const uint32_t left = refs_.Drop();
        if (left == 0) delete this;
        return left;
    }

private:
    ~Counted() override { module_->ObjectDestroyed(); }
    CServerModule* module_;
    CRefCount refs_;
};

}  // namespace

TEST(ClassFactory, CreatesThroughTheRequestedInterfaceAndKeepsTheModuleCounts) {
    CServerModule module;
    // The factory makes a new Counted for each CreateInstance.
    CClassFactory factory(module, [&] { return static_cast<IUnknown*>(new Counted(&module)); });
    // With no objects and no held class object, the module can unload.
    EXPECT_EQ(module.CanUnloadNow(), S_OK);

    CComPtr<IClassFactory> held;
    ASSERT_EQ(QueryInto(&factory, IID_IClassFactory, &held), S_OK);
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE) << "a held class object keeps the module";

    void* raw = nullptr;
    EXPECT_EQ(held->CreateInstance(nullptr, IID_IUnknown, &raw), S_OK);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(module.Objects(), 1);

    // none starts non-null to show that a refused interface clears the out pointer; the instance
    // created for that request is destroyed at once.
    void* none = &module;
    EXPECT_EQ(held->CreateInstance(nullptr, IID_IDispatch, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(module.Objects(), 1) << "the instance made for a refused interface is gone again";
    // Passing an outer object asks for aggregation, which the factory refuses.
    EXPECT_EQ(held->CreateInstance(static_cast<IUnknown*>(raw), IID_IUnknown, &none), CLASS_E_NOAGGREGATION);

    static_cast<IUnknown*>(raw)->Release();
    EXPECT_EQ(module.Objects(), 0);
    // The lock taken through held outlives held itself; only LockServer(false) lets the module
    // unload again.
    held->LockServer(true);
    held.Reset();
    EXPECT_EQ(module.CanUnloadNow(), S_FALSE) << "the server lock holds";
    factory.LockServer(false);
    EXPECT_EQ(module.CanUnloadNow(), S_OK);
}

TEST(ClassRegistry, RecordsFindAndRemovesClassesAndTypeLibraries) {
    testsupport::TempDir dir("qlix-registry");
    CClassRegistry registry(dir.path() + "/reg");
    const CGuid libid{0xA, 1, 2, {3}};
    const CGuid clsid{0xB, 1, 2, {3}};
    ASSERT_TRUE(registry.RegisterTypeLib({libid, "sampleLib", 1, 0, 1033, "/opt/x/libsample.so"}));
    CClassRecord record;
    record.clsid = clsid;
    record.registryName = "sample Control";
    record.progId = "SAMPLE.sampleCtrl.1";
    record.modulePath = "/opt/x/libsample.so";
    record.miscStatus = 0x20191;
    record.control = true;
    record.libid = libid;
    record.version = "1.0";
    ASSERT_TRUE(registry.RegisterClass(record));

    const auto lib = registry.FindTypeLib(libid, 1, 0);
    ASSERT_TRUE(lib.has_value());
    EXPECT_EQ(lib->name, "sampleLib");
    EXPECT_EQ(lib->lcid, 1033u);
    // A type library is found only by its exact libid and version; asking for 2.0 finds nothing.
    EXPECT_FALSE(registry.FindTypeLib(libid, 2, 0).has_value());
    const auto found = registry.FindClass(clsid);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->progId, "SAMPLE.sampleCtrl.1");
    EXPECT_EQ(found->miscStatus, 0x20191u);
    // threadingModel was never set in the record, yet the registry reports Apartment.
    EXPECT_EQ(found->threadingModel, "Apartment");
    EXPECT_TRUE(found->control);
    EXPECT_EQ(found->libid, libid);
    EXPECT_EQ(registry.ClassFromProgId("SAMPLE.sampleCtrl.1"), clsid);

    EXPECT_TRUE(registry.UnregisterClass(clsid));
    EXPECT_TRUE(registry.UnregisterTypeLib(libid, 1, 0));
    EXPECT_FALSE(registry.FindClass(clsid).has_value());
    EXPECT_FALSE(registry.ClassFromProgId("SAMPLE.sampleCtrl.1").has_value());
    EXPECT_FALSE(registry.FindTypeLib(libid, 1, 0).has_value());
    EXPECT_TRUE(registry.UnregisterClass(clsid)) << "removing what is not there succeeds";
}

TEST(ClassRegistry, AFolderThatCannotHoldTheFilesFailsRegistration) {
    testsupport::TempDir dir("qlix-registry");
    // A file where the folder should be: nothing can be created below it.
    testsupport::writeFile(dir.file("reg"), "not a folder");
    CClassRegistry registry(dir.file("reg"));
    // With a regular file at the registry path, both kinds of registration return false.
    EXPECT_FALSE(registry.RegisterTypeLib({CGuid{1}, "x", 1, 0, 0, ""}));
    CClassRecord record;
    record.clsid = CGuid{2};
    EXPECT_FALSE(registry.RegisterClass(record));
}

TEST(ObjectSafety, SafeOptionsAreReportedAndOnlyExactRequestsAccepted) {
    CServerModule module;
    IUnknown* owner = new Counted(&module);
    uint32_t supported = 0;
    uint32_t enabled = 0;
    // Get reports 3 as both supported and enabled. For an interface the owner lacks, it still
    // fills both values but returns E_NOINTERFACE, and a null out pointer gives E_POINTER.
    EXPECT_EQ(CObjectSafetyRules::Get(owner, IID_IUnknown, &supported, &enabled), S_OK);
    EXPECT_EQ(supported, 3u);
    EXPECT_EQ(enabled, 3u);
    supported = enabled = 0;
    EXPECT_EQ(CObjectSafetyRules::Get(owner, IID_IDispatch, &supported, &enabled), E_NOINTERFACE);
    EXPECT_EQ(supported, 3u);
    EXPECT_EQ(enabled, 3u);
    EXPECT_EQ(CObjectSafetyRules::Get(owner, IID_IUnknown, nullptr, &enabled), E_POINTER);

    // Set succeeds only when options equals mask and mask has no bit beyond 3, so 0/0 through 3/3
    // pass. 1/0 and 3/1 turn a bit off, 2/3 and 0/1 set a bit outside the mask, and 4/4 and 7/3
    // use bit 4.
    struct Case {
        uint32_t mask;
        uint32_t options;
        HRESULT hr;
    } cases[] = {
        {0, 0, S_OK}, {1, 1, S_OK}, {2, 2, S_OK}, {3, 3, S_OK},
        {1, 0, E_FAIL},  // turning the caller option off
        {3, 1, E_FAIL},  {2, 3, E_FAIL}, {4, 4, E_FAIL}, {7, 3, E_FAIL}, {0, 1, E_FAIL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CObjectSafetyRules::Set(owner, IID_IUnknown, c.mask, c.options), c.hr)
            << "mask " << c.mask << " options " << c.options;
    }
    // An interface the owner does not have is refused before the options are checked.
    EXPECT_EQ(CObjectSafetyRules::Set(owner, IID_IDispatch, 1, 1), E_NOINTERFACE);
    owner->Release();
    EXPECT_EQ(module.Objects(), 0) << "asking for interfaces left no reference behind";
}
