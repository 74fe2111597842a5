/*
 * Bytes gather in one buffer and reach the file in whole-buffer writes at a running offset. Append
 * and Commit go through WriteFull once the buffer is full; it writes on the spot through Flush or,
 * with a queue, swaps buffers in HandOver. On the queue path the count a call reports therefore
 * belongs to the previous hand-over, collected by Settle. Begin sets the offset, and Flush writes
 * out a partly filled buffer.
 */
#include "PartWriteBuffer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

void PartWriteBuffer::ShareWrites(FileWriteQueue* pQueue) {
    // The default 128 KiB becomes 64 KiB here. The floor of 1 matters because Append takes no
    // bytes at capacity 0 and would loop forever.
    m_pQueue = pQueue;
    // Two buffers of half the size: as much memory, and one fills while the other is written.
    if (m_pQueue != nullptr) m_cbCapacity = std::max<size_t>(1, m_cbCapacity / 2);
}

void PartWriteBuffer::Begin(int64_t i64Offset) {
    if (m_pQueue != nullptr) m_pQueue->Wait(m_slot);  // every attempt ends with a Flush; this is for safety
    m_i64Offset = i64Offset;
    m_cbHeld = 0;
}

void PartWriteBuffer::Release() {
    // The queue may still be reading the handed-over buffer, so its write must end before the
    // memory goes.
    if (m_pQueue != nullptr) m_pQueue->Wait(m_slot);
    m_pData.reset();
    m_pHandedOver.reset();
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
        // With 64 KiB buffers, 100 KiB put into an empty one hands over 64 and leaves 36 held
        // here.
        if (m_cbHeld < m_cbCapacity) break;
        size_t cbFlushed = 0;
        const HRESULT hr = WriteFull(file, &cbFlushed);
        *pcbWritten += cbFlushed;
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

unsigned char* PartWriteBuffer::Room(size_t* pcbRoom) {
    *pcbRoom = 0;
    if (!m_pData) {
        m_pData.reset(new (std::nothrow) unsigned char[m_cbCapacity]);
        if (!m_pData) return nullptr;
    }
    *pcbRoom = m_cbCapacity - m_cbHeld;
    return m_pData.get() + m_cbHeld;
}

HRESULT PartWriteBuffer::Commit(Platform::File& file, size_t cbData, size_t* pcbWritten) {
    *pcbWritten = 0;
    m_cbHeld += std::min(cbData, m_cbCapacity - m_cbHeld);
    return m_cbHeld < m_cbCapacity ? S_OK : WriteFull(file, pcbWritten);
}

HRESULT PartWriteBuffer::WriteFull(Platform::File& file, size_t* pcbWritten) {
    return m_pQueue != nullptr ? HandOver(file, pcbWritten) : Flush(file, pcbWritten);
}

HRESULT PartWriteBuffer::HandOver(Platform::File& file, size_t* pcbWritten) {
    // The buffer handed over last time must be written before it fills again.
    const HRESULT hr = Settle(pcbWritten);
    if (FAILED(hr)) {
        m_cbHeld = 0;
        return hr;
    }
    if (!m_pHandedOver) {
        m_pHandedOver.reset(new (std::nothrow) unsigned char[m_cbCapacity]);
        if (!m_pHandedOver) return E_OUTOFMEMORY;
    }
    // The full buffer is now the one being written and stays untouched until the next Settle; the
    // other, already settled, fills next.
    m_pData.swap(m_pHandedOver);
    m_pQueue->Submit(m_slot, file, m_i64Offset, m_pHandedOver.get(), m_cbHeld);
    // Moves on by the whole buffer before the write's outcome is known; a failure surfaces in a
    // later Settle.
    m_i64Offset += static_cast<int64_t>(m_cbHeld);
    m_cbHeld = 0;
    return S_OK;
}

HRESULT PartWriteBuffer::Settle(size_t* pcbWritten) {
    *pcbWritten = 0;
    if (m_pQueue == nullptr) return S_OK;
    m_pQueue->Wait(m_slot);
    int nError = 0;
    m_pQueue->Collect(m_slot, pcbWritten, &nError);
    return nError == 0 ? S_OK : HRESULT_FROM_WIN32(nError);
}

HRESULT PartWriteBuffer::Flush(Platform::File& file, size_t* pcbWritten) {
    *pcbWritten = 0;
    if (m_pQueue != nullptr) {
        // What was handed over first, then the rest, written through the queue too.
        HRESULT hr = Settle(pcbWritten);
        if (SUCCEEDED(hr) && m_cbHeld > 0) {
            // No swap is needed, as the Settle below waits before m_pData can fill again.
            m_pQueue->Submit(m_slot, file, m_i64Offset, m_pData.get(), m_cbHeld);
            m_i64Offset += static_cast<int64_t>(m_cbHeld);
            size_t cbRest = 0;
            hr = Settle(&cbRest);
            *pcbWritten += cbRest;
        }
        m_cbHeld = 0;
        return hr;
    }
    if (m_cbHeld == 0) return S_OK;
    const bool bWritten = file.WriteAt(m_i64Offset, m_pData.get(), m_cbHeld, pcbWritten);
    m_i64Offset += static_cast<int64_t>(*pcbWritten);
    m_cbHeld = 0;
    if (bWritten) return S_OK;
    // EIO replaces a missing error code, since HRESULT_FROM_WIN32(0) is S_OK and would turn the
    // failed write into a success.
    return HRESULT_FROM_WIN32(file.LastError() != 0 ? file.LastError() : EIO);
}
