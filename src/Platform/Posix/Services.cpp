#include "Platform/Services.h"

#include "Platform/Event.h"
#include "Platform/File.h"
#include "Platform/Time.h"
#include "Utils/TextUtils.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <thread>

namespace Platform {

namespace {

std::atomic<Services*> g_pOverride{nullptr};

std::mutex g_csDebug;
DebugSink g_pfnSink = nullptr;
void* g_pSinkContext = nullptr;

std::string EnvOr(const char* pszName, const char* pszDefault) {
    const char* psz = std::getenv(pszName);
    return (psz && *psz) ? psz : pszDefault;
}

}  // namespace

void Services::SleepMilliseconds(uint32_t dwMilliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}

bool Services::SleepMillisecondsUnless(uint32_t dwMilliseconds, Event& hStop) { return hStop.WaitFor(dwMilliseconds); }

uint32_t Services::NetworkTimeoutMilliseconds(uint32_t dwRequested) { return dwRequested; }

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

int Services::BeforeFileWrite(size_t cbData, size_t* pcbAllowed) {
    *pcbAllowed = cbData;
    return 0;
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
    std::lock_guard<std::mutex> lock(g_csDebug);
    std::fwrite(strUtf8.data(), 1, strUtf8.size(), s_pFile);
    std::fflush(s_pFile);
}

Services& GetServices() {
    static Services s_real;
    Services* p = g_pOverride.load(std::memory_order_acquire);
    return p ? *p : s_real;
}

void SetServicesForTest(Services* pServices) { g_pOverride.store(pServices, std::memory_order_release); }

void DebugOutput(const std::wstring& strLine) {
    {
        std::lock_guard<std::mutex> lock(g_csDebug);
        if (g_pfnSink) g_pfnSink(strLine, g_pSinkContext);
    }
    GetServices().DebugOutput(strLine);
}

void SetDebugSinkForTest(DebugSink pfnSink, void* pContext) {
    std::lock_guard<std::mutex> lock(g_csDebug);
    g_pfnSink = pfnSink;
    g_pSinkContext = pContext;
}

const std::string& PrimaryResolverAddress() {
    static const std::string s = EnvOr("TAVRE_PING_PRIMARY", "8.8.8.8");
    return s;
}

const std::string& SecondaryResolverAddress() {
    static const std::string s = EnvOr("TAVRE_PING_SECONDARY", "8.8.4.4");
    return s;
}

}  // namespace Platform
