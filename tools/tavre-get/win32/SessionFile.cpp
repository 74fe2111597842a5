#include "os/SessionFile.h"

#include "win32/Win32Util.h"

#include <algorithm>
#include <atomic>
#include <vector>

using win32::Wide;

namespace {

std::string SystemError(const std::string& what, DWORD err) { return what + ": " + win32::ErrorText(err); }

size_t LastSeparator(const std::string& path) { return path.find_last_of("/\\"); }

std::string FolderOf(const std::string& path) {
    const size_t slash = LastSeparator(path);
    // A bare name gives ".", so the temporary file lands beside it in the current folder.
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = LastSeparator(path);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool WriteAll(HANDLE h, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 20));
        DWORD written = 0;
        // A successful call that wrote nothing counts as failure, as the loop might otherwise
        // never end.
        if (!WriteFile(h, text.data() + done, chunk, &written, nullptr) || written == 0) return false;
        done += written;
    }
    return true;
}

// A new file beside the session file; its path in tempPath.
win32::Handle CreateTemp(const std::string& sessionPath, std::string& tempPath, DWORD& err) {
    // The process id separates processes, the counter separates threads and calls: for "dir/s.txt"
    // in process 120 the first name is "dir/.s.txt.120-1".
    static std::atomic<unsigned> s_nCounter{0};
    const std::string base = FolderOf(sessionPath) + "/." + NameOf(sessionPath) + "." +
                             std::to_string(GetCurrentProcessId()) + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempPath = base + std::to_string(++s_nCounter);
        // CREATE_NEW fails on an existing name instead of opening it, and only that failure moves
        // on to the next number. WRITE_DAC is the right needed to change the file's access list.
        win32::Handle h(CreateFileW(Wide(tempPath).c_str(), GENERIC_WRITE | WRITE_DAC, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
        if (h.Valid()) {
            // A task list can hold a URL with a password: its user's only, before a byte is
            // in it (where the file system keeps no access lists, FAT, the folder's rules hold).
            win32::MakeOwnerOnly(h.Get());
            return win32::Handle(h.Release());
        }
        err = GetLastError();
        if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) break;
    }
    return win32::Handle();
}

// A reader (or a virus scanner) that has the old file open can refuse the replacement
// for a moment.
bool Replace(const std::wstring& from, const std::wstring& to, DWORD& err) {
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
        err = GetLastError();
        // Allows up to 20 waits of 25 ms, about half a second; any other error ends the loop at
        // once.
        if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || attempt >= 20) return false;
        Sleep(25);
    }
}

}  // namespace

SessionFile::SessionFile(std::string strPath) : m_strPath(std::move(strPath)) {}

bool SessionFile::Read(std::string& text, bool& bExists, std::string& error) const {
    std::string why;
    if (win32::ReadPlainFile(m_strPath, text, bExists, why)) return true;
    if (!bExists) return true;
    error = "session file: " + why;
    return false;
}

bool SessionFile::Write(const std::string& text, std::string& error) const {
    std::string tempPath;
    DWORD err = 0;
    win32::Handle h = CreateTemp(m_strPath, tempPath, err);
    if (!h.Valid()) {
        error = SystemError("cannot create a temporary file next to " + m_strPath, err);
        return false;
    }
    // The data must be on disk before the move makes it the session file.
    if (!WriteAll(h.Get(), text) || !FlushFileBuffers(h.Get())) {
        // The message is built before the cleanup calls, which can change the last error.
        error = SystemError("cannot write " + tempPath, GetLastError());
        h.Reset();
        DeleteFileW(Wide(tempPath).c_str());
        return false;
    }
    // The file was opened without sharing, so the move would fail while this handle is open.
    h.Reset();
    if (!Replace(Wide(tempPath), Wide(m_strPath), err)) {
        error = SystemError("cannot replace session file " + m_strPath, err);
        DeleteFileW(Wide(tempPath).c_str());
        return false;
    }
    return true;
}

bool SessionFile::Append(const std::string& text, bool bFresh, std::string& error) const {
    win32::Handle h(CreateFileW(Wide(m_strPath).c_str(), FILE_APPEND_DATA | WRITE_DAC, FILE_SHARE_READ, nullptr,
                                bFresh ? CREATE_ALWAYS : OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.Valid()) {
        error = SystemError("cannot write " + m_strPath, GetLastError());
        return false;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) win32::MakeOwnerOnly(h.Get());
    if (!WriteAll(h.Get(), text)) {
        error = SystemError("cannot write " + m_strPath, GetLastError());
        return false;
    }
    return true;
}

bool SessionFile::Remove(std::string& error) const {
    if (DeleteFileW(Wide(m_strPath).c_str())) return true;
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return true;
    error = SystemError("cannot remove " + m_strPath, err);
    return false;
}
