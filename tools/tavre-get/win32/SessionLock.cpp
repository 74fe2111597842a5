/*
 * Holds a session's lock file open through one handle; the lock lasts until Release, the
 * destructor or the next Acquire.
 */
#include "os/SessionLock.h"

#include "win32/Win32Util.h"

SessionLock::~SessionLock() { Release(); }

bool SessionLock::Acquire(const std::string& sessionPath, bool& bBusy, int& nHolder, std::string& error) {
    // An earlier lock is given up first, even if taking the new one then fails.
    Release();
    const std::string path = LockPathFor(sessionPath);
    HANDLE h = win32::TakeLockFile(path, bBusy, nHolder, error);
    if (h == INVALID_HANDLE_VALUE) return false;
    m_handle = reinterpret_cast<intptr_t>(h);
    m_path = path;
    return true;
}

void SessionLock::Release() {
    if (m_handle == kNone) return;
    // FILE_FLAG_DELETE_ON_CLOSE removes the file with the handle.
    CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    m_handle = kNone;
    m_path.clear();
}
