#include "Platform/Services.h"

#include "Platform/File.h"
#include "Platform/Time.h"
#include "Platform/Utf8.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sys/statvfs.h>
#include <sys/time.h>

namespace Platform {

namespace {

std::mutex g_csDebugFile;

}  // namespace

void Services::GetLocalTime(SYSTEMTIME* pst) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmLocal;
    time_t t = tv.tv_sec;
    localtime_r(&t, &tmLocal);
    pst->wYear = static_cast<uint16_t>(tmLocal.tm_year + 1900);
    pst->wMonth = static_cast<uint16_t>(tmLocal.tm_mon + 1);
    pst->wDayOfWeek = static_cast<uint16_t>(tmLocal.tm_wday);
    pst->wDay = static_cast<uint16_t>(tmLocal.tm_mday);
    pst->wHour = static_cast<uint16_t>(tmLocal.tm_hour);
    pst->wMinute = static_cast<uint16_t>(tmLocal.tm_min);
    pst->wSecond = static_cast<uint16_t>(tmLocal.tm_sec);
    pst->wMilliseconds = static_cast<uint16_t>(tv.tv_usec / 1000);
}

bool Services::FreeBytesAvailable(const std::wstring& strFolder, uint64_t* pBytes, int* pErrno) {
    // The folder may not exist yet: ask the nearest existing ancestor.
    std::wstring strPath = strFolder.empty() ? L"." : strFolder;
    struct statvfs sv;
    for (;;) {
        if (statvfs(NativePath(strPath).c_str(), &sv) == 0) break;
        int err = errno;
        std::wstring strParent = PathRemoveFileSpec(strPath);
        if (err != ENOENT || strParent == strPath || strParent.empty()) {
            if (pErrno) *pErrno = err;
            return false;
        }
        strPath = strParent;
    }
    *pBytes = static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize);
    return true;
}

int Services::Rename(const std::wstring& strFrom, const std::wstring& strTo) {
    return std::rename(NativePath(strFrom).c_str(), NativePath(strTo).c_str()) == 0 ? 0 : errno;
}

void Services::DebugOutput(const std::wstring& strLine) {
    static std::FILE* s_pFile = [] {
        const char* psz = std::getenv("TAVRE_DEBUG_LOG");
        if (psz == nullptr || *psz == '\0') return static_cast<std::FILE*>(nullptr);
        if (psz[0] == '-' && psz[1] == '\0') return stderr;
        return std::fopen(psz, "ae");
    }();
    if (s_pFile == nullptr) return;
    const std::string strUtf8 = Utf16ToUtf8(strLine);
    // One write per line, so lines of different threads never mix.
    std::lock_guard<std::mutex> lock(g_csDebugFile);
    std::fwrite(strUtf8.data(), 1, strUtf8.size(), s_pFile);
    std::fflush(s_pFile);
}

}  // namespace Platform
