// The control as an in-process server: class objects, registration records
// and their codes, and what it answers about its safety for scripting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "ControlFixture.h"
#include "automation/ClassFactory.h"
#include "automation/ClassRegistry.h"
#include "automation/InPlaceObject.h"
#include "automation/ObjectSafety.h"
#include "testsupport/TempDir.h"

using namespace automation;
using namespace ctltest;

namespace {

// Points the class registry at a folder of the test's own while it lives.
class RegistryFolder {
public:
    // dir_ is declared before folder_, so it exists when folder_ is initialised from it; the 1
    // overwrites any earlier value.
    RegistryFolder() : folder_(dir_.file("registry")) { setenv("QLIX_REGISTRY", folder_.c_str(), 1); }
    // Later tests fall back to the default registry location.
    ~RegistryFolder() { unsetenv("QLIX_REGISTRY"); }
    const std::string& Path() const { return folder_; }

private:
    testsupport::TempDir dir_{"qlixctl-reg"};
    std::string folder_;
};

}  // namespace

TEST(Registration, RegistersTheTypeLibraryAndBothClassesAndRemovesThem) {
    RegistryFolder folder;
    // Needs the environment set above, or records would land elsewhere.
    ASSERT_EQ(DllRegisterServer(), S_OK);
    CClassRegistry registry(folder.Path());
    const auto lib = registry.FindTypeLib(qlixctl::LIBID_qlixctlLib, 1, 0);
    ASSERT_TRUE(lib.has_value());
    EXPECT_EQ(lib->name, "qlixctlLib");
    EXPECT_EQ(lib->lcid, 1033u);
    EXPECT_FALSE(lib->modulePath.empty());

    const auto control = registry.FindClass(qlixctl::CLSID_qlixctl);
    ASSERT_TRUE(control.has_value());
    EXPECT_EQ(control->registryName, "qlixctl Control");
    EXPECT_EQ(control->progId, "QLIXCTL.qlixctlCtrl.1");
    // miscStatus must match the stored value exactly.
    EXPECT_EQ(control->miscStatus, 0x20191u);
    EXPECT_EQ(control->threadingModel, "Apartment");
    EXPECT_TRUE(control->control);
    EXPECT_EQ(control->libid, qlixctl::LIBID_qlixctlLib);
    EXPECT_EQ(control->version, "1.0");
    EXPECT_EQ(control->modulePath, lib->modulePath);
    EXPECT_TRUE(std::filesystem::exists(control->modulePath)) << control->modulePath;
    const auto page = registry.FindClass(qlixctl::CLSID_qlixctlPropPage);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->registryName, "qlixctl Property Page");
    EXPECT_FALSE(page->control);
    EXPECT_EQ(registry.ClassFromProgId("QLIXCTL.qlixctlCtrl.1"), qlixctl::CLSID_qlixctl);
    EXPECT_EQ(registry.ClassFromProgId("QLIXCTL.qlixctlPropPage.1"), qlixctl::CLSID_qlixctlPropPage);

    // A second registration succeeds and leaves the records as before.
    ASSERT_EQ(DllRegisterServer(), S_OK) << "registering again replaces the records";
    ASSERT_EQ(DllUnregisterServer(), S_OK);
    EXPECT_FALSE(registry.FindTypeLib(qlixctl::LIBID_qlixctlLib, 1, 0).has_value());
    EXPECT_FALSE(registry.FindClass(qlixctl::CLSID_qlixctl).has_value());
    EXPECT_FALSE(registry.ClassFromProgId("QLIXCTL.qlixctlPropPage.1").has_value());
    // Unregistering with nothing left still returns S_OK.
    EXPECT_EQ(DllUnregisterServer(), S_OK) << "nothing left to remove";
}

TEST(Registration, EachStepFailsWithItsOwnCode) {
    {
        RegistryFolder folder;
        // A folder at the file's path makes any write to it fail.
        std::filesystem::create_directories(folder.Path() + "/typelib.ini");  // no file can be written there
        EXPECT_EQ(DllRegisterServer(), SELFREG_E_TYPELIB);
        // Unregistering stops at the same step with the same code.
        EXPECT_EQ(DllUnregisterServer(), SELFREG_E_TYPELIB);
    }
    {
        RegistryFolder folder;
        std::filesystem::create_directories(folder.Path() + "/classes.ini");
        EXPECT_EQ(DllRegisterServer(), SELFREG_E_CLASS);
        // Registration stops at the class step, leaving the type library record.
        EXPECT_TRUE(CClassRegistry(folder.Path()).FindTypeLib(qlixctl::LIBID_qlixctlLib, 1, 0).has_value())
            << "the first step was done";
        EXPECT_EQ(DllUnregisterServer(), SELFREG_E_CLASS);
        // Unregistering returns the class code yet still removes the type library record.
        EXPECT_FALSE(CClassRegistry(folder.Path()).FindTypeLib(qlixctl::LIBID_qlixctlLib, 1, 0).has_value());
    }
}

using ServerObjects = ControlTest;

TEST_F(ServerObjects, ClassObjectsCreateControlsAndPages) {
    // No class object or instance is held yet, so the library may unload.
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    CComPtr<IClassFactory> factory;
    {
        void* raw = nullptr;
        ASSERT_EQ(DllGetClassObject(&qlixctl::CLSID_qlixctl, &IID_IClassFactory, &raw), S_OK);
        // Attach takes the pointer DllGetClassObject returned without adding a reference.
        factory.Attach(static_cast<IClassFactory*>(raw));
    }
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "a held class object keeps the library";

    void* raw = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, qlixctl::DIID__Dqlixctl, &raw), S_OK);
    CComPtr<IDispatch> control(static_cast<IDispatch*>(raw));
    CComPtr<IInPlaceObject> inPlace;
    ASSERT_EQ(QueryInto(control.get(), IID_IInPlaceObject, &inPlace), S_OK);
    ASSERT_EQ(inPlace->InPlaceActivate(host_, platform::Rect{0, 0, 320, 240}), S_OK);
    platform::HWND window = nullptr;
    EXPECT_EQ(inPlace->GetWindow(&window), S_OK);
    EXPECT_EQ(platform::GetParent(window), host_);
    CVariant result;
    uint32_t argErr = 0;
    EXPECT_EQ(control->Invoke(qlixctl::DISPID_OpenSound, DISPATCH_METHOD, {}, &result, &argErr), S_OK);
    // The method sends its local command through the SDK.
    EXPECT_EQ(fake_.Commands().back().text, "{\"LOCALFUNCTION\":\"OPENLIVESOUND\"}");
    CComPtr<IUnknown> none;
    // The control does not answer for the factory interface.
    EXPECT_EQ(QueryInto(control.get(), IID_IClassFactory, &none), E_NOINTERFACE);
    // Passing an outer object is refused: no aggregation.
    EXPECT_EQ(factory->CreateInstance(control.get(), IID_IUnknown, &raw), CLASS_E_NOAGGREGATION);

    // The last reference ends the instance and its window.
    inPlace.Reset();
    control.Reset();
    // Dropping the last reference destroys the window and ends the SDK.
    EXPECT_FALSE(platform::IsWindow(window));
    EXPECT_EQ(fake_.Count("UnInit"), 1);

    void* pageRaw = nullptr;
    CComPtr<IClassFactory> pages;
    ASSERT_EQ(DllGetClassObject(&qlixctl::CLSID_qlixctlPropPage, &IID_IClassFactory, &pageRaw), S_OK);
    pages.Attach(static_cast<IClassFactory*>(pageRaw));
    ASSERT_EQ(pages->CreateInstance(nullptr, IID_IUnknown, &pageRaw), S_OK);
    // A live page keeps the library loaded.
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    static_cast<IUnknown*>(pageRaw)->Release();

    const CGuid unknown{0x12345678};
    // An unknown class id gives no class object.
    EXPECT_EQ(DllGetClassObject(&unknown, &IID_IClassFactory, &raw), CLASS_E_CLASSNOTAVAILABLE);
    factory.Reset();
    pages.Reset();
    // With every object released, the library may unload again.
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(ServerObjects, TheControlIsSafeForScriptingOnTheInterfacesItHas) {
    CqlixctlCtrl* c = NewControl();
    CComPtr<IObjectSafety> safety;
    ASSERT_EQ(QueryInto(static_cast<IDispatch*>(c), IID_IObjectSafety, &safety), S_OK);
    uint32_t supported = 0;
    uint32_t enabled = 0;
    // Each interface the control has reports options 3 supported and 3 enabled.
    for (const CGuid& iid : {IID_IDispatch, qlixctl::DIID__Dqlixctl, IID_IUnknown, IID_IConnectionPointContainer}) {
        EXPECT_EQ(safety->GetInterfaceSafetyOptions(iid, &supported, &enabled), S_OK) << iid.ToString();
        EXPECT_EQ(supported, 3u);
        EXPECT_EQ(enabled, 3u);
        EXPECT_EQ(safety->SetInterfaceSafetyOptions(iid, 3, 3), S_OK);
        EXPECT_EQ(safety->SetInterfaceSafetyOptions(iid, 1, 1), S_OK);
        // A set succeeds only when every masked option is enabled; 3 with 2 and the unsupported 4
        // fail.
        EXPECT_EQ(safety->SetInterfaceSafetyOptions(iid, 3, 2), E_FAIL);
        EXPECT_EQ(safety->SetInterfaceSafetyOptions(iid, 4, 4), E_FAIL);
    }
    for (const CGuid& iid : {IID_IClassFactory, qlixctl::DIID__DqlixctlEvents}) {
        supported = enabled = 0;
        // Interfaces it lacks are refused, yet supported is still written as 3.
        EXPECT_EQ(safety->GetInterfaceSafetyOptions(iid, &supported, &enabled), E_NOINTERFACE) << iid.ToString();
        EXPECT_EQ(supported, 3u);
        EXPECT_EQ(safety->SetInterfaceSafetyOptions(iid, 1, 1), E_NOINTERFACE);
    }
    // The nested object answers for the control: same identity, same count.
    CComPtr<IDispatch> back;
    EXPECT_EQ(QueryInto(safety.get(), IID_IDispatch, &back), S_OK);
    // A query through the safety object returns the control's own pointer.
    EXPECT_EQ(back.get(), static_cast<IDispatch*>(c));
}
