// The session's proxy choices in WinINet's terms: a proxy list and a bypass list on the
// session handle, the proxy's credentials on each request.
#pragma once
#include "Platform/Inet.h"

#include <windows.h>
#include <wininet.h>

#include <string>

namespace Platform {

// WinINet's proxy and bypass lists for the proxy the options name (an option, else
// all_proxy / https_proxy / http_proxy); false when they name none that WinINet can use
// (the system's configuration stays).
bool ProxyListsFor(const SessionOptions& options, std::wstring* pstrProxy, std::wstring* pstrBypass);

// Asks for HTTP/2 on the session handle where the system has it.
void ApplyHttpVersion(::HINTERNET hInternet, HttpVersion eVersion);

// The credentials of the proxy URL (UTF-8) on a request; nothing without any.
void ApplyRequestProxyCredentials(::HINTERNET hRequest, const std::string& strProxy);

// The proxy URL the session uses, UTF-8, empty for the system's.
std::string SessionProxyUrl(const SessionOptions& options);

}  // namespace Platform
