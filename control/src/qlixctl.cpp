// The server side of libqlixctl.so: class objects, registration and the
// exported entry points of qlixctl/qlixctl.h.
#include "qlixctl/qlixctl.h"

#include "SdkvAccess.h"
#include "automation/ClassFactory.h"
#include "automation/ClassRegistry.h"
#include "platform/Module.h"
#include "qlixctlCtrl.h"
#include "qlixctlPropPage.h"
#include "qlixctlTypeLib.h"

using namespace automation;

namespace {

// The function-local static is built on first use. It is the single object count that
// DllCanUnloadNow and qlixctl_SetSdkvTable consult.
CServerModule& Module() {
    static CServerModule module;
    return module;
}

CClassFactory& ControlFactory() {
    // Casting through IDispatch yields the same pointer that CqlixctlCtrl::QueryInterface returns
    // for IID_IUnknown. A new control therefore keeps one identity.
    static CClassFactory factory(
        Module(), [] { return static_cast<IUnknown*>(static_cast<IDispatch*>(CqlixctlCtrl::Create(&Module()))); });
    return factory;
}

CClassFactory& PropPageFactory() {
    static CClassFactory factory(Module(),
                                 [] { return static_cast<IUnknown*>(CqlixctlPropPage::Create(&Module())); });
    return factory;
}

// The address of an exported function of this library locates the file it was loaded from. That
// path goes into every registry record.
std::string ThisModulePath() { return platform::ModulePathOf(reinterpret_cast<const void*>(&DllGetClassObject)); }

// Combines a coclass entry with the library's LIBID and version text (major.minor, e.g. "1.0") and
// this module's path.
CClassRecord RecordOf(const CCoClassDesc& coclass) {
    const CTypeLib& lib = CqlixctlTypeLib::Lib();
    CClassRecord record;
    record.clsid = coclass.clsid;
    record.registryName = coclass.registryName;
    record.progId = coclass.progId;
    record.modulePath = ThisModulePath();
    record.threadingModel = coclass.threadingModel;
    record.miscStatus = coclass.miscStatus;
    record.control = coclass.control;
    record.libid = lib.LibId();
    record.version = lib.VersionText();
    return record;
}

}  // namespace

extern "C" {

HRESULT DllGetClassObject(const CGuid* clsid, const CGuid* iid, void** out) {
    if (clsid == nullptr || iid == nullptr || out == nullptr) return E_POINTER;
    *out = nullptr;
    if (*clsid == qlixctl::CLSID_qlixctl) return ControlFactory().QueryInterface(*iid, out);
    if (*clsid == qlixctl::CLSID_qlixctlPropPage) return PropPageFactory().QueryInterface(*iid, out);
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT DllCanUnloadNow(void) { return Module().CanUnloadNow(); }

// Stops at the first failure and returns its code. Entries registered before that point stay in
// the registry.
HRESULT DllRegisterServer(void) {
    const CTypeLib& lib = CqlixctlTypeLib::Lib();
    CClassRegistry registry(CClassRegistry::DefaultFolder());
    CTypeLibRecord typeLib{lib.LibId(), lib.Name(), lib.Major(), lib.Minor(), lib.Lcid(), ThisModulePath()};
    if (!registry.RegisterTypeLib(typeLib)) return SELFREG_E_TYPELIB;
    for (const CCoClassDesc& coclass : lib.CoClasses()) {
        if (!registry.RegisterClass(RecordOf(coclass))) return SELFREG_E_CLASS;
    }
    return S_OK;
}

// Same order as registration: the type library first, so failing to remove it leaves every class
// registered.
HRESULT DllUnregisterServer(void) {
    const CTypeLib& lib = CqlixctlTypeLib::Lib();
    CClassRegistry registry(CClassRegistry::DefaultFolder());
    if (!registry.UnregisterTypeLib(lib.LibId(), lib.Major(), lib.Minor())) return SELFREG_E_TYPELIB;
    for (const CCoClassDesc& coclass : lib.CoClasses()) {
        if (!registry.UnregisterClass(coclass.clsid)) return SELFREG_E_CLASS;
    }
    return S_OK;
}

const CTypeLib* qlixctl_TypeLib(void) { return &CqlixctlTypeLib::Lib(); }

bool qlixctl_SetSdkvTable(const CSdkvTable* table) {
    if (Module().Objects() != 0) return false;  // live controls keep the table they were made with
    return SetSdkv(table);
}

int32_t qlixctl_InstanceCount(void) { return CqlixctlCtrl::InstanceCount(); }

}  // extern "C"
