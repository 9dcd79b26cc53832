// Class objects: what a server hands out for a class identifier, and what
// creates the instances of that class.
#pragma once

#include <functional>

#include "automation/ServerModule.h"
#include "automation/Unknown.h"

namespace automation {

inline constexpr CGuid IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

class IClassFactory : public IUnknown {
public:
    // outer must be null (no aggregation); *out gets the interface iid of a new instance.
    virtual HRESULT CreateInstance(IUnknown* outer, const CGuid& iid, void** out) = 0;
    virtual HRESULT LockServer(bool lock) = 0;
};

// A class object that lives as long as its module; each reference a client
// holds counts as a server lock, so the module stays while a factory is held.
class CClassFactory final : public IClassFactory {
public:
    // create returns a new object holding one reference, or null.
    CClassFactory(CServerModule& module, std::function<IUnknown*()> create);

    HRESULT QueryInterface(const CGuid& iid, void** out) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    HRESULT CreateInstance(IUnknown* outer, const CGuid& iid, void** out) override;
    HRESULT LockServer(bool lock) override;

private:
    CServerModule& m_module;
    std::function<IUnknown*()> m_create;
    CRefCount m_refs{0};
};

}  // namespace automation
