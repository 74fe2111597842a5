// Causes WinINet does not tell apart itself: why a connection could not be made, and which
// check a server's certificate failed.
#pragma once
#include "Platform/Inet.h"

#include <windows.h>
#include <wininet.h>

#include <string>

namespace Platform {

// For ERROR_INTERNET_CANNOT_CONNECT: one connect of the layer's own to the server says
// refused, timed out or (anything else) could not connect. Through a proxy (the session's
// settings name one) it is always "could not connect": the server was not the peer.
InetErrorInfo ConnectFailureCause(::HINTERNET hSession, const std::wstring& strHost, uint16_t nPort,
                                  uint32_t dwTimeoutMs);

// For a certificate error on the request: the flags WinINet left on the handle name the
// check that failed (expired, other host, unknown or self-signed issuer); else fallback.
InetErrorInfo CertificateFailureCause(::HINTERNET hRequest, const InetErrorInfo& fallback);

}  // namespace Platform
