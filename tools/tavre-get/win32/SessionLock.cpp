#include "os/SessionLock.h"

#include "win32/Win32Util.h"

#include <cstdlib>

// The lock is the lock file opened without sharing write access: a second run cannot
// open it the same way. Others may still read it (the holder's process id) and the
// system removes it when the holder's handle closes, also when the holder is killed.
namespace {

constexpr DWORD kHolderShare = FILE_SHARE_READ | FILE_SHARE_DELETE;

int PidIn(const std::wstring& path) {
    win32::Handle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.Valid()) return 0;
    char buf[32] = {};
    DWORD n = 0;
    if (!ReadFile(h.Get(), buf, sizeof buf - 1, &n, nullptr) || n == 0) return 0;
    const long v = std::strtol(buf, nullptr, 10);
    return v > 0 ? static_cast<int>(v) : 0;
}

}  // namespace

SessionLock::~SessionLock() { Release(); }

bool SessionLock::Acquire(const std::string& sessionPath, bool& bBusy, int& nHolder, std::string& error) {
    Release();
    bBusy = false;
    nHolder = 0;
    const std::string path = LockPathFor(sessionPath);
    const std::wstring wide = win32::Wide(path);
    // A holder that lets go leaves the file pending deletion for a moment.
    for (int attempt = 0; attempt < 10; ++attempt) {
        HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, kHolderShare, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            const std::string pid = std::to_string(GetCurrentProcessId()) + "\n";
            DWORD written = 0;
            // Without the process id the lock still holds; only a second run's message is poorer.
            SetEndOfFile(h);
            WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
            FlushFileBuffers(h);
            m_handle = reinterpret_cast<intptr_t>(h);
            m_path = path;
            return true;
        }
        const DWORD err = GetLastError();
        if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) {
            bBusy = true;
            nHolder = PidIn(wide);
            return false;
        }
        if (err != ERROR_ACCESS_DENIED) {
            error = "cannot create the lock file " + path + ": " + win32::ErrorText(err);
            return false;
        }
        Sleep(20);
    }
    error = "cannot lock " + path + ": access is denied";
    return false;
}

void SessionLock::Release() {
    if (m_handle == kNone) return;
    // FILE_FLAG_DELETE_ON_CLOSE removes the file with the handle.
    CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    m_handle = kNone;
    m_path.clear();
}
