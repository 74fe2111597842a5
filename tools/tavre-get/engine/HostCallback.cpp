#include "engine/HostCallback.h"

#include "text/WideText.h"

HostCallback::HostCallback() = default;

HRESULT STDMETHODCALLTYPE HostCallback::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown) {
        *ppv = static_cast<ITAVREngineCallback*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE HostCallback::AddRef() { return ++m_nRefs; }

ULONG STDMETHODCALLTYPE HostCallback::Release() {
    const ULONG n = --m_nRefs;
    if (n == 0) delete this;
    return n;
}

HRESULT STDMETHODCALLTYPE HostCallback::OnNotify(uint32_t nEvent, uintptr_t nParam1, int64_t nParam2,
                                                 HRESULT hrResult) {
    // Progress arrives for every write of every part; the display reads the task
    // records instead, so these are only counted.
    if (nEvent == EVT_PROGRESS || nEvent == EVT_MD5_PROGRESS) {
        m_nProgressEvents.fetch_add(1, std::memory_order_relaxed);
        return S_OK;
    }
    EngineEvent event;
    event.nEvent = nEvent;
    event.nParam1 = nParam1;
    event.nParam2 = nParam2;
    event.hrResult = hrResult;
    // The list text lives only during this call.
    if (nEvent == EVT_STOP_ALL_RESULT && nParam1 != 0 && nParam2 > 0)
        event.text.assign(reinterpret_cast<const char*>(nParam1), static_cast<size_t>(nParam2));
    // A dropped source's "URL: reason" lives only during this call too.
    if (nEvent == EVT_SOURCE_DROPPED) {
        if (nParam2 != 0) event.text = WideText::ToUtf8(reinterpret_cast<const wchar_t*>(static_cast<uintptr_t>(nParam2)));
        event.nParam2 = 0;
    }
    // A part's message (EVT_START_RESULT with a text address) is not kept: its text
    // lives only during this call and nothing in tavre-get needs it.
    if (nEvent == EVT_START_RESULT && nParam2 != 0) event.nParam2 = 1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(event));
    }
    m_cv.notify_one();
    return S_OK;
}

std::vector<EngineEvent> HostCallback::Wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, timeout, [this] { return !m_queue.empty() || m_bWoken; });
    m_bWoken = false;
    std::vector<EngineEvent> events(std::make_move_iterator(m_queue.begin()), std::make_move_iterator(m_queue.end()));
    m_queue.clear();
    return events;
}

void HostCallback::Wake() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bWoken = true;
    }
    m_cv.notify_one();
}
