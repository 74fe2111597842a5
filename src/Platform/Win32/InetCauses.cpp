// Winsock's headers before <windows.h>, which would bring the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "InetCauses.h"

#include "Platform/Utf8.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace Platform {

namespace {

// Verdict bits that WinINet (Wine's, at least) adds to INTERNET_OPTION_SECURITY_FLAGS after
// a failed check; no SDK header names them.
constexpr DWORD kIssuerInvalid = 0x01000000;
constexpr DWORD kNameInvalid = 0x02000000;
constexpr DWORD kDateInvalid = 0x04000000;

InetErrorInfo Cause(InetError e, const char* pszText) { return InetErrorInfo{e, Utf8ToUtf16(pszText)}; }

struct AddressList {
    ADDRINFOW* p = nullptr;
    ~AddressList() {
        if (p) FreeAddrInfoW(p);
    }
};

struct SocketHandle {
    SOCKET s = INVALID_SOCKET;
    ~SocketHandle() {
        if (s != INVALID_SOCKET) closesocket(s);
    }
};

// WSAECONNREFUSED, WSAETIMEDOUT or another error of one non-blocking connect.
int ConnectError(const ADDRINFOW& address, uint32_t dwTimeoutMs) {
    SocketHandle sock;
    sock.s = socket(address.ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (sock.s == INVALID_SOCKET) return WSAGetLastError();
    u_long nNonBlocking = 1;
    ioctlsocket(sock.s, static_cast<long>(FIONBIO), &nNonBlocking);
    if (connect(sock.s, address.ai_addr, static_cast<int>(address.ai_addrlen)) == 0) return 0;
    const int nError = WSAGetLastError();
    if (nError != WSAEWOULDBLOCK) return nError;
    WSAPOLLFD poll{};
    poll.fd = sock.s;
    poll.events = POLLWRNORM;
    const int n = WSAPoll(&poll, 1, static_cast<INT>(dwTimeoutMs));
    if (n == 0) return WSAETIMEDOUT;
    if (n < 0) return WSAGetLastError();
    int nSoError = 0;
    int cb = sizeof(nSoError);
    getsockopt(sock.s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&nSoError), &cb);
    return nSoError;
}

bool UsesProxy(::HINTERNET hSession) {
    DWORD cb = 0;
    InternetQueryOptionW(hSession, INTERNET_OPTION_PROXY, nullptr, &cb);
    if (cb < sizeof(INTERNET_PROXY_INFO)) return false;
    std::vector<unsigned char> buffer(cb);
    if (!InternetQueryOptionW(hSession, INTERNET_OPTION_PROXY, buffer.data(), &cb)) return false;
    const auto* pInfo = reinterpret_cast<const INTERNET_PROXY_INFO*>(buffer.data());
    return pInfo->dwAccessType == INTERNET_OPEN_TYPE_PROXY;
}

// The issuer and subject WinINet read from the server's certificate are the same. The
// texts are compared as allocated: some versions fill them in ANSI even for the W call.
bool IsSelfSigned(::HINTERNET hRequest) {
    INTERNET_CERTIFICATE_INFO info{};
    DWORD cb = sizeof(info);
    if (!InternetQueryOptionW(hRequest, INTERNET_OPTION_SECURITY_CERTIFICATE_STRUCT, &info, &cb)) return false;
    const SIZE_T cbSubject = info.lpszSubjectInfo ? LocalSize(info.lpszSubjectInfo) : 0;
    const bool bSame = cbSubject != 0 && info.lpszIssuerInfo && LocalSize(info.lpszIssuerInfo) == cbSubject &&
                       std::memcmp(info.lpszSubjectInfo, info.lpszIssuerInfo, cbSubject) == 0;
    for (LPWSTR p : {info.lpszSubjectInfo, info.lpszIssuerInfo, info.lpszProtocolName, info.lpszSignatureAlgName,
                     info.lpszEncryptionAlgName}) {
        if (p) LocalFree(p);
    }
    return bSame;
}

}  // namespace

InetErrorInfo ConnectFailureCause(::HINTERNET hSession, const std::wstring& strHost, uint16_t nPort,
                                  uint32_t dwTimeoutMs) {
    const InetErrorInfo other = Cause(InetError::ConnectFailed, "could not connect");
    if (UsesProxy(hSession)) return other;
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return other;
    struct Cleanup {
        ~Cleanup() { WSACleanup(); }
    } cleanup;
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    AddressList addresses;
    const std::wstring strPort = std::to_wstring(nPort);
    if (GetAddrInfoW(strHost.c_str(), strPort.c_str(), &hints, &addresses.p) != 0)
        return Cause(InetError::NameNotResolved, "name not resolved");
    // Windows answers a refused connect after its own retries (about a second on loopback).
    const uint32_t dwWaitMs = std::min<uint32_t>(dwTimeoutMs, 5000);
    bool bTimedOut = false;
    for (const ADDRINFOW* p = addresses.p; p; p = p->ai_next) {
        const int nError = ConnectError(*p, dwWaitMs);
        if (nError == WSAECONNREFUSED) return Cause(InetError::ConnectionRefused, "connection refused");
        if (nError == WSAETIMEDOUT) bTimedOut = true;
    }
    return bTimedOut ? Cause(InetError::TimedOut, "timed out") : other;
}

InetErrorInfo CertificateFailureCause(::HINTERNET hRequest, const InetErrorInfo& fallback) {
    DWORD dwFlags = 0, cb = sizeof(dwFlags);
    if (!InternetQueryOptionW(hRequest, INTERNET_OPTION_SECURITY_FLAGS, &dwFlags, &cb)) return fallback;
    // The checks that failed, as WinINet records them on the request (the IGNORE flags
    // are not set: verification is on whenever this is asked).
    if (dwFlags & (SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | kDateInvalid))
        return Cause(InetError::TlsExpired, "TLS: certificate has expired");
    if (dwFlags & (SECURITY_FLAG_IGNORE_CERT_CN_INVALID | kNameInvalid))
        return Cause(InetError::TlsHostMismatch, "TLS: host name mismatch");
    if (dwFlags & (SECURITY_FLAG_IGNORE_UNKNOWN_CA | kIssuerInvalid)) {
        return IsSelfSigned(hRequest) ? Cause(InetError::TlsSelfSigned, "TLS: self-signed certificate")
                                      : Cause(InetError::TlsUnknownIssuer, "TLS: unknown issuer");
    }
    return fallback;
}

}  // namespace Platform
