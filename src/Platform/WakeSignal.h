// A signal that a host's event loop can wait on beside its own sources: an eventfd on
// Linux, a manual-reset event on Windows. It stays readable (signalled) from Set until
// Reset; waiting on it never consumes it.
#pragma once
#include <cstdint>

namespace Platform {

class WakeSignal {
public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // False when the system refused to create it.
    bool IsValid() const;
    // The descriptor (Windows: the event's HANDLE) for the host to wait on, or -1.
    intptr_t Handle() const;
    void Set();
    void Reset();

private:
    intptr_t m_handle;
};

}  // namespace Platform
