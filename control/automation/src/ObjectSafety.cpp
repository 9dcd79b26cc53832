/*
 * Implements IObjectSafety. Get always reports the fixed kSupported and kEnabled masks, and both
 * calls succeed only for an interface the owning object answers to.
 */
#include "automation/ObjectSafety.h"

namespace automation {

namespace {

// Whether the owner has the interface; the reference it hands out is dropped.
HRESULT AskOwner(IUnknown* owner, const CGuid& iid) {
    if (owner == nullptr) return E_NOINTERFACE;
    void* raw = nullptr;
    const HRESULT hr = owner->QueryInterface(iid, &raw);
    // QueryInterface adds a reference on success, so it is given back at once. Only the result
    // code is kept.
    if (Succeeded(hr) && raw != nullptr) {
        owner->Release();
    }
    return hr;
}

}  // namespace

HRESULT CObjectSafetyRules::Get(IUnknown* owner, const CGuid& iid, uint32_t* supported, uint32_t* enabled) {
    if (supported == nullptr || enabled == nullptr) return E_POINTER;
    *supported = kSupported;
    *enabled = kEnabled;
    return AskOwner(owner, iid);
}

HRESULT CObjectSafetyRules::Set(IUnknown* owner, const CGuid& iid, uint32_t optionSetMask, uint32_t enabledOptions) {
    const HRESULT hr = AskOwner(owner, iid);
    if (Failed(hr)) return E_NOINTERFACE;
    // Accepts only a mask within the low two bits whose requested options equal what is already
    // enabled. For example, mask 0 with options 0 gives S_OK, and any mask of 4 or more gives
    // E_FAIL.
    if (optionSetMask < 4 && enabledOptions == (optionSetMask & kEnabled & 3)) return S_OK;
    return E_FAIL;
}

}  // namespace automation
