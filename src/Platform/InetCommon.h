// What both HTTP clients share: the process-wide options and per-server slots, the
// handle table and the base of the objects in it (InetSetOption and InternetCloseHandle
// work on those alone), and this thread's last failure.
#pragma once
#include "Platform/HandleTable.h"
#include "Platform/Inet.h"
#include "Platform/ServerSlots.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace Platform {
namespace inet {

struct ProcessOptions {
    std::atomic<uint32_t> connectMs{30000};
    std::atomic<uint32_t> sendMs{30000};
    std::atomic<uint32_t> receiveMs{30000};
    // 0: no limit until the engine sets one.
    std::atomic<uint32_t> maxConnsPerServer{0};
    std::atomic<uint32_t> maxConnsPer10Server{0};
    std::atomic<uint32_t> maxConnsPerProxy{0};
};
ProcessOptions& Options();
ServerSlots& Slots();

// A time-out as the services scale it; never 0, which would mean none.
uint32_t EffectiveTimeout(uint32_t dwMs);

// A new TCP connection was made (InternetConnectionsOpened counts them).
void CountConnectionOpened();

enum class Kind { Session, Connection, Request };

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    // The handle has just been closed; wake whatever waits on it.
    virtual void OnClose() {}
    const Kind kind;
};

struct ConnectionBase : Object {
    ConnectionBase() : Object(Kind::Connection) {}
    // Set: this connection's requests count against a limit of their own, not the server's.
    std::atomic<uint32_t> maxConns{0};
    std::string OwnKey() const { return "#" + std::to_string(nId); }

private:
    static uint64_t NextId() {
        static std::atomic<uint64_t> s_nNext{0};
        return ++s_nNext;
    }
    const uint64_t nId = NextId();
};

// A request of either client: the calls of Inet.h on a request handle come here.
struct RequestBase : Object {
    RequestBase() : Object(Kind::Request) {}
    virtual bool AddHeaders(const std::wstring& strHeaders) = 0;
    virtual bool Send() = 0;
    virtual bool HeadIn() = 0;
    virtual bool StatusCode(uint32_t* pdwStatus) = 0;
    virtual bool StatusText(std::wstring* pstrReason) = 0;
    virtual bool Version(std::wstring* pstrVersion) = 0;
    virtual bool Header(const char* pszName, std::wstring* pstrValue) = 0;
    // pcbRead is never null and starts at 0.
    virtual bool Read(void* pBuffer, uint32_t cbToRead, uint32_t* pcbRead) = 0;
    virtual InetErrorInfo LastError() const = 0;
    // A connect, send or receive time-out for this request; false for another option.
    virtual bool SetTimeout(uint32_t dwOption, uint32_t dwValue) = 0;
};

using Handles = HandleTable<Object, Kind>;
Handles& Table();

// Keeps a failure as this thread's last error (None becomes a generic failure).
void KeepLastError(const InetErrorInfo& error);

// Keeps the request's failure as this thread's last error; returns bOk.
template <class Request>
bool NoteResult(bool bOk, const std::shared_ptr<Request>& pRequest) {
    if (!bOk) KeepLastError(pRequest ? pRequest->LastError() : InetErrorInfo{InetError::Closed, L"cancelled"});
    return bOk;
}

}  // namespace inet
}  // namespace Platform
