// The parts of the services object that are the same on every platform: the test
// override, the debug sink, sleeps and the resolver settings.
#include "Platform/Services.h"

#include "Platform/Event.h"

#include <atomic>
#include <chrono>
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
