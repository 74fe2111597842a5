/*
 * Sets the proxy and HTTP version on a libcurl easy handle, and afterwards explains failures that
 * the proxy caused. ApplyProxy hands back the chosen proxy as a string; the caller keeps it and
 * passes it to DescribeProxyFailure, where an empty one means that no proxy was involved. The
 * descriptions draw on what libcurl recorded on the handle, so they are meant for a transfer that
 * has ended.
 */
#include "CurlProxy.h"

#include "Platform/Utf8.h"

#include <cerrno>

namespace Platform {

namespace {

InetErrorInfo ProxyError(InetError e, const std::string& strText) { return InetErrorInfo{e, Utf8ToUtf16(strText)}; }

std::string SocksLabel(const std::string& strProxy) {
    ProxyUrl url;
    if (!ParseProxyUrl(strProxy, &url)) return "SOCKS";
    // Both SOCKS4 variants share a label; any other scheme that parses reads as SOCKS5.
    return url.eScheme == ProxyScheme::Socks4 || url.eScheme == ProxyScheme::Socks4a ? "SOCKS4" : "SOCKS5";
}

InetErrorInfo DescribeProxyCode(long nCode, const std::string& strProxy) {
    const std::string strSocks = SocksLabel(strProxy) + ": ";
    switch (nCode) {
        // Failing to send or receive the credentials counts as failed authentication, just like an
        // outright rejection.
        case CURLPX_NO_AUTH:
        case CURLPX_USER_REJECTED:
        case CURLPX_RECV_AUTH:
        case CURLPX_SEND_AUTH:
            return ProxyError(InetError::ProxyAuthFailed, "proxy authentication failed");
        case CURLPX_REPLY_HOST_UNREACHABLE: return ProxyError(InetError::ProxyFailed, strSocks + "host unreachable");
        case CURLPX_REPLY_NETWORK_UNREACHABLE: return ProxyError(InetError::ProxyFailed, strSocks + "network unreachable");
        case CURLPX_REPLY_CONNECTION_REFUSED: return ProxyError(InetError::ProxyFailed, strSocks + "connection refused");
        case CURLPX_REPLY_NOT_ALLOWED: return ProxyError(InetError::ProxyFailed, strSocks + "not allowed by the proxy");
        case CURLPX_REPLY_TTL_EXPIRED: return ProxyError(InetError::ProxyFailed, strSocks + "TTL expired");
        case CURLPX_REPLY_GENERAL_SERVER_FAILURE: return ProxyError(InetError::ProxyFailed, strSocks + "general failure");
        case CURLPX_REQUEST_FAILED: return ProxyError(InetError::ProxyFailed, strSocks + "request rejected");
        // This is the destination's name, looked up for the handshake. An unresolvable proxy name
        // arrives as CURLE_COULDNT_RESOLVE_PROXY instead and becomes ProxyFailed.
        case CURLPX_RESOLVE_HOST: return ProxyError(InetError::NameNotResolved, strSocks + "name not resolved");
        case CURLPX_LONG_HOSTNAME: return ProxyError(InetError::ProxyFailed, strSocks + "host name too long");
        case CURLPX_LONG_USER:
        case CURLPX_LONG_PASSWD: return ProxyError(InetError::ProxyAuthFailed, strSocks + "credentials too long");
        case CURLPX_CLOSED: return ProxyError(InetError::ProxyFailed, "proxy closed the connection");
        default: return ProxyError(InetError::ProxyFailed, strSocks + "proxy failed");
    }
}

}  // namespace

// pstrProxy must not be null: it receives the choice and is then the source of the value given to
// libcurl.
CURLcode ApplyProxy(CURL* pEasy, const CurlProxyRequest& request, std::string* pstrProxy) {
    static const ProxySettings s_none;
    // A null pSettings acts like default-constructed settings. The fallback is static because the
    // reference has to stay valid for the whole call.
    const ProxySettings& settings = request.pSettings ? *request.pSettings : s_none;
    *pstrProxy = ChooseProxy(settings, request.bSecure, request.strHost);
    CURLcode rc = CURLE_OK;
    // Keeps the first error while the later options are still attempted. libcurl copies string
    // options, so the local strings may go when this function returns.
    auto set = [&rc](CURLcode r) {
        if (rc == CURLE_OK) rc = r;
    };
    // "" turns off libcurl's own reading of the environment: the choice above is the one
    // the reachability check made too.
    set(curl_easy_setopt(pEasy, CURLOPT_PROXY, pstrProxy->c_str()));
    // The options below matter only with a proxy. rc is returned rather than success because
    // switching the proxy off can itself fail.
    if (pstrProxy->empty()) return rc;
    // Redirects to another host are checked against the same list by libcurl.
    const std::string strNoProxy = settings.strNoProxy.empty() ? NoProxyFromEnvironment() : settings.strNoProxy;
    set(curl_easy_setopt(pEasy, CURLOPT_NOPROXY, strNoProxy.c_str()));
    set(curl_easy_setopt(pEasy, CURLOPT_PROXY_SSL_VERIFYPEER, request.bVerifyTls ? 1L : 0L));
    set(curl_easy_setopt(pEasy, CURLOPT_PROXY_SSL_VERIFYHOST, request.bVerifyTls ? 2L : 0L));
    // The CA file set for servers (CURLOPT_CAINFO) does not apply to an https proxy; without this
    // option libcurl uses its default bundle for it.
    if (!settings.strProxyCaFile.empty()) set(curl_easy_setopt(pEasy, CURLOPT_PROXY_CAINFO, settings.strProxyCaFile.c_str()));
    return rc;
}

// Goes from the specific to the general: first result codes that point to the proxy, then the
// CONNECT answer, then the proxy's certificate. The last two are read from the handle because rc
// alone may be a generic receive or TLS error. *pError is written only when true is returned; on
// false, NoteFailure falls back to DescribeCurlFailure.
bool DescribeProxyFailure(CURLcode rc, CURL* pEasy, const std::string& strProxy, InetErrorInfo* pError) {
    if (strProxy.empty()) return false;
    long nErrno = 0, nCode = 0, nVerify = 0;
    curl_easy_getinfo(pEasy, CURLINFO_OS_ERRNO, &nErrno);
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_PROXY:
            *pError = ProxyError(InetError::ProxyFailed, "proxy name not resolved");
            return true;
        case CURLE_COULDNT_CONNECT:
            // Every connection of a proxied request is made to the proxy.
            *pError = nErrno == ECONNREFUSED ? ProxyError(InetError::ProxyFailed, "proxy refused the connection")
                                             : ProxyError(InetError::ProxyFailed, "could not connect to the proxy");
            return true;
        case CURLE_PROXY:
            curl_easy_getinfo(pEasy, CURLINFO_PROXY_ERROR, &nCode);
            *pError = DescribeProxyCode(nCode, strProxy);
            return true;
        default:
            break;
    }
    // Stays 0 when no CONNECT was answered, as for plain http through a proxy, so 0 must not count
    // as a refusal.
    curl_easy_getinfo(pEasy, CURLINFO_HTTP_CONNECTCODE, &nCode);
    // A CONNECT's answer is the proxy's own; some proxies say 401 instead of 407.
    if (nCode == 407 || nCode == 401) {
        *pError = ProxyAuthFailure();
        return true;
    }
    // A 200 means the tunnel stood and the search goes on; a 503 ends here as "proxy refused the
    // tunnel (HTTP 503)".
    if (nCode != 0 && (nCode < 200 || nCode > 299)) {
        *pError = ProxyError(InetError::ProxyFailed, "proxy refused the tunnel (HTTP " + std::to_string(nCode) + ")");
        return true;
    }
    // Kept by libcurl apart from CURLINFO_SSL_VERIFYRESULT, which is about the server's
    // certificate; 0 means no verification error.
    curl_easy_getinfo(pEasy, CURLINFO_PROXY_SSL_VERIFYRESULT, &nVerify);
    if (nVerify != 0) {
        // As permanent as a server's certificate that fails.
        *pError = ProxyError(InetError::TlsVerifyFailed, "TLS to the proxy: certificate verification failed");
        return true;
    }
    return false;
}

// Serves both ways a proxy asks for credentials: a refused CONNECT above, and in Request::Send a
// 407 that came as an ordinary response, which libcurl does not treat as a failure.
InetErrorInfo ProxyAuthFailure() { return ProxyError(InetError::ProxyAuthFailed, "proxy authentication failed"); }

CURLcode ApplyHttpVersion(CURL* pEasy, HttpVersion eVersion) {
    // Any version other than the two HTTP/2 values ends up as 1.1.
    long nVersion = CURL_HTTP_VERSION_1_1;
    if (eVersion == HttpVersion::Http2) nVersion = CURL_HTTP_VERSION_2TLS;  // h2 through ALPN; http:// stays 1.1
    CURLcode rc = CURLE_OK;
    if (eVersion == HttpVersion::Http2PriorKnowledge) {
        nVersion = CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
        // libcurl 7.88 breaks the framing of an h2c connection that a reset easy handle
        // takes up again (the next request fails): each request gets a connection of its own.
        rc = curl_easy_setopt(pEasy, CURLOPT_FORBID_REUSE, 1L);
    }
    // Set even if forbidding reuse failed; the earlier error is the one returned.
    const CURLcode rcVersion = curl_easy_setopt(pEasy, CURLOPT_HTTP_VERSION, nVersion);
    return rc != CURLE_OK ? rc : rcVersion;
}

std::string HttpVersionText(CURL* pEasy) {
    long nVersion = 0;
    if (curl_easy_getinfo(pEasy, CURLINFO_HTTP_VERSION, &nVersion) != CURLE_OK) return std::string();
    switch (nVersion) {
        case CURL_HTTP_VERSION_1_0: return "1.0";
        case CURL_HTTP_VERSION_1_1: return "1.1";
        case CURL_HTTP_VERSION_2_0: return "2";
        case CURL_HTTP_VERSION_3: return "3";
        // Also taken when libcurl reports 0 for an unknown version; Request::Version turns the
        // empty text into false.
        default: return std::string();
    }
}

// Only the parser's verdict counts here, so null is passed in place of a place for the parts.
bool IsProxySupported(const std::string& strText) { return ParseProxyUrl(strText, nullptr); }

}  // namespace Platform
