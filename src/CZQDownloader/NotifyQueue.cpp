#include "NotifyQueue.h"

#include "Utils/Logger.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <utility>

namespace {

const wchar_t* const kSource = L"CZQDownloader\\NotifyQueue";

// Set on a thread while its drain delivers: a drain from there would reorder the events.
thread_local bool t_bDelivering = false;

struct DeliveringMark {
    DeliveringMark() { t_bDelivering = true; }
    ~DeliveringMark() { t_bDelivering = false; }
    DeliveringMark(const DeliveringMark&) = delete;
    DeliveringMark& operator=(const DeliveringMark&) = delete;
};

// Events whose nParam2 is the address of a wide text that lives only during the call.
bool IsPartMessage(uint32_t nEvent, int64_t nParam2) {
    return (nEvent == EVT_START_RESULT || nEvent == EVT_SOURCE_DROPPED) && nParam2 != 0;
}

}  // namespace

NotifyQueue& NotifyQueue::Instance() {
    static NotifyQueue queue;
    return queue;
}

NotifyQueue::Entry NotifyQueue::Copy(uint32_t nEvent, uintptr_t nParam1, int64_t nParam2, HRESULT hrResult) {
    Entry entry;
    entry.nEvent = nEvent;
    entry.nParam1 = nParam1;
    entry.nParam2 = nParam2;
    entry.hrResult = hrResult;
    // Texts handed to a notification live only during the call.
    if (nEvent == EVT_STOP_ALL_RESULT && nParam1 != 0 && nParam2 > 0) {
        entry.strList.assign(reinterpret_cast<const char*>(nParam1), static_cast<size_t>(nParam2));
        entry.bList = true;
    } else if (IsPartMessage(nEvent, nParam2)) {
        entry.strMessage = reinterpret_cast<const wchar_t*>(static_cast<uintptr_t>(nParam2));
        entry.bMessage = true;
    }
    return entry;
}

bool NotifyQueue::MergeProgress(const ITAVREngineCallback* pCallback, uint32_t nEvent, uintptr_t nParam1,
                                int64_t nParam2, HRESULT hrResult) {
    if (nEvent != EVT_PROGRESS && nEvent != EVT_MD5_PROGRESS) {
        // Progress must not move past any other event.
        m_mapMergeable.clear();
        return false;
    }
    if (hrResult != S_OK) return false;
    auto it = m_mapMergeable.find({nEvent, nParam1});
    if (it == m_mapMergeable.end()) return false;
    Entry& entry = m_queue[static_cast<size_t>(it->second - m_nFrontSeq)];
    if (entry.spCallback.Get() != pCallback) return false;
    // Bytes just written add up; the check reports the bytes hashed so far.
    entry.nParam2 = nEvent == EVT_PROGRESS ? entry.nParam2 + nParam2 : nParam2;
    return true;
}

void NotifyQueue::Push(const ComPtr<ITAVREngineCallback>& spCallback, const void* pOwner, bool bMergeProgress,
                       uint32_t nEvent, uintptr_t nParam1, int64_t nParam2, HRESULT hrResult) {
    try {
        // Copied before the lock (a task list can be large); released after it if unused.
        Entry entry = Copy(nEvent, nParam1, nParam2, hrResult);
        entry.spCallback = spCallback;
        entry.pOwner = pOwner;
        MutexLock lock(m_cs);
        if (bMergeProgress && MergeProgress(spCallback.Get(), nEvent, nParam1, nParam2, hrResult)) return;
        const bool bWasEmpty = m_queue.empty();
        m_queue.push_back(std::move(entry));
        if (bMergeProgress && (nEvent == EVT_PROGRESS || nEvent == EVT_MD5_PROGRESS) && hrResult == S_OK) {
            m_mapMergeable[{nEvent, nParam1}] = m_nFrontSeq + m_queue.size() - 1;
        }
        if (bWasEmpty) m_signal.Set();
    } catch (const std::bad_alloc&) {
        TAVRE_LOGW(kSource, L"NotifyQueue::Push", L"[ERROR]out of memory: event %u dropped\n", nEvent);
    }
}

void NotifyQueue::Deliver(Entry& entry) {
    uintptr_t nParam1 = entry.nParam1;
    int64_t nParam2 = entry.nParam2;
    if (entry.bList) nParam1 = reinterpret_cast<uintptr_t>(entry.strList.data());
    if (entry.bMessage) nParam2 = static_cast<int64_t>(reinterpret_cast<uintptr_t>(entry.strMessage.c_str()));
    entry.spCallback->OnNotify(entry.nEvent, nParam1, nParam2, entry.hrResult);
}

HRESULT NotifyQueue::Drain(uint32_t nMax) {
    if (t_bDelivering) return E_UNEXPECTED;
    MutexLock drainLock(m_csDrain);
    std::deque<Entry> batch;
    try {
        MutexLock lock(m_cs);
        size_t n = m_queue.size();
        if (nMax != 0 && nMax < n) n = nMax;
        if (n == m_queue.size()) {
            batch.swap(m_queue);
        } else {
            batch.insert(batch.end(), std::make_move_iterator(m_queue.begin()),
                         std::make_move_iterator(m_queue.begin() + static_cast<std::ptrdiff_t>(n)));
            m_queue.erase(m_queue.begin(), m_queue.begin() + static_cast<std::ptrdiff_t>(n));
        }
        m_nFrontSeq += n;
        // Entries that stay may still grow; those taken are gone from the index.
        for (auto it = m_mapMergeable.begin(); it != m_mapMergeable.end();) {
            it = it->second < m_nFrontSeq ? m_mapMergeable.erase(it) : std::next(it);
        }
        if (m_queue.empty()) m_signal.Reset();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    {
        DeliveringMark mark;
        for (Entry& entry : batch) Deliver(entry);
    }
    batch.clear();  // the callbacks' references go outside every lock
    MutexLock lock(m_cs);
    return m_queue.empty() ? S_OK : S_FALSE;
}

HRESULT NotifyQueue::Handle(intptr_t* pHandle) const {
    if (pHandle == nullptr) return E_POINTER;
    if (!m_signal.IsValid()) return E_FAIL;
    *pHandle = m_signal.Handle();
    return S_OK;
}

void NotifyQueue::Discard(const void* pOwner) {
    // The callbacks' references go under the lock here; a callback's Release calls nothing
    // of the engine.
    MutexLock lock(m_cs);
    auto itEnd = std::remove_if(m_queue.begin(), m_queue.end(), [pOwner](const Entry& e) { return e.pOwner == pOwner; });
    if (itEnd == m_queue.end()) return;
    m_queue.erase(itEnd, m_queue.end());
    m_mapMergeable.clear();
    if (m_queue.empty()) m_signal.Reset();
}
