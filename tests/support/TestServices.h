// Platform services a test can steer: waits scaled down and recorded, network and disk
// faults on demand, the debug channel captured. Installed for the lifetime of the object.
#pragma once
#include "Platform/Services.h"
#include "Platform/Time.h"
#include "TempDir.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class TestServices : public Platform::Services {
public:
    TestServices();
    ~TestServices() override;
    TestServices(const TestServices&) = delete;
    TestServices& operator=(const TestServices&) = delete;

    // Waits: each requested millisecond sleeps this many microseconds (0: no real sleep).
    std::atomic<uint32_t> sleepMicrosPerMilli{0};
    std::vector<uint32_t> Sleeps() const;  // requested waits in ms, in order

    // Network time-outs: when not 0, every time-out becomes this many ms.
    std::atomic<uint32_t> networkTimeoutMs{0};

    std::atomic<bool> connected{true};
    // Host names that do not resolve (others go to the real resolver).
    void SetUnresolvable(const std::string& strHost);
    // Ping: when set, answers instead of the real echo. Addresses pinged are recorded.
    std::function<Platform::PingResult(const std::string& strAddress)> pingHook;
    std::vector<std::string> Pinged() const;
    std::vector<std::string> Resolved() const;

    // Disk: when set, the free bytes reported (or -1 for a failed query).
    std::atomic<int64_t> freeBytes{-2};
    // Rename: when not 0, fails with this errno.
    std::atomic<int> renameErrno{0};
    // File writes: when not negative, the bytes that files still take (over all writes);
    // the write that goes past it is cut there and fails with writeErrno.
    std::atomic<int64_t> writeBudget{-1};
    std::atomic<int> writeErrno{ENOSPC};
    std::atomic<bool> resolverSilent{false};
    // Clock: when set, the local time returned.
    std::function<SYSTEMTIME()> clockHook;

    void SleepMilliseconds(uint32_t dwMilliseconds) override;
    bool SleepMillisecondsUnless(uint32_t dwMilliseconds, Platform::Event& hStop) override;
    uint32_t NetworkTimeoutMilliseconds(uint32_t dwRequested) override;
    void GetLocalTime(SYSTEMTIME* pst) override;
    bool IsConnected() override;
    bool ResolveIPv4(const std::string& strHost) override;
    bool ResolveHost(const std::string& strHost) override;
    // Names made unresolvable: the resolver says it knows no such name, or, with
    // resolverSilent, that it had no answer to give.
    int ResolveHostError(const std::string& strHost) override;
    Platform::PingResult Ping(uint32_t dwAddressNetworkOrder, const void* pPayload, uint32_t cbPayload,
                              uint32_t dwTimeoutMs) override;
    bool FreeBytesAvailable(const std::wstring& strFolder, uint64_t* pBytes, int* pErrno) override;
    int Rename(const std::wstring& strFrom, const std::wstring& strTo) override;
    int BeforeFileWrite(size_t cbData, size_t* pcbAllowed) override;

private:
    mutable std::mutex m_mutex;
    std::vector<uint32_t> m_sleeps;
    std::vector<std::string> m_unresolvable;
    std::vector<std::string> m_pinged;
    std::vector<std::string> m_resolved;
};

// Collects every composed debug line while it lives.
class DebugCapture {
public:
    DebugCapture();
    ~DebugCapture();
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    std::vector<std::wstring> Lines() const;
    bool Contains(const std::wstring& strText) const;
    size_t Count(const std::wstring& strText) const;
    void Clear();

private:
    static void Sink(const std::wstring& strLine, void* pContext);
    mutable std::mutex m_mutex;
    std::vector<std::wstring> m_lines;
};

std::string ReadFileBytes(const std::string& strPath);
void WriteFileBytes(const std::string& strPath, const std::string& strData);
