// One session and one HTTP connection per downloader, shared by its probe and parts.
//
// Threads: the downloader's controlling thread creates and closes the connection
// (InitDownload, a probe that follows a redirect, UninitDownload) and sets
// m_connectionSettings before that; parts take m_hConnect when they are set up, on the
// same thread, and open their own requests on it from their workers. m_hEvent is an
// event: any thread sets, resets or waits on it. CloseInternetHandle on an atomic handle
// may run on any thread at the same time as another close. No lock here; nothing here
// calls back.
#pragma once
#include "Platform/Event.h"
#include "Platform/Inet.h"
#include "tavre/tavre_com.h"
#include "Utils/RateLimiter.h"

#include <atomic>
#include <memory>
#include <utility>

using Platform::HINTERNET;

// The status handler; nothing here installs one, so it is never called.
class ISCHandlerBase {
public:
    virtual void OnStatusCallback(HINTERNET hInternet, uintptr_t dwContext, uint32_t dwStatus, void* pInfo,
                                  uint32_t dwInfoLength) {
        (void)hInternet, (void)dwContext, (void)dwStatus, (void)pInfo, (void)dwInfoLength;
    }

protected:
    ~ISCHandlerBase() = default;
};

class SyncEventHandler : public ISCHandlerBase {
public:
    SyncEventHandler() : m_hEvent(true, false) {}

protected:
    ~SyncEventHandler() = default;
    // Manual reset; set and reset by the owners themselves.
    Platform::Event m_hEvent;
};

class ConnectionHolderBase {
public:
    virtual HRESULT CreateConnection(const wchar_t* url) = 0;
    virtual HRESULT CloseConnection() = 0;
    // The connection (null before CreateConnection and after CloseConnection) and the
    // parts of the URL it was made for.
    HINTERNET ConnectHandle() const { return m_hConnect; }
    const Platform::UrlComponents& UrlComponents() const { return m_urlComponents; }

protected:
    ~ConnectionHolderBase() = default;
    // The reachability check keeps the URL it looked at before any connection is made.
    void SetUrlComponents(Platform::UrlComponents components) { m_urlComponents = std::move(components); }

private:
    // Its one implementation sets the handles.
    friend class SyncHolder;
    friend class ConnectionHolderTestPeer;

    Platform::UrlComponents m_urlComponents;
    HINTERNET m_hInternet = nullptr;
    HINTERNET m_hConnect = nullptr;
};

// The host's choices for the connections it makes (engine options); the defaults
// are the agent "WinInetPost/0.0.4", verified TLS and no extra headers.
struct ConnectionSettings {
    std::wstring strAgent;  // empty: the default agent
    Platform::SessionOptions session;
    // Each download's parts get a connection limit of their own (parts + 1) instead of
    // one per server set by the download that started last.
    bool bConnectionsPerDownload = false;
    // Shared by every download of the engine; null or rate 0: no limit.
    std::shared_ptr<RateLimiter> spRateLimiter;
    // Credential headers (Authorization, Proxy-Authorization, Cookie and the host's
    // own names) go only to the origin of the URL they were given for.
    bool bCredentialsSameOrigin = false;
    std::wstring strSecretHeaders;  // the host's names, CR LF separated
    // The diagnostic pings after a failed name lookup.
    bool bReachabilityPings = true;
    // The reachability check takes a good answer another download had within a second.
    bool bSharedLookups = false;
    // What keeps one slow or broken answer from holding a download up (all off by default).
    struct HoldUp {
        bool bGoneAtOnce = false;      // a 404, 410 or 416 to a part after a good probe ends the task
        uint32_t dwStallReliefMs = 0;  // a part without bytes this long while others move is asked again
        uint32_t dwProbeHeadMs = 0;    // the probe's first wait for a head, doubled per timed-out try
        bool bRangeFallback = false;   // a server that ignores ranges after the probe: one stream from 0
        bool bRetryAfter = false;      // a part's retry waits at least the answer's Retry-After
    } holdUp;
};

class SyncHolder : public SyncEventHandler, public ConnectionHolderBase {
public:
    HRESULT CreateConnection(const wchar_t* url) override;
    HRESULT CloseConnection() override;

    // Taken by the next CreateConnection.
    void SetConnectionSettings(const ConnectionSettings& settings) { m_connectionSettings = settings; }
    const ConnectionSettings& Settings() const { return m_connectionSettings; }
    // The origin ("scheme://host:port") credential headers belong to; empty: any.
    void SetHeaderOrigin(const std::wstring& strOrigin) { m_strHeaderOrigin = strOrigin; }

protected:
    ~SyncHolder() = default;

private:
    Platform::SessionOptions SessionFor(const Platform::UrlComponents& components) const;

    ConnectionSettings m_connectionSettings;
    std::wstring m_strHeaderOrigin;
};

// The handle-closing rule: clear the status callback, close, set to null.
void CloseInternetHandle(HINTERNET& hInternet);
// The same for a handle another thread may close at the same time: exactly one closes it.
void CloseInternetHandle(std::atomic<HINTERNET>& hInternet);

// The port a connection uses: the one written in the URL, else 443 for https
// (in any case), else 80.
uint16_t ConnectionPort(const Platform::UrlComponents& components);

// The host as a URL writes it: an IPv6 literal in brackets.
std::wstring HostForUrl(const std::wstring& strHostName);
