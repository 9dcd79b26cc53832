/*
 * Creates objects for one class through a supplied creation function, and ties its own references
 * and LockServer calls to the module's lock count. While a host holds the factory, the module
 * therefore reports that it cannot unload.
 */
#include "automation/ClassFactory.h"

namespace automation {

CClassFactory::CClassFactory(CServerModule& module, std::function<IUnknown*()> create)
    : m_module(module), m_create(std::move(create)) {}

HRESULT CClassFactory::QueryInterface(const CGuid& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
        *out = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

uint32_t CClassFactory::AddRef() {
    // Each reference also counts as a server lock, and Release gives that lock back.
    m_module.Lock();
    return m_refs.Add();
}

uint32_t CClassFactory::Release() {
    // Lives with the module: the count only keeps the module loaded.
    const uint32_t left = m_refs.Drop();
    m_module.Unlock();
    return left;
}

HRESULT CClassFactory::CreateInstance(IUnknown* outer, const CGuid& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    // An empty creation function and a null object both end as E_OUTOFMEMORY.
    IUnknown* object = m_create ? m_create() : nullptr;
    if (object == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = object->QueryInterface(iid, out);
    object->Release();  // the caller's reference, if any, is the one QueryInterface added
    return hr;
}

HRESULT CClassFactory::LockServer(bool lock) {
    if (lock) {
        m_module.Lock();
    } else {
        m_module.Unlock();
    }
    return S_OK;
}

}  // namespace automation
