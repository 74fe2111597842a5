// The demo's HTTP server: serves one generated file on 127.0.0.1 (an ephemeral port)
// with byte ranges (206 with Content-Range, 416 past the end) and keep-alive
// connections, one thread per connection. Nothing else is listened on or reached.
#pragma once
#include "demo/DemoContent.h"
#include "os/LoopbackSocket.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

class DemoServer {
public:
    // path: the file's URL path, for example "/demo.bin".
    DemoServer(const DemoContent& content, std::string path);
    ~DemoServer();
    DemoServer(const DemoServer&) = delete;
    DemoServer& operator=(const DemoServer&) = delete;

    bool Start(std::string& error);
    void Stop();
    uint16_t Port() const { return m_nPort; }
    std::string Url() const;
    uint64_t BodyBytesSent() const { return m_nBodyBytes.load(); }

private:
    void AcceptLoop();
    void Serve(LoopbackSocket& connection);
    bool ReadHead(LoopbackSocket& connection, std::string& buffer, std::string& head);
    bool Answer(LoopbackSocket& connection, const std::string& head, bool& bKeepAlive);
    bool SendAll(LoopbackSocket& connection, const void* p, size_t cb);
    bool SendBody(LoopbackSocket& connection, uint64_t nFrom, uint64_t nLength);

    const DemoContent& m_content;
    std::string m_path;
    LoopbackSocket m_listener;
    uint16_t m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::atomic<uint64_t> m_nBodyBytes{0};
    std::thread m_acceptThread;
    std::mutex m_mutex;
    std::list<std::thread> m_connections;
};
