// The proxy and HTTP version settings of a session applied to one libcurl easy handle,
// and the failures a proxy causes, named as the proxy's.
#pragma once
#include "Platform/Inet.h"
#include "Platform/ProxyConfig.h"

#include <curl/curl.h>

#include <string>

namespace Platform {

struct CurlProxyRequest {
    const ProxySettings* pSettings = nullptr;
    bool bVerifyTls = true;
    bool bSecure = false;    // https to the server
    std::string strHost;     // the server's host
};

// Sets the proxy (or none: the environment is read here, not by libcurl) and returns
// through *pstrProxy the one the request goes through, empty for none.
CURLcode ApplyProxy(CURL* pEasy, const CurlProxyRequest& request, std::string* pstrProxy);

// A transfer through the proxy strProxy that failed because of it: the cause, named as
// the proxy's. False when the failure is none of the proxy's.
bool DescribeProxyFailure(CURLcode rc, CURL* pEasy, const std::string& strProxy, InetErrorInfo* pError);

// The failure of an answer that a plain-HTTP proxy gave instead of the server (407).
InetErrorInfo ProxyAuthFailure();

CURLcode ApplyHttpVersion(CURL* pEasy, HttpVersion eVersion);

// The version the answer came in: "1.0", "1.1", "2", "3"; empty when unknown.
std::string HttpVersionText(CURL* pEasy);

}  // namespace Platform
