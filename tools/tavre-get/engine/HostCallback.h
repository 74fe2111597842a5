// tavre-get's ITAVREngineCallback. The engine calls OnNotify from its manager thread
// and from every part thread, several at once; this object only copies each event into
// a queue (or, for the frequent progress events, counts it) and returns, so the engine
// is never held up. The main thread takes the events out with Wait.
#pragma once
#include <tavre/tavre.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

struct EngineEvent {
    uint32_t nEvent = 0;
    uintptr_t nParam1 = 0;
    int64_t nParam2 = 0;
    HRESULT hrResult = S_OK;
    std::string text;  // EVT_STOP_ALL_RESULT: the task list, copied during the call
};

class HostCallback final : public ITAVREngineCallback {
public:
    HostCallback();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE OnNotify(uint32_t nEvent, uintptr_t nParam1, int64_t nParam2, HRESULT hrResult) override;

    // The events queued since the last call; waits up to timeout for the first one.
    std::vector<EngineEvent> Wait(std::chrono::milliseconds timeout);
    // Wakes a Wait early (from a signal watcher, for example).
    void Wake();
    // Progress and MD5 progress events seen so far.
    uint64_t ProgressEventCount() const { return m_nProgressEvents.load(std::memory_order_relaxed); }

private:
    ~HostCallback() = default;  // reference counted: Release deletes

    std::atomic<ULONG> m_nRefs{1};
    std::atomic<uint64_t> m_nProgressEvents{0};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<EngineEvent> m_queue;
    bool m_bWoken = false;
};
