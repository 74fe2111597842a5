// Reference-counting base of every COM-style object in the engine. Public interfaces
// forward QueryInterface/AddRef/Release to m_pUnkOuter, the object's own
// non-delegating part (no object here is ever aggregated).
#pragma once
#include "tavre/tavre.h"

#include <atomic>
#include <cstdint>

struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;
};

class CZQUnknown : public INonDelegatingUnknown {
public:
    CZQUnknown();
    virtual ~CZQUnknown();
    CZQUnknown(const CZQUnknown&) = delete;
    CZQUnknown& operator=(const CZQUnknown&) = delete;

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

protected:
    // The non-delegating part seen as an IUnknown: its three slots line up.
    IUnknown* m_pUnkOuter;
    std::atomic<int32_t> m_cRef;
};

// The forwarding rule, for the public interface of a class derived from CZQUnknown.
// m_pUnkOuter is always the object's own non-delegating part, so the call goes through
// that part's real type (same table slots; calling it as an IUnknown would be undefined
// behaviour in C++, and UBSan's vptr check stops on it).
#define TAVRE_DECLARE_FORWARDING_UNKNOWN()                                                   \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {             \
        return reinterpret_cast<INonDelegatingUnknown*>(m_pUnkOuter)->NonDelegatingQueryInterface(riid, ppv); \
    }                                                                                         \
    ULONG STDMETHODCALLTYPE AddRef() override {                                               \
        return reinterpret_cast<INonDelegatingUnknown*>(m_pUnkOuter)->NonDelegatingAddRef();  \
    }                                                                                         \
    ULONG STDMETHODCALLTYPE Release() override {                                              \
        return reinterpret_cast<INonDelegatingUnknown*>(m_pUnkOuter)->NonDelegatingRelease(); \
    }
