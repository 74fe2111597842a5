// A file a run keeps locked while it uses it, and replaces atomically: a second process
// cannot take it, and a reader sees the old text or the new, never a mix. The lock sits
// on the file itself and ends with the process (a killed run leaves no lock behind), so
// taking one costs no file of its own (on Windows, which cannot replace an open file, it
// is NAME.lock beside it, removed by the system when the holder ends). The lock belongs
// to the process: nothing else in it may open the file while it is held (closing any
// descriptor of the file would let the lock go).
#pragma once
#include <cstdint>
#include <string>

class LockedFile {
public:
    // The most a locked file is read: one task's record with the most parts is far less.
    static constexpr int64_t kMaxBytes = 16 * 1024 * 1024;

    explicit LockedFile(std::string path) : m_path(std::move(path)) {}
    ~LockedFile() { Release(); }
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    const std::string& Path() const { return m_path; }
    bool Held() const { return m_handle != kNone; }

    // Locks the file, which exists. false when another process holds it (bBusy, nHolder
    // its process id or 0 when unknown) or it cannot be used (error says why), also when
    // it is not the user's own (see ReadOwn).
    bool LockExisting(bool& bBusy, int& nHolder, std::string& error);
    // The text of the locked file, read through the lock's own handle where it has one.
    bool ReadHeld(std::string& text, std::string& error) const;
    // The text of path when it is the user's own file: a regular file, not a link, owned
    // by the user running the program, and not writable by group or others. Otherwise
    // false, error says why.
    static bool ReadOwn(const std::string& path, std::string& text, std::string& error);
    // Writes text (mode 0600, not flushed to disk: the rename makes it whole against the
    // end of a process). Without a lock, the file must not exist yet: it appears with
    // all of text and locked. With one, it is replaced and stays locked.
    bool Write(const std::string& text, std::string& error);
    // The file goes, then the lock; only while the name still holds the locked file.
    void Remove();
    void Release();

private:
    static constexpr intptr_t kNone = -1;

    bool Create(const std::string& text, std::string& error);
    bool Replace(const std::string& text, std::string& error);

    std::string m_path;
    intptr_t m_handle = kNone;  // the open, locked file
};
