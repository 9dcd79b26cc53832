// The root interface: reference counting and asking for other interfaces.
#pragma once

#include <atomic>
#include <cstdint>

#include "automation/Guid.h"
#include "automation/HResult.h"

namespace automation {

inline constexpr CGuid IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

class IUnknown {
public:
    // On success *out holds an added reference; on failure it is null.
    virtual HRESULT QueryInterface(const CGuid& iid, void** out) = 0;
    virtual uint32_t AddRef() = 0;
    // The object deletes itself when the count reaches 0.
    virtual uint32_t Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

// A reference count for the objects of the layer.
class CRefCount {
public:
    explicit CRefCount(uint32_t initial = 1) : m_nCount(initial) {}
    uint32_t Add() { return m_nCount.fetch_add(1) + 1; }
    uint32_t Drop() { return m_nCount.fetch_sub(1) - 1; }
    uint32_t Value() const { return m_nCount.load(); }

private:
    std::atomic<uint32_t> m_nCount;
};

// Holds one reference and releases it at the end of the scope.
template <class T>
class CComPtr {
public:
    CComPtr() = default;
    explicit CComPtr(T* adopted) : m_p(adopted) {}
    ~CComPtr() { Reset(); }
    CComPtr(const CComPtr&) = delete;
    CComPtr& operator=(const CComPtr&) = delete;
    CComPtr(CComPtr&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    CComPtr& operator=(CComPtr&& other) noexcept {
        if (this != &other) {
            Reset();
            m_p = other.m_p;
            other.m_p = nullptr;
        }
        return *this;
    }

    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    // Takes over a reference the caller already holds.
    void Attach(T* adopted) {
        Reset();
        m_p = adopted;
    }
    void Reset() {
        if (m_p) {
            T* p = m_p;
            m_p = nullptr;
            p->Release();
        }
    }

private:
    T* m_p = nullptr;
};

// Asks object for the interface iid of type T; *out holds it on success.
template <class T>
HRESULT QueryInto(IUnknown* object, const CGuid& iid, CComPtr<T>* out) {
    if (object == nullptr || out == nullptr) {
        return E_POINTER;
    }
    void* raw = nullptr;
    const HRESULT hr = object->QueryInterface(iid, &raw);
    out->Attach(Succeeded(hr) ? static_cast<T*>(raw) : nullptr);
    return hr;
}

}  // namespace automation
