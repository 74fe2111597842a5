/*
 * Supplies the system-dependent parts of the services object: local time, free disk space and
 * renaming. The calls that can fail return 0 or the errno value, which
 * Services::FreeBytesAvailable relies on to recognise a missing folder and try its parent.
 */
#include "Platform/Services.h"

#include "Platform/File.h"
#include "Platform/SystemServices.h"
#include "Platform/Time.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sys/statvfs.h>
#include <sys/time.h>

namespace Platform {

void Services::GetLocalTime(SYSTEMTIME* pst) {
    struct timeval tv;
    // Seconds and milliseconds come from this one reading, so they cannot belong to different
    // moments.
    gettimeofday(&tv, nullptr);
    struct tm tmLocal;
    time_t t = tv.tv_sec;
    localtime_r(&t, &tmLocal);
    // tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
    pst->wYear = static_cast<uint16_t>(tmLocal.tm_year + 1900);
    pst->wMonth = static_cast<uint16_t>(tmLocal.tm_mon + 1);
    pst->wDayOfWeek = static_cast<uint16_t>(tmLocal.tm_wday);
    pst->wDay = static_cast<uint16_t>(tmLocal.tm_mday);
    pst->wHour = static_cast<uint16_t>(tmLocal.tm_hour);
    pst->wMinute = static_cast<uint16_t>(tmLocal.tm_min);
    pst->wSecond = static_cast<uint16_t>(tmLocal.tm_sec);
    pst->wMilliseconds = static_cast<uint16_t>(tv.tv_usec / 1000);
}

int SystemFreeBytes(const std::wstring& strPath, uint64_t* pBytes) {
    struct statvfs sv;
    // *pBytes is written only on success.
    if (statvfs(NativePath(strPath).c_str(), &sv) != 0) return errno;
    *pBytes = static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize);
    return 0;
}

int Services::Rename(const std::wstring& strFrom, const std::wstring& strTo) {
    // An existing target file is replaced in one step; a move to another file system fails with
    // EXDEV.
    return std::rename(NativePath(strFrom).c_str(), NativePath(strTo).c_str()) == 0 ? 0 : errno;
}

// No system debug channel here: lines go to TAVRE_DEBUG_LOG alone.
void SystemDebugOutput(const std::wstring&) {}

}  // namespace Platform
