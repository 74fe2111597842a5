/*
 * Keeps a flag under a mutex, with a condition variable for threads waiting until it is true. With
 * auto-reset, the wait or poll that finds the flag set clears it under the same lock, so one Set
 * releases at most one caller.
 */
#include "Platform/Event.h"

#include <chrono>

namespace Platform {

Event::Event(bool bManualReset, bool bInitialState) : m_bManualReset(bManualReset), m_bSignalled(bInitialState) {}

void Event::Set() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bSignalled = true;
    }
    if (m_bManualReset) {
        m_cv.notify_all();
    } else {
        // One wake is enough, since the first caller through clears the flag.
        m_cv.notify_one();
    }
}

void Event::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bSignalled = false;
}

bool Event::IsSet() {
    std::lock_guard<std::mutex> lock(m_mutex);
    bool b = m_bSignalled;
    if (b && !m_bManualReset) m_bSignalled = false;
    return b;
}

void Event::Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return m_bSignalled; });
    if (!m_bManualReset) m_bSignalled = false;
}

bool Event::WaitFor(uint32_t dwMilliseconds) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The flag is tested before blocking, so 0 ms works as a poll.
    if (!m_cv.wait_for(lock, std::chrono::milliseconds(dwMilliseconds), [this] { return m_bSignalled; })) return false;
    if (!m_bManualReset) m_bSignalled = false;
    return true;
}

}  // namespace Platform
