/*
 * Serves JSON-RPC over HTTP and WebSocket, along with the daemon's web pages, on one thread that
 * runs the io_context. An accepted socket goes through a TLS handshake if a certificate is set and
 * then becomes an HttpSession, which checks host and origin and answers from the handler or the
 * pages, or hands its stream to a WsSession. Broadcast may be called from other threads, because
 * it only posts work to the server's thread. Sessions keep themselves alive through their pending
 * operations and share their state through Shared. Start has to succeed before anything is served,
 * and Stop ends the thread.
 */
#include "daemon/RpcServer.h"

#include "daemon/WebPages.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <pthread.h>
#include <cctype>
#include <deque>
#include <optional>
#include <set>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kMaxQueuedMessages = 1000;  // a WebSocket that reads no more is closed
// Limits the TLS handshake and the wait for each HTTP request. A WebSocket turns it off and uses
// timeouts of its own.
constexpr auto kHttpTimeout = std::chrono::seconds(30);

std::string Lower(std::string text) {
    // The unsigned char matters: std::tolower is undefined for negative values, which a plain char
    // can have.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// "127.0.0.1:6800", "localhost", "[::1]:6800": a name that can only mean this machine.
bool IsLoopbackHost(const std::string& hostHeader) {
    std::string host = Lower(hostHeader);
    // Cuts off the port: "[::1]:6800" becomes "[::1]" and "localhost:6800" becomes "localhost". If
    // the closing bracket is missing, npos + 1 wraps to 0, which leaves an empty name that matches
    // nothing.
    if (!host.empty() && host.front() == '[') host = host.substr(0, host.find(']') + 1);
    else host = host.substr(0, host.find(':'));
    return host == "localhost" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

} // namespace

namespace {

// What the sessions share: the settings, the handler, the count of connections and the
// open WebSockets. Touched on the server's thread only, but for the count. The sessions
// hold it, not the server's io_context, so that nothing holds itself.
struct Shared {
    RpcServerConfig config;
    RpcServer::Handler handler;
    bool bTls = false;
    std::atomic<size_t> nConnections{0};
    // Each pointer leads to the m_send of a living WsSession, whose destructor takes it out again.
    std::set<std::function<void(const std::shared_ptr<const std::string>&)>*> sockets;

    bool OwnOrigin(const std::string& origin, const std::string& host) const {
        return Lower(origin) == (bTls ? "https://" : "http://") + Lower(host);
    }
    // Origin of a request from a page: allowed when it is the daemon's own or listed.
    bool OriginAllowed(const std::string& origin, const std::string& host) const {
        // Browsers name the page's origin in this header; programs that are not browsers usually
        // send none and pass.
        if (origin.empty() || OwnOrigin(origin, host)) return true;
        for (const std::string& allowed : config.allowedOrigins)
            if (allowed == "*" || Lower(allowed) == Lower(origin)) return true;
        return false;
    }
    // A page on some domain name that resolves to this machine still sends that name as Host, so
    // "example.org" is refused although the connection comes from here. Listening on all addresses
    // turns the check off.
    bool HostAllowed(const std::string& host) const { return config.bListenAll || IsLoopbackHost(host); }
};

} // namespace

struct RpcServer::Impl {
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    // Declared before the acceptor, which uses it and so has to be destroyed first. Handlers still
    // pending are destroyed with it, and with them the sessions they hold.
    asio::io_context ioc{1};
    std::optional<asio::ssl::context> tls;
    tcp::acceptor acceptor{ioc};
    std::thread thread;

    void Accept();
    void OnAccept(tcp::socket socket);
};

namespace {

using Impl = Shared;

// Counts itself among the connections for as long as it lives.
class Counted {
public:
    // During a WebSocket upgrade the old and the new session exist together for a moment, so one
    // connection counts twice until the HttpSession is gone.
    explicit Counted(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) { ++m_impl->nConnections; }
    ~Counted() { --m_impl->nConnections; }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

protected:
    std::shared_ptr<Impl> m_impl;
};

// One WebSocket connection, over a plain or a TLS stream. It lives for as long as a read or write
// holds a reference to it; once both have ended, the destructor takes it off the broadcast list.
template <class Stream>
class WsSession : public Counted, public std::enable_shared_from_this<WsSession<Stream>> {
public:
    WsSession(std::shared_ptr<Impl> impl, Stream&& stream) : Counted(std::move(impl)), m_ws(std::move(stream)) {}
    ~WsSession() { m_impl->sockets.erase(&m_send); }

    void Run(http::request<http::string_body> request) {
        // The WebSocket layer has its own timeouts, set on the next line, and the two must not run
        // side by side.
        beast::get_lowest_layer(m_ws).expires_never();
        m_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        m_ws.read_message_max(m_impl->config.nMaxRequestBytes);
        auto self = this->shared_from_this();
        m_ws.async_accept(request, [self](beast::error_code ec) {
            if (ec) return;
            // m_send belongs to the session itself, so a shared pointer in it would keep the
            // session alive for ever.
            std::weak_ptr<WsSession> weak = self;
            self->m_send = [weak](const std::shared_ptr<const std::string>& message) {
                if (auto s = weak.lock()) s->Queue(message);
            };
            // Joins the broadcasts only after the handshake, since nothing can be sent before it.
            self->m_impl->sockets.insert(&self->m_send);
            self->Read();
        });
    }

private:
    void Read() {
        auto self = this->shared_from_this();
        m_ws.async_read(m_buffer, [self](beast::error_code ec, size_t) {
            if (ec) return;  // closed, or a message over the limit (the stream closes with 1009)
            const std::string text = beast::buffers_to_string(self->m_buffer.data());
            // The next read appends to this buffer, so the message just handled has to be dropped
            // first.
            self->m_buffer.consume(self->m_buffer.size());
            // Runs on the server's only thread: while the handler works, all other connections
            // wait.
            const std::string answer = self->m_impl->handler(text);
            // An empty answer means that the message asked for none, and nothing is sent.
            if (!answer.empty()) self->Queue(std::make_shared<const std::string>(answer));
            self->Read();
        });
    }

    void Queue(const std::shared_ptr<const std::string>& message) {
        if (m_queue.size() >= kMaxQueuedMessages) {
            // Closing the socket makes the pending read and write fail, which releases the
            // session.
            beast::get_lowest_layer(m_ws).close();
            return;
        }
        m_queue.push_back(message);
        // A WebSocket stream allows one write at a time. The first message starts it; a second one
        // brings the size to 2 and waits for the completion in Write to pick it up.
        if (m_queue.size() == 1) Write();
    }

    void Write() {
        auto self = this->shared_from_this();
        m_ws.text(true);
        // The write only refers to the text, so the message stays at the front of the queue until
        // it has been sent. After an error it stays there too, which keeps Queue from starting
        // another write.
        m_ws.async_write(asio::buffer(*m_queue.front()), [self](beast::error_code ec, size_t) {
            if (ec) return;
            self->m_queue.pop_front();
            if (!self->m_queue.empty()) self->Write();
        });
    }

    websocket::stream<Stream> m_ws;
    beast::flat_buffer m_buffer;
    std::deque<std::shared_ptr<const std::string>> m_queue;
    std::function<void(const std::shared_ptr<const std::string>&)> m_send;
};

// One HTTP connection, handling one request at a time: Read, OnRequest, Reply, and Read again if
// the connection is kept.
template <class Stream>
class HttpSession : public Counted, public std::enable_shared_from_this<HttpSession<Stream>> {
public:
    HttpSession(std::shared_ptr<Impl> impl, Stream&& stream) : Counted(std::move(impl)), m_stream(std::move(stream)) {}

    void Read() {
        // A parser serves a single message, so each request gets a new one. m_buffer is kept,
        // because it may already hold the start of the next request.
        m_parser.emplace();
        m_parser->body_limit(m_impl->config.nMaxRequestBytes);
        m_parser->header_limit(16 * 1024);
        beast::get_lowest_layer(m_stream).expires_after(kHttpTimeout);
        auto self = this->shared_from_this();
        http::async_read(m_stream, m_buffer, *m_parser, [self](beast::error_code ec, size_t) {
            // The rest of the body is still unread, so the connection cannot be used again and
            // closes after the answer.
            if (ec == http::error::body_limit) return self->Reply(self->Plain(http::status::payload_too_large, "too large\n", false));
            if (ec) return;
            self->OnRequest(self->m_parser->release());
        });
    }

private:
    using Response = http::response<http::string_body>;

    Response Plain(http::status status, const std::string& text, bool bKeepAlive) {
        Response r{status, 11};
        r.set(http::field::content_type, "text/plain; charset=utf-8");
        r.body() = text;
        r.keep_alive(bKeepAlive);
        // Sets Content-Length from the body, so it has to come after the body is filled in.
        r.prepare_payload();
        return r;
    }

    void AllowOrigin(Response& r, const std::string& origin) {
        if (origin.empty()) return;
        r.set(http::field::access_control_allow_origin, origin);
        // The answer depends on the origin; Vary keeps a cache from giving it to a page of another
        // one.
        r.set(http::field::vary, "Origin");
    }

    void OnRequest(http::request<http::string_body> request) {
        const std::string host(request[http::field::host]);
        const std::string origin(request[http::field::origin]);
        const bool bKeep = request.keep_alive();
        // Host and origin are checked before the path is looked at, so the checks cover WebSocket
        // upgrades too. That matters because browsers do not apply their cross-origin rules for
        // reading answers to WebSockets.
        if (!m_impl->HostAllowed(host)) return Reply(Plain(http::status::forbidden, "not a loopback name\n", false));
        if (!m_impl->OriginAllowed(origin, host)) return Reply(Plain(http::status::forbidden, "origin not allowed\n", false));
        const std::string target(request.target());
        // "/index.html?x=1" becomes "/index.html"; without a question mark, the whole target is
        // kept.
        const std::string path = target.substr(0, target.find('?'));
        if (path == "/jsonrpc" && websocket::is_upgrade(request)) {
            beast::get_lowest_layer(m_stream).expires_never();
            // The stream moves to the new session, so this one must not read or write any more. It
            // starts no further operation and ends when the callback returns.
            std::make_shared<WsSession<Stream>>(m_impl, std::move(m_stream))->Run(std::move(request));
            return;
        }
        // Only a page of another origin needs to be told that it may read the answer.
        const std::string crossOrigin = m_impl->OwnOrigin(origin, host) ? std::string() : origin;
        if (path == "/jsonrpc") return Reply(JsonRpc(request, crossOrigin, bKeep));
        if (request.method() != http::verb::get && request.method() != http::verb::head)
            return Reply(Plain(http::status::method_not_allowed, "GET only\n", bKeep));
        std::string body, type;
        if (!WebPages::Find(path, body, type)) return Reply(Plain(http::status::not_found, "not found\n", bKeep));
        Response r{http::status::ok, 11};
        r.set(http::field::content_type, type);
        r.set(http::field::cache_control, "no-cache");
        // With this policy the pages cannot use inline scripts or styles; they have to load them
        // from the daemon as separate files.
        r.set("Content-Security-Policy", "default-src 'self'; connect-src 'self' ws: wss:; frame-ancestors 'none'");
        r.set("X-Content-Type-Options", "nosniff");
        r.set("Referrer-Policy", "no-referrer");
        if (request.method() == http::verb::get) r.body() = body;
        r.keep_alive(bKeep);
        r.prepare_payload();
        // A HEAD answer has no body, and prepare_payload has just set a length of 0. This puts
        // back the length that GET would give.
        if (request.method() == http::verb::head) r.content_length(body.size());
        Reply(std::move(r));
    }

    Response JsonRpc(const http::request<http::string_body>& request, const std::string& origin, bool bKeep) {
        // Browsers ask this way before they send a JSON POST from another origin.
        if (request.method() == http::verb::options) {
            Response r{http::status::no_content, 11};
            AllowOrigin(r, origin);
            r.set(http::field::access_control_allow_methods, "POST, OPTIONS");
            r.set(http::field::access_control_allow_headers, "Content-Type");
            // In seconds: 1728000 / 86400 is 20 days.
            r.set(http::field::access_control_max_age, "1728000");
            r.keep_alive(bKeep);
            r.prepare_payload();
            return r;
        }
        if (request.method() != http::verb::post) return Plain(http::status::method_not_allowed, "POST only\n", bKeep);
        const std::string answer = m_impl->handler(request.body());
        // A request made up only of notifications has no answer and gets 204.
        Response r{answer.empty() ? http::status::no_content : http::status::ok, 11};
        r.set(http::field::content_type, "application/json-rpc");
        r.set(http::field::cache_control, "no-store");
        AllowOrigin(r, origin);
        r.body() = answer;
        r.keep_alive(bKeep);
        r.prepare_payload();
        return r;
    }

    void Reply(Response response) {
        // async_write keeps only a reference, so the callback holds the response until it has been
        // written.
        auto held = std::make_shared<Response>(std::move(response));
        auto self = this->shared_from_this();
        http::async_write(m_stream, *held, [self, held](beast::error_code ec, size_t) {
            if (ec) return;
            if (held->keep_alive()) return self->Read();
            beast::error_code ignored;
            // Closes the sending side only. With no operation left, the session then ends.
            beast::get_lowest_layer(self->m_stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
        });
    }

    Stream m_stream;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
};

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

} // namespace

// Takes one connection and then calls itself again. A failed accept does not end the chain;
// closing the acceptor does.
void RpcServer::Impl::Accept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (!ec) OnAccept(std::move(socket));
        Accept();
    });
}

void RpcServer::Impl::OnAccept(tcp::socket socket) {
    // Over the limit, the socket is closed without an answer, before the cost of a TLS handshake.
    if (shared->nConnections.load() >= shared->config.nMaxConnections) {
        beast::error_code ignored;
        socket.close(ignored);
        return;
    }
    if (!tls) {
        std::make_shared<HttpSession<beast::tcp_stream>>(shared, beast::tcp_stream(std::move(socket)))->Read();
        return;
    }
    auto stream = std::make_shared<TlsStream>(std::move(socket), *tls);
    beast::get_lowest_layer(*stream).expires_after(kHttpTimeout);
    // Captures the shared state and not this, so the callback does not depend on Impl.
    stream->async_handshake(asio::ssl::stream_base::server, [sessions = shared, stream](beast::error_code ec) {
        if (ec) return;
        std::make_shared<HttpSession<TlsStream>>(sessions, std::move(*stream))->Read();
    });
}

RpcServer::RpcServer(RpcServerConfig config, Handler handler) : m_impl(std::make_unique<Impl>()) {
    m_impl->shared->config = std::move(config);
    m_impl->shared->handler = std::move(handler);
}

RpcServer::~RpcServer() { Stop(); }

bool RpcServer::Start(std::string& error) {
    Impl& s = *m_impl;
    const RpcServerConfig& config = s.shared->config;
    beast::error_code ec;
    if (!config.certificate.empty()) {
        s.shared->bTls = true;
        s.tls.emplace(asio::ssl::context::tls_server);
        // Leaves TLS 1.2 and later.
        s.tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
        s.tls->use_certificate_chain_file(config.certificate, ec);
        if (!ec) s.tls->use_private_key_file(config.privateKey, asio::ssl::context::pem, ec);
        if (ec) {
            error = "cannot use the certificate or its key: " + ec.message();
            return false;
        }
    }
    const auto address = config.bListenAll ? asio::ip::address(asio::ip::address_v4::any())
                                             : asio::ip::address(asio::ip::address_v4::loopback());
    const tcp::endpoint endpoint(address, config.nPort);
    s.acceptor.open(endpoint.protocol(), ec);
    // Set before bind, so that a restarted daemon can take its port again while old connections
    // are still closing. Each step runs only if the one before it worked, so ec keeps the first
    // failure.
    if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) s.acceptor.bind(endpoint, ec);
    if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "cannot listen on " + endpoint.address().to_string() + ":" + std::to_string(config.nPort) + ": " +
                ec.message();
        return false;
    }
    // Has to come before the thread starts: run() returns as soon as there is no work, and the
    // pending accept is that work.
    s.Accept();
    // Ctrl-C and SIGTERM belong to the controller's watcher, which takes them on a thread
    // of its own; a thread that does not block them would die of them instead.
    sigset_t signals, previous;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // A new thread inherits the signal mask of its creator. Both signals are therefore blocked
    // just for the creation, and the caller's own mask is put back afterwards.
    pthread_sigmask(SIG_BLOCK, &signals, &previous);
    s.thread = std::thread([&s] { s.ioc.run(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return true;
}

// Asks the bound socket, so with a configured port of 0 it gives the one the system chose. Returns
// 0 when the acceptor is not open.
uint16_t RpcServer::Port() const {
    beast::error_code ec;
    const tcp::endpoint endpoint = m_impl->acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

void RpcServer::Broadcast(const std::string& message) {
    // Copied once and then shared by all the sockets' queues.
    auto shared = std::make_shared<const std::string>(message);
    asio::post(m_impl->ioc, [sessions = m_impl->shared, shared] {
        // Copied first: a send can close its socket, which leaves the set.
        const auto sockets = sessions->sockets;
        // The check comes before the pointer is used, because an earlier send in this loop may
        // have ended that session.
        for (auto* send : sockets)
            if (sessions->sockets.count(send) != 0) (*send)(shared);
    });
}

void RpcServer::Stop() {
    // Makes a second call, such as the destructor's after an explicit Stop, do nothing, and also
    // covers a Start that failed.
    if (!m_impl->thread.joinable()) return;
    Impl* impl = m_impl.get();
    asio::post(impl->ioc, [impl] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
    });
    // Makes run() return without waiting for open connections. The join that follows means that
    // Stop must not be called from the handler, which runs on that very thread.
    m_impl->ioc.stop();
    m_impl->thread.join();
}
