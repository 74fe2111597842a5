/*
 * Counts references from 0 at construction and deletes the object when a release brings the count
 * back to 0. A query for IID_IUnknown adds a reference that the caller must release; other ids set
 * *ppv to null.
 */
#include "CZQUnknown.h"

CZQUnknown::CZQUnknown()
    : m_pUnkOuter(reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(this))), m_cRef(0) {}

CZQUnknown::~CZQUnknown() = default;

HRESULT CZQUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown)) {
        *ppv = static_cast<INonDelegatingUnknown*>(this);
        NonDelegatingAddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG CZQUnknown::NonDelegatingAddRef() {
    int32_t n = ++m_cRef;
    return static_cast<ULONG>(n < 1 ? 1 : n);
}

ULONG CZQUnknown::NonDelegatingRelease() {
    int32_t n = --m_cRef;
    if (n == 0) {
        m_cRef = 1;  // guards against re-entry while the object is destroyed
        delete this;
        return 0;
    }
    return static_cast<ULONG>(n < 1 ? 1 : n);
}
