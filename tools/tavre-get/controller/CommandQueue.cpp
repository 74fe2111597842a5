#include "controller/CommandQueue.h"

#include <vector>

HRESULT CommandQueue::Invoke(Command command) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_bEnded) return E_ABORT;
    if (!m_bBegun) {
        // Held under the lock: a loop that begins meanwhile waits for it.
        const HRESULT hr = command();
        m_published();
        return hr;
    }
    auto pending = std::make_shared<Pending>();
    pending->fn = std::move(command);
    if (std::this_thread::get_id() == m_loopThread) {
        if (m_nCallbacks > 0) {
            m_pending.push_back(pending);
            return S_FALSE;
        }
        lock.unlock();
        const HRESULT hr = pending->fn();
        m_published();
        return hr;
    }
    m_pending.push_back(pending);
    lock.unlock();
    m_wake();
    lock.lock();
    m_done.wait(lock, [&] { return pending->bDone; });
    return pending->hr;
}

bool CommandQueue::Running() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bBegun && !m_bEnded;
}

void CommandQueue::Begin() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bBegun = true;
    m_loopThread = std::this_thread::get_id();
}

void CommandQueue::RunPending() {
    std::deque<std::shared_ptr<Pending>> pending;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pending.swap(m_pending);
    }
    if (pending.empty()) return;
    std::vector<HRESULT> results;
    for (const auto& p : pending) results.push_back(p->fn());
    m_published();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < pending.size(); ++i) {
            pending[i]->hr = results[i];
            pending[i]->bDone = true;
        }
    }
    m_done.notify_all();
}

void CommandQueue::End() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bEnded = true;
        for (const auto& p : m_pending) p->bDone = true;  // hr stays E_ABORT
        m_pending.clear();
    }
    m_done.notify_all();
}
