// Requests in flight per server (host and port), process-wide.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace Platform {

// MAX_CONNS_PER_SERVER is honoured across channels and connections this way.
class ServerSlots {
public:
    // The limit is read at every check; 0 means none.
    explicit ServerSlots(const std::atomic<uint32_t>& limit) : m_limit(limit) {}

    // Waits for a free slot until the deadline or until pfnCancelled answers true. A key
    // with a limit of its own (nOwnLimit not 0) is not held to the process-wide one.
    bool Acquire(const std::string& strKey, uint32_t nOwnLimit, std::chrono::steady_clock::time_point deadline,
                 const std::function<bool()>& pfnCancelled) {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            if (pfnCancelled()) return false;
            uint32_t nLimit = nOwnLimit != 0 ? nOwnLimit : m_limit.load();
            if (nLimit == 0 || m_active[strKey] < nLimit) break;
            if (m_cv.wait_until(lock, deadline) == std::cv_status::timeout &&
                std::chrono::steady_clock::now() >= deadline)
                return false;
        }
        ++m_active[strKey];
        return true;
    }

    void Release(const std::string& strKey) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_active.find(strKey);
            if (it != m_active.end() && --it->second == 0) m_active.erase(it);
        }
        m_cv.notify_all();
    }

    // Lets waiters look at their cancel flag and the limit again.
    void Wake() {
        { std::lock_guard<std::mutex> lock(m_mutex); }
        m_cv.notify_all();
    }

private:
    const std::atomic<uint32_t>& m_limit;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<std::string, uint32_t> m_active;
};

}  // namespace Platform
