// The services object's system half on Windows: clock, free space, rename, debug channel.
#include "Platform/Services.h"

#include "Platform/File.h"
#include "Platform/Utf8.h"
#include "Win32Error.h"
#include "Win32Path.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace Platform {

namespace {

std::mutex g_csDebugFile;

}  // namespace

void Services::GetLocalTime(SYSTEMTIME* pst) { ::GetLocalTime(pst); }

bool Services::FreeBytesAvailable(const std::wstring& strFolder, uint64_t* pBytes, int* pErrno) {
    // The folder may not exist yet: ask the nearest existing ancestor.
    std::wstring strPath = strFolder.empty() ? L"." : strFolder;
    ULARGE_INTEGER free{};
    for (;;) {
        if (GetDiskFreeSpaceExW(SystemPath(strPath).c_str(), &free, nullptr, nullptr)) break;
        const DWORD dwError = GetLastError();
        std::wstring strParent = PathRemoveFileSpec(strPath);
        const bool bMissing = dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND;
        if (!bMissing || strParent == strPath || strParent.empty()) {
            if (pErrno) *pErrno = ErrnoFromWin32(dwError);
            return false;
        }
        strPath = strParent;
    }
    *pBytes = free.QuadPart;
    return true;
}

int Services::Rename(const std::wstring& strFrom, const std::wstring& strTo) {
    // Replacing an existing target, as rename(2) does on the other platforms.
    return MoveFileExW(SystemPath(strFrom).c_str(), SystemPath(strTo).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED) ? 0
                                                                                                        : LastErrno();
}

void Services::DebugOutput(const std::wstring& strLine) {
    OutputDebugStringW(strLine.c_str());
    // TAVRE_DEBUG_LOG also names a file here ("-" is stderr), for runs without a debugger.
    static std::FILE* s_pFile = [] {
        const char* psz = std::getenv("TAVRE_DEBUG_LOG");
        if (psz == nullptr || *psz == '\0') return static_cast<std::FILE*>(nullptr);
        if (psz[0] == '-' && psz[1] == '\0') return stderr;
        return std::fopen(psz, "ab");
    }();
    if (s_pFile == nullptr) return;
    const std::string strUtf8 = Utf16ToUtf8(strLine);
    std::lock_guard<std::mutex> lock(g_csDebugFile);
    std::fwrite(strUtf8.data(), 1, strUtf8.size(), s_pFile);
    std::fflush(s_pFile);
}

}  // namespace Platform
