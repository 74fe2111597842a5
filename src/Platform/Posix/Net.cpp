// Connected state, A lookup and ICMP echo: the real implementations behind Services.
#include "Platform/Net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <ifaddrs.h>
#include <linux/errqueue.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <vector>

namespace Platform {

namespace {

using Clock = std::chrono::steady_clock;

// These extend the PING_ codes in Net.h; UnreachableStatus and ErrorStatus return them, and they
// reach the caller in dwStatus.
constexpr uint32_t kIpDestProtUnreachable = 11004;
constexpr uint32_t kIpDestPortUnreachable = 11005;
constexpr uint32_t kIpPacketTooBig = 11009;
constexpr uint32_t kIpTtlExpiredTransit = 11013;

// Owns a descriptor so that each return path in Ping closes it. A negative one is accepted and
// ignored; copying is disabled because two owners would close the same number twice.
class Socket {
public:
    explicit Socket(int fd) : m_fd(fd) {}
    ~Socket() {
        if (m_fd >= 0) close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Shared by all threads, so pings running at once get different sequence numbers; it wraps from
// 65535 to 0.
std::atomic<uint16_t> g_nSequence{0};

// The Internet checksum: big-endian 16-bit words are added, carries folded back in, and the result
// inverted. Bytes 08 00 00 00 00 01 00 02 add up to 0x0803 and give 0xf7fc. The checksum field
// must be zero while this runs.
uint16_t Checksum(const uint8_t* p, size_t cb) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < cb; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero.
    if (cb & 1) sum += static_cast<uint32_t>(p[cb - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return htons(static_cast<uint16_t>(~sum));
}

// An unprivileged ICMP datagram socket where the system permits one, else a raw socket.
int OpenIcmpSocket(bool* pbRaw) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    *pbRaw = false;
    if (fd >= 0) {
        int on = 1;
        setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on));  // unreachable reports
        return fd;
    }
    // If this attempt fails too, its errno is the one Ping reports.
    fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    *pbRaw = fd >= 0;
    return fd;
}

uint32_t UnreachableStatus(uint8_t nCode) {
    switch (nCode) {
        case ICMP_NET_UNREACH:
        case ICMP_NET_UNKNOWN:
        case ICMP_NET_ANO:
        case ICMP_NET_UNR_TOS: return PING_DEST_NET_UNREACHABLE;
        case ICMP_PROT_UNREACH: return kIpDestProtUnreachable;
        case ICMP_PORT_UNREACH: return kIpDestPortUnreachable;
        case ICMP_FRAG_NEEDED: return kIpPacketTooBig;
        // Host unreachable, host unknown and the remaining codes share this status.
        default: return PING_DEST_HOST_UNREACHABLE;
    }
}

// The status an ICMP error message stands for, 0 when it is none we report.
uint32_t ErrorStatus(uint8_t nType, uint8_t nCode) {
    if (nType == ICMP_DEST_UNREACH) return UnreachableStatus(nCode);
    if (nType == ICMP_TIME_EXCEEDED) return kIpTtlExpiredTransit;
    return 0;
}

// The address is in network order, the id and sequence in host order. Both the round trip and the
// deadline are measured from sent.
struct Echo {
    uint32_t dwAddress;
    uint16_t nId;
    uint16_t nSequence;
    bool bRaw;
    Clock::time_point sent;
};

bool MatchesEcho(const Echo& echo, const icmphdr& h) {
    // A raw socket sees ICMP traffic of other processes, so the id must match as well. On a
    // datagram socket the kernel puts in its own id and delivers only matching replies, so
    // comparing with nId would reject them.
    return ntohs(h.un.echo.sequence) == echo.nSequence && (!echo.bRaw || ntohs(h.un.echo.id) == echo.nId);
}

void SetReply(PingResult* pResult, uint32_t dwStatus, const Echo& echo) {
    // An unreachable or expired report also counts as a reply: bReplied tells that an answer came,
    // dwStatus which one. Part milliseconds are cut off, so a fast local reply may show 0.
    pResult->bReplied = true;
    pResult->dwStatus = dwStatus;
    pResult->dwError = 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - echo.sent).count();
    pResult->dwRoundTripMs = static_cast<uint32_t>(ms);
}

// Datagram sockets report ICMP errors for our echo on the error queue.
bool ReadErrorQueue(int fd, const Echo& echo, PingResult* pResult) {
    uint8_t data[512];
    uint8_t control[512];
    iovec iov{data, sizeof(data)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    // MSG_DONTWAIT keeps this from blocking when the queue is empty; Ping does all the waiting in
    // poll.
    if (recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
        sock_extended_err err;
        // Copied out, since the control buffer is a plain byte array with no promised alignment
        // for the structure.
        std::memcpy(&err, CMSG_DATA(c), sizeof(err));
        // Errors raised on this machine are passed over; only those received as ICMP messages have
        // a type and code to translate.
        if (err.ee_origin != SO_EE_ORIGIN_ICMP) continue;
        uint32_t dwStatus = ErrorStatus(err.ee_type, err.ee_code);
        if (dwStatus == 0) continue;
        SetReply(pResult, dwStatus, echo);
        return true;
    }
    return false;
}

// One received ICMP message (after the IP header for a raw socket): our echo reply, or
// an error message that quotes our echo request.
bool TakeMessage(const uint8_t* p, size_t cb, const Echo& echo, PingResult* pResult) {
    if (cb < sizeof(icmphdr)) return false;
    icmphdr h;
    std::memcpy(&h, p, sizeof(h));
    if (h.type == ICMP_ECHOREPLY) {
        if (!MatchesEcho(echo, h)) return false;
        SetReply(pResult, PING_SUCCESS, echo);
        return true;
    }
    uint32_t dwStatus = ErrorStatus(h.type, h.code);
    // For a datagram socket such errors come through ReadErrorQueue instead. Our own request,
    // which a raw socket can see when pinging this machine, has status 0 and is dropped here too.
    if (dwStatus == 0 || !echo.bRaw) return false;
    const uint8_t* pQuoted = p + sizeof(icmphdr);
    size_t cbQuoted = cb - sizeof(icmphdr);
    if (cbQuoted < sizeof(iphdr)) return false;
    // The low four bits give the IP header length in 32-bit words: 0x45 means 5 * 4 = 20 bytes.
    // The quoted ICMP header follows, so at least 28 quoted bytes are needed in that case.
    size_t cbIp = static_cast<size_t>(pQuoted[0] & 0x0f) * 4;
    if (cbQuoted < cbIp + sizeof(icmphdr)) return false;
    icmphdr quoted;
    std::memcpy(&quoted, pQuoted + cbIp, sizeof(quoted));
    if (quoted.type != ICMP_ECHO || !MatchesEcho(echo, quoted)) return false;
    SetReply(pResult, dwStatus, echo);
    return true;
}

// False covers both "nothing to read" and "a message for someone else"; in either case Ping goes
// on waiting.
bool ReadMessage(int fd, const Echo& echo, PingResult* pResult) {
    uint8_t buffer[2048];
    sockaddr_in from{};
    socklen_t cbFrom = sizeof(from);
    ssize_t cb = recvfrom(fd, buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &cbFrom);
    if (cb <= 0) return false;
    size_t nOffset = 0;
    // Raw IPv4 sockets deliver the IP header first, datagram sockets start at the ICMP header. The
    // length check keeps the subtraction below from wrapping.
    if (echo.bRaw) {
        nOffset = static_cast<size_t>(buffer[0] & 0x0f) * 4;
        if (static_cast<size_t>(cb) < nOffset) return false;
    }
    return TakeMessage(buffer + nOffset, static_cast<size_t>(cb) - nOffset, echo, pResult);
}

bool SendEcho(int fd, const Echo& echo, const void* pPayload, uint32_t cbPayload) {
    std::vector<uint8_t> packet(sizeof(icmphdr) + cbPayload);
    icmphdr h{};
    h.type = ICMP_ECHO;
    h.un.echo.id = htons(echo.nId);  // a datagram socket puts in its own
    h.un.echo.sequence = htons(echo.nSequence);
    std::memcpy(packet.data(), &h, sizeof(h));
    if (cbPayload) std::memcpy(packet.data() + sizeof(h), pPayload, cbPayload);
    // Summed over header and payload while the checksum field is still zero from h{}, then copied
    // into its place.
    uint16_t sum = Checksum(packet.data(), packet.size());
    std::memcpy(packet.data() + offsetof(icmphdr, checksum), &sum, sizeof(sum));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = echo.dwAddress;
    ssize_t cb = sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    return cb == static_cast<ssize_t>(packet.size());
}

}  // namespace

bool Services::IsConnected() {
    ifaddrs* pList = nullptr;
    if (getifaddrs(&pList) != 0) return false;
    bool bConnected = false;
    for (ifaddrs* p = pList; p && !bConnected; p = p->ifa_next) {
        // An interface can be listed without an address, so the pointer is tested before its
        // family is read. No traffic is sent to find out.
        if (!p->ifa_addr || !(p->ifa_flags & IFF_UP)) continue;
        int family = p->ifa_addr->sa_family;
        bConnected = family == AF_INET || family == AF_INET6;
    }
    freeifaddrs(pList);
    return bConnected;
}

bool Services::ResolveIPv4(const std::string& strHost) {
    if (strHost.empty()) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pResult = nullptr;
    // On failure there is no list to free. Only the existence of an address is reported, and the
    // call blocks until the resolver answers.
    if (getaddrinfo(strHost.c_str(), nullptr, &hints, &pResult) != 0) return false;
    bool bFound = pResult != nullptr;
    freeaddrinfo(pResult);
    return bFound;
}

bool Services::ResolveHost(const std::string& strHost) {
    if (strHost.empty()) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;  // a host with only AAAA records is as reachable as any
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pResult = nullptr;
    if (getaddrinfo(strHost.c_str(), nullptr, &hints, &pResult) != 0) return false;
    bool bFound = pResult != nullptr;
    freeaddrinfo(pResult);
    return bFound;
}

int Services::ResolveHostError(const std::string& strHost) {
    if (strHost.empty()) return ENOENT;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pResult = nullptr;
    const int rc = getaddrinfo(strHost.c_str(), nullptr, &hints, &pResult);
    if (rc == 0) {
        const bool bFound = pResult != nullptr;
        freeaddrinfo(pResult);
        return bFound ? 0 : ENOENT;
    }
    // EAI_AGAIN: the resolver gave no answer; EAI_SYSTEM: it could not be asked.
    return rc == EAI_AGAIN || rc == EAI_SYSTEM ? EAGAIN : ENOENT;
}

// Sends one echo and waits for its answer. With bReplied set, dwStatus holds the outcome;
// otherwise dwError tells why there is none, and bNoHandle marks the case where no socket could be
// opened.
PingResult Services::Ping(uint32_t dwAddressNetworkOrder, const void* pPayload, uint32_t cbPayload,
                          uint32_t dwTimeoutMs) {
    PingResult result;
    // 65000 bytes plus the 8-byte ICMP and a 20-byte IP header make 65028, within the 65535 an
    // IPv4 packet can hold.
    if (cbPayload > 65000 || (cbPayload && !pPayload)) {
        result.dwError = EINVAL;
        return result;
    }
    bool bRaw = false;
    Socket sock(OpenIcmpSocket(&bRaw));
    if (sock.get() < 0) {
        result.dwError = static_cast<uint32_t>(errno);
        result.bNoHandle = true;
        return result;
    }
    Echo echo{dwAddressNetworkOrder, static_cast<uint16_t>(getpid() & 0xffff), ++g_nSequence, bRaw, Clock::now()};
    if (!SendEcho(sock.get(), echo, pPayload, cbPayload)) {
        result.dwError = static_cast<uint32_t>(errno);
        return result;
    }
    // Fixed once, so unrelated messages and interrupted polls use up the waiting time instead of
    // starting it again.
    const auto deadline = echo.sent + std::chrono::milliseconds(dwTimeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // A negative value would make poll wait without limit.
        if (left < 0) left = 0;
        pollfd pfd{sock.get(), POLLIN, 0};
        int n = poll(&pfd, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result.dwError = static_cast<uint32_t>(errno);
            return result;
        }
        if (n == 0) break;
        if ((pfd.revents & POLLERR) && ReadErrorQueue(sock.get(), echo, &result)) return result;
        if ((pfd.revents & POLLIN) && ReadMessage(sock.get(), echo, &result)) return result;
        // With no time left, one last look has been taken. This also lets a time-out of 0 poll
        // once, and stops a stream of unrelated messages from keeping the loop alive.
        if (left == 0) break;
    }
    result.dwError = PING_REQ_TIMED_OUT;
    return result;
}

}  // namespace Platform
