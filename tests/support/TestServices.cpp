/*
 * Stands between the code under test and the real platform: once a TestServices is installed,
 * calls consult the test's settings first, and the clock, resolver, ping and disk calls fall back
 * on the base class when no setting applies. Recorded calls go into lists under one mutex, while
 * the scalar settings are atomics a test may change at run time. The two hooks are plain
 * std::function members read without the lock, so set them before other threads make calls.
 * DebugCapture works the same way for debug lines, and the file helpers move whole files as raw
 * bytes.
 */
#include "TestServices.h"

#include "Platform/Event.h"
#include "Platform/Net.h"
#include "Utils/TextUtils.h"

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

TestServices::TestServices() { Platform::SetServicesForTest(this); }

// Puts back nullptr, not an object installed earlier, so the lifetimes of two instances must not
// overlap.
TestServices::~TestServices() { Platform::SetServicesForTest(nullptr); }

std::vector<uint32_t> TestServices::Sleeps() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sleeps;
}

void TestServices::SetUnresolvable(const std::string& strHost) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_unresolvable.push_back(strHost);
}

std::vector<std::string> TestServices::Pinged() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pinged;
}

std::vector<std::string> TestServices::Resolved() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_resolved;
}

void TestServices::SleepMilliseconds(uint32_t dwMilliseconds) {
    {
        // The lock ends with this block, so a sleeping thread does not hold up others that record
        // or read.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sleeps.push_back(dwMilliseconds);
    }
    uint32_t us = sleepMicrosPerMilli.load();
    // Widened first because a 32-bit product would wrap: 5,000,000 ms at 1000 gives 5,000,000,000
    // microseconds.
    if (us) std::this_thread::sleep_for(std::chrono::microseconds(static_cast<uint64_t>(dwMilliseconds) * us));
}

bool TestServices::SleepMillisecondsUnless(uint32_t dwMilliseconds, Platform::Event& hStop) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sleeps.push_back(dwMilliseconds);
    }
    const uint64_t us = static_cast<uint64_t>(dwMilliseconds) * sleepMicrosPerMilli.load();
    // With no real sleep the answer is just whether the event is set already.
    if (us == 0) return hStop.IsSet();
    // Rounded up to whole milliseconds so a short wait does not become zero: 100 ms at 5 gives 500
    // microseconds, which waits 1 ms.
    return hStop.WaitFor(static_cast<uint32_t>((us + 999) / 1000));
}

uint32_t TestServices::NetworkTimeoutMilliseconds(uint32_t dwRequested) {
    uint32_t ms = networkTimeoutMs.load();
    return ms ? ms : dwRequested;
}

void TestServices::GetLocalTime(SYSTEMTIME* pst) {
    if (clockHook) {
        *pst = clockHook();
        return;
    }
    Services::GetLocalTime(pst);
}

// The setting can only take the connection away; when it is true the real state still decides.
bool TestServices::IsConnected() { return connected.load() && Services::IsConnected(); }

bool TestServices::ResolveIPv4(const std::string& strHost) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded before the check, so names that fail on purpose show up in Resolved() too.
        m_resolved.push_back(strHost);
        if (std::find(m_unresolvable.begin(), m_unresolvable.end(), strHost) != m_unresolvable.end()) return false;
    }
    return Services::ResolveIPv4(strHost);
}

bool TestServices::ResolveHost(const std::string& strHost) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_resolved.push_back(strHost);
        if (std::find(m_unresolvable.begin(), m_unresolvable.end(), strHost) != m_unresolvable.end()) return false;
    }
    return Services::ResolveHost(strHost);
}

// Leaves no entry in Resolved(), unlike the two lookups above.
int TestServices::ResolveHostError(const std::string& strHost) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (std::find(m_unresolvable.begin(), m_unresolvable.end(), strHost) != m_unresolvable.end()) {
            return resolverSilent ? EAGAIN : ENOENT;
        }
    }
    return Services::ResolveHostError(strHost);
}

Platform::PingResult TestServices::Ping(uint32_t dwAddressNetworkOrder, const void* pPayload, uint32_t cbPayload,
                                        uint32_t dwTimeoutMs) {
    char sz[INET_ADDRSTRLEN] = {};
    in_addr addr;
    addr.s_addr = dwAddressNetworkOrder;
    inet_ntop(AF_INET, &addr, sz, sizeof(sz));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pinged.push_back(sz);
    }
    // Only loopback is ever pinged for real from a test.
    if (pingHook) return pingHook(sz);
    if ((ntohl(dwAddressNetworkOrder) >> 24) != 127) {
        Platform::PingResult r;
        r.dwError = Platform::PING_REQ_TIMED_OUT;
        return r;
    }
    return Services::Ping(dwAddressNetworkOrder, pPayload, cbPayload, dwTimeoutMs);
}

bool TestServices::FreeBytesAvailable(const std::wstring& strFolder, uint64_t* pBytes, int* pErrno) {
    // Three cases: -1 fails with EIO, zero or more is reported as given, and any other negative
    // value, such as the initial -2, asks the real disk.
    int64_t n = freeBytes.load();
    if (n == -1) {
        if (pErrno) *pErrno = EIO;
        return false;
    }
    if (n >= 0) {
        *pBytes = static_cast<uint64_t>(n);
        return true;
    }
    return Services::FreeBytesAvailable(strFolder, pBytes, pErrno);
}

int TestServices::Rename(const std::wstring& strFrom, const std::wstring& strTo) {
    int e = renameErrno.load();
    return e ? e : Services::Rename(strFrom, strTo);
}

int TestServices::BeforeFileWrite(size_t cbData, size_t* pcbAllowed) {
    // Held across the read and the subtraction, so that two writers cannot spend the same budget.
    std::lock_guard<std::mutex> lock(m_mutex);
    const int64_t i64Budget = writeBudget.load();
    if (i64Budget < 0) return Services::BeforeFileWrite(cbData, pcbAllowed);
    *pcbAllowed = static_cast<size_t>(std::min<int64_t>(i64Budget, static_cast<int64_t>(cbData)));
    // With a budget of 100, a write of 60 passes and leaves 40; the next write of 60 is allowed
    // 40, leaves 0 and returns writeErrno.
    writeBudget = i64Budget - static_cast<int64_t>(*pcbAllowed);
    return *pcbAllowed < cbData ? writeErrno.load() : 0;
}

DebugCapture::DebugCapture() { Platform::SetDebugSinkForTest(&DebugCapture::Sink, this); }

DebugCapture::~DebugCapture() { Platform::SetDebugSinkForTest(nullptr, nullptr); }

void DebugCapture::Sink(const std::wstring& strLine, void* pContext) {
    auto* self = static_cast<DebugCapture*>(pContext);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_lines.push_back(strLine);
}

std::vector<std::wstring> DebugCapture::Lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

// Takes no lock itself: Count does, and the mutex is not recursive.
bool DebugCapture::Contains(const std::wstring& strText) const { return Count(strText) > 0; }

size_t DebugCapture::Count(const std::wstring& strText) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    // Adds one per matching line, however often the text occurs in it.
    for (const auto& line : m_lines) n += line.find(strText) != std::wstring::npos;
    return n;
}

void DebugCapture::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}

// Paths are UTF-8 (u8path keeps them whole where the narrow form is not).
std::string ReadFileBytes(const std::string& strPath) {
    std::ifstream in(std::filesystem::u8path(strPath), std::ios::binary);
    std::ostringstream ss;
    // A file that cannot be opened yields an empty string, the same as an empty file.
    ss << in.rdbuf();
    return ss.str();
}

void WriteFileBytes(const std::string& strPath, const std::string& strData) {
    std::ofstream out(std::filesystem::u8path(strPath), std::ios::binary | std::ios::trunc);
    out.write(strData.data(), static_cast<std::streamsize>(strData.size()));
}
