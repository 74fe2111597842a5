// Files over CreateFileW and friends; paths are the wide text itself.
#include "Platform/File.h"

#include "Platform/FileWrite.h"
#include "Win32Error.h"
#include "Win32Path.h"

#include <algorithm>
#include <cerrno>
#include <climits>

namespace Platform {

namespace {

HANDLE AsHandle(intptr_t fd) { return reinterpret_cast<HANDLE>(fd); }

// A handle not opened for the access answers "access denied"; POSIX says EBADF for the
// same fault, and the engine tells it apart from a file it may not touch.
int IoErrno(DWORD dwError) { return dwError == ERROR_ACCESS_DENIED ? EBADF : ErrnoFromWin32(dwError); }

// Shared for reading, writing and deleting, as a descriptor on POSIX is: the parts of a
// download open the same temporary file at once.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

void AccessAndDisposition(File::Mode eMode, DWORD* pdwAccess, DWORD* pdwDisposition) {
    switch (eMode) {
        case File::Mode::ReadOnly: *pdwAccess = GENERIC_READ; *pdwDisposition = OPEN_EXISTING; return;
        case File::Mode::ReadWriteExisting:
            *pdwAccess = GENERIC_READ | GENERIC_WRITE;
            *pdwDisposition = OPEN_EXISTING;
            return;
        case File::Mode::ReadWriteCreate:
            *pdwAccess = GENERIC_READ | GENERIC_WRITE;
            *pdwDisposition = CREATE_ALWAYS;
            return;
        case File::Mode::WriteCreate: *pdwAccess = GENERIC_WRITE; *pdwDisposition = CREATE_ALWAYS; return;
    }
    *pdwAccess = GENERIC_READ;
    *pdwDisposition = OPEN_EXISTING;
}

DWORD Attributes(const std::wstring& strPath) {
    return strPath.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(SystemPath(strPath).c_str());
}

// Writes what the services allow of cbData at i64Offset (the file position when
// negative). 0, or the error number of a write that stopped short.
int WriteAll(HANDLE h, int64_t i64Offset, const void* pData, size_t cbData, size_t* pcbDone) {
    return WriteAllowed(pData, cbData, pcbDone, [h, i64Offset](const char* p, size_t cb, size_t cbOffset, size_t* pcbWritten) {
        const DWORD cbChunk = static_cast<DWORD>(std::min<size_t>(cb, 1u << 30));
        DWORD cbWritten = 0;
        OVERLAPPED ov{};
        OVERLAPPED* pov = nullptr;
        if (i64Offset >= 0) {
            const uint64_t u = static_cast<uint64_t>(i64Offset) + cbOffset;
            ov.Offset = static_cast<DWORD>(u);
            ov.OffsetHigh = static_cast<DWORD>(u >> 32);
            pov = &ov;
        }
        if (!WriteFile(h, p, cbChunk, &cbWritten, pov)) return IoErrno(GetLastError());
        *pcbWritten = cbWritten;
        return 0;
    });
}

// A path the system refuses for its length: an element over 255 characters or the whole
// over the limit of the "\\?\" form.
bool IsTooLong(const std::wstring& strPath) {
    if (strPath.size() >= kMaxSystemPathChars) return true;
    size_t nStart = 0;
    for (size_t pos = strPath.find_first_of(L"/\\"); ; pos = strPath.find_first_of(L"/\\", pos + 1)) {
        const size_t nEnd = pos == std::wstring::npos ? strPath.size() : pos;
        if (nEnd - nStart > 255) return true;
        if (pos == std::wstring::npos) return false;
        nStart = pos + 1;
    }
}

bool SetEndOfFileAt(HANDLE h, int64_t i64Size) {
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = i64Size;
    return SetFileInformationByHandle(h, FileEndOfFileInfo, &info, sizeof(info)) != 0;
}

// What may be done to an open file: 0, or why not. A reparse point is never used; only
// a file of one name is written.
int CheckOpened(HANDLE h, File::Mode eMode) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return LastErrno();
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return ELOOP;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return EISDIR;
    if (eMode == File::Mode::ReadOnly) return 0;
    return info.nNumberOfLinks <= 1 ? 0 : EPERM;
}

}  // namespace

File File::Open(const std::wstring& strPath, Mode eMode) {
    File file;
    if (strPath.empty()) {
        file.m_nError = ENOENT;
        return file;
    }
    DWORD dwAccess = 0, dwDisposition = 0;
    AccessAndDisposition(eMode, &dwAccess, &dwDisposition);
    const std::wstring strSystem = SystemPath(strPath);
    // The reparse point itself is opened, never what it points at; a file is created
    // exclusively and an existing one emptied only after the check.
    const DWORD dwFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    const bool bCreates = dwDisposition == CREATE_ALWAYS;
    HANDLE h = CreateFileW(strSystem.c_str(), dwAccess, kShareAll, nullptr, bCreates ? CREATE_NEW : dwDisposition,
                           dwFlags, nullptr);
    const bool bCreated = bCreates && h != INVALID_HANDLE_VALUE;
    if (bCreates && h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
        h = CreateFileW(strSystem.c_str(), dwAccess, kShareAll, nullptr, OPEN_EXISTING, dwFlags, nullptr);
    }
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD dwError = GetLastError();
        // A folder opened as a file answers "access denied"; say what it is.
        const DWORD dwAttributes = Attributes(strPath);
        const bool bFolder = dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
        file.m_nError = IsTooLong(strPath) ? ENAMETOOLONG : bFolder ? EISDIR : ErrnoFromWin32(dwError);
        return file;
    }
    file.m_fd = reinterpret_cast<intptr_t>(h);
    int nError = bCreated ? 0 : CheckOpened(h, eMode);
    if (nError == 0 && bCreates && !bCreated && !SetEndOfFileAt(h, 0)) nError = LastErrno();
    if (nError != 0) {
        file.Close();
        file.m_nError = nError;
    }
    return file;
}

void File::Close() {
    if (m_fd < 0) return;
    if (!CloseHandle(AsHandle(m_fd))) m_nError = LastErrno();
    m_fd = -1;
}

bool File::Seek(int64_t i64Offset) {
    if (m_fd < 0) {
        m_nError = EBADF;
        return false;
    }
    if (i64Offset < 0) {
        m_nError = EINVAL;
        return false;
    }
    LARGE_INTEGER li;
    li.QuadPart = i64Offset;
    if (!SetFilePointerEx(AsHandle(m_fd), li, nullptr, FILE_BEGIN)) {
        m_nError = LastErrno();
        return false;
    }
    return true;
}

bool File::Write(const void* pData, size_t cbData, size_t* pcbWritten) {
    size_t cbDone = 0;
    m_nError = m_fd < 0 ? EBADF : WriteAll(AsHandle(m_fd), -1, pData, cbData, &cbDone);
    if (pcbWritten) *pcbWritten = cbDone;
    return m_nError == 0;
}

bool File::WriteAt(int64_t i64Offset, const void* pData, size_t cbData, size_t* pcbWritten) {
    size_t cbDone = 0;
    // A write at an offset moves a synchronous handle's position: put it back, so Seek
    // and Write on the same object go on where they were.
    LARGE_INTEGER zero{}, position{};
    const bool bKeep = m_fd >= 0 && SetFilePointerEx(AsHandle(m_fd), zero, &position, FILE_CURRENT);
    m_nError = m_fd < 0 ? EBADF : i64Offset < 0 ? EINVAL : WriteAll(AsHandle(m_fd), i64Offset, pData, cbData, &cbDone);
    if (bKeep) SetFilePointerEx(AsHandle(m_fd), position, nullptr, FILE_BEGIN);
    if (pcbWritten) *pcbWritten = cbDone;
    return m_nError == 0;
}

int File::Reserve(int64_t i64Size, Reservation /* NTFS never writes zeros for it */) {
    if (m_fd < 0) return EBADF;
    if (i64Size <= 0 || Size() >= i64Size) return 0;
    // The end of file moves out; NTFS keeps the new range unwritten until data comes.
    return SetEndOfFileAt(AsHandle(m_fd), i64Size) ? 0 : LastErrno();
}

bool File::Read(void* pBuffer, size_t cbBuffer, size_t* pcbRead) {
    size_t cbDone = 0;
    bool ok = true;
    if (m_fd < 0) {
        m_nError = EBADF;
        ok = false;
    }
    char* p = static_cast<char*>(pBuffer);
    while (ok && cbDone < cbBuffer) {
        DWORD cbRead = 0;
        const DWORD cbChunk = static_cast<DWORD>(std::min<size_t>(cbBuffer - cbDone, 1u << 30));
        if (!ReadFile(AsHandle(m_fd), p + cbDone, cbChunk, &cbRead, nullptr)) {
            m_nError = IoErrno(GetLastError());
            ok = false;
        }
        if (cbRead == 0) break;
        cbDone += cbRead;
    }
    if (pcbRead) *pcbRead = cbDone;
    return ok;
}

int64_t File::Size() const {
    LARGE_INTEGER li;
    if (m_fd < 0 || !GetFileSizeEx(AsHandle(m_fd), &li)) return -1;
    return li.QuadPart;
}

bool File::SetSize(int64_t i64Size) {
    if (m_fd < 0 || i64Size < 0) return false;
    if (!SetEndOfFileAt(AsHandle(m_fd), i64Size)) {
        m_nError = LastErrno();
        return false;
    }
    return true;
}

bool PathFileExists(const std::wstring& strPath) {
    return Attributes(strPath) != INVALID_FILE_ATTRIBUTES;
}

bool PathNameTaken(const std::wstring& strPath) {
    // The attributes of a link are its own: a dangling one is found too.
    return Attributes(strPath) != INVALID_FILE_ATTRIBUTES;
}

bool PathIsLink(const std::wstring& strPath) {
    const DWORD dw = Attributes(strPath);
    return dw != INVALID_FILE_ATTRIBUTES && (dw & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool PathIsDirectory(const std::wstring& strPath) {
    const DWORD dw = Attributes(strPath);
    return dw != INVALID_FILE_ATTRIBUTES && (dw & FILE_ATTRIBUTE_DIRECTORY);
}

int CreateDirectoryOne(const std::wstring& strPath) {
    if (strPath.empty()) return ENOENT;
    return CreateDirectoryW(SystemPath(strPath).c_str(), nullptr) ? 0 : LastErrno();
}

int CreateDirectoryTree(const std::wstring& strPath) {
    if (strPath.empty()) return ENOENT;
    // Each prefix ending before a separator, then the whole path; a drive ("C:") or the
    // root is there already.
    for (size_t pos = strPath.find_first_of(L"/\\", 1);; pos = strPath.find_first_of(L"/\\", pos + 1)) {
        const std::wstring strPart = strPath.substr(0, pos);
        const bool bDrive = strPart.size() == 2 && strPart[1] == L':';
        if (!strPart.empty() && !bDrive && strPart.back() != L'/' && strPart.back() != L'\\' &&
            !CreateDirectoryW(SystemPath(strPart).c_str(), nullptr)) {
            const DWORD dwError = GetLastError();
            if (dwError != ERROR_ALREADY_EXISTS && dwError != ERROR_ACCESS_DENIED) return ErrnoFromWin32(dwError);
            const DWORD dw = Attributes(strPart);
            if (dw == INVALID_FILE_ATTRIBUTES) return ErrnoFromWin32(dwError);
            if (!(dw & FILE_ATTRIBUTE_DIRECTORY)) return pos == std::wstring::npos ? EEXIST : ENOTDIR;
        }
        if (pos == std::wstring::npos) return 0;
    }
}

int RemoveFile(const std::wstring& strPath) {
    if (strPath.empty()) return ENOENT;
    return DeleteFileW(SystemPath(strPath).c_str()) ? 0 : LastErrno();
}

int TestCreateFile(const std::wstring& strPath) {
    if (strPath.empty()) return ENOENT;
    const std::wstring strSystem = SystemPath(strPath);
    const DWORD dwAttributes = Attributes(strPath);
    if (dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        // A link goes, as the final rename would replace it; what it points at stays.
        return DeleteFileW(strSystem.c_str()) ? 0 : LastErrno();
    }
    if (PathFileExists(strPath)) {
        HANDLE h = CreateFileW(strSystem.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return LastErrno();
        CloseHandle(h);
        return DeleteFileW(strSystem.c_str()) ? 0 : LastErrno();
    }
    // The system removes the file when its handle closes, also when the process is killed.
    HANDLE h = CreateFileW(strSystem.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastErrno();
    CloseHandle(h);
    return 0;
}

size_t MaxNativePathBytes() {
    // Long paths go to the system in their "\\?\" form (Win32Path.h).
    return kMaxSystemPathChars;
}

}  // namespace Platform
