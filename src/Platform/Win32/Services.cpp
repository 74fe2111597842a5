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
    // Replacing an existing target, as rename(2) does on the other platforms.
    return MoveFileExW(SystemPath(strFrom).c_str(), SystemPath(strTo).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED) ? 0
                                                                                                        : LastErrno();
}

void SystemDebugOutput(const std::wstring& strLine) { OutputDebugStringW(strLine.c_str()); }

}  // namespace Platform
