// A loopback server that answers every request with a response head written by the
// test, byte for byte: for heads the regular test server never produces (a 200 without
// Content-Length to a ranged request, a Content-Range without a total, over-long values).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Serves one connection at a time on its own thread: read a head, record it, send the next
// response, close. A test builds it, points the client at Url() and then looks at Requests().
class CannedHttpServer {
public:
    // Each request gets the next response; the last one repeats.
    explicit CannedHttpServer(std::vector<std::string> responses) : m_responses(std::move(responses)) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t cb = sizeof addr;
        // The port in addr is 0, so the system picks a free one and getsockname reads it back for
        // Url().
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&addr), cb) != 0 || listen(m_fd, 16) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &cb) != 0) {
            throw std::runtime_error("CannedHttpServer: cannot listen");
        }
        m_port = ntohs(addr.sin_port);
        // Started last, because Serve uses the listening socket at once.
        m_thread = std::thread([this] { Serve(); });
    }
    ~CannedHttpServer() {
        m_stop = true;
        // The thread polls m_fd, so it has to end before the socket is closed.
        m_thread.join();
        close(m_fd);
    }
    CannedHttpServer(const CannedHttpServer&) = delete;
    CannedHttpServer& operator=(const CannedHttpServer&) = delete;

    std::string Url(const std::string& strPath) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + strPath;
    }
    // The request heads received, in order.
    std::vector<std::string> Requests() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

private:
    void Serve() {
        size_t nNext = 0;
        while (!m_stop) {
            pollfd pfd{m_fd, POLLIN, 0};
            // The 20 ms limit lets an idle loop notice m_stop.
            if (poll(&pfd, 1, 20) <= 0) continue;
            int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string strHead;
            char buf[4096];
            // A head may arrive in pieces, so reading goes on to the blank line. If the client
            // closes or is silent for 2 seconds, what came so far is recorded and answered.
            while (strHead.find("\r\n\r\n") == std::string::npos) {
                pollfd cfd{fd, POLLIN, 0};
                if (poll(&cfd, 1, 2000) <= 0) break;
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                strHead.append(buf, static_cast<size_t>(n));
            }
            std::string strResponse;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_requests.push_back(strHead);
                // With two responses, requests 0, 1 and 2 get responses 0, 1 and 1. An empty list
                // sends nothing and just closes.
                strResponse = m_responses.empty() ? std::string() : m_responses[std::min(nNext, m_responses.size() - 1)];
            }
            ++nNext;
            for (size_t sent = 0; sent < strResponse.size();) {
                // send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a client
                // that has gone into an error instead of a SIGPIPE.
                ssize_t n = send(fd, strResponse.data() + sent, strResponse.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            // Closing after each response marks the end of a body that has no Content-Length.
            shutdown(fd, SHUT_RDWR);
            close(fd);
        }
    }

    std::vector<std::string> m_responses;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};
