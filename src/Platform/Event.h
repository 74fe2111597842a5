// Manual- or auto-reset event, polled with a zero wait or waited on.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Platform {

class Event {
public:
    explicit Event(bool bManualReset, bool bInitialState = false);
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // Zero-wait poll. An auto-reset event that is signalled is reset by the poll.
    bool IsSet();
    void Wait();
    // True when signalled within the time.
    bool WaitFor(uint32_t dwMilliseconds);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    const bool m_bManualReset;
    bool m_bSignalled;
};

}  // namespace Platform
