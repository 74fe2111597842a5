// WinINet-shaped HTTP client over libcurl.
//
// A request runs on a channel: one easy handle driven by a multi handle of its own, so
// a caller's read drives the transfer just far enough to return data (pull-style, no
// thread per request). The idle channels of finished requests wait in a pool, by
// server, shared by every open session; a channel keeps its multi handle's connection
// cache, so requests made one after another to one server (by one task or the next)
// reuse one kept-alive TCP connection while parallel requests each have their own.
// With HTTP/2 over TLS the requests to one server instead share a multi handle
// (MultiGroup.h), so that they go as streams of one connection, kept by the pool with
// the multi handle; the parts of one file can each have a connection of their own.
// libcurl decides whether a kept connection fits the new request (scheme, TLS
// settings). The pool's share holds DNS answers and TLS sessions; a CURLSH sharing the
// connection cache is not safe across threads (a known libcurl limitation) and did not
// reuse connections across multi handles with libcurl 7.88.1. The pool goes with the
// last session, so no connection outlives the handles that made it.
//
// Handles are ids in a table of shared pointers. Closing removes the id (never handed
// out again) and wakes a call blocked on the request; the blocked call keeps the object
// alive through its own reference until it returns.
#include "Platform/Inet.h"

#include "CurlProxy.h"
#include "HttpStatusLine.h"
#include "MultiGroup.h"
#include "Platform/InetCommon.h"
#include "Platform/InetText.h"
#include "Platform/Services.h"
#include "Platform/Utf8.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <strings.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Platform {

namespace {

using namespace inet;
using Clock = std::chrono::steady_clock;

constexpr long kMaxRedirects = 10;
constexpr size_t kMaxIdleChannels = 32;  // per server
constexpr size_t kMaxIdleTotal = 256;
constexpr size_t kMaxSharedGroups = 64;  // servers whose HTTP/2 connections are kept
// As much as libcurl takes in one response head; a longer head is refused as too large.
constexpr size_t kMaxHeadBytes = size_t(1024) * 1024;
constexpr int kPollSliceMs = 1000;
// libcurl's receive buffer: one socket read takes up to this much (its default is 16 KiB).
// Larger buffers were faster still for one connection, but every request holds about
// three of them (curl's, the stage, a chunk held at a pause), and ten parts must stay small.
constexpr long kReceiveBufferBytes = 32 * 1024;
// Body bytes staged for the caller's next reads before the transfer is paused. Pausing
// whenever no read waits costs a held copy, a pause and a restart per 16 KiB chunk.
constexpr size_t kStageBytes = 32 * 1024;
// Each pause and restart of an HTTP/2 stream costs about a round trip (libcurl 7.88 holds
// its flow-control window back while paused; parts as streams took 8.4 s instead of 5.2 s
// for 256 MiB at 50 ms): a stream stages more before it pauses.
constexpr size_t kStreamStageBytes = 1024 * 1024;
// A closed request whose response has at most this much left takes it in, waiting at most
// kShortRestWait, to keep its connection.
constexpr size_t kShortRestBytes = 4096;
constexpr auto kShortRestWait = std::chrono::milliseconds(5);

// ---------------------------------------------------------------- process-wide state

void CurlGlobalInit() {
    static std::once_flag s_once;
    std::call_once(s_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---------------------------------------------------------------- text helpers

std::string EnvValue(const char* pszName) {
    const char* psz = std::getenv(pszName);
    return psz ? std::string(psz) : std::string();
}

// ---------------------------------------------------------------- failure causes

InetErrorInfo MakeError(InetError e, const std::string& strText) { return InetErrorInfo{e, Utf8ToUtf16(strText)}; }

InetErrorInfo DescribeConnectFailure(long nErrno) {
    switch (nErrno) {
        case ECONNREFUSED: return MakeError(InetError::ConnectionRefused, "connection refused");
        case ENETUNREACH: return MakeError(InetError::ConnectFailed, "network unreachable");
        case EHOSTUNREACH: return MakeError(InetError::ConnectFailed, "host unreachable");
        case ETIMEDOUT: return MakeError(InetError::TimedOut, "timed out");
        default: return MakeError(InetError::ConnectFailed, "could not connect");
    }
}

InetErrorInfo DescribeVerifyFailure(long nVerify, const std::string& strDetail) {
    // libcurl checks the name itself once the chain is verified and says so only in its text.
    if (strDetail.find("subject name") != std::string::npos || strDetail.find("host name") != std::string::npos)
        return MakeError(InetError::TlsHostMismatch, "TLS: host name mismatch");
    switch (nVerify) {
        case X509_V_ERR_CERT_HAS_EXPIRED: return MakeError(InetError::TlsExpired, "TLS: certificate has expired");
        case X509_V_ERR_CERT_NOT_YET_VALID: return MakeError(InetError::TlsExpired, "TLS: certificate is not yet valid");
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return MakeError(InetError::TlsSelfSigned, "TLS: self-signed certificate");
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return MakeError(InetError::TlsUnknownIssuer, "TLS: unknown issuer");
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH: return MakeError(InetError::TlsHostMismatch, "TLS: host name mismatch");
        case X509_V_OK:
            return MakeError(InetError::TlsVerifyFailed, "TLS: certificate verification failed");
        default:
            return MakeError(InetError::TlsVerifyFailed, std::string("TLS: ") + X509_verify_cert_error_string(nVerify));
    }
}

InetErrorInfo DescribeCurlFailure(CURLcode rc, CURL* pEasy, const std::string& strDetail) {
    long nErrno = 0, nVerify = 0;
    curl_easy_getinfo(pEasy, CURLINFO_OS_ERRNO, &nErrno);
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST: return MakeError(InetError::NameNotResolved, "name not resolved");
        case CURLE_COULDNT_RESOLVE_PROXY: return MakeError(InetError::NameNotResolved, "proxy name not resolved");
        case CURLE_COULDNT_CONNECT: return DescribeConnectFailure(nErrno);
        case CURLE_OPERATION_TIMEDOUT: return MakeError(InetError::TimedOut, "timed out");
        case CURLE_PEER_FAILED_VERIFICATION:
            curl_easy_getinfo(pEasy, CURLINFO_SSL_VERIFYRESULT, &nVerify);
            return DescribeVerifyFailure(nVerify, strDetail);
        case CURLE_SSL_CACERT_BADFILE: return MakeError(InetError::TlsFailed, "TLS: CA file not usable");
        case CURLE_SSL_CONNECT_ERROR: return MakeError(InetError::TlsFailed, "TLS: handshake failed");
        case CURLE_GOT_NOTHING: return MakeError(InetError::ConnectionLost, "empty reply from server");
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            if (nErrno == ECONNRESET) return MakeError(InetError::ConnectionReset, "connection reset");
            return MakeError(InetError::ConnectionLost, "connection lost");
        case CURLE_PARTIAL_FILE: return MakeError(InetError::ConnectionLost, "response ended early");
        // An HTTP/0.9 answer (no status line) is refused as a protocol libcurl will not
        // take; a status line it cannot parse is a weird reply.
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_WEIRD_SERVER_REPLY: return MakeError(InetError::NotHttp, "not an HTTP response");
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_WRITE_ERROR: return MakeError(InetError::MalformedResponse, "malformed response");
        case CURLE_TOO_MANY_REDIRECTS: return MakeError(InetError::TooManyRedirects, "too many redirects");
        case CURLE_URL_MALFORMAT: return MakeError(InetError::MalformedUrl, "malformed URL");
        default: return MakeError(InetError::Other, curl_easy_strerror(rc));
    }
}

// ---------------------------------------------------------------- libcurl owners

struct EasyDeleter {
    void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct SlistDeleter {
    void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// DNS answers and TLS sessions shared by all channels of one session.
class Share {
public:
    Share() : m_pShare(curl_share_init()) {
        if (!m_pShare) return;
        curl_share_setopt(m_pShare, CURLSHOPT_LOCKFUNC, &Share::Lock);
        curl_share_setopt(m_pShare, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
        curl_share_setopt(m_pShare, CURLSHOPT_USERDATA, this);
        curl_share_setopt(m_pShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(m_pShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~Share() {
        if (m_pShare) curl_share_cleanup(m_pShare);
    }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    CURLSH* get() const { return m_pShare; }

private:
    static std::mutex& MutexFor(void* pUser, curl_lock_data data) {
        auto* pThis = static_cast<Share*>(pUser);
        size_t n = static_cast<size_t>(data);
        return pThis->m_mutexes[n < kLocks ? n : 0];
    }
    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* pUser) { MutexFor(pUser, data).lock(); }
    static void Unlock(CURL*, curl_lock_data data, void* pUser) { MutexFor(pUser, data).unlock(); }

    static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
    CURLSH* m_pShare;
    std::mutex m_mutexes[kLocks];
};

// One easy handle with the multi handle that drives it: its own, which keeps the
// channel's TCP connection between requests, or the one its server's HTTP/2 requests
// share, which keeps their connection.
struct Channel {
    std::shared_ptr<Share> pShare;  // outlives the easy handle that uses it
    std::shared_ptr<MultiGroup> pGroup;
    EasyPtr pEasy;
    bool bShared = false;
    std::string strKey;  // the pool's (ChannelKind::Key)
    size_t nLane = 0;    // of its connection handle, when it holds one (bLane)
    bool bLane = false;

    static std::unique_ptr<Channel> Create(const std::shared_ptr<Share>& pShare, std::shared_ptr<MultiGroup> pShared) {
        auto pChannel = std::make_unique<Channel>();
        pChannel->pShare = pShare;
        pChannel->bShared = pShared != nullptr;
        pChannel->pGroup = pShared ? std::move(pShared) : MultiGroup::Create(0);
        pChannel->pEasy.reset(curl_easy_init());
        if (!pChannel->pGroup || !pChannel->pEasy) return nullptr;
        return pChannel;
    }
    ~Channel() {
        pEasy.reset();  // before the multi handle and the share
        pGroup.reset();
    }
};

// Where a request's channel comes from: the server, and for HTTP/2 with more than one
// stream per connection, the multi handle its requests share.
// With a lane, the requests in flight on one connection handle (the parts of one file)
// each go on another shared connection, while those of other handles (other files) that
// have the same lane share it.
struct ChannelKind {
    std::string strServer;
    uint32_t nSharedStreams = 0;  // 0: a multi handle of its own
    size_t nLane = 0;
    std::string Key() const {
        if (!nSharedStreams) return strServer;
        return "h2/" + std::to_string(nSharedStreams) + "/" + std::to_string(nLane) + " " + strServer;
    }
};

// Idle channels by server, with the share their easy handles use.
class ChannelPool {
public:
    ChannelPool() : m_pShare(std::make_shared<Share>()) {}
    ChannelPool(const ChannelPool&) = delete;
    ChannelPool& operator=(const ChannelPool&) = delete;

    // The pool of every open session: made by the first, gone with the last.
    static std::shared_ptr<ChannelPool> Get() {
        static std::mutex s_mutex;
        static std::weak_ptr<ChannelPool> s_pool;
        std::lock_guard<std::mutex> lock(s_mutex);
        std::shared_ptr<ChannelPool> pPool = s_pool.lock();
        if (!pPool) {
            pPool = std::make_shared<ChannelPool>();
            s_pool = pPool;
        }
        return pPool;
    }

    std::unique_ptr<Channel> Take(const ChannelKind& kind) {
        const std::string strKey = kind.Key();
        std::shared_ptr<MultiGroup> pShared;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_idle.find(strKey);
            if (it != m_idle.end() && !it->second.empty()) {
                std::unique_ptr<Channel> p = std::move(it->second.back());
                it->second.pop_back();
                --m_nIdle;
                return p;
            }
            if (kind.nSharedStreams) pShared = SharedGroup(strKey, kind.nSharedStreams);
            if (kind.nSharedStreams && !pShared) return nullptr;
        }
        std::unique_ptr<Channel> pChannel = Channel::Create(m_pShare, std::move(pShared));
        if (pChannel) pChannel->strKey = strKey;
        return pChannel;
    }

    void Return(std::unique_ptr<Channel> pChannel) {
        // The easy handle of a stream keeps state of the connection it ran on (libcurl
        // 7.88 refuses it a new receive buffer): a new one serves the next stream; the
        // connection stays with the shared multi handle.
        if (pChannel->bShared) return;
        curl_easy_reset(pChannel->pEasy.get());  // drops pointers into the finished request
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::unique_ptr<Channel>>& idle = m_idle[pChannel->strKey];
        if (idle.size() >= kMaxIdleChannels || m_nIdle >= kMaxIdleTotal) return;  // closed on the way out
        idle.push_back(std::move(pChannel));
        ++m_nIdle;
    }

    const std::shared_ptr<Share>& SharedData() const { return m_pShare; }

private:
    // The multi handle of a server's HTTP/2 requests, kept with the pool (and with it
    // the connection); the least one of those not in use goes when there are too many.
    // Under m_mutex.
    std::shared_ptr<MultiGroup> SharedGroup(const std::string& strKey, uint32_t nStreams) {
        if (m_groups.size() >= kMaxSharedGroups && !m_groups.count(strKey)) {
            for (auto it = m_groups.begin(); it != m_groups.end();) it = it->second.use_count() == 1 ? m_groups.erase(it) : ++it;
        }
        std::shared_ptr<MultiGroup>& pGroup = m_groups[strKey];
        if (!pGroup) {
            pGroup = MultiGroup::Create(static_cast<long>(nStreams));
        }
        return pGroup;
    }

    const std::shared_ptr<Share> m_pShare;  // declared first: outlives the channels
    std::mutex m_mutex;
    std::map<std::string, std::vector<std::unique_ptr<Channel>>> m_idle;
    std::map<std::string, std::shared_ptr<MultiGroup>> m_groups;
    size_t m_nIdle = 0;
};

// ---------------------------------------------------------------- handle objects

struct Session : Object {
    Session() : Object(Kind::Session) {}
    std::string strAgent;
    std::shared_ptr<ChannelPool> pPool;

    struct Settings {
        std::string strCaFile;
        bool bVerifyTls = true;
        std::vector<std::string> extraHeaders;
        std::vector<std::string> credentialHeaders;
        ProxySettings proxy;
        HttpVersion eHttpVersion = HttpVersion::Http11;
        uint32_t nStreamsPerConnection = 1;
        bool bLanes = false;
    };
    Settings GetSettings() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_settings;
    }
    void SetSettings(Settings settings) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_settings = std::move(settings);
    }

private:
    mutable std::mutex m_mutex;
    Settings m_settings;
};

struct Connection : ConnectionBase {
    std::shared_ptr<Session> pSession;
    std::string strHost;  // UTF-8, without brackets
    uint16_t nPort = 0;
    std::string strUser, strPassword;

    std::unique_ptr<Channel> TakeChannel() {
        const Session::Settings settings = pSession->GetSettings();
        // libcurl 7.88 takes no h2c connection up again (ApplyHttpVersion): prior knowledge
        // gives each request a connection of its own.
        const bool bStreams = settings.eHttpVersion == HttpVersion::Http2 && settings.nStreamsPerConnection > 1;
        if (!bStreams) return pSession->pPool->Take({ServerKey(), 0, 0});
        const size_t nLane = settings.bLanes ? TakeLane() : 0;
        std::unique_ptr<Channel> pChannel = pSession->pPool->Take({ServerKey(), settings.nStreamsPerConnection, nLane});
        if (pChannel) {
            pChannel->nLane = nLane;
            pChannel->bLane = settings.bLanes;
        } else if (settings.bLanes) {
            ReleaseLane(nLane);
        }
        return pChannel;
    }
    // Gives the channel back (or lets it go) and frees its lane.
    void ReturnChannel(std::unique_ptr<Channel> pChannel, bool bReusable) {
        if (pChannel->bLane) ReleaseLane(pChannel->nLane);
        if (bReusable) pSession->pPool->Return(std::move(pChannel));
    }

    std::string ServerKey() const { return strHost + ":" + std::to_string(nPort); }

private:
    size_t TakeLane() {
        std::lock_guard<std::mutex> lock(m_mutexLanes);
        size_t n = 0;
        while (n < m_lanes.size() && m_lanes[n]) ++n;
        if (n == m_lanes.size()) m_lanes.push_back(false);
        m_lanes[n] = true;
        return n;
    }
    void ReleaseLane(size_t n) {
        std::lock_guard<std::mutex> lock(m_mutexLanes);
        if (n < m_lanes.size()) m_lanes[n] = false;
    }

    std::mutex m_mutexLanes;
    std::vector<bool> m_lanes;  // in use by a request
};

class Request : public RequestBase, private MultiGroup::Member {
public:
    Request(std::shared_ptr<Connection> pConnection, std::unique_ptr<Channel> pChannel)
        : m_pConnection(std::move(pConnection)), m_pChannel(std::move(pChannel)) {
        m_connectMs = Options().connectMs.load();
        m_sendMs = Options().sendMs.load();
        m_receiveMs = Options().receiveMs.load();
    }
    ~Request() override;

    void OnClose() override {
        m_bClosed.store(true);
        Group().Wake();
        Slots().Wake();
    }

    std::string strVerb;
    std::string strObject;
    uint32_t dwFlags = 0;

    bool AddHeaders(const std::wstring& strHeaders) override;
    bool Send() override;
    bool HeadIn() override;
    bool StatusCode(uint32_t* pdwStatus) override;
    bool StatusText(std::wstring* pstrReason) override;
    bool Version(std::wstring* pstrVersion) override;
    InetErrorInfo LastError() const override { return m_lastError; }
    bool Header(const char* pszName, std::wstring* pstrValue) override;
    bool Read(void* pBuffer, uint32_t cbToRead, uint32_t* pcbRead) override;
    bool SetTimeout(uint32_t dwOption, uint32_t dwValue) override;

private:
    enum class Stop { Reached, Done, Closed, TimedOut, Error };

    using Lock = std::unique_lock<std::mutex>;

    CURL* Easy() const { return m_pChannel->pEasy.get(); }
    MultiGroup& Group() const { return *m_pChannel->pGroup; }
    Lock LockTransfer() const { return Lock(Group().Mutex()); }
    std::string Url() const;
    bool Configure();
    // The URL a redirect of the final head names, when it is to be followed.
    bool RedirectTarget(std::string* pstrUrl) const;
    bool IsOwnOrigin(const std::string& strUrl) const;
    // Drops the redirect's transfer and makes ready for the next URL.
    void StartOver(Lock& lock, const std::string& strUrl);
    bool AcquireSlot();
    void ReleaseSlot();
    void Detach(Lock& lock);
    void OnTransferDone(CURLcode result) override;
    // Runs the transfer until reached() holds, it is done, the request is closed, or
    // nothing arrived for the receive time-out.
    template <class Pred>
    Stop Drive(Lock& lock, Pred reached);
    // libcurl has taken in the whole response: its connection is ready for the next one,
    // even when the caller left staged bytes unread (a probe reads only the head).
    bool CleanEnd() const { return m_bDone && m_doneResult == CURLE_OK; }
    bool FinishShortRest(Lock& lock);
    // The answer announced its body's length (Content-Length).
    bool HasBodyLength() const {
        curl_off_t cbLength = -1;
        return curl_easy_getinfo(Easy(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cbLength) == CURLE_OK && cbLength >= 0;
    }

    static size_t OnWrite(char* p, size_t cbSize, size_t nItems, void* pUser);
    static size_t OnHeader(char* p, size_t cbSize, size_t nItems, void* pUser);
    static int OnPrereq(void* pUser, char*, char*, int, int);
    static int OnSockopt(void*, curl_socket_t, curlsocktype purpose);
    void HeaderLine(std::string strLine);
    void TakeHeadAsFinal();
    void NoteFailure(Stop stop);

    std::shared_ptr<Connection> m_pConnection;
    std::unique_ptr<Channel> m_pChannel;
    std::mutex m_csCall;  // one API call at a time; closing does not take it
    std::atomic<bool> m_bClosed{false};

    uint32_t m_connectMs, m_sendMs, m_receiveMs;
    std::vector<std::string> m_extraHeaders;
    SlistPtr m_pHeaderList;
    // Where the request goes now, and whether that is off the connection's own origin.
    std::string m_strUrl;
    bool m_bOffOrigin = false;

    bool m_bSent = false, m_bAttached = false, m_bSlot = false;
    std::string m_strSlotKey;  // where the slot was taken
    bool m_bFailed = false, m_bDone = false, m_bPaused = false, m_bConnected = false;
    CURLcode m_doneResult = CURLE_OK;
    Clock::time_point m_lastActivity;
    InetErrorInfo m_lastError;
    std::string m_strProxy;  // the proxy this request goes through, empty for none
    char m_szCurlError[CURL_ERROR_SIZE] = {};

    // Response heads: the one being received, and the final one the queries answer from.
    bool m_bInHead = false, m_bHeadFinal = false;
    uint32_t m_nStatus = 0, m_nFinalStatus = 0;
    std::string m_strReason, m_strFinalReason;
    size_t m_cbHead = 0;
    bool m_bHeadTooLarge = false;
    bool m_bDiscard = false;  // the request goes: body bytes are dropped
    std::vector<std::pair<std::string, std::string>> m_head, m_finalHead;

    // Body: copied straight into the caller's buffer while a read waits; what arrives
    // beyond its room is staged here (about kStageBytes at most) for the next reads.
    char* m_pDst = nullptr;
    size_t m_cbRoom = 0, m_cbGot = 0;
    std::vector<char> m_overflow;
    size_t m_nOverflowPos = 0;
};

Request::~Request() {
    if (!m_pChannel) return;
    bool bClean = false;
    {
        Lock lock = LockTransfer();
        // A shared connection stays when one of its streams is cut.
        bClean = m_pChannel->bShared || CleanEnd() || FinishShortRest(lock);
        if (m_pChannel->bShared && m_bPaused && m_bAttached) {
            // libcurl 7.88 leaks what it holds for a paused HTTP/2 stream that is taken out:
            // it is let go first, into nowhere.
            m_bDiscard = true;
            Group().Exclusive(lock, [this] { curl_easy_pause(Easy(), CURLPAUSE_CONT); });
        }
        Detach(lock);
    }
    m_pConnection->ReturnChannel(std::move(m_pChannel), bClean);
}

// A response whose unread rest is a few bytes (a probe's) is taken in before the channel
// goes, so that its connection serves the next request; one whose rest does not come at
// once is given up.
bool Request::FinishShortRest(Lock& lock) {
    if (m_bDone || !m_bHeadFinal || m_bFailed || m_bPaused || !m_bAttached) return false;
    curl_off_t cbLength = -1, cbGot = 0;
    if (curl_easy_getinfo(Easy(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cbLength) != CURLE_OK ||
        curl_easy_getinfo(Easy(), CURLINFO_SIZE_DOWNLOAD_T, &cbGot) != CURLE_OK || cbLength < 0 ||
        cbLength - cbGot > static_cast<curl_off_t>(kShortRestBytes)) {
        return false;
    }
    const Clock::time_point deadline = Clock::now() + kShortRestWait;
    auto left = [deadline] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    };
    // What came by the deadline is still taken in: one more perform once the time is up.
    bool bLate = false;
    return Group().Drive(
        lock,
        [&]() -> std::optional<bool> {
            if (m_bDone || m_bPaused) return CleanEnd();
            if (left() > 0) return std::nullopt;
            if (bLate) return false;
            bLate = true;
            return std::nullopt;
        },
        [&] { return static_cast<int>(std::max<int64_t>(1, left())); }, false);
}

std::string Request::Url() const {
    const bool bSecure = (dwFlags & INET_FLAG_SECURE) != 0;
    std::string strUrl = bSecure ? "https://" : "http://";
    const std::string& strHost = m_pConnection->strHost;
    strUrl += strHost.find(':') != std::string::npos ? "[" + strHost + "]" : strHost;
    if (m_pConnection->nPort) strUrl += ":" + std::to_string(m_pConnection->nPort);
    if (strObject.empty() || strObject[0] != '/') strUrl += '/';
    return strUrl + EscapeTarget(strObject);
}

bool Request::AddHeaders(const std::wstring& strHeaders) {
    std::lock_guard<std::mutex> lock(m_csCall);
    if (m_bClosed.load() || m_bSent) return false;
    std::vector<std::string> lines;
    if (!ParseHeaderLines(Utf16ToUtf8(strHeaders), &lines) || lines.empty()) return false;
    m_extraHeaders.insert(m_extraHeaders.end(), lines.begin(), lines.end());
    return true;
}

bool Request::Configure() {
    CURL* e = Easy();
    curl_easy_reset(e);
    bool bHasEncoding = false;
    curl_slist* pList = nullptr;
    auto append = [&pList](const std::string& s) {
        curl_slist* p = curl_slist_append(pList, s.c_str());
        if (p) pList = p;
        return p != nullptr;
    };
    bool bOk = true;
    const Session::Settings settings = m_pConnection->pSession->GetSettings();
    // The session's headers first, so a request's own header of the same name is sent too.
    std::vector<std::string> headers = settings.extraHeaders;
    headers.insert(headers.end(), m_extraHeaders.begin(), m_extraHeaders.end());
    if (m_bOffOrigin) headers = WithoutHeaders(headers, settings.credentialHeaders);
    for (const std::string& s : headers) {
        bHasEncoding = bHasEncoding || strncasecmp(s.c_str(), "Accept-Encoding:", 16) == 0;
        bOk = append(s) && bOk;
    }
    // A compressed body would not match the byte ranges asked for.
    if (!bHasEncoding) bOk = append("Accept-Encoding: identity") && bOk;
    if (dwFlags & INET_FLAG_RELOAD) bOk = append("Cache-Control: no-cache") && append("Pragma: no-cache") && bOk;
    m_pHeaderList.reset(pList);
    if (!bOk) return false;

    const std::string& strUrl = m_strUrl;
    CURLcode rc = CURLE_OK;
    auto set = [&rc](CURLcode r) {
        if (rc == CURLE_OK) rc = r;
    };
    set(curl_easy_setopt(e, CURLOPT_URL, strUrl.c_str()));
    set(curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L));
    set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    set(ApplyHttpVersion(e, settings.eHttpVersion));
    set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    if (strVerb == "GET") {
        set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
    } else if (strVerb == "HEAD") {
        set(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
    } else {
        set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, strVerb.c_str()));
    }
    // Redirects are followed in Send, which decides what goes to the next origin.
    set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(e, CURLOPT_USERAGENT, m_pConnection->pSession->strAgent.c_str()));
    set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, m_pHeaderList.get()));
    set(curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    if (CURLSH* pShare = m_pChannel->pShare->get()) set(curl_easy_setopt(e, CURLOPT_SHARE, pShare));
    set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(EffectiveTimeout(m_connectMs))));

    // Peer and host are verified unless the host turned it off; the CA bundle is the
    // session's, else SSL_CERT_FILE, else CURL_CA_BUNDLE, else the system's.
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, settings.bVerifyTls ? 1L : 0L));
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, settings.bVerifyTls ? 2L : 0L));
    std::string strCa = settings.strCaFile;
    if (strCa.empty()) strCa = EnvValue("SSL_CERT_FILE");
    if (strCa.empty()) strCa = EnvValue("CURL_CA_BUNDLE");
    if (!strCa.empty()) set(curl_easy_setopt(e, CURLOPT_CAINFO, strCa.c_str()));
    set(ApplyProxy(e, {&settings.proxy, settings.bVerifyTls, (dwFlags & INET_FLAG_SECURE) != 0, m_pConnection->strHost},
                   &m_strProxy));
    m_szCurlError[0] = '\0';
    set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, m_szCurlError));

    if (!m_bOffOrigin && !m_pConnection->strUser.empty()) set(curl_easy_setopt(e, CURLOPT_USERNAME, m_pConnection->strUser.c_str()));
    if (!m_bOffOrigin && !m_pConnection->strPassword.empty())
        set(curl_easy_setopt(e, CURLOPT_PASSWORD, m_pConnection->strPassword.c_str()));

    set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Request::OnWrite));
    set(curl_easy_setopt(e, CURLOPT_WRITEDATA, this));
    set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Request::OnHeader));
    set(curl_easy_setopt(e, CURLOPT_HEADERDATA, this));
    set(curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Request::OnPrereq));
    set(curl_easy_setopt(e, CURLOPT_PREREQDATA, this));
    set(curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Request::OnSockopt));
    set(curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes));
    // A request that starts while the server's first connection is still being made
    // waits to learn whether it can be a stream of it.
    if (m_pChannel->bShared) set(curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L));
    return rc == CURLE_OK;
}

bool Request::AcquireSlot() {
    auto deadline = Clock::now() + std::chrono::milliseconds(EffectiveTimeout(m_connectMs));
    const uint32_t nOwnLimit = m_pConnection->maxConns.load();
    m_strSlotKey = nOwnLimit != 0 ? m_pConnection->OwnKey() : m_pConnection->ServerKey();
    m_bSlot = Slots().Acquire(m_strSlotKey, nOwnLimit, deadline, [this] { return m_bClosed.load(); });
    return m_bSlot;
}

void Request::ReleaseSlot() {
    if (!m_bSlot) return;
    m_bSlot = false;
    Slots().Release(m_strSlotKey);
}

void Request::Detach(Lock& lock) {
    if (m_bAttached) {
        Group().Remove(lock, Easy());
        m_bAttached = false;
    }
    ReleaseSlot();
}

void Request::OnTransferDone(CURLcode result) {
    // The group has taken the easy handle out.
    m_bDone = true;
    m_doneResult = result;
    m_bAttached = false;
    ReleaseSlot();
}

// The receive time-out counts once connected; the connect phase has curl's connect
// time-out.
template <class Pred>
Request::Stop Request::Drive(Lock& lock, Pred reached) {
    const auto limit = std::chrono::milliseconds(EffectiveTimeout(m_receiveMs));
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(m_lastActivity + limit - Clock::now()).count();
    };
    bool bLate = false;  // the time is up: what came by then is still taken in
    return Group().Drive(
        lock,
        [&]() -> std::optional<Stop> {
            if (m_bClosed.load()) return Stop::Closed;
            if (reached()) return Stop::Reached;
            if (m_bDone) return Stop::Done;
            if (!m_bConnected || left() > 0) {
                bLate = false;
                return std::nullopt;
            }
            if (bLate) return Stop::TimedOut;
            bLate = true;
            return std::nullopt;
        },
        [&] {
            if (!m_bConnected) return kPollSliceMs;
            return static_cast<int>(std::clamp<int64_t>(left(), 1, kPollSliceMs));
        },
        Stop::Error);
}

bool Request::Send() {
    std::lock_guard<std::mutex> call(m_csCall);
    if (m_bClosed.load() || m_bSent) return false;
    m_bSent = true;
    m_bFailed = true;  // until the head is in
    // m_sendMs is accepted: the request head is a few hundred bytes written in one go,
    // so the receive time-out, counted from the moment the request goes out, bounds it.
    (void)m_sendMs;
    if (!AcquireSlot()) {
        m_lastError = m_bClosed.load() ? MakeError(InetError::Closed, "cancelled")
                                       : MakeError(InetError::TimedOut, "timed out waiting for a connection");
        return false;
    }
    Lock lock = LockTransfer();
    m_strUrl = Url();
    for (long nRedirects = 0;; ++nRedirects) {
        m_lastActivity = Clock::now();
        if (!Configure()) {
            m_lastError = MakeError(InetError::Other, "request not set up");
            return false;
        }
        Group().Add(Easy(), this);
        m_bAttached = true;
        Stop stop = Drive(lock, [this] { return m_bHeadFinal; });
        if (stop == Stop::Done && !m_bHeadFinal && m_doneResult == CURLE_OK && m_nStatus != 0) {
            TakeHeadAsFinal();  // the transfer ended on this head: it is the answer
        }
        m_bFailed = !m_bHeadFinal || stop == Stop::Closed || stop == Stop::TimedOut || stop == Stop::Error ||
                    m_bClosed.load();
        if (m_bFailed) {
            NoteFailure(stop);
            return false;
        }
        if (m_nFinalStatus == 407 && !m_strProxy.empty()) {
            m_bFailed = true;  // a plain-HTTP proxy's own answer, not the server's
            m_lastError = ProxyAuthFailure();
            return false;
        }
        std::string strNext;
        if (!RedirectTarget(&strNext)) return true;
        if (nRedirects == kMaxRedirects || strNext.empty()) {
            m_bFailed = true;
            m_lastError = strNext.empty() ? MakeError(InetError::MalformedUrl, "redirect to an unsupported URL")
                                          : MakeError(InetError::TooManyRedirects, "too many redirects");
            return false;
        }
        StartOver(lock, strNext);
    }
}

bool Request::RedirectTarget(std::string* pstrUrl) const {
    if ((dwFlags & INET_FLAG_NO_AUTO_REDIRECT) || m_nFinalStatus < 300 || m_nFinalStatus >= 400) return false;
    char* pszUrl = nullptr;
    if (curl_easy_getinfo(Easy(), CURLINFO_REDIRECT_URL, &pszUrl) != CURLE_OK || !pszUrl) return false;
    const std::string strUrl = pszUrl;
    // Only http and https are followed; anything else fails the request (empty target).
    const bool bHttp = strncasecmp(strUrl.c_str(), "http://", 7) == 0 || strncasecmp(strUrl.c_str(), "https://", 8) == 0;
    *pstrUrl = bHttp ? strUrl : std::string();
    return true;
}

bool Request::IsOwnOrigin(const std::string& strUrl) const {
    CURLU* pUrl = curl_url();
    if (!pUrl) return false;
    char *pszScheme = nullptr, *pszHost = nullptr, *pszPort = nullptr;
    bool bSame = false;
    if (curl_url_set(pUrl, CURLUPART_URL, strUrl.c_str(), 0) == CURLUE_OK &&
        curl_url_get(pUrl, CURLUPART_SCHEME, &pszScheme, 0) == CURLUE_OK &&
        curl_url_get(pUrl, CURLUPART_HOST, &pszHost, 0) == CURLUE_OK &&
        curl_url_get(pUrl, CURLUPART_PORT, &pszPort, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        std::string strHost = pszHost;
        if (strHost.size() > 2 && strHost.front() == '[' && strHost.back() == ']') strHost = strHost.substr(1, strHost.size() - 2);
        const bool bSecure = (dwFlags & INET_FLAG_SECURE) != 0;
        const uint16_t nOwnPort = m_pConnection->nPort ? m_pConnection->nPort : static_cast<uint16_t>(bSecure ? 443 : 80);
        bSame = SameOrigin(bSecure, m_pConnection->strHost, nOwnPort, strcasecmp(pszScheme, "https") == 0, strHost,
                           static_cast<uint16_t>(std::strtoul(pszPort, nullptr, 10)));
    }
    curl_free(pszScheme);
    curl_free(pszHost);
    curl_free(pszPort);
    curl_url_cleanup(pUrl);
    return bSame;
}

void Request::StartOver(Lock& lock, const std::string& strUrl) {
    // The slot stays: the request goes on, only elsewhere.
    if (m_bAttached) Group().Remove(lock, Easy());
    m_bAttached = false;
    if (m_nFinalStatus == 303 && strVerb != "HEAD") strVerb = "GET";
    m_strUrl = strUrl;
    m_bOffOrigin = !IsOwnOrigin(strUrl);
    m_bInHead = m_bHeadFinal = m_bDone = m_bPaused = false;
    m_doneResult = CURLE_OK;
    m_nStatus = m_nFinalStatus = 0;
    m_strReason.clear();
    m_strFinalReason.clear();
    m_cbHead = 0;
    m_head.clear();
    m_finalHead.clear();
    m_overflow.clear();
    m_nOverflowPos = 0;
}

void Request::NoteFailure(Stop stop) {
    if (stop == Stop::Closed || m_bClosed.load()) {
        m_lastError = MakeError(InetError::Closed, "cancelled");
    } else if (stop == Stop::TimedOut) {
        m_lastError = MakeError(InetError::TimedOut, "timed out");
    } else if (m_bHeadTooLarge || (stop == Stop::Done && m_doneResult == CURLE_OUT_OF_MEMORY && m_bInHead)) {
        // Over our limit, or one header line over libcurl's own (it says "out of memory").
        m_lastError = MakeError(InetError::HeaderTooLarge, "response header too large");
    } else if (stop == Stop::Done && m_doneResult != CURLE_OK) {
        if (!DescribeProxyFailure(m_doneResult, Easy(), m_strProxy, &m_lastError))
            m_lastError = DescribeCurlFailure(m_doneResult, Easy(), m_szCurlError);
    } else if (stop == Stop::Done) {
        m_lastError = MakeError(InetError::MalformedResponse, "no response head");
    } else {
        m_lastError = MakeError(InetError::Other, "transfer failed");
    }
}

bool Request::StatusText(std::wstring* pstrReason) {
    std::lock_guard<std::mutex> call(m_csCall);
    Lock lock = LockTransfer();
    if (!pstrReason || m_bClosed.load() || !m_bHeadFinal) return false;
    *pstrReason = Utf8ToUtf16(m_strFinalReason);
    return true;
}

bool Request::Version(std::wstring* pstrVersion) {
    std::lock_guard<std::mutex> call(m_csCall);
    Lock lock = LockTransfer();
    if (!pstrVersion || m_bClosed.load() || !m_bHeadFinal) return false;
    const std::string strVersion = HttpVersionText(Easy());
    *pstrVersion = Utf8ToUtf16(strVersion);
    return !strVersion.empty();
}

bool Request::HeadIn() {
    std::lock_guard<std::mutex> call(m_csCall);
    Lock lock = LockTransfer();
    return !m_bClosed.load() && m_bSent && m_bHeadFinal && !m_bFailed;
}

bool Request::StatusCode(uint32_t* pdwStatus) {
    std::lock_guard<std::mutex> call(m_csCall);
    Lock lock = LockTransfer();
    if (!pdwStatus || m_bClosed.load() || !m_bHeadFinal) return false;
    *pdwStatus = m_nFinalStatus;
    return true;
}

bool Request::Header(const char* pszName, std::wstring* pstrValue) {
    std::lock_guard<std::mutex> call(m_csCall);
    Lock lock = LockTransfer();
    if (!pszName || !pstrValue || m_bClosed.load() || !m_bHeadFinal) return false;
    for (const auto& header : m_finalHead) {
        if (strcasecmp(header.first.c_str(), pszName) == 0) {
            *pstrValue = Utf8ToUtf16(header.second);
            return true;
        }
    }
    return false;
}

bool Request::Read(void* pBuffer, uint32_t cbToRead, uint32_t* pcbRead) {
    std::lock_guard<std::mutex> call(m_csCall);
    Lock lock = LockTransfer();
    if (!pcbRead) return false;
    *pcbRead = 0;
    if (m_bClosed.load() || !m_bSent || m_bFailed || !pBuffer) return false;
    if (cbToRead == 0) return true;
    if (m_nOverflowPos < m_overflow.size()) {
        size_t cb = std::min<size_t>(cbToRead, m_overflow.size() - m_nOverflowPos);
        std::memcpy(pBuffer, m_overflow.data() + m_nOverflowPos, cb);
        m_nOverflowPos += cb;
        *pcbRead = static_cast<uint32_t>(cb);
        return true;
    }
    Stop stop = Stop::Done;
    if (!m_bDone) {
        m_pDst = static_cast<char*>(pBuffer);
        m_cbRoom = cbToRead;
        m_cbGot = 0;
        m_lastActivity = Clock::now();
        if (m_bPaused) {
            m_bPaused = false;
            // The next perform delivers the chunk held back at the pause into the buffer.
            Group().Unpause(Easy());
        }
        if (stop != Stop::Error) stop = m_cbGot > 0 ? Stop::Reached : Drive(lock, [this] { return m_cbGot > 0; });
        m_pDst = nullptr;
        m_cbRoom = 0;
    }
    if (stop == Stop::Reached && !m_bClosed.load()) {
        *pcbRead = static_cast<uint32_t>(m_cbGot);
        return true;
    }
    if (stop == Stop::Done) {
        // A body cut short by the peer's close ends like a complete one, as WinINet
        // reports it; the caller counts what it got against the length. Without a
        // length (chunked without its last chunk) the cut is all there is to tell.
        if (m_doneResult == CURLE_OK || (m_doneResult == CURLE_PARTIAL_FILE && HasBodyLength())) return true;
    }
    m_bFailed = true;
    NoteFailure(stop);
    return false;
}

bool Request::SetTimeout(uint32_t dwOption, uint32_t dwValue) {
    std::lock_guard<std::mutex> lock(m_csCall);
    switch (dwOption) {
        case INET_OPTION_CONNECT_TIMEOUT: m_connectMs = dwValue; return true;
        case INET_OPTION_SEND_TIMEOUT: m_sendMs = dwValue; return true;
        case INET_OPTION_RECEIVE_TIMEOUT: m_receiveMs = dwValue; return true;
        default: return false;
    }
}

size_t Request::OnWrite(char* p, size_t cbSize, size_t nItems, void* pUser) {
    auto* pThis = static_cast<Request*>(pUser);
    const size_t cb = cbSize * nItems;
    if (pThis->m_bDiscard) return cb;
    pThis->m_lastActivity = Clock::now();
    if (!pThis->m_bHeadFinal) pThis->TakeHeadAsFinal();  // body bytes belong to the answer
    size_t cbTake = 0;
    if (pThis->m_pDst != nullptr && pThis->m_cbRoom > 0) {
        // A read is waiting, so nothing is staged: the bytes go straight to the caller.
        cbTake = std::min(cb, pThis->m_cbRoom);
        std::memcpy(pThis->m_pDst, p, cbTake);
        pThis->m_pDst += cbTake;
        pThis->m_cbRoom -= cbTake;
        pThis->m_cbGot += cbTake;
        if (cbTake == cb) return cb;
    }
    // The rest waits for the next reads, up to the stage's size; beyond it curl keeps the
    // chunk and stops reading the socket until the reads have caught up.
    std::vector<char>& stage = pThis->m_overflow;
    if (pThis->m_nOverflowPos == stage.size()) {
        stage.clear();
        pThis->m_nOverflowPos = 0;
    }
    // Once, at its full size: growing step by step would leave the smaller steps behind
    // in the heap.
    const size_t cbStage = pThis->m_pChannel->bShared ? kStreamStageBytes : kStageBytes;
    const size_t cbStageMost = cbStage + static_cast<size_t>(kReceiveBufferBytes);
    if (stage.capacity() < cbStageMost) stage.reserve(cbStageMost);
    if (cbTake == 0 && stage.size() - pThis->m_nOverflowPos >= cbStage) {
        pThis->m_bPaused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    stage.insert(stage.end(), p + cbTake, p + cb);
    return cb;
}

size_t Request::OnHeader(char* p, size_t cbSize, size_t nItems, void* pUser) {
    auto* pThis = static_cast<Request*>(pUser);
    const size_t cb = cbSize * nItems;
    pThis->m_lastActivity = Clock::now();
    pThis->m_cbHead += cb;
    if (pThis->m_cbHead > kMaxHeadBytes) {
        pThis->m_bHeadTooLarge = true;
        return 0;  // fails the transfer
    }
    pThis->HeaderLine(std::string(p, cb));
    return cb;
}

void Request::TakeHeadAsFinal() {
    m_bHeadFinal = true;
    m_nFinalStatus = m_nStatus;
    m_strFinalReason = m_strReason;
    m_finalHead = std::move(m_head);
    m_head.clear();
}

void Request::HeaderLine(std::string strLine) {
    while (!strLine.empty() && (strLine.back() == '\n' || strLine.back() == '\r')) strLine.pop_back();
    if (strLine.compare(0, 5, "HTTP/") == 0) {
        // A new response (an interim one, a redirect, or the answer).
        m_nStatus = StatusCodeOfLine(strLine);
        const size_t nSpace = strLine.find(' ');
        const size_t nReason = nSpace == std::string::npos ? nSpace : strLine.find(' ', nSpace + 1);
        m_strReason = nReason == std::string::npos ? std::string() : TrimSpaces(strLine.substr(nReason + 1));
        m_head.clear();
        m_bInHead = true;
        return;
    }
    if (!m_bInHead) return;  // trailers
    if (strLine.empty()) {
        m_bInHead = false;
        if (m_nStatus >= 200) TakeHeadAsFinal();  // interim answers are skipped
        return;
    }
    if ((strLine[0] == ' ' || strLine[0] == '\t') && !m_head.empty()) {
        m_head.back().second += " " + TrimSpaces(strLine);  // folded line
        return;
    }
    size_t nColon = strLine.find(':');
    if (nColon == std::string::npos) return;
    std::string strName = TrimSpaces(strLine.substr(0, nColon));
    std::string strValue = TrimSpaces(strLine.substr(nColon + 1));
    m_head.emplace_back(std::move(strName), std::move(strValue));
}

int Request::OnPrereq(void* pUser, char*, char*, int, int) {
    // Connected (or reusing a connection): from now on the receive time-out counts.
    auto* pThis = static_cast<Request*>(pUser);
    pThis->m_bConnected = true;
    pThis->m_lastActivity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

int Request::OnSockopt(void*, curl_socket_t, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) CountConnectionOpened();
    return CURL_SOCKOPT_OK;
}

// ---------------------------------------------------------------- handle table

}  // namespace

HINTERNET InetOpen(const std::wstring& strAgent, uint32_t dwFlags) {
    (void)dwFlags;  // the system's proxy configuration is always used
    CurlGlobalInit();
    auto pSession = std::make_shared<Session>();
    pSession->strAgent = Utf16ToUtf8(strAgent);
    pSession->pPool = ChannelPool::Get();
    return Table().Add(std::move(pSession));
}

HINTERNET InetConnect(HINTERNET hInternet, const std::wstring& strHostName, uint16_t nPort,
                          const std::wstring& strUserName, const std::wstring& strPassword, uint32_t dwFlags) {
    (void)dwFlags;
    auto pSession = Table().Get<Session>(hInternet, Kind::Session);
    if (!pSession || strHostName.empty()) return nullptr;
    auto pConnection = std::make_shared<Connection>();
    pConnection->pSession = pSession;
    pConnection->strHost = Utf16ToUtf8(strHostName);
    pConnection->nPort = nPort;
    pConnection->strUser = Utf16ToUtf8(strUserName);
    pConnection->strPassword = Utf16ToUtf8(strPassword);
    return Table().Add(std::move(pConnection));
}

HINTERNET HttpOpen(HINTERNET hConnect, const std::wstring& strVerb, const std::wstring& strObjectName,
                          uint32_t dwFlags) {
    auto pConnection = Table().Get<Connection>(hConnect, Kind::Connection);
    if (!pConnection) return nullptr;
    std::unique_ptr<Channel> pChannel = pConnection->TakeChannel();
    if (!pChannel) return nullptr;
    auto pRequest = std::make_shared<Request>(pConnection, std::move(pChannel));
    pRequest->strVerb = strVerb.empty() ? std::string("GET") : Utf16ToUtf8(strVerb);
    pRequest->strObject = Utf16ToUtf8(strObjectName);
    pRequest->dwFlags = dwFlags;
    return Table().Add(std::move(pRequest));
}

bool InternetSetSessionOptions(HINTERNET hInternet, const SessionOptions& options) {
    auto pSession = Table().Get<Session>(hInternet, Kind::Session);
    Session::Settings settings;
    if (!pSession || !ParseHeaderLines(Utf16ToUtf8(options.strExtraHeaders), &settings.extraHeaders)) return false;
    settings.strCaFile = Utf16ToUtf8(options.strCaFile);
    // libcurl never sent these to another origin when it followed redirects itself.
    settings.credentialHeaders = ParseHeaderNames("Authorization\r\nCookie\r\n" + Utf16ToUtf8(options.strCredentialHeaders));
    settings.bVerifyTls = options.bVerifyTls;
    settings.proxy = {Utf16ToUtf8(options.strProxy), Utf16ToUtf8(options.strNoProxy), Utf16ToUtf8(options.strProxyCaFile)};
    settings.eHttpVersion = options.eHttpVersion;
    settings.nStreamsPerConnection = options.nStreamsPerConnection;
    settings.bLanes = options.bPartConnections;
    pSession->SetSettings(std::move(settings));
    return true;
}

}  // namespace Platform
