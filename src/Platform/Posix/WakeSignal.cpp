#include "Platform/WakeSignal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace Platform {

WakeSignal::WakeSignal() : m_handle(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeSignal::~WakeSignal() {
    if (IsValid()) close(static_cast<int>(m_handle));
}

bool WakeSignal::IsValid() const { return m_handle >= 0; }

intptr_t WakeSignal::Handle() const { return m_handle; }

void WakeSignal::Set() {
    if (!IsValid()) return;
    const uint64_t one = 1;
    // Only a counter at its maximum refuses, and that is readable already.
    while (write(static_cast<int>(m_handle), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void WakeSignal::Reset() {
    if (!IsValid()) return;
    uint64_t count = 0;
    // One read empties the counter; EAGAIN: it was not set.
    while (read(static_cast<int>(m_handle), &count, sizeof count) < 0 && errno == EINTR) {
    }
}

}  // namespace Platform
