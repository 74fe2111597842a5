// The services object's system half on Windows: clock, free space, rename, debug channel.
#include "Platform/Services.h"

#include "Platform/SystemServices.h"
#include "Win32Error.h"
#include "Win32Path.h"

namespace Platform {

void Services::GetLocalTime(SYSTEMTIME* pst) { ::GetLocalTime(pst); }

int SystemFreeBytes(const std::wstring& strPath, uint64_t* pBytes) {
    ULARGE_INTEGER free{};
    if (!GetDiskFreeSpaceExW(SystemPath(strPath).c_str(), &free, nullptr, nullptr)) return LastErrno();
    *pBytes = free.QuadPart;
    return 0;
}

int Services::Rename(const std::wstring& strFrom, const std::wstring& strTo) {
    // Replacing an existing target, as rename(2) does on the other platforms. A virus
    // scanner or an indexer that has just opened either file refuses it for a moment.
    constexpr int kAttempts = 40;
    constexpr DWORD kPauseMs = 50;
    const std::wstring strSystemFrom = SystemPath(strFrom), strSystemTo = SystemPath(strTo);
    for (int nAttempt = 1;; ++nAttempt) {
        if (MoveFileExW(strSystemFrom.c_str(), strSystemTo.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED))
            return 0;
        const DWORD dwError = GetLastError();
        const bool bBusy = dwError == ERROR_SHARING_VIOLATION || dwError == ERROR_LOCK_VIOLATION || dwError == ERROR_ACCESS_DENIED;
        if (!bBusy || nAttempt == kAttempts) {
            SetLastError(dwError);
            return LastErrno();
        }
        Sleep(kPauseMs);
    }
}

void SystemDebugOutput(const std::wstring& strLine) { OutputDebugStringW(strLine.c_str()); }

}  // namespace Platform
