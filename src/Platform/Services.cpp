// The parts of the services object that are the same on every platform: the test
// override, the debug sink and file, free space, sleeps and the resolver settings.
#include "Platform/Services.h"

#include "Platform/Event.h"
#include "Platform/File.h"
#include "Platform/SystemServices.h"
#include "Platform/Utf8.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace Platform {

namespace {

std::atomic<Services*> g_pOverride{nullptr};

std::mutex g_csDebug;
DebugSink g_pfnSink = nullptr;
std::atomic<bool> g_bSinkSet{false};
void* g_pSinkContext = nullptr;

std::mutex g_csDebugFile;

#ifdef _WIN32
constexpr char kAppendMode[] = "ab";  // lines as written, no CR added
#else
constexpr char kAppendMode[] = "ae";  // not inherited by child processes
#endif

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

bool Services::FreeBytesAvailable(const std::wstring& strFolder, uint64_t* pBytes, int* pErrno) {
    // The folder may not exist yet: ask the nearest existing ancestor.
    std::wstring strPath = strFolder.empty() ? L"." : strFolder;
    for (;;) {
        const int nError = SystemFreeBytes(strPath, pBytes);
        if (nError == 0) return true;
        std::wstring strParent = PathRemoveFileSpec(strPath);
        if (nError != ENOENT || strParent == strPath || strParent.empty()) {
            if (pErrno) *pErrno = nError;
            return false;
        }
        strPath = strParent;
    }
}

void Services::DebugOutput(const std::wstring& strLine) {
    SystemDebugOutput(strLine);
    // TAVRE_DEBUG_LOG names a file ("-" is stderr), for runs without a debugger.
    static std::FILE* s_pFile = [] {
        const char* psz = std::getenv("TAVRE_DEBUG_LOG");
        if (psz == nullptr || *psz == '\0') return static_cast<std::FILE*>(nullptr);
        if (psz[0] == '-' && psz[1] == '\0') return stderr;
        return std::fopen(psz, kAppendMode);
    }();
    if (s_pFile == nullptr) return;
    const std::string strUtf8 = Utf16ToUtf8(strLine);
    // One write per line, so lines of different threads never mix.
    std::lock_guard<std::mutex> lock(g_csDebugFile);
    std::fwrite(strUtf8.data(), 1, strUtf8.size(), s_pFile);
    std::fflush(s_pFile);
}

int Services::BeforeFileWrite(size_t cbData, size_t* pcbAllowed) {
    *pcbAllowed = cbData;
    return 0;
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
    g_bSinkSet.store(pfnSink != nullptr);
}

bool DebugOutputWanted() {
#ifdef _WIN32
    return true;  // a debugger may attach and listen at any time
#else
    // The real services write only to the file TAVRE_DEBUG_LOG names; a test may listen
    // through its sink or its own services.
    static const bool s_bLogFile = !EnvOr("TAVRE_DEBUG_LOG", "").empty();
    return s_bLogFile || g_bSinkSet.load(std::memory_order_relaxed) ||
           g_pOverride.load(std::memory_order_acquire) != nullptr;
#endif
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
