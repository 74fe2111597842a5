// A few threads that run submitted jobs, at most a set number at once; the others wait
// in order. Threads start when jobs come and stay until Close.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class BoundedThreadPool {
public:
    BoundedThreadPool() = default;
    ~BoundedThreadPool() { Close(); }
    BoundedThreadPool(const BoundedThreadPool&) = delete;
    BoundedThreadPool& operator=(const BoundedThreadPool&) = delete;

    // Threads at most; takes effect for threads started afterwards (at least 1).
    void SetLimit(size_t nThreads);
    // False when no thread could run it (none running and none could be started).
    bool Submit(std::function<void()> job);
    // Runs every job already submitted to its end, then joins the threads. Submitting
    // afterwards starts new ones. Must not be called from a job.
    void Close();

private:
    void Run();

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_jobs;
    std::vector<std::thread> m_threads;
    size_t m_nLimit = 1;
    size_t m_nIdle = 0;
    bool m_bClosing = false;
};
