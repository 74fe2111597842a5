// A TCP socket on 127.0.0.1 for the demo's server: a listener, or a connection it
// accepted. Waits end after a timeout so the server can look at its stop flag.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

class LoopbackSocket {
public:
    enum class Wait { Ready, Timeout, Failed };

    LoopbackSocket() = default;
    ~LoopbackSocket() { Close(); }
    LoopbackSocket(LoopbackSocket&& other) noexcept : m_handle(other.m_handle) { other.m_handle = kNone; }
    LoopbackSocket& operator=(LoopbackSocket&& other) noexcept;
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    // Listens on 127.0.0.1 at a port the system picks (nPort).
    bool Listen(uint16_t& nPort, std::string& error);
    // The next connection to arrive within nTimeoutMs; an empty socket when none did.
    LoopbackSocket Accept(int nTimeoutMs);

    bool IsOpen() const { return m_handle != kNone; }
    Wait WaitReadable(int nTimeoutMs);
    Wait WaitWritable(int nTimeoutMs);
    // Bytes received; 0 when the peer closed, -1 on an error.
    long Receive(void* p, size_t cb);
    // Bytes sent without blocking; 0 when nothing could go now, -1 on an error (a peer
    // that went away is one, never a signal).
    long SendSome(const void* p, size_t cb);
    void Close();

private:
    static constexpr intptr_t kNone = -1;
    explicit LoopbackSocket(intptr_t handle) : m_handle(handle) {}

    intptr_t m_handle = kNone;  // the system's descriptor or socket handle
};
