#include "PartWriteBuffer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

void PartWriteBuffer::Begin(int64_t i64Offset) {
    m_i64Offset = i64Offset;
    m_cbHeld = 0;
}

void PartWriteBuffer::Release() {
    m_pData.reset();
    m_cbHeld = 0;
}

HRESULT PartWriteBuffer::Append(Platform::File& file, const void* pData, size_t cbData, size_t* pcbWritten) {
    *pcbWritten = 0;
    if (!m_pData) {
        m_pData.reset(new (std::nothrow) unsigned char[m_cbCapacity]);
        if (!m_pData) return E_OUTOFMEMORY;
    }
    const unsigned char* p = static_cast<const unsigned char*>(pData);
    while (cbData > 0) {
        const size_t cbTake = std::min(cbData, m_cbCapacity - m_cbHeld);
        std::memcpy(m_pData.get() + m_cbHeld, p, cbTake);
        m_cbHeld += cbTake;
        p += cbTake;
        cbData -= cbTake;
        if (m_cbHeld < m_cbCapacity) break;
        size_t cbFlushed = 0;
        const HRESULT hr = Flush(file, &cbFlushed);
        *pcbWritten += cbFlushed;
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT PartWriteBuffer::Flush(Platform::File& file, size_t* pcbWritten) {
    *pcbWritten = 0;
    if (m_cbHeld == 0) return S_OK;
    const bool bWritten = file.WriteAt(m_i64Offset, m_pData.get(), m_cbHeld, pcbWritten);
    m_i64Offset += static_cast<int64_t>(*pcbWritten);
    m_cbHeld = 0;
    if (bWritten) return S_OK;
    return HRESULT_FROM_WIN32(file.LastError() != 0 ? file.LastError() : EIO);
}
