// The probe that one engine thread runs (an add's, or a Start's that probes again), so
// that a command posted on another thread can cut it short.
//
// Threads: the probing thread enters and leaves; Stop runs on any thread. A downloader
// is reached only under the slot's lock, and the probing thread leaves the slot before
// the downloader can go, so a stop never meets a downloader that is being destroyed.
// Nothing of the engine is taken under the lock; it may be taken under the manager's
// m_csAdds.
#pragma once
#include "MultiBlockDownloader.h"
#include "Utils/Mutex.h"

#include <cstdint>

class ProbeSlot {
public:
    static constexpr uint32_t kAnyTask = UINT32_MAX - 1;
    static constexpr uint32_t kNoTask = UINT32_MAX;

    ProbeSlot() = default;
    ProbeSlot(const ProbeSlot&) = delete;
    ProbeSlot& operator=(const ProbeSlot&) = delete;

    // Stops the probe in the slot when it is nTaskId's (kAnyTask: any task's, kNoTask: none).
    void Stop(uint32_t nTaskId) EXCLUDES(m_cs);

    // The downloader's probe may be stopped while the entry lives; a stop given before
    // it no longer counts.
    class Entry {
    public:
        Entry(ProbeSlot& slot, uint32_t nTaskId, MultiBlockDownloader& downloader);
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

    private:
        ProbeSlot& m_slot;
    };

private:
    Mutex m_cs;
    uint32_t m_nTaskId GUARDED_BY(m_cs) = kNoTask;
    MultiBlockDownloader* m_pDownloader GUARDED_BY(m_cs) = nullptr;
};
