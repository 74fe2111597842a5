/*
 * Holds the process-wide state behind the HTTP client's handle functions and passes each call on
 * to the object its handle stands for. A call looks its handle up in one shared table, gets a
 * shared pointer to the request, connection or session, and runs the matching method on it. Sends,
 * head checks and body reads also pass their outcome through NoteResult, while the last error
 * lives in a slot of the calling thread. Options set without a handle go to one process-wide set,
 * and a change of a per-server limit also wakes the slots that enforce it.
 */
#include "Platform/InetCommon.h"

#include "Platform/Services.h"

#include <algorithm>
#include <iterator>

namespace Platform {

namespace {

std::atomic<uint64_t> g_connectionsOpened{0};

// Kept without a destructor: mingw-w64 runs a thread_local object's destructor after
// the thread's storage for it is freed, so a std::wstring here corrupts the heap when
// a thread ends.
struct LastErrorSlot {
    InetError eError;
    wchar_t szText[120];
};
// Zero-initialised, so a thread on which nothing has failed yet reads InetError::None with an
// empty text.
thread_local LastErrorSlot t_lastError{};

}  // namespace

namespace inet {

ProcessOptions& Options() {
    static ProcessOptions s_options;
    return s_options;
}

ServerSlots& Slots() {
    // Calling Options() here completes the options before the slots, so at exit they are also
    // destroyed after them.
    static ServerSlots s_slots(Options().maxConnsPerServer);
    return s_slots;
}

uint32_t EffectiveTimeout(uint32_t dwMs) {
    uint32_t ms = GetServices().NetworkTimeoutMilliseconds(dwMs);
    // A service answer of 0 becomes 1 ms, so callers never get a zero time-out.
    return ms ? ms : 1;
}

void CountConnectionOpened() { g_connectionsOpened.fetch_add(1); }

Handles& Table() {
    static Handles s_table;
    return s_table;
}

void KeepLastError(const InetErrorInfo& error) {
    // A failure without a cause is kept as Other, so it can't read as "no error". The nested call
    // passes Other and therefore goes no deeper.
    if (error.eError == InetError::None) return KeepLastError(InetErrorInfo{InetError::Other, L"request failed"});
    // One place stays free for the terminator: of a 130-character text the first 119 are kept.
    const size_t cch = std::min(error.strText.size(), std::size(t_lastError.szText) - 1);
    std::copy_n(error.strText.data(), cch, t_lastError.szText);
    t_lastError.szText[cch] = L'\0';
    t_lastError.eError = error.eError;
}

}  // namespace inet

using namespace inet;

InetErrorInfo InternetGetLastError() { return InetErrorInfo{t_lastError.eError, t_lastError.szText}; }

uint64_t InternetConnectionsOpened() { return g_connectionsOpened.load(); }

bool InetSetOption(HINTERNET hInternet, uint32_t dwOption, uint32_t dwValue) {
    if (hInternet != nullptr && dwOption == INET_OPTION_MAX_CONNS_PER_SERVER) {
        // A handle that is no connection falls through to the request branch below.
        if (auto pConnection = Table().Get<ConnectionBase>(hInternet, Kind::Connection)) {
            if (dwValue == 0) return false;
            pConnection->maxConns.store(dwValue);
            // Sends waiting for a slot must look again, since a raised limit may let them go
            // although no request has ended.
            Slots().Wake();
            return true;
        }
    }
    if (hInternet != nullptr) {
        auto pRequest = Table().Get<RequestBase>(hInternet, Kind::Request);
        return pRequest && pRequest->SetTimeout(dwOption, dwValue);
    }
    ProcessOptions& o = Options();
    switch (dwOption) {
        case INET_OPTION_CONNECT_TIMEOUT: o.connectMs.store(dwValue); return true;
        case INET_OPTION_SEND_TIMEOUT: o.sendMs.store(dwValue); return true;
        case INET_OPTION_RECEIVE_TIMEOUT: o.receiveMs.store(dwValue); return true;
        case INET_OPTION_MAX_CONNS_PER_SERVER:
            if (dwValue == 0) return false;
            o.maxConnsPerServer.store(dwValue);
            Slots().Wake();
            return true;
        case INET_OPTION_MAX_CONNS_PER_1_0_SERVER:
            // Every request speaks HTTP/1.1; the per-server limit governs.
            if (dwValue == 0) return false;
            o.maxConnsPer10Server.store(dwValue);
            return true;
        case INET_OPTION_MAX_CONNS_PER_PROXY:
            if (dwValue == 0) return false;
            o.maxConnsPerProxy.store(dwValue);
            return true;
        default: return false;
    }
}

namespace {

// Null for a closed or unknown handle and for one of another kind. The returned pointer keeps the
// request alive through the call, even if another thread closes the handle meanwhile.
std::shared_ptr<RequestBase> GetRequest(HINTERNET h) { return Table().Get<RequestBase>(h, Kind::Request); }

}  // namespace

bool HttpAddHeaders(HINTERNET hRequest, const std::wstring& strHeaders, uint32_t dwModifiers) {
    (void)dwModifiers;  // headers are always added
    auto pRequest = GetRequest(hRequest);
    return pRequest && pRequest->AddHeaders(strHeaders);
}

bool HttpSend(HINTERNET hRequest) {
    auto pRequest = GetRequest(hRequest);
    // With a null request Send is skipped and NoteResult gets false together with the null
    // pointer.
    return NoteResult(pRequest && pRequest->Send(), pRequest);
}

bool HttpEnd(HINTERNET hRequest) {
    auto pRequest = GetRequest(hRequest);
    return NoteResult(pRequest && pRequest->HeadIn(), pRequest);
}

bool HttpQueryStatusCode(HINTERNET hRequest, uint32_t* pdwStatus) {
    auto pRequest = GetRequest(hRequest);
    return pRequest && pRequest->StatusCode(pdwStatus);
}

bool HttpQueryStatusText(HINTERNET hRequest, std::wstring* pstrReason) {
    auto pRequest = GetRequest(hRequest);
    return pRequest && pRequest->StatusText(pstrReason);
}

bool HttpQueryVersion(HINTERNET hRequest, std::wstring* pstrVersion) {
    auto pRequest = GetRequest(hRequest);
    return pRequest && pRequest->Version(pstrVersion);
}

bool HttpQueryHeader(HINTERNET hRequest, const char* pszName, std::wstring* pstrValue) {
    auto pRequest = GetRequest(hRequest);
    return pRequest && pRequest->Header(pszName, pstrValue);
}

bool InternetReadFile(HINTERNET hRequest, void* pBuffer, uint32_t cbToRead, uint32_t* pcbRead) {
    // Without a count the caller could not tell how much landed: nothing is read.
    if (!pcbRead) {
        KeepLastError(InetErrorInfo{InetError::Other, L"no count for the bytes read"});
        return false;
    }
    *pcbRead = 0;
    auto pRequest = GetRequest(hRequest);
    return NoteResult(pRequest && pRequest->Read(pBuffer, cbToRead, pcbRead), pRequest);
}

void InternetClearStatusCallback(HINTERNET hInternet) { (void)hInternet; }

bool InternetCloseHandle(HINTERNET hInternet) {
    // Taking the id out first means that of two threads closing the same handle only one gets the
    // object, so OnClose runs once and the other call answers false. The table's lock is already
    // released when OnClose runs.
    std::shared_ptr<Object> pObject = Table().Remove(hInternet);
    if (!pObject) return false;
    pObject->OnClose();
    return true;  // the object goes when its last user lets go of it
}

}  // namespace Platform
