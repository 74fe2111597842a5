// Notifications kept for the host's own thread (OPT_EVENT_QUEUE): the engine's threads copy
// each event here instead of calling OnNotify, a WakeSignal tells the host's event loop, and
// the host's Drain delivers them through OnNotify on its own thread, in the order queued.
//
// Threads: Push from any engine thread, never blocked by a Drain that is delivering; Drain
// from any host thread, one delivering at a time. One queue per process, as the callback
// slot it serves is.
#pragma once
#include "Platform/WakeSignal.h"
#include "Utils/ComPtr.h"
#include "Utils/Mutex.h"
#include "tavre/tavre.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>

class NotifyQueue {
public:
    static NotifyQueue& Instance();

    // Queues a copy of the event for spCallback (texts it points to included). With
    // bMergeProgress a progress event joins the one of the same task still waiting, when no
    // other event came after that one. pOwner names the engine that installed the callback.
    void Push(const ComPtr<ITAVREngineCallback>& spCallback, const void* pOwner, bool bMergeProgress,
              uint32_t nEvent, uintptr_t nParam1, int64_t nParam2, HRESULT hrResult) EXCLUDES(m_cs);
    // Delivers up to nMax events (0: every one queued) through OnNotify on the calling thread.
    // S_OK: none waits any more; S_FALSE: some do; E_UNEXPECTED from inside a delivery.
    HRESULT Drain(uint32_t nMax) EXCLUDES(m_csDrain, m_cs);
    // The descriptor the host's loop waits on; E_FAIL when the system could not make one.
    HRESULT Handle(intptr_t* pHandle) const;
    // Drops the events of an engine that goes away: nobody can drain them any more.
    void Discard(const void* pOwner) EXCLUDES(m_cs);

private:
    NotifyQueue() = default;

    struct Entry {
        ComPtr<ITAVREngineCallback> spCallback;
        const void* pOwner = nullptr;
        uint32_t nEvent = 0;
        uintptr_t nParam1 = 0;
        int64_t nParam2 = 0;
        HRESULT hrResult = S_OK;
        std::string strList;      // EVT_STOP_ALL_RESULT: the task list
        std::wstring strMessage;  // a part's message
        bool bList = false;
        bool bMessage = false;
    };
    static Entry Copy(uint32_t nEvent, uintptr_t nParam1, int64_t nParam2, HRESULT hrResult);
    static void Deliver(Entry& entry);
    // True when the event went into a progress entry that still waits.
    bool MergeProgress(const ITAVREngineCallback* pCallback, uint32_t nEvent, uintptr_t nParam1, int64_t nParam2,
                       HRESULT hrResult) REQUIRES(m_cs);

    Mutex m_csDrain;  // held while a drain takes and delivers its events, so they stay in order
    Mutex m_cs;       // the queue; held only to push or take, never across a call out
    std::deque<Entry> m_queue GUARDED_BY(m_cs);
    uint64_t m_nFrontSeq GUARDED_BY(m_cs) = 0;  // the sequence number of m_queue.front()
    // Waiting progress entries that may still grow: (event, task id) to sequence number.
    std::map<std::pair<uint32_t, uintptr_t>, uint64_t> m_mapMergeable GUARDED_BY(m_cs);
    Platform::WakeSignal m_signal;  // set while m_queue holds something
};
