/*
 * Runs queued jobs on threads started on demand, up to a limit. Submit queues a job and may add a
 * thread, each thread loops in Run, and Close lets the queue drain before it joins. One mutex
 * guards the queue, thread list and counters, and Run drops it while a job executes.
 */
#include "Utils/BoundedThreadPool.h"

#include <system_error>
#include <utility>

void BoundedThreadPool::SetLimit(size_t nThreads) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nLimit = nThreads == 0 ? 1 : nThreads;
}

bool BoundedThreadPool::Submit(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jobs.push_back(std::move(job));
    // With one idle thread and two jobs queued, 1 < 2 starts another if the limit allows.
    if (m_nIdle < m_jobs.size() && m_threads.size() < m_nLimit) {
        try {
            m_threads.emplace_back(&BoundedThreadPool::Run, this);
        } catch (const std::system_error&) {
            if (m_threads.empty()) {
                m_jobs.pop_back();
                return false;
            }
        }
    }
    m_cv.notify_one();
    return true;
}

void BoundedThreadPool::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        ++m_nIdle;
        m_cv.wait(lock, [this] { return m_bClosing || !m_jobs.empty(); });
        --m_nIdle;
        if (m_jobs.empty()) return;  // closing, and nothing is left to run
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // what the job holds goes before the next one starts
        lock.lock();
    }
}

void BoundedThreadPool::Close() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bClosing = true;
    }
    m_cv.notify_all();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Taken out under the lock but joined without it, since Run needs the mutex to finish.
        threads.swap(m_threads);
    }
    for (std::thread& t : threads) t.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bClosing = false;
    m_nIdle = 0;
}
