// The session's proxy choices in WinINet's terms: a proxy list and a bypass list on the
// session handle, the proxy's credentials on each request.
#pragma once
#include "Platform/Inet.h"

#include <windows.h>
#include <wininet.h>

#include <string>

namespace Platform {

// Sets the proxy (an option, else all_proxy / https_proxy / http_proxy) and the HTTP
// version on the session; with no proxy named, the system's configuration stays. False
// when WinINet refuses it.
bool ApplySessionProxy(::HINTERNET hInternet, const SessionOptions& options);

// The credentials of the proxy URL (UTF-8) on a request; nothing without any.
void ApplyRequestProxyCredentials(::HINTERNET hRequest, const std::string& strProxy);

// The proxy URL the session uses, UTF-8, empty for the system's.
std::string SessionProxyUrl(const SessionOptions& options);

}  // namespace Platform
