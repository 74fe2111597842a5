// The daemon's listening side: HTTP and WebSocket (Boost.Beast over Asio, one thread),
// optionally TLS. POST /jsonrpc and WebSocket messages at /jsonrpc go to the handler;
// GET / serves the web page. Requests, messages and connections are bounded; a request
// from a page of another origin is answered only when that origin is allowed, and while
// listening on loopback only, only requests addressed to a loopback name are (so that a
// page whose name was made to resolve to 127.0.0.1 cannot drive the daemon).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct RpcServerConfig {
    bool bListenAll = false;        // every interface; otherwise 127.0.0.1 only
    uint16_t nPort = 6800;          // 0: a free one (Port() tells)
    std::string certificate;        // PEM files; both given: TLS
    std::string privateKey;
    size_t nMaxRequestBytes = 2u << 20;   // an HTTP body or a WebSocket message
    size_t nMaxConnections = 64;
    std::vector<std::string> allowedOrigins;  // "*": any
};

class RpcServer {
public:
    // Called on the server's thread with a request's text; returns the answer's text
    // (empty: nothing to answer).
    using Handler = std::function<std::string(const std::string&)>;

    RpcServer(RpcServerConfig config, Handler handler);
    ~RpcServer();
    RpcServer(const RpcServer&) = delete;
    RpcServer& operator=(const RpcServer&) = delete;

    // Binds and starts serving; false with error in words.
    bool Start(std::string& error);
    uint16_t Port() const;
    // Sends message to every open WebSocket. Any thread.
    void Broadcast(const std::string& message);
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
