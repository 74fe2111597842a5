// The process-wide platform services that tests must be able to steer.
// The engine calls these through GetServices(); a test installs a subclass that
// overrides what it needs (a full disk, a failing rename, no network, fast sleeps)
// and forwards the rest to the base, which holds the real implementation.
//
// Threads: every service is called from any thread (the manager thread, part workers,
// the test's own), at the same time and under any engine lock, so an override must be
// thread-safe and must not call back into the engine. SetServicesForTest swaps the
// override atomically; the caller makes sure no call is still inside the old one.
// DebugOutput writes one line at a time under a lock of its own that nothing else is
// taken under (the test sink is called under it and must not log).
#pragma once
#include <cstddef>
#include <cstdint>
#include "Platform/Time.h"

#include <string>

namespace Platform {

class Event;

struct PingResult {
    bool bReplied = false;     // a reply came back
    uint32_t dwStatus = 0;     // reply status (0 success, 11002/11003/11010 as the echo service reports)
    uint32_t dwRoundTripMs = 0;
    uint32_t dwError = 0;      // when no reply: 11010 timed out, 11001 buffer too small, else a <cerrno> value
    bool bNoHandle = false;    // the echo socket could not be opened (dwError holds why)
};

// Errors cross this layer as <cerrno> numbers (0: none): each implementation maps its
// own codes to them in one place, so the engine tells causes apart the same way everywhere.
class Services {
public:
    virtual ~Services() = default;

    virtual void SleepMilliseconds(uint32_t dwMilliseconds);
    // Waits the time unless hStop is set first; true when hStop ended the wait. Retry
    // back-offs wait here, so a stop never has to sit one out.
    virtual bool SleepMillisecondsUnless(uint32_t dwMilliseconds, Event& hStop);
    // Network time-outs pass through here so tests can shorten them.
    virtual uint32_t NetworkTimeoutMilliseconds(uint32_t dwRequested);
    virtual void GetLocalTime(SYSTEMTIME* pst);

    // Some interface is up and has an address; loopback counts.
    virtual bool IsConnected();
    // At least one IPv4 address for the host name.
    virtual bool ResolveIPv4(const std::string& strHost);
    // At least one IPv4 or IPv6 address for the host name (or it is an address literal).
    virtual bool ResolveHost(const std::string& strHost);
    // The same lookup with the resolver's answer: 0 found, ENOENT no such name (or no
    // address for it), EAGAIN no answer (no resolver reachable, a temporary failure).
    virtual int ResolveHostError(const std::string& strHost);
    // One ICMP echo to a dotted IPv4 address with the given payload and time-out.
    virtual PingResult Ping(uint32_t dwAddressNetworkOrder, const void* pPayload, uint32_t cbPayload,
                            uint32_t dwTimeoutMs);

    // Bytes available to the caller on the file system of the folder; false with errno on failure.
    virtual bool FreeBytesAvailable(const std::wstring& strFolder, uint64_t* pBytes, int* pErrno);
    // 0 on success, else errno.
    virtual int Rename(const std::wstring& strFrom, const std::wstring& strTo);
    // Asked before every write to a file: *pcbAllowed receives how many of the cbData
    // bytes may be written, the result is the errno that refuses the rest (0: none). The
    // real services allow everything; tests make a disk fill up or fail here.
    virtual int BeforeFileWrite(size_t cbData, size_t* pcbAllowed);

    // One composed diagnostic line.
    virtual void DebugOutput(const std::wstring& strLine);
};

Services& GetServices();

// Test-only: install an override (nullptr restores the real services). The caller keeps
// ownership and must outlive every use.
void SetServicesForTest(Services* pServices);

// Convenience wrappers.
inline void SleepSeconds(uint32_t dwSeconds) { GetServices().SleepMilliseconds(dwSeconds * 1000u); }
void DebugOutput(const std::wstring& strLine);
// False when no line given to DebugOutput could reach anyone: the logger then skips
// composing it.
bool DebugOutputWanted();

// Diagnostic-ping resolver addresses: TAVRE_PING_PRIMARY / TAVRE_PING_SECONDARY, read once.
const std::string& PrimaryResolverAddress();
const std::string& SecondaryResolverAddress();

// Where the default debug channel writes: TAVRE_DEBUG_LOG names a file ("-" is stderr).
// Tests capture lines through a sink that sees every line first.
using DebugSink = void (*)(const std::wstring& strLine, void* pContext);
void SetDebugSinkForTest(DebugSink pfnSink, void* pContext);

}  // namespace Platform
