// An HTTP client shaped like the one the engine was written for: a session handle,
// a connection handle per server, request handles opened on a connection, synchronous
// send, header queries and pull-style body reads.
//
// Handles are opaque ids, never reused, so a call with a handle that another thread
// has just closed fails cleanly instead of touching freed memory. Closing a request
// from another thread makes a send or read blocked on it fail at once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace Platform {

struct InetHandle;
using HINTERNET = InetHandle*;

constexpr size_t INET_MAX_URL_LENGTH = 2083;  // characters, with the terminator

// Request flags (the values the engine's flag words are built from).
constexpr uint32_t INET_FLAG_RELOAD = 0x80000000;
constexpr uint32_t INET_FLAG_EXISTING_CONNECT = 0x20000000;
constexpr uint32_t INET_FLAG_NO_CACHE_WRITE = 0x04000000;
constexpr uint32_t INET_FLAG_SECURE = 0x00800000;
constexpr uint32_t INET_FLAG_NO_AUTO_REDIRECT = 0x00200000;
constexpr uint32_t INET_FLAG_NO_COOKIES = 0x00080000;
constexpr uint32_t INET_ADDREQ_FLAG_ADD = 0x20000000;

// Options (InetSetOption). A null handle sets the process-wide value used by
// requests opened afterwards.
constexpr uint32_t INET_OPTION_CONNECT_TIMEOUT = 2;
constexpr uint32_t INET_OPTION_SEND_TIMEOUT = 5;
constexpr uint32_t INET_OPTION_RECEIVE_TIMEOUT = 6;
constexpr uint32_t INET_OPTION_MAX_CONNS_PER_SERVER = 73;
constexpr uint32_t INET_OPTION_MAX_CONNS_PER_1_0_SERVER = 74;
constexpr uint32_t INET_OPTION_MAX_CONNS_PER_PROXY = 103;

// The parts of a URL, as written: no decoding, no escaping.
struct UrlComponents {
    std::wstring strScheme;
    std::wstring strHostName;   // without brackets for an IPv6 literal
    std::wstring strUserName;
    std::wstring strPassword;
    std::wstring strUrlPath;    // from the first '/' after the authority; may be empty
    std::wstring strExtraInfo;  // from the first '?' or '#'; may be empty
    uint16_t nPort = 0;         // as written in the URL, 0 when none
};

// False for a text that is no absolute URL (scheme "://" host ...), an unknown or
// malformed port, or any component longer than INET_MAX_URL_LENGTH - 1 characters.
bool InetCrackUrl(const std::wstring& strUrl, UrlComponents* pComponents);
// "scheme://host:port" (scheme and host in lower case, brackets around an IPv6 literal,
// the scheme's port when none is written): what credentials given for a URL stay with.
std::wstring InetUrlOrigin(const UrlComponents& components);

// Session: the agent string and the system's proxy configuration (http_proxy,
// https_proxy, no_proxy). Null on failure.
HINTERNET InetOpen(const std::wstring& strAgent, uint32_t dwFlags);

// A connection to one server. Nothing goes on the wire yet; requests opened on it one
// after another reuse a kept-alive TCP connection, parallel requests get their own.
HINTERNET InetConnect(HINTERNET hInternet, const std::wstring& strHostName, uint16_t nPort,
                          const std::wstring& strUserName, const std::wstring& strPassword, uint32_t dwFlags);

// A GET (or other verb) for the object name (path plus query) on the connection.
// INET_FLAG_SECURE selects TLS (peer and host verified unless the session says otherwise);
// INET_FLAG_NO_AUTO_REDIRECT leaves 3xx answers to the caller, otherwise at most
// 10 redirects to http or https are followed.
HINTERNET HttpOpen(HINTERNET hConnect, const std::wstring& strVerb, const std::wstring& strObjectName,
                          uint32_t dwFlags);

// One or more "Name: value" lines (CR LF separated) added to the request.
bool HttpAddHeaders(HINTERNET hRequest, const std::wstring& strHeaders, uint32_t dwModifiers);

// Connects, sends the request and receives the response head. False on a connect,
// TLS, send or time-out failure, or when the request was closed meanwhile.
bool HttpSend(HINTERNET hRequest);
// True when the response head of a sent request is in.
bool HttpEnd(HINTERNET hRequest);

// The status code of the final response.
bool HttpQueryStatusCode(HINTERNET hRequest, uint32_t* pdwStatus);
// The reason phrase of the final response's status line ("Not Found"); may be empty.
bool HttpQueryStatusText(HINTERNET hRequest, std::wstring* pstrReason);
// The HTTP version the final response came in: "1.0", "1.1", "2"; false when unknown.
bool HttpQueryVersion(HINTERNET hRequest, std::wstring* pstrVersion);
// The value of one response header of the final response (e.g. "Location",
// "Content-Range", "Content-Length"); false when absent.
bool HttpQueryHeader(HINTERNET hRequest, const char* pszName, std::wstring* pstrValue);

// Pull-style body read: blocks until at least one byte, the end of the body (true with
// *pcbRead 0) or a failure (false: connection lost, time-out with no data, closed).
// A body that the server ends early by closing the connection (fewer bytes than its
// Content-Length, or a chunked body without its last chunk) ends like a complete one,
// as WinINet reports it: callers count the bytes. A connection reset is a failure.
// The receive time-out counts from the start of each read, so a caller that reads
// slowly never times out on its own account.
bool InternetReadFile(HINTERNET hRequest, void* pBuffer, uint32_t cbToRead, uint32_t* pcbRead);

// Time-outs in ms (each passes through Services::NetworkTimeoutMilliseconds when used),
// taken by requests opened afterwards; on a request handle they change that request.
// MAX_CONNS_PER_SERVER limits requests in flight per host and port, process-wide (none
// until set): HttpSend waits for a free slot, at most the connect time-out. A
// request holds its slot until its response has ended or it is closed.
// MAX_CONNS_PER_SERVER on a connection handle gives that connection a limit of its own:
// its requests sent afterwards count against it instead of against the server's.
// MAX_CONNS_PER_1_0_SERVER and MAX_CONNS_PER_PROXY are accepted and kept (every request
// speaks HTTP/1.1 and the per-server limit governs). False for an unknown option, a
// zero limit, or a handle that is not a request.
bool InetSetOption(HINTERNET hInternet, uint32_t dwOption, uint32_t dwValue);

// Status callbacks are never used; clearing one is accepted and does nothing.
void InternetClearStatusCallback(HINTERNET hInternet);

// Any handle. Closing a connection or session with requests still open leaves those
// requests usable until they are closed themselves.
bool InternetCloseHandle(HINTERNET hInternet);

// Why a request failed. Kept per thread like WinINet's last error: every failed call
// on a request sets it; calls that succeed leave it alone.
enum class InetError : uint32_t {
    None,
    NameNotResolved,
    ConnectionRefused,
    ConnectFailed,        // unreachable network or host, or another connect failure
    TimedOut,
    ConnectionReset,
    ConnectionLost,       // closed by the server, nothing or too little received
    TlsExpired,           // the certificate has expired (or is not valid yet)
    TlsUnknownIssuer,     // no trusted CA signed it
    TlsSelfSigned,
    TlsHostMismatch,
    TlsVerifyFailed,      // any other verification failure
    TlsFailed,            // handshake or TLS set-up failed (not a verification failure)
    MalformedResponse,
    MalformedUrl,
    TooManyRedirects,
    NotHttp,              // the answer is not HTTP at all (a bad status line, binary bytes)
    HeaderTooLarge,       // the response head is over the size limit
    ProxyFailed,          // the proxy refused, failed or could not reach the server
    ProxyAuthFailed,      // the proxy refused the credentials (or asked for some)
    Closed,               // the handle was closed by the caller
    Other,
};
struct InetErrorInfo {
    InetError eError = InetError::None;
    std::wstring strText;  // short, lower case: "connection refused", "TLS: certificate has expired"
};
InetErrorInfo InternetGetLastError();
// The certificate failed verification: retrying cannot help.
inline bool IsTlsVerificationError(InetError e) {
    return e == InetError::TlsExpired || e == InetError::TlsUnknownIssuer || e == InetError::TlsSelfSigned ||
           e == InetError::TlsHostMismatch || e == InetError::TlsVerifyFailed;
}
// The server's answer can never be taken, however often it is asked again.
inline bool IsUnusableAnswerError(InetError e) {
    return e == InetError::NotHttp || e == InetError::HeaderTooLarge || e == InetError::TooManyRedirects;
}

// Settings of a session, taken by requests opened afterwards on its connections.
// strCaFile: the CA bundle to trust; empty takes SSL_CERT_FILE, then CURL_CA_BUNDLE,
// then the system's store. bVerifyTls false accepts any certificate and host name.
// strExtraHeaders: "Name: value" lines (CR LF separated) sent with every request.
// strCredentialHeaders: names of extra headers (CR LF separated) that carry credentials:
// a redirect the client follows to another scheme, host or port goes without them (the
// libcurl client also drops Authorization and Cookie there, as libcurl always did), as
// it goes without the connection's user name and password.
// strProxy / strNoProxy: the proxy URL and the hosts that bypass it (ProxyConfig.h);
// empty takes the environment's. strProxyCaFile: the CA bundle for an https proxy.
// eHttpVersion: what requests ask the server for.
// nStreamsPerConnection: with HTTP/2, the requests to one server (of every session)
// share a connection as streams, at most this many at once on one (more make another
// connection); 1: each request has a connection of its own, kept for the next request.
// bPartConnections: requests in flight at once on one connection handle (the parts of one
// file) go on different connections, each shared with the requests of other handles.
enum class HttpVersion : uint32_t { Http11 = 0, Http2 = 1, Http2PriorKnowledge = 2 };
struct SessionOptions {
    std::wstring strCaFile;
    bool bVerifyTls = true;
    std::wstring strExtraHeaders;
    std::wstring strCredentialHeaders;
    std::wstring strProxy;
    std::wstring strNoProxy;
    std::wstring strProxyCaFile;
    HttpVersion eHttpVersion = HttpVersion::Http11;
    uint32_t nStreamsPerConnection = 100;
    bool bPartConnections = false;
};
// False for a handle that is not a session or header lines that are malformed.
bool InternetSetSessionOptions(HINTERNET hInternet, const SessionOptions& options);
// True when the text is empty or holds well-formed "Name: value" lines.
bool IsValidHeaderText(const std::wstring& strHeaders);

// Test and diagnostics: TCP connections opened so far by this process's requests.
uint64_t InternetConnectionsOpened();

}  // namespace Platform
