// Connected state, name look-ups and ICMP echo over the system's own services.
#include "Platform/Net.h"

#include "Platform/Utf8.h"
#include "Win32Error.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <icmpapi.h>
#include <windns.h>

#include <cerrno>

#include <vector>

namespace Platform {

namespace {

// IP_* reply statuses occupy 11000..11050; other codes are system errors.
constexpr DWORD kIpStatusBase = 11000;
constexpr DWORD kIpStatusLast = 11050;

uint32_t EchoError(DWORD dwError) {
    if (dwError >= kIpStatusBase && dwError <= kIpStatusLast) return dwError;
    return static_cast<uint32_t>(ErrnoFromWin32(dwError));
}

bool IsLocalhost(const std::string& strHost) {
    if (strHost.size() != 9) return false;
    for (size_t i = 0; i < 9; ++i) {
        char ch = strHost[i];
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        if (ch != "localhost"[i]) return false;
    }
    return true;
}

bool IsIPv6Literal(const std::string& strHost) {
    in6_addr addr;
    return strHost.find(':') != std::string::npos && inet_pton(AF_INET6, strHost.c_str(), &addr) == 1;
}

// An address of the family for the name, from the system's resolver: the hosts file
// and the resolver's cache answer as they do for every other program.
bool HasAddress(const std::string& strHost, int nFamily) {
    static const bool bWinsock = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!bWinsock) return false;
    ADDRINFOW hints{};
    hints.ai_family = nFamily;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* pResult = nullptr;
    if (GetAddrInfoW(Utf8ToUtf16(strHost).c_str(), nullptr, &hints, &pResult) != 0) return false;
    const bool bFound = pResult != nullptr;
    FreeAddrInfoW(pResult);
    return bFound;
}

// 0 with a record, ENOENT for a name without one, EAGAIN when no server answered.
int RecordError(const std::string& strHost, WORD wType) {
    PDNS_RECORD pRecords = nullptr;
    const std::wstring strName(strHost.begin(), strHost.end());
    const DNS_STATUS status = DnsQuery_W(strName.c_str(), wType, DNS_QUERY_BYPASS_CACHE, nullptr, &pRecords, nullptr);
    if (status == DNS_ERROR_RCODE_NAME_ERROR || status == DNS_INFO_NO_RECORDS) return ENOENT;
    if (status != 0) return EAGAIN;
    bool bFound = false;
    for (PDNS_RECORD p = pRecords; p && !bFound; p = p->pNext) bFound = p->wType == wType;
    DnsRecordListFree(pRecords, DnsFreeRecordList);
    return bFound ? 0 : ENOENT;
}

// Bytes of the reply buffer: one reply with the echoed payload and room for an ICMP
// error's data (60 bytes for the 12-byte payload).
DWORD ReplyBufferBytes(uint32_t cbPayload) { return static_cast<DWORD>(sizeof(ICMP_ECHO_REPLY) + cbPayload + 8); }

class IcmpHandle {
public:
    IcmpHandle() : m_h(IcmpCreateFile()) {}
    ~IcmpHandle() {
        if (m_h != INVALID_HANDLE_VALUE) IcmpCloseHandle(m_h);
    }
    IcmpHandle(const IcmpHandle&) = delete;
    IcmpHandle& operator=(const IcmpHandle&) = delete;
    HANDLE get() const { return m_h; }

private:
    HANDLE m_h;
};

}  // namespace

bool Services::IsConnected() {
    ULONG cb = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int nTry = 0; nTry < 3 && rc == ERROR_BUFFER_OVERFLOW; ++nTry) {
        buffer.resize(cb);
        rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                  nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &cb);
    }
    if (rc != NO_ERROR) return false;
    // Some adapter is up and has an address; loopback counts, so loopback downloads work offline.
    for (auto* p = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); p; p = p->Next) {
        if (p->OperStatus == IfOperStatusUp && p->FirstUnicastAddress != nullptr) return true;
    }
    return false;
}

bool Services::ResolveIPv4(const std::string& strHost) {
    if (strHost.empty()) return false;
    // A dotted address and localhost are answered here.
    if (ParseIPv4(strHost, nullptr) || IsLocalhost(strHost)) return true;
    return HasAddress(strHost, AF_INET);
}

bool Services::ResolveHost(const std::string& strHost) {
    if (strHost.empty()) return false;
    if (ParseIPv4(strHost, nullptr) || IsLocalhost(strHost) || IsIPv6Literal(strHost)) return true;
    return HasAddress(strHost, AF_UNSPEC);
}

int Services::ResolveHostError(const std::string& strHost) {
    if (strHost.empty()) return ENOENT;
    if (ParseIPv4(strHost, nullptr) || IsLocalhost(strHost) || IsIPv6Literal(strHost)) return 0;
    const int nA = RecordError(strHost, DNS_TYPE_A);
    return nA == 0 ? 0 : RecordError(strHost, DNS_TYPE_AAAA) == 0 ? 0 : nA;
}

PingResult Services::Ping(uint32_t dwAddressNetworkOrder, const void* pPayload, uint32_t cbPayload,
                          uint32_t dwTimeoutMs) {
    PingResult result;
    if (cbPayload > 65000 || (cbPayload && !pPayload)) {
        result.dwError = EINVAL;
        return result;
    }
    IcmpHandle icmp;
    if (icmp.get() == INVALID_HANDLE_VALUE) {
        result.dwError = EchoError(GetLastError());
        result.bNoHandle = true;
        return result;
    }
    std::vector<unsigned char> reply(ReplyBufferBytes(cbPayload));
    const DWORD nReplies =
        IcmpSendEcho2(icmp.get(), nullptr, nullptr, nullptr, dwAddressNetworkOrder, const_cast<void*>(pPayload),
                      static_cast<WORD>(cbPayload), nullptr, reply.data(), static_cast<DWORD>(reply.size()), dwTimeoutMs);
    if (nReplies == 0) {
        result.dwError = EchoError(GetLastError());
        return result;
    }
    const auto* pReply = reinterpret_cast<const ICMP_ECHO_REPLY*>(reply.data());
    result.bReplied = true;
    result.dwStatus = pReply->Status;
    result.dwRoundTripMs = pReply->RoundTripTime;
    return result;
}

}  // namespace Platform
