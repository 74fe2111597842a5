// Small pieces the Windows files share: an owned handle, paths as the wide calls take
// them, and the system's reason for a failure in words.
#pragma once
#include <windows.h>

#include <string>

namespace win32 {

class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : m_h(h) {}
    ~Handle() { Reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE Get() const { return m_h; }
    bool Valid() const { return m_h != INVALID_HANDLE_VALUE && m_h != nullptr; }
    void Reset(HANDLE h = INVALID_HANDLE_VALUE);
    HANDLE Release();

private:
    HANDLE m_h;
};

std::wstring Wide(const std::string& text);
std::string Utf8(const std::wstring& text);
// A lock file: opened without sharing write access, so a second process cannot take it;
// readable by others (it holds the holder's process id); removed by the system when the
// handle closes, also when the holder is killed. INVALID_HANDLE_VALUE when another
// process holds it (bBusy, nHolder its id or 0) or it cannot be made (error).
HANDLE TakeLockFile(const std::string& path, bool& bBusy, int& nHolder, std::string& error);
// For files that may hold a password (session and control files): only the user running
// the program may open the file from now on, whatever its folder passes on. The handle
// needs WRITE_DAC. false where the system cannot say who the user is or keeps no access
// lists for the file (FAT).
bool MakeOwnerOnly(HANDLE file);
// Reads a whole file that is neither a link (a reparse point: symbolic link, junction)
// nor a folder. false with bExists false when nothing is at path; otherwise error says why.
bool ReadPlainFile(const std::string& path, std::string& text, bool& bExists, std::string& error);
// Something at path is a reparse point (a link of any kind), dangling or not.
bool IsLink(const std::string& path);
// The system's text for the error, without the line end ("Access is denied.").
std::string ErrorText(DWORD err);

}  // namespace win32
