/*
 * Lets several threads share one curl multi handle, with one thread at a time driving it for the
 * rest. Add and Unpause only queue work and nudge the driver; PerformAndCollect applies those
 * queues, runs the transfers and reports each finished one to its Member. m_bDriving marks the
 * multi as taken, and GiveUpDriving hands the role to a waiter.
 */
#include "MultiGroup.h"

namespace Platform {

std::shared_ptr<MultiGroup> MultiGroup::Create(long nMaxStreams) {
    CURLM* pMulti = curl_multi_init();
    if (!pMulti) return nullptr;
    // Zero or a negative value leaves libcurl's own default limit in place.
    if (nMaxStreams > 0) curl_multi_setopt(pMulti, CURLMOPT_MAX_CONCURRENT_STREAMS, nMaxStreams);
    return std::shared_ptr<MultiGroup>(new MultiGroup(pMulti));
}

MultiGroup::~MultiGroup() { curl_multi_cleanup(m_pMulti); }

void MultiGroup::Add(CURL* pEasy, Member* pMember) {
    m_adds.emplace_back(pEasy, pMember);
    if (m_bDriving) curl_multi_wakeup(m_pMulti);
}

void MultiGroup::Unpause(CURL* pEasy) {
    m_unpauses.push_back(pEasy);
    if (m_bDriving) curl_multi_wakeup(m_pMulti);
}

void MultiGroup::Remove(std::unique_lock<std::mutex>& lock, CURL* pEasy) {
    for (auto it = m_adds.begin(); it != m_adds.end(); ++it) {
        if (it->first != pEasy) continue;
        m_adds.erase(it);
        return;  // never went in
    }
    Exclusive(lock, [&] {
        // A queued unpause must go too, or the next PerformAndCollect would call curl_easy_pause
        // on a handle its owner may have freed.
        for (auto it = m_unpauses.begin(); it != m_unpauses.end();) it = *it == pEasy ? m_unpauses.erase(it) : ++it;
        curl_multi_remove_handle(m_pMulti, pEasy);
    });
}

void MultiGroup::Wake() {
    curl_multi_wakeup(m_pMulti);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Waiter* pWaiter : m_waiters) WakeWaiter(pWaiter);
    m_cv.notify_all();
}

void MultiGroup::WakeWaiter(Waiter* pWaiter) {
    // The flag outlasts the notify and also tells WakeReadyWaiters and GiveUpDriving that this
    // waiter is already awake.
    pWaiter->bWake = true;
    pWaiter->cv.notify_one();
}

void MultiGroup::WakeReadyWaiters() {
    for (Waiter* pWaiter : m_waiters) {
        if (!pWaiter->bWake && pWaiter->pfnReady()) WakeWaiter(pWaiter);
    }
}

void MultiGroup::TakeDriving(std::unique_lock<std::mutex>& lock) {
    ++m_nWantExclusive;
    while (m_bDriving) {
        curl_multi_wakeup(m_pMulti);  // the driver may be in a poll
        // Waiting releases the lock so the driver can finish. The 50 ms limit repeats the wakeup
        // in case the driver has entered another poll.
        m_cv.wait_for(lock, std::chrono::milliseconds(50));
    }
    --m_nWantExclusive;
    m_bDriving = true;
}

void MultiGroup::GiveUpDriving() {
    m_bDriving = false;
    m_cv.notify_all();  // one that wants the multi to itself
    // One waiter drives on unless one is already awake to do so.
    for (Waiter* pWaiter : m_waiters) {
        if (pWaiter->bWake) return;
    }
    // With three waiters and none awake, only the first is woken; had any bWake been set, the loop
    // would have returned.
    if (!m_waiters.empty()) WakeWaiter(m_waiters.front());
}

bool MultiGroup::PerformAndCollect() {
    for (const auto& add : m_adds) {
        if (curl_easy_setopt(add.first, CURLOPT_PRIVATE, static_cast<void*>(add.second)) != CURLE_OK ||
            curl_multi_add_handle(m_pMulti, add.first) != CURLM_OK) {
            // A handle that can't be added still gets its completion call, and the other adds go
            // on.
            add.second->OnTransferDone(CURLE_FAILED_INIT);
        }
    }
    m_adds.clear();
    // An unpause delivers the chunk held back at the pause (into the buffer of the read
    // that asked for it) before it returns.
    for (CURL* pEasy : m_unpauses) curl_easy_pause(pEasy, CURLPAUSE_CONT);
    m_unpauses.clear();
    int nRunning = 0;
    // On failure the queues are already emptied and no finished transfers have been collected.
    if (curl_multi_perform(m_pMulti, &nRunning) != CURLM_OK) return false;
    int nQueued = 0;
    while (CURLMsg* pMsg = curl_multi_info_read(m_pMulti, &nQueued)) {
        if (pMsg->msg != CURLMSG_DONE) continue;
        CURL* pEasy = pMsg->easy_handle;
        const CURLcode result = pMsg->data.result;
        void* pPrivate = nullptr;
        curl_easy_getinfo(pEasy, CURLINFO_PRIVATE, &pPrivate);
        curl_multi_remove_handle(m_pMulti, pEasy);  // invalidates pMsg
        if (pPrivate) static_cast<Member*>(pPrivate)->OnTransferDone(result);
    }
    return true;
}

}  // namespace Platform
