/*
 * Wraps an unnamed manual-reset event that starts unsignalled and, once Set, stays signalled until
 * Reset.
 */
#include "Platform/WakeSignal.h"

#include <windows.h>

namespace Platform {

WakeSignal::WakeSignal()
    : m_handle(reinterpret_cast<intptr_t>(CreateEventW(nullptr, TRUE, FALSE, nullptr))) {
    // CreateEventW returns null on failure, while IsValid tests for -1, so a failure is stored as
    // -1.
    if (m_handle == 0) m_handle = -1;
}

WakeSignal::~WakeSignal() {
    if (IsValid()) CloseHandle(reinterpret_cast<HANDLE>(m_handle));
}

bool WakeSignal::IsValid() const { return m_handle != -1; }

intptr_t WakeSignal::Handle() const { return m_handle; }

void WakeSignal::Set() {
    if (IsValid()) SetEvent(reinterpret_cast<HANDLE>(m_handle));
}

void WakeSignal::Reset() {
    if (IsValid()) ResetEvent(reinterpret_cast<HANDLE>(m_handle));
}

}  // namespace Platform
