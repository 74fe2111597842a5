#include "os/LockedFile.h"

#include "win32/Win32Util.h"

#include <atomic>

// Windows cannot replace a file that is open, so the lock is a lock file beside it (see
// TakeLockFile: it ends with the holder's handle, also when the holder is killed) and
// the file itself is only ever open for a moment.
namespace {

std::string LockPathOf(const std::string& path) { return path + ".lock"; }

// A new file beside path holding text; its path in tempPath.
bool WrittenTemp(const std::string& path, const std::string& text, std::wstring& tempPath, std::string& error) {
    static std::atomic<unsigned> s_nCounter{0};
    const std::string base = path + "." + std::to_string(GetCurrentProcessId()) + ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempPath = win32::Wide(base + std::to_string(s_nCounter++) + ".tmp");
        win32::Handle h(CreateFileW(tempPath.c_str(), GENERIC_WRITE | WRITE_DAC, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!h.Valid()) {
            const DWORD err = GetLastError();
            if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) continue;
            error = "cannot create a temporary file next to " + path + ": " + win32::ErrorText(err);
            return false;
        }
        // A task list can hold a URL with a password: its user's only, before a byte is in
        // it (where the file system keeps no access lists, FAT, the folder's rules hold).
        win32::MakeOwnerOnly(h.Get());
        DWORD written = 0;
        if (!WriteFile(h.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
            written != text.size()) {
            error = "cannot write a temporary file next to " + path + ": " + win32::ErrorText(GetLastError());
            h.Reset();
            DeleteFileW(tempPath.c_str());
            return false;
        }
        return true;
    }
    error = "cannot create a temporary file next to " + path;
    return false;
}

// A reader that has the file open without sharing deletion (any C runtime stream) makes
// the replacement fail for as long as it reads; such reads are short.
bool Rename(const std::wstring& from, const std::wstring& to, DWORD flags) {
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(from.c_str(), to.c_str(), flags | MOVEFILE_WRITE_THROUGH)) return true;
        const DWORD err = GetLastError();
        if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || attempt == 50) return false;
        Sleep(10);
    }
}

}  // namespace

bool LockedFile::LockExisting(bool& bBusy, int& nHolder, std::string& error) {
    Release();
    HANDLE h = win32::TakeLockFile(LockPathOf(m_path), bBusy, nHolder, error);
    if (h == INVALID_HANDLE_VALUE) return false;
    m_handle = reinterpret_cast<intptr_t>(h);
    // Gone between the caller's look and the lock: a holder finished it meanwhile.
    if (GetFileAttributesW(win32::Wide(m_path).c_str()) == INVALID_FILE_ATTRIBUTES) {
        error = "cannot open " + m_path + ": " + win32::ErrorText(GetLastError());
        Release();
        return false;
    }
    if (win32::IsLink(m_path)) {
        error = m_path + " is a link";
        Release();
        return false;
    }
    return true;
}

bool LockedFile::ReadHeld(std::string& text, std::string& error) const {
    if (!Held()) {
        error = m_path + " is not locked";
        return false;
    }
    bool bExists = false;
    if (win32::ReadPlainFile(m_path, text, bExists, error)) return true;
    if (!bExists) error = m_path + " is gone";
    return false;
}

// Files keep their owner's access list (MakeOwnerOnly); a link is never followed.
bool LockedFile::ReadOwn(const std::string& path, std::string& text, std::string& error) {
    bool bExists = false;
    if (win32::ReadPlainFile(path, text, bExists, error)) return true;
    if (!bExists) error = path + " is gone";
    return false;
}

bool LockedFile::Write(const std::string& text, std::string& error) {
    return Held() ? Replace(text, error) : Create(text, error);
}

bool LockedFile::Create(const std::string& text, std::string& error) {
    bool bBusy = false;
    int nHolder = 0;
    HANDLE h = win32::TakeLockFile(LockPathOf(m_path), bBusy, nHolder, error);
    if (h == INVALID_HANDLE_VALUE) {
        if (bBusy) error = m_path + " is being written by process " + std::to_string(nHolder);
        return false;
    }
    std::wstring tempPath;
    // Without the replace flag: a file another run made at the name meanwhile stays its own.
    if (!WrittenTemp(m_path, text, tempPath, error)) {
        CloseHandle(h);
        return false;
    }
    if (!Rename(tempPath, win32::Wide(m_path), 0)) {
        const DWORD err = GetLastError();
        error = err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS
                    ? m_path + " appeared meanwhile"
                    : "cannot create " + m_path + ": " + win32::ErrorText(err);
        DeleteFileW(tempPath.c_str());
        CloseHandle(h);
        return false;
    }
    m_handle = reinterpret_cast<intptr_t>(h);
    return true;
}

bool LockedFile::Replace(const std::string& text, std::string& error) {
    std::wstring tempPath;
    if (!WrittenTemp(m_path, text, tempPath, error)) return false;
    if (!Rename(tempPath, win32::Wide(m_path), MOVEFILE_REPLACE_EXISTING)) {
        error = "cannot replace " + m_path + ": " + win32::ErrorText(GetLastError());
        DeleteFileW(tempPath.c_str());
        return false;
    }
    return true;
}

void LockedFile::Remove() {
    if (!Held()) return;
    // Removed while still held, so no other run can take a file that is going.
    DeleteFileW(win32::Wide(m_path).c_str());
    Release();
}

void LockedFile::Release() {
    if (!Held()) return;
    // The lock file goes with its handle.
    CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    m_handle = kNone;
}
