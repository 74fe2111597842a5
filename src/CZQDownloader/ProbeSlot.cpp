/*
 * Lets one thread cut short a probe running on another: Entry publishes the downloader for its own
 * lifetime, and Stop calls StopProbe under the same lock that Entry's destructor needs to withdraw
 * it.
 */
#include "ProbeSlot.h"

void ProbeSlot::Stop(uint32_t nTaskId) {
    if (nTaskId == kNoTask) return;
    MutexLock lock(m_cs);
    if (m_pDownloader == nullptr || (nTaskId != kAnyTask && nTaskId != m_nTaskId)) return;
    m_pDownloader->StopProbe();
}

ProbeSlot::Entry::Entry(ProbeSlot& slot, uint32_t nTaskId, MultiBlockDownloader& downloader) : m_slot(slot) {
    MutexLock lock(slot.m_cs);
    downloader.AllowProbe();
    slot.m_nTaskId = nTaskId;
    slot.m_pDownloader = &downloader;
}

ProbeSlot::Entry::~Entry() {
    MutexLock lock(m_slot.m_cs);
    m_slot.m_nTaskId = kNoTask;
    m_slot.m_pDownloader = nullptr;
}
