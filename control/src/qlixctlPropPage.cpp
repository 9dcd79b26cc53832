/*
 * Implements a reference-counted object that answers only IUnknown. It reports its creation and
 * destruction to the server module, so the module's object count includes every live page. It
 * deletes itself when its last reference is released.
 */
#include "qlixctlPropPage.h"

using namespace automation;

CqlixctlPropPage* CqlixctlPropPage::Create(CServerModule* module) { return new CqlixctlPropPage(module); }

// m_refs starts at 1, so the pointer Create returns already holds the single reference that the
// caller must Release.
CqlixctlPropPage::CqlixctlPropPage(CServerModule* module) : m_refs(1), m_pModule(module) {
    if (m_pModule) m_pModule->ObjectCreated();
}

CqlixctlPropPage::~CqlixctlPropPage() {
    if (m_pModule) m_pModule->ObjectDestroyed();
}

HRESULT CqlixctlPropPage::QueryInterface(const CGuid& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown) {
        *out = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

uint32_t CqlixctlPropPage::AddRef() { return m_refs.Add(); }

uint32_t CqlixctlPropPage::Release() {
    const uint32_t left = m_refs.Drop();
    if (left == 0) delete this;
    return left;
}
