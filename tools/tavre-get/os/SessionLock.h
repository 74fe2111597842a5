// Keeps a second run off a session file that a run is using. The lock is an
// open-file-description lock on a file beside the session file (the session file itself
// is replaced by rename on every save, so a lock on it would not last). The lock file
// holds the holder's process id for the message a second run shows, and is removed
// when the lock is let go.
#pragma once
#include <cstdint>
#include <string>

class SessionLock {
public:
    SessionLock() = default;
    ~SessionLock();
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;

    static std::string LockPathFor(const std::string& sessionPath) { return sessionPath + ".lock"; }

    // false when another holder has it (bBusy, nHolder its process id or 0 when unknown)
    // or the lock file cannot be used (error says why).
    bool Acquire(const std::string& sessionPath, bool& bBusy, int& nHolder, std::string& error);
    void Release();
    bool Held() const { return m_handle != kNone; }

private:
    static constexpr intptr_t kNone = -1;
    intptr_t m_handle = kNone;  // the open lock file
    std::string m_path;
};
