#include "os/LoopbackSocket.h"

#include "win32/Win32Util.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>

namespace {

SOCKET Sock(intptr_t handle) { return static_cast<SOCKET>(handle); }

bool StartWinsock(std::string& error) {
    static std::once_flag s_once;
    static int s_nResult = 0;
    // WSAStartup runs once per process and returns its error code directly; the stored result
    // makes later calls report the same failure.
    std::call_once(s_once, [] {
        WSADATA data;
        s_nResult = WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (s_nResult != 0) error = "Winsock: " + win32::ErrorText(static_cast<DWORD>(s_nResult));
    return s_nResult == 0;
}

LoopbackSocket::Wait WaitFor(intptr_t handle, short events, int nTimeoutMs) {
    WSAPOLLFD p{};
    p.fd = Sock(handle);
    p.events = events;
    const int r = WSAPoll(&p, 1, nTimeoutMs);
    // A hang-up or socket error also counts as Ready, so the receive or send that follows is what
    // reports it.
    if (r > 0) return LoopbackSocket::Wait::Ready;
    if (r == 0) return LoopbackSocket::Wait::Timeout;
    return LoopbackSocket::Wait::Failed;
}

}  // namespace

LoopbackSocket& LoopbackSocket::operator=(LoopbackSocket&& other) noexcept {
    if (this != &other) {
        Close();
        m_handle = other.m_handle;
        other.m_handle = kNone;
    }
    return *this;
}

bool LoopbackSocket::Listen(uint16_t& nPort, std::string& error) {
    Close();
    if (!StartWinsock(error)) return false;
    const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        error = "socket: " + win32::ErrorText(static_cast<DWORD>(WSAGetLastError()));
        return false;
    }
    m_handle = static_cast<intptr_t>(s);
    // Another program cannot take over the port while the demo listens on it.
    const BOOL one = TRUE;
    // Has to be set before bind to have an effect.
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in addr{};
    // The port stays 0, so bind picks a free one and getsockname reads back which.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 64) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        error = "cannot listen on 127.0.0.1: " + win32::ErrorText(static_cast<DWORD>(WSAGetLastError()));
        Close();
        return false;
    }
    nPort = ntohs(addr.sin_port);
    return true;
}

LoopbackSocket LoopbackSocket::Accept(int nTimeoutMs) {
    if (WaitFor(m_handle, POLLRDNORM, nTimeoutMs) != Wait::Ready) return LoopbackSocket();
    const SOCKET s = accept(Sock(m_handle), nullptr, nullptr);
    if (s == INVALID_SOCKET) return LoopbackSocket();
    // Sends never block: the server waits for room itself.
    u_long nonBlocking = 1;
    ioctlsocket(s, static_cast<long>(FIONBIO), &nonBlocking);
    return LoopbackSocket(static_cast<intptr_t>(s));
}

LoopbackSocket::Wait LoopbackSocket::WaitReadable(int nTimeoutMs) { return WaitFor(m_handle, POLLRDNORM, nTimeoutMs); }

LoopbackSocket::Wait LoopbackSocket::WaitWritable(int nTimeoutMs) { return WaitFor(m_handle, POLLWRNORM, nTimeoutMs); }

long LoopbackSocket::Receive(void* p, size_t cb) {
    // For a non-zero cb, 0 means the peer has closed its side. A non-blocking socket with nothing
    // to read gives -1, so WaitReadable comes first. The cap keeps the length within int.
    const int n = recv(Sock(m_handle), static_cast<char*>(p), static_cast<int>(std::min<size_t>(cb, 1u << 30)), 0);
    if (n >= 0) return n;
    return -1;
}

long LoopbackSocket::SendSome(const void* p, size_t cb) {
    const int n = send(Sock(m_handle), static_cast<const char*>(p), static_cast<int>(std::min<size_t>(cb, 1u << 30)), 0);
    if (n >= 0) return n;
    // A full send buffer is reported as 0, which tells the caller to wait and retry; -1 is a real
    // failure. A positive count may be less than cb.
    return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

void LoopbackSocket::Close() {
    if (m_handle == kNone) return;
    closesocket(Sock(m_handle));
    m_handle = kNone;
}
