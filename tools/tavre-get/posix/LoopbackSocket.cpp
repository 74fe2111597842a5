/*
 * Runs a loopback TCP listener and its connections, each object being the single owner of one
 * descriptor: a move leaves the source at kNone, for which Close does nothing. Listen comes first,
 * then Accept hands out connections, on which WaitReadable goes with Receive and WaitWritable with
 * SendSome. The waits go through poll with the caller's timeout.
 */
#include "os/LoopbackSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int Fd(intptr_t handle) { return static_cast<int>(handle); }

LoopbackSocket::Wait WaitFor(intptr_t handle, short events, int nTimeoutMs) {
    // A signal that interrupts poll starts the wait again with the full timeout, so it can last
    // longer than nTimeoutMs. Ready also covers an error or hang-up, which poll reports unasked;
    // the next receive or send then shows it.
    for (;;) {
        pollfd p{Fd(handle), events, 0};
        const int r = ::poll(&p, 1, nTimeoutMs);
        if (r > 0) return LoopbackSocket::Wait::Ready;
        if (r == 0) return LoopbackSocket::Wait::Timeout;
        if (errno != EINTR) return LoopbackSocket::Wait::Failed;
    }
}

} // namespace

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
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // Stored before bind, so that Close in the failure branch below frees the descriptor.
    m_handle = fd;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose; getsockname then puts the chosen port into addr, in network
    // byte order.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        error = std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno);
        Close();
        return false;
    }
    nPort = ntohs(addr.sin_port);
    return true;
}

LoopbackSocket LoopbackSocket::Accept(int nTimeoutMs) {
    pollfd p{Fd(m_handle), POLLIN, 0};
    // A timeout, an interrupting signal and a failure look the same to the caller: an empty
    // socket.
    if (::poll(&p, 1, nTimeoutMs) <= 0) return LoopbackSocket();
    const int fd = ::accept4(Fd(m_handle), nullptr, nullptr, SOCK_CLOEXEC);
    return fd < 0 ? LoopbackSocket() : LoopbackSocket(fd);
}

LoopbackSocket::Wait LoopbackSocket::WaitReadable(int nTimeoutMs) { return WaitFor(m_handle, POLLIN, nTimeoutMs); }

LoopbackSocket::Wait LoopbackSocket::WaitWritable(int nTimeoutMs) { return WaitFor(m_handle, POLLOUT, nTimeoutMs); }

long LoopbackSocket::Receive(void* p, size_t cb) { return static_cast<long>(::recv(Fd(m_handle), p, cb, 0)); }

long LoopbackSocket::SendSome(const void* p, size_t cb) {
    // MSG_NOSIGNAL: a client that went away is an error here, not a SIGPIPE.
    const ssize_t n = ::send(Fd(m_handle), p, cb, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    // A full send buffer or an interruption counts as nothing sent, so the caller can wait and
    // offer the same bytes again.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

void LoopbackSocket::Close() {
    if (m_handle == kNone) return;
    ::close(Fd(m_handle));
    m_handle = kNone;
}
