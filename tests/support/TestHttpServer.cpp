// Raw-socket HTTP/1.1 server: one thread per connection, blocking sockets, and one wake
// pipe that every wait also polls, so the destructor ends stalls and idle keep-alive
// connections at once. Writes blocked on a client that stopped reading are ended by
// shutting the socket down.
#include "TestHttpServer.h"

#include "TestCertificates.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

// Serves generated file content over HTTP or HTTPS and misbehaves on request, so that a client can
// be tested against broken servers. Start opens the listening socket and the acceptor thread;
// AcceptLoop gives each connection a thread running Serve, which parses a head, looks up a fault,
// plans a Response, records the request and sends. PlanFile applies faults that shape the head,
// Serve and BodySender those that shape the body. Files, faults, records and the connection list
// are shared with the test's thread under one mutex. Stop joins the threads before it closes the
// listening socket and the wake pipe.
constexpr size_t kMaxHead = 64 * 1024;
// The largest piece of a body generated and written at once; it also sets the size of BodySender's
// buffer.
constexpr size_t kSendChunk = 256 * 1024;

struct SslFree {
    void operator()(SSL* p) const { SSL_free(p); }
};
struct SslCtxFree {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};

// The cast to unsigned char matters: tolower is undefined for the negative values a plain char can
// hold.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// A status not listed still gets a phrase, so a fault can ask for any number.
const char* Reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Takes digits alone, without sign or blanks. The limit of 18 digits stands in for an overflow
// check, as 999999999999999999 still fits in int64_t. On failure *pValue is left as it was.
bool ParseInt(const std::string& s, int64_t* pValue) {
    if (s.empty() || s.size() > 18) return false;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *pValue = v;
    return true;
}

// Header names are stored in lower case, so lookups have to use lower case too. The target is kept
// as sent; the path is what files and faults are looked up by.
struct Request {
    std::string method, target, version, path;
    std::map<std::string, std::string> headers;
    // Gives an empty string for a missing header and for a blank one alike; Serve asks
    // headers.count where the difference matters.
    std::string Header(const char* pszName) const {
        auto it = headers.find(pszName);
        return it == headers.end() ? std::string() : it->second;
    }
};

// Expects the head without its closing blank line. The request line is split at its first and last
// space, so "GET /a b HTTP/1.1" has the target "/a b"; a line with fewer than two spaces is
// refused.
bool ParseHead(const std::string& head, Request* pReq) {
    size_t eol = head.find("\r\n");
    std::string line = head.substr(0, eol);
    size_t s1 = line.find(' ');
    size_t s2 = line.rfind(' ');
    if (s1 == std::string::npos || s2 == s1) return false;
    pReq->method = line.substr(0, s1);
    pReq->target = line.substr(s1 + 1, s2 - s1 - 1);
    pReq->version = line.substr(s2 + 1);
    for (size_t pos = eol + 2; pos < head.size();) {
        size_t next = head.find("\r\n", pos);
        if (next == std::string::npos) next = head.size();
        std::string field = head.substr(pos, next - pos);
        pos = next + 2;
        size_t colon = field.find(':');
        // A line without a colon is skipped and the remaining fields are still read.
        if (colon == std::string::npos) continue;
        std::string name = Lower(Trim(field.substr(0, colon)));
        std::string value = Trim(field.substr(colon + 1));
        std::string& slot = pReq->headers[name];
        // Repeated headers are joined as HTTP lists are: "a" and then "b" become "a, b".
        slot = slot.empty() ? value : slot + ", " + value;
    }
    std::string path = pReq->target;
    if (path.compare(0, 7, "http://") == 0 || path.compare(0, 8, "https://") == 0) {
        size_t slash = path.find('/', path.find("//") + 2);
        path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    pReq->path = path.substr(0, path.find_first_of("?#"));
    return true;
}

// None leads to a 200 with the whole file, Valid to a 206 and Unsatisfiable to a 416.
enum class RangeKind { None, Valid, Unsatisfiable };

struct ByteRange {
    RangeKind kind = RangeKind::None;
    uint64_t first = 0, last = 0;  // inclusive, when Valid
};

// One "bytes=" range against a size; syntax it does not understand is ignored, as a
// server does with a Range header it cannot parse.
ByteRange ResolveRange(const RequestRecord& rec, uint64_t nSize) {
    ByteRange r;
    if (!rec.hasRange) return r;
    if (rec.rangeSuffix >= 0) {
        // An empty file has no last byte, and nSize - 1 below would wrap around.
        if (rec.rangeSuffix == 0 || nSize == 0) {
            r.kind = RangeKind::Unsatisfiable;
            return r;
        }
        r.kind = RangeKind::Valid;
        // A suffix longer than the file means the whole file: of 1000 bytes, the last 300 are
        // 700-999 and the last 5000 are 0-999.
        r.first = nSize - std::min<uint64_t>(nSize, static_cast<uint64_t>(rec.rangeSuffix));
        r.last = nSize - 1;
        return r;
    }
    if (rec.rangeStart < 0) return r;
    // This also catches each start against an empty file, so nSize - 1 below cannot wrap.
    if (static_cast<uint64_t>(rec.rangeStart) >= nSize) {
        r.kind = RangeKind::Unsatisfiable;
        return r;
    }
    r.kind = RangeKind::Valid;
    r.first = static_cast<uint64_t>(rec.rangeStart);
    // An open end, or one past the file, stops at the last byte: "900-5000" of 1000 bytes gives
    // 900-999.
    r.last = rec.rangeEnd < 0 ? nSize - 1 : std::min<uint64_t>(static_cast<uint64_t>(rec.rangeEnd), nSize - 1);
    return r;
}

// Fills the record once the first range has parsed completely; otherwise the record stays
// untouched and the header counts as absent. "bytes=100-199" sets start 100 and end 199,
// "bytes=100-" sets end -1, and "bytes=-500" sets the suffix to 500.
void ParseRangeHeader(const std::string& value, RequestRecord* pRec) {
    std::string v = Lower(Trim(value));
    if (v.compare(0, 6, "bytes=") != 0) return;
    v = Trim(v.substr(6));
    v = v.substr(0, v.find(','));  // only the first range is served
    size_t dash = v.find('-');
    if (dash == std::string::npos) return;
    std::string a = Trim(v.substr(0, dash)), b = Trim(v.substr(dash + 1));
    int64_t na = -1, nb = -1;
    if (a.empty()) {
        if (!ParseInt(b, &nb)) return;
        pRec->hasRange = true;
        pRec->rangeSuffix = nb;
        return;
    }
    if (!ParseInt(a, &na)) return;
    // An end before the start, as in "5-2", makes the header malformed and so ignored, which leads
    // to the whole file and not to a 416.
    if (!b.empty() && (!ParseInt(b, &nb) || nb < na)) return;
    pRec->hasRange = true;
    pRec->rangeStart = na;
    pRec->rangeEnd = b.empty() ? -1 : nb;
}

// The content itself is not stored: ContentFill makes it from seed and offset while sending, so a
// file of many gigabytes costs no memory.
struct FileEntry {
    uint64_t size = 0;
    uint32_t seed = 1;
    std::vector<std::pair<std::string, std::string>> headers;  // extra headers of its answers
    int64_t badByte = -1;  // this byte of the content is sent inverted
};

}  // namespace

// The options, listening socket, pipe, port and TLS context are set before the acceptor thread
// starts and change again after Stop has joined the threads, so they are read without the mutex.
struct TestHttpServer::Impl {
    Options options;
    int listenFd = -1;
    // Threads poll the first end; Stop writes one byte to the second. The byte is left unread, so
    // the pipe stays readable and wakes each waiting thread, not just the first.
    int wakePipe[2] = {-1, -1};
    uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::unique_ptr<SSL_CTX, SslCtxFree> sslCtx;
    std::string caFile;
    std::thread acceptor;

    mutable std::mutex mutex;  // everything below
    std::map<std::string, FileEntry> files;
    std::map<std::string, std::pair<std::string, std::string>> validators;  // ETag, Last-Modified
    // Faults for one answer each, used up in the order they were pushed. Here and in standing, the
    // empty key applies to any path.
    std::map<std::string, std::deque<Fault>> queued;
    std::map<std::string, Fault> standing;
    std::vector<RequestRecord> requests;
    uint64_t connectionCount = 0;

    // Owned through a pointer, so the address that Serve works with stays valid until its thread
    // has been joined.
    struct Conn {
        std::thread thread;
        int fd = -1;  // guarded by mutex; -1 once the serving thread closed it
        // Set as the last act of Serve, so that joining a finished thread takes next to no time.
        std::atomic<bool> done{false};
    };
    std::list<std::unique_ptr<Conn>> conns;

    void Start();
    void Stop();
    void AcceptLoop();
    void ReapFinished();
    void Serve(Conn* pConn, int fd, uint64_t nId);
    Fault TakeFault(const std::string& strPath);
    void Record(const RequestRecord& rec);
    bool Sleep(int64_t ms);  // false when stopping
};

namespace {

// A connected socket, plain or TLS. Every wait also watches the server's wake pipe.
class Stream {
public:
    Stream(int fd, int wakeFd, const std::atomic<bool>& stopping) : m_fd(fd), m_wakeFd(wakeFd), m_stopping(stopping) {}

    // Waits for the client's first byte before the handshake, so a client that connects and stays
    // silent does not keep the thread from noticing a stop. Once SSL_accept blocks, it takes
    // Stop's shutdown of the socket to end it.
    bool StartTls(SSL_CTX* pCtx) {
        m_ssl.reset(SSL_new(pCtx));
        if (!m_ssl || SSL_set_fd(m_ssl.get(), m_fd) != 1) return false;
        if (!WaitReadable()) return false;
        return SSL_accept(m_ssl.get()) == 1;
    }

    // Bytes read, 0 at the end or on error or stop.
    size_t Read(char* p, size_t cb) {
        // OpenSSL may hold decrypted bytes from an earlier record while the socket itself has
        // nothing to read; polling then would wait for data that has already arrived.
        if (!(m_ssl && SSL_pending(m_ssl.get()) > 0) && !WaitReadable()) return 0;
        if (m_ssl) {
            int n = SSL_read(m_ssl.get(), p, static_cast<int>(std::min<size_t>(cb, 1 << 30)));
            return n > 0 ? static_cast<size_t>(n) : 0;
        }
        for (;;) {
            ssize_t n = recv(m_fd, p, cb, 0);
            if (n < 0 && errno == EINTR) continue;
            return n > 0 ? static_cast<size_t>(n) : 0;
        }
    }

    // Loops because a single call may accept just part of the data. After false some bytes may
    // already be out, so callers end the connection instead of trying again.
    bool Write(const void* pData, size_t cb) {
        const char* p = static_cast<const char*>(pData);
        while (cb > 0) {
            if (m_stopping) return false;
            if (m_ssl) {
                int n = SSL_write(m_ssl.get(), p, static_cast<int>(std::min<size_t>(cb, 1 << 30)));
                if (n <= 0) return false;
                p += n;
                cb -= static_cast<size_t>(n);
                continue;
            }
            // With MSG_NOSIGNAL a closed peer shows up as an error here and not as SIGPIPE.
            ssize_t n = send(m_fd, p, cb, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            cb -= static_cast<size_t>(n);
        }
        return true;
    }
    bool Write(const std::string& s) { return Write(s.data(), s.size()); }

    // A clean end of the stream (TLS close_notify), so a close-delimited body is complete.
    void EndGracefully() {
        // One call sends the notice without waiting for the client's own. A plain socket needs
        // nothing here, as Serve's closing steps end its stream.
        if (m_ssl) SSL_shutdown(m_ssl.get());
    }

private:
    // Waits without a time limit. The wake pipe wins over data that has also arrived, so a stop
    // takes effect at once. Any event on the socket counts, hangups and errors included, because
    // the read that follows then reports the end.
    bool WaitReadable() {
        for (;;) {
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
            int n = poll(fds, 2, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || fds[1].revents != 0) return false;
            return fds[0].revents != 0;
        }
    }

    // Neither descriptor is owned: Serve closes the socket and Stop closes the pipe.
    int m_fd;
    int m_wakeFd;
    const std::atomic<bool>& m_stopping;
    std::unique_ptr<SSL, SslFree> m_ssl;
};

// What a response looks like, decided before anything is sent.
struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string fixedBody;       // for redirects and error pages
    // When true, the body comes from the seed, offset and length below and fixedBody stays empty.
    bool generated = false;      // body from the file's content
    uint64_t bodyOffset = 0;
    uint64_t bodyLength = 0;
    uint32_t seed = 1;
    int64_t badByte = -1;
    bool close = false;          // close the connection after it
};

std::string HtmlPage(int status) {
    // Large enough for the phrases in Reason: the longest have 21 characters, which with a
    // three-digit status make a page of 114 characters.
    char text[160];
    snprintf(text, sizeof text, "<html><head><title>%d %s</title></head><body><h1>%d %s</h1></body></html>\n",
             status, Reason(status), status, Reason(status));
    return text;
}

// Appends its own type and length headers, so it belongs on a Response that has none yet; callers
// add theirs afterwards.
void SetPage(Response* pResp, int status) {
    pResp->status = status;
    pResp->fixedBody = HtmlPage(status);
    pResp->headers.push_back({"Content-Type", "text/html"});
    pResp->headers.push_back({"Content-Length", std::to_string(pResp->fixedBody.size())});
}

std::string ContentRange(uint64_t first, uint64_t last, const std::string& total) {
    return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + total;
}

// The file's response under a fault that shapes the head (body faults are applied when sending).
void PlanFile(const FileEntry& file, const RequestRecord& rec, const Fault& fault, Response* pResp) {
    ByteRange range = ResolveRange(rec, file.size);
    const bool noLength = fault.kind == Fault::NoLengthChunked || fault.kind == Fault::NoLengthClose;
    // These faults answer a range request with the whole file and a 200. IgnoreRange still
    // announces Accept-Ranges below, while the others leave it out too.
    const bool rangesIgnored = fault.kind == Fault::IgnoreRange || fault.kind == Fault::NoRangeSupport || noLength;
    if (rangesIgnored) range = ByteRange();
    // These two faults show in Content-Range, which a plain 200 does not have, so a request
    // without a range is answered with a 206 for the whole file. An empty file is left out because
    // file.size - 1 would wrap.
    if ((fault.kind == Fault::StarTotal || fault.kind == Fault::WrongStart) && range.kind == RangeKind::None &&
        file.size > 0) {
        range.kind = RangeKind::Valid;
        range.first = 0;
        range.last = file.size - 1;
    }
    if (range.kind == RangeKind::Unsatisfiable) {
        SetPage(pResp, 416);
        pResp->headers.push_back({"Content-Range", "bytes */" + std::to_string(file.size)});
        return;
    }
    pResp->generated = true;
    pResp->seed = file.seed;
    pResp->badByte = file.badByte;
    pResp->headers.push_back({"Content-Type", "application/octet-stream"});
    pResp->headers.insert(pResp->headers.end(), file.headers.begin(), file.headers.end());
    if (fault.kind != Fault::NoRangeSupport && !noLength) pResp->headers.push_back({"Accept-Ranges", "bytes"});
    if (range.kind == RangeKind::Valid) {
        // The answer starts n bytes late and says so: for 100-199 and n = 10 it sends 110-199,
        // which is 90 bytes. Stopping at the last byte keeps at least one byte in the body.
        if (fault.kind == Fault::WrongStart)
            range.first = std::min<uint64_t>(range.first + static_cast<uint64_t>(std::max<int64_t>(fault.n, 0)), range.last);
        pResp->status = 206;
        pResp->bodyOffset = range.first;
        pResp->bodyLength = range.last - range.first + 1;
        std::string total = fault.kind == Fault::StarTotal ? "*" : std::to_string(file.size);
        pResp->headers.push_back({"Content-Range", ContentRange(range.first, range.last, total)});
    } else {
        pResp->status = 200;
        pResp->bodyLength = file.size;
    }
    // One way of marking the end of the body is chosen: chunks, the closing of the connection, or
    // a Content-Length. Sending a length along with chunks would contradict HTTP's framing rules.
    if (fault.kind == Fault::Chunked || fault.kind == Fault::NoLengthChunked) {
        pResp->headers.push_back({"Transfer-Encoding", "chunked"});
    } else if (fault.kind == Fault::CloseDelimited || fault.kind == Fault::NoLengthClose) {
        pResp->close = true;
    } else {
        pResp->headers.push_back({"Content-Length", std::to_string(pResp->bodyLength)});
    }
}

TestCertKind CertKind(TestHttpServer::Cert eCert) {
    switch (eCert) {
    case TestHttpServer::Cert::WrongHost: return TestCertKind::WrongHost;
    case TestHttpServer::Cert::Expired: return TestCertKind::Expired;
    case TestHttpServer::Cert::UnknownCa: return TestCertKind::UnknownCa;
    case TestHttpServer::Cert::SelfSigned: return TestCertKind::SelfSigned;
    case TestHttpServer::Cert::Good: break;
    }
    return TestCertKind::Good;
}

// HTTP/1.1 connections stay open unless the client says "close"; HTTP/1.0 ones close unless it
// says "keep-alive".
bool WantsClose(const Request& req) {
    std::string conn = Lower(req.Header("connection"));
    if (conn.find("close") != std::string::npos) return true;
    return req.version == "HTTP/1.0" && conn.find("keep-alive") == std::string::npos;
}

}  // namespace

// ---------------------------------------------------------------------------------------

void TestHttpServer::Impl::Start() {
    signal(SIGPIPE, SIG_IGN);  // SSL_write may write to a socket the client has closed
    if (pipe2(wakePipe, O_CLOEXEC) != 0) throw std::runtime_error("TestHttpServer: pipe");
    sockaddr_storage addr{};
    socklen_t cbAddr = 0;
    // A colon can occur in an IPv6 address but not in an IPv4 one; BaseUrl decides by the same
    // test.
    bool v6 = options.bindAddress.find(':') != std::string::npos;
    if (v6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(options.port);
        if (inet_pton(AF_INET6, options.bindAddress.c_str(), &a6->sin6_addr) != 1)
            throw std::runtime_error("TestHttpServer: bad address");
        cbAddr = sizeof(sockaddr_in6);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(options.port);
        if (inet_pton(AF_INET, options.bindAddress.c_str(), &a4->sin_addr) != 1)
            throw std::runtime_error("TestHttpServer: bad address");
        cbAddr = sizeof(sockaddr_in);
    }
    listenFd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a fixed port be bound again while connections of an earlier server are still in
    // TIME_WAIT.
    setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr*>(&addr), cbAddr) != 0 || listen(listenFd, 256) != 0)
        throw std::runtime_error(std::string("TestHttpServer: cannot listen: ") + strerror(errno));
    cbAddr = sizeof addr;
    // For port 0 the system picks a free port, so the real number is read back from the socket.
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &cbAddr);
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);

    if (options.https) {
        // The CA file is the same for each kind of certificate. For UnknownCa and SelfSigned it
        // therefore does not vouch for what the server presents, which is what a client under test
        // has to notice.
        const TestServerCredentials& cred = TestServerCertificate(CertKind(options.cert));
        caFile = TestCaFile();
        sslCtx.reset(SSL_CTX_new(TLS_server_method()));
        // The length -1 makes OpenSSL look for the terminating zero. The BIO reads the string in
        // place, so the credentials have to outlive it.
        std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new_mem_buf(cred.certPem.data(), -1), &BIO_free);
        std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new_mem_buf(cred.keyPem.data(), -1), &BIO_free);
        std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr),
                                                         &X509_free);
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
            PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
        // The context takes its own references to certificate and key, so the local pointers may
        // release theirs on return.
        if (!sslCtx || !cert || !key || SSL_CTX_use_certificate(sslCtx.get(), cert.get()) != 1 ||
            SSL_CTX_use_PrivateKey(sslCtx.get(), key.get()) != 1)
            throw std::runtime_error("TestHttpServer: TLS setup");
        // A client that drops the connection without close_notify is then seen as an ordinary end
        // of stream and not as a protocol error.
        SSL_CTX_set_options(sslCtx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    }
    // Started last, because the thread uses what was set up above. The socket is already
    // listening, so a client that connects before the thread runs waits in the backlog.
    acceptor = std::thread([this] { AcceptLoop(); });
}

void TestHttpServer::Impl::Stop() {
    // Also called for a server that failed halfway through Start, hence the checks for what
    // exists. The order matters: flag and wake byte first, then the acceptor, so that no
    // connection is added any more, then the connections themselves.
    stopping = true;
    if (wakePipe[1] >= 0) {
        char c = 1;
        if (write(wakePipe[1], &c, 1) < 0) {}
    }
    if (acceptor.joinable()) acceptor.join();
    {
        // Serve closes its socket and sets fd to -1 under this same mutex, so a number found here
        // still belongs to that connection and has not been reused for another.
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& conn : conns)
            if (conn->fd >= 0) shutdown(conn->fd, SHUT_RDWR);  // ends writes blocked on a stalled client
    }
    // Joined without the mutex, as Serve needs it to finish and would otherwise wait forever. The
    // list can be walked unlocked because the acceptor, which alone changed it, has ended.
    for (auto& conn : conns)
        if (conn->thread.joinable()) conn->thread.join();
    conns.clear();
    if (listenFd >= 0) close(listenFd);
    for (int& fd : wakePipe)
        if (fd >= 0) close(fd), fd = -1;
}

void TestHttpServer::Impl::AcceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[1].revents != 0 || stopping) return;
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        // The client may have gone between poll and accept; the loop simply waits for the next
        // one.
        if (fd < 0) continue;
        int one = 1;
        // Head and body go out in separate writes; without this the second could be held back
        // until the client acknowledges the first.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Has to come before the lock below, since it takes the same mutex, which is not
        // recursive.
        ReapFinished();
        std::lock_guard<std::mutex> lock(mutex);
        uint64_t nId = ++connectionCount;
        conns.push_back(std::make_unique<Conn>());
        Conn* pConn = conns.back().get();
        // Set before the thread starts, so that it cannot overwrite the -1 of a thread that
        // finishes quickly.
        pConn->fd = fd;
        pConn->thread = std::thread([this, pConn, fd, nId] { Serve(pConn, fd, nId); });
    }
}

// Collects finished connections under the mutex and joins them outside it, so that running
// connections are not held up. AcceptLoop calls it for each new client, which keeps the list from
// growing over a long test.
void TestHttpServer::Impl::ReapFinished() {
    std::list<std::unique_ptr<Conn>> finished;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = conns.begin(); it != conns.end();) {
            // Taken before the splice, which moves the node to the other list; stepping on from it
            // afterwards would walk the wrong list.
            auto next = std::next(it);
            if ((*it)->done) finished.splice(finished.end(), conns, it);
            it = next;
        }
    }
    for (auto& conn : finished) conn->thread.join();
}

// Looks in four places in turn: queued for the path, queued for any path, standing for the path,
// standing for any path. A queued fault is removed when taken, even one of kind None, which so
// gives one normal answer ahead of a standing fault. A standing None counts as not set.
Fault TestHttpServer::Impl::TakeFault(const std::string& strPath) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& key : {strPath, std::string()}) {
        auto it = queued.find(key);
        if (it != queued.end() && !it->second.empty()) {
            Fault f = it->second.front();
            it->second.pop_front();
            return f;
        }
    }
    for (const std::string& key : {strPath, std::string()}) {
        auto it = standing.find(key);
        if (it != standing.end() && it->second.kind != Fault::None) return it->second;
    }
    return Fault();
}

void TestHttpServer::Impl::Record(const RequestRecord& rec) {
    std::lock_guard<std::mutex> lock(mutex);
    requests.push_back(rec);
}

bool TestHttpServer::Impl::Sleep(int64_t ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (stopping) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        // Waits on the wake pipe instead of sleeping, so a stop ends it early. Slices of at most a
        // second keep a long time within poll's int: 2500 ms become about 1000, 1000 and 500.
        pollfd pfd{wakePipe[0], POLLIN, 0};
        poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    }
}

namespace {

// Sends the generated body, as chunks when asked, at most cbPerSecond when not 0.
class BodySender {
public:
    BodySender(Stream& stream, std::function<bool(int64_t)> sleep) : m_stream(stream), m_sleep(std::move(sleep)) {}

    // Offset in the file's content, not in the answer, so a range that does not cover it is sent
    // intact. With -1 the position computed in Send is negative and no byte matches.
    int64_t badByte = -1;

    // False means that a write failed or the server is stopping. Without lastChunk a chunked body
    // lacks its closing zero chunk, which tells the client that it was cut short.
    bool Send(uint32_t nSeed, uint64_t nOffset, uint64_t cb, bool chunked, int64_t cbPerSecond,
              bool lastChunk = true) {
        auto start = std::chrono::steady_clock::now();
        size_t slice = kSendChunk;
        // A limited body goes out in about twenty slices a second: 100000 bytes per second gives
        // slices of 5000. The lower bound of 1 keeps very small rates moving.
        if (cbPerSecond > 0) slice = static_cast<size_t>(std::clamp<int64_t>(cbPerSecond / 20, 1, kSendChunk));
        if (m_buffer.size() < kSendChunk + 32) m_buffer.resize(kSendChunk + 32);
        for (uint64_t nSent = 0; nSent < cb;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(slice, cb - nSent));
            // Room is left in front of the data for the chunk's size line and behind it for the
            // line break, so a chunk goes out in one write without moving the data. The longest
            // size line, "40000" and its line break, takes 7 of the 16 bytes.
            char* p = m_buffer.data() + 16;
            // Filled by the position in the file, so a range carries the same bytes as that part
            // of a whole download.
            ContentFill(nSeed, nOffset + nSent, p, n);
            // Position of the bad byte within this slice: for byte 300000 and a slice starting at
            // 262144 it is 37856. Outside the slice nothing is inverted.
            const int64_t at = badByte - static_cast<int64_t>(nOffset + nSent);
            if (at >= 0 && at < static_cast<int64_t>(n)) p[at] = static_cast<char>(~p[at]);
            size_t cbOut = n;
            if (chunked) {
                char line[16];
                int cbLine = snprintf(line, sizeof line, "%zx\r\n", n);
                p -= cbLine;
                memcpy(p, line, static_cast<size_t>(cbLine));
                memcpy(p + cbLine + n, "\r\n", 2);
                cbOut = n + static_cast<size_t>(cbLine) + 2;
            }
            if (!m_stream.Write(p, cbOut)) return false;
            nSent += n;
            if (cbPerSecond > 0) {
                // Due times count from the start of the body and not from the previous slice, so a
                // late write is made up for. At 100000 bytes per second, 10000 bytes are due after
                // 100 ms.
                auto due = start + std::chrono::microseconds(static_cast<int64_t>(static_cast<double>(nSent) * 1000000.0 / static_cast<double>(cbPerSecond)));
                auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
                if (wait.count() > 0 && !m_sleep(wait.count())) return false;
            }
        }
        return !chunked || !lastChunk || m_stream.Write("0\r\n\r\n");
    }

private:
    Stream& m_stream;
    std::function<bool(int64_t)> m_sleep;
    std::vector<char> m_buffer;
};

}  // namespace

void TestHttpServer::Impl::Serve(Conn* pConn, int fd, uint64_t nId) {
    Stream stream(fd, wakePipe[0], stopping);
    BodySender sender(stream, [this](int64_t ms) { return Sleep(ms); });
    // Left false after a cut body or a stall, so that a TLS client gets no close_notify there and
    // can tell the difference from a complete answer.
    bool graceful = false;
    bool reset = false;  // end with a RST instead of a FIN
    std::string input;
    std::vector<char> readBuf(16 * 1024);
    // A failed handshake skips the loop but still passes through the closing steps below, which
    // release the socket and mark the connection as done.
    bool ok = !sslCtx || stream.StartTls(sslCtx.get());
    while (ok && !stopping) {
        // Request head (pipelined bytes stay in input for the next round).
        size_t endHead;
        // Bytes left over from the last round are searched before anything is read. The size limit
        // stops a head that does not end.
        while ((endHead = input.find("\r\n\r\n")) == std::string::npos && input.size() < kMaxHead) {
            size_t n = stream.Read(readBuf.data(), readBuf.size());
            if (n == 0) break;
            input.append(readBuf.data(), n);
        }
        // The client closed, the server is stopping or the head was too long: the connection ends
        // without an answer.
        if (endHead == std::string::npos) break;
        Request req;
        bool parsed = ParseHead(input.substr(0, endHead), &req);
        input.erase(0, endHead + 4);
        int64_t cbRequestBody = 0;
        // A request body is read and thrown away, as its bytes would otherwise be taken for the
        // next request's head.
        if (parsed && ParseInt(req.Header("content-length"), &cbRequestBody)) {
            while (static_cast<int64_t>(input.size()) < cbRequestBody) {
                size_t n = stream.Read(readBuf.data(), readBuf.size());
                if (n == 0) break;
                input.append(readBuf.data(), n);
            }
            input.erase(0, std::min<size_t>(input.size(), static_cast<size_t>(cbRequestBody)));
        }

        RequestRecord rec;
        rec.method = req.method;
        rec.target = req.target;
        rec.headers = req.headers;
        rec.connectionId = nId;
        if (req.headers.count("range")) ParseRangeHeader(req.headers["range"], &rec);

        // A head that did not parse does not use up a queued fault.
        Fault fault = parsed ? TakeFault(req.path) : Fault();
        rec.fault = fault.kind;
        Response resp;
        resp.close = WantsClose(req);
        // Copied under the mutex, so the test can change the file while a long body is being sent.
        FileEntry file;
        bool found = false;
        std::pair<std::string, std::string> tags;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = files.find(req.path);
            if (it != files.end()) file = it->second, found = true;
            auto itTags = validators.find(req.path);
            if (itTags != validators.end()) tags = itTags->second;
        }
        // A range is served only from the version If-Range names.
        RequestRecord planned = rec;
        // Just the copy loses its range, so the record still shows what the client asked for.
        if (req.headers.count("if-range")) {
            const std::string& ifRange = req.headers["if-range"];
            // A weak tag does not vouch for identical bytes, so it does not count as a match here;
            // the date has to be equal as text.
            const bool strongTag = !tags.first.empty() && tags.first.compare(0, 2, "W/") != 0;
            if (!((strongTag && ifRange == tags.first) || (!tags.second.empty() && ifRange == tags.second)))
                planned.hasRange = false, planned.rangeSuffix = -1;
        }
        // The first match decides. Redirect and Status come before the method and file checks, so
        // they also work for paths without a file.
        if (!parsed) {
            SetPage(&resp, 400);
            resp.close = true;
        } else if (fault.kind == Fault::Redirect) {
            resp.status = fault.status;
            resp.headers.push_back({"Location", fault.location});
            resp.headers.push_back({"Content-Length", "0"});
        } else if (fault.kind == Fault::Status) {
            SetPage(&resp, fault.status);
            if (fault.n > 0) resp.headers.push_back({"Retry-After", std::to_string(fault.n)});
            if (fault.status == 416 && found) resp.headers.push_back({"Content-Range", "bytes */" + std::to_string(file.size)});
        } else if (req.method != "GET" && req.method != "HEAD") {
            SetPage(&resp, 405);
            resp.headers.push_back({"Allow", "GET, HEAD"});
        } else if (!found) {
            SetPage(&resp, 404);
        } else {
            PlanFile(file, planned, fault, &resp);
            if (!tags.first.empty()) resp.headers.push_back({"ETag", tags.first});
            if (!tags.second.empty()) resp.headers.push_back({"Last-Modified", tags.second});
        }
        rec.status = fault.kind == Fault::StallBeforeHead ? 0 : resp.status;  // nothing answered
        // For RawHead, location holds the head as it is to be sent, and the code is read from
        // behind "HTTP/1.1 ", which is 9 characters long. A shorter text gives 0 and is not read
        // past its end.
        if (fault.kind == Fault::RawHead) rec.status = std::atoi(fault.location.c_str() + std::min<size_t>(9, fault.location.size()));
        // Recorded before anything is sent, so a test that has received the answer finds its
        // request in Requests.
        Record(rec);
        // Sends the given head with a closing header added, then n bytes of content from the start
        // of the file, as chunks when the fault's status is 1. No length is added, so the head may
        // contradict the body.
        if (fault.kind == Fault::RawHead) {
            if (!stream.Write(fault.location + "\r\nConnection: close\r\n\r\n")) break;
            if (req.method != "HEAD")
                sender.Send(file.seed, 0, static_cast<uint64_t>(std::max<int64_t>(fault.n, 0)), fault.status == 1, 0, true);
            graceful = true;
            break;
        }
        if (fault.kind == Fault::StallBeforeHead) {
            Sleep(fault.stallMs);
            break;
        }
        if (fault.kind == Fault::GarbageStatus) {
            std::string junk = "SSH-2.0-OpenSSH_9.2 not a web server\r\n\r\n";
            // With n set, the answer is n bytes of a fixed pattern starting 7, 138, 13; otherwise
            // it is a line of text that is not HTTP.
            if (fault.n > 0) {
                junk.assign(static_cast<size_t>(fault.n), '\0');
                for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 131 + 7) & 0xFF);
            }
            stream.Write(junk);
            break;
        }

        const bool bodyFault = resp.generated && (fault.kind == Fault::ExtraBytes || fault.kind == Fault::DropAfter ||
                                                  fault.kind == Fault::StallAfterHead ||
                                                  fault.kind == Fault::StallAfterBytes);
        // After these faults the body does not end where the head says, so the connection cannot
        // carry another answer.
        if (bodyFault) resp.close = true;
        std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " + Reason(resp.status) + "\r\n";
        for (const auto& h : resp.headers) head += h.first + ": " + h.second + "\r\n";
        if (fault.kind == Fault::HugeHeader) {
            const size_t cbWanted = static_cast<size_t>(std::max<int64_t>(fault.n, 0));
            // Status 1 asks for a single header line with a value of n characters. Otherwise short
            // lines are added until n bytes are reached: for n = 1000 that is nine lines of 114
            // bytes.
            if (fault.status == 1) {
                head += "X-Filler: " + std::string(cbWanted, 'a') + "\r\n";
            } else {
                for (size_t cb = 0, i = 0; cb < cbWanted; ++i) {
                    const std::string line = "X-Filler-" + std::to_string(i) + ": " + std::string(100, 'b') + "\r\n";
                    head += line;
                    cb += line.size();
                }
            }
        }
        head += resp.close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
        if (!stream.Write(head)) break;
        // A HEAD answer has the headers a GET would get, its length included, but no body; sending
        // one would be read as the next answer.
        if (req.method == "HEAD") {
            if (fault.kind == Fault::StallAfterHead) Sleep(fault.stallMs);
            if (resp.close) break;
            continue;
        }
        if (!resp.generated) {
            if (!stream.Write(resp.fixedBody)) break;
            if (resp.close) {
                graceful = true;
                break;
            }
            continue;
        }
        uint64_t cbBody = resp.bodyLength;
        sender.badByte = resp.badByte;
        // The head keeps the length PlanFile announced; here just the number of bytes sent
        // changes, upwards for ExtraBytes and downwards for DropAfter.
        if (fault.kind == Fault::ExtraBytes) cbBody += static_cast<uint64_t>(std::max<int64_t>(fault.n, 0));
        if (fault.kind == Fault::DropAfter) cbBody = std::min<uint64_t>(cbBody, static_cast<uint64_t>(std::max<int64_t>(fault.n, 0)));
        if (fault.kind == Fault::StallAfterHead) {
            Sleep(fault.stallMs);
            break;
        }
        if (fault.kind == Fault::StallAfterBytes) {
            // Sends the first n bytes, then holds the connection open in silence and closes it
            // with the body unfinished.
            const uint64_t cbFirst = std::min<uint64_t>(cbBody, static_cast<uint64_t>(std::max<int64_t>(fault.n, 0)));
            if (!sender.Send(resp.seed, resp.bodyOffset, cbFirst, false, 0)) break;
            Sleep(fault.stallMs);
            break;
        }
        // RateLimit carries its speed in n; other faults can be slowed down as well through their
        // rate field.
        int64_t rate = fault.kind == Fault::RateLimit ? fault.n : fault.rate;
        const bool noLength = fault.kind == Fault::NoLengthChunked || fault.kind == Fault::NoLengthClose;
        // Ends a body of unannounced length after n bytes, in a way the client can notice: chunks
        // lack the final one, and a body that ends with the connection is broken off by a reset,
        // since a normal close would look complete.
        const bool cut = noLength && fault.n > 0;
        if (cut) cbBody = std::min<uint64_t>(cbBody, static_cast<uint64_t>(fault.n));
        const bool chunked = fault.kind == Fault::Chunked || fault.kind == Fault::NoLengthChunked;
        if (!sender.Send(resp.seed, resp.bodyOffset, cbBody, chunked, rate, !cut)) break;
        if (cut) {
            reset = fault.kind == Fault::NoLengthClose;
            break;
        }
        if (resp.close) {
            graceful = fault.kind != Fault::DropAfter;
            break;
        }
    }
    if (graceful) stream.EndGracefully();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (reset) {
            // Lingering for zero seconds makes close drop unsent data and send a reset.
            linger abort{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        } else {
            shutdown(fd, SHUT_RDWR);
        }
        // Closed and cleared in one step under the mutex, so Stop cannot shut down a number the
        // system has already given to something else.
        close(fd);
        pConn->fd = -1;
    }
    // Nothing of pConn may be touched after this, as the acceptor may now join the thread and
    // delete it.
    pConn->done = true;
}

// ---------------------------------------------------------------------------------------

TestHttpServer::TestHttpServer() : TestHttpServer(Options()) {}

TestHttpServer::TestHttpServer(const Options& options) : m_pImpl(std::make_unique<Impl>()) {
    m_pImpl->options = options;
    // The destructor does not run for an object whose constructor threw, so the pipe and socket
    // opened so far are released here.
    try {
        m_pImpl->Start();
    } catch (...) {
        m_pImpl->Stop();
        throw;
    }
}

TestHttpServer::~TestHttpServer() {
    m_pImpl->Stop();
}

uint16_t TestHttpServer::port() const {
    return m_pImpl->port;
}

std::string TestHttpServer::BaseUrl() const {
    const std::string& host = m_pImpl->options.bindAddress;
    // An IPv6 address needs brackets to keep its colons apart from the port: "::1" and port 8080
    // give "[::1]:8080".
    std::string strHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return std::string(m_pImpl->options.https ? "https" : "http") + "://" + strHost + ":" + std::to_string(port());
}

// A missing leading slash is added; an empty path gives the base address alone.
std::string TestHttpServer::Url(const std::string& strPath) const {
    if (!strPath.empty() && strPath[0] != '/') return BaseUrl() + "/" + strPath;
    return BaseUrl() + strPath;
}

// Adding a path again replaces its entry, which also drops its bad byte and extra headers.
// Validators are kept in a map of their own and stay.
void TestHttpServer::AddFile(const std::string& strPath, uint64_t nSize, uint32_t nSeed) {
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    std::string path = strPath.substr(0, strPath.find('?'));
    m_pImpl->files[path] = FileEntry{nSize, nSeed, {}, -1};
}

// Works on a file already added; for an unknown path nothing happens.
void TestHttpServer::SetBadByte(const std::string& strPath, int64_t nOffset) {
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    auto it = m_pImpl->files.find(strPath.substr(0, strPath.find('?')));
    if (it != m_pImpl->files.end()) it->second.badByte = nOffset;
}

// Needs AddFile first, like SetBadByte. A header of the same name, in whatever case, is replaced,
// so "x-a: 2" takes the place of "X-A: 1". A line without a colon becomes a header with an empty
// value.
void TestHttpServer::SetFileHeader(const std::string& strPath, const std::string& strHeaderLine) {
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    auto it = m_pImpl->files.find(strPath.substr(0, strPath.find('?')));
    if (it == m_pImpl->files.end()) return;
    const size_t nColon = strHeaderLine.find(':');
    const std::string strName = strHeaderLine.substr(0, nColon);
    const std::string strValue = nColon == std::string::npos ? std::string() : Trim(strHeaderLine.substr(nColon + 1));
    auto& headers = it->second.headers;
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [&](const std::pair<std::string, std::string>& h) { return Lower(h.first) == Lower(strName); }),
                  headers.end());
    headers.emplace_back(strName, strValue);
}

// Can be called before or after AddFile. An empty value leaves that header out of the answers.
void TestHttpServer::SetValidators(const std::string& strPath, const std::string& strETag,
                                   const std::string& strLastModified) {
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    m_pImpl->validators[strPath.substr(0, strPath.find('?'))] = {strETag, strLastModified};
}

// The key is used as given, while TakeFault looks up the request's path without its query, so pass
// a bare path, or an empty one for any request.
void TestHttpServer::PushFault(const std::string& strPath, const Fault& fault) {
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    m_pImpl->queued[strPath].push_back(fault);
}

// Replaces the earlier standing fault of that path; one of kind None lifts it.
void TestHttpServer::SetStandingFault(const std::string& strPath, const Fault& fault) {
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    m_pImpl->standing[strPath] = fault;
}

// Returns a copy made under the mutex, as connection threads may go on adding records.
std::vector<RequestRecord> TestHttpServer::Requests() const {
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    return m_pImpl->requests;
}

void TestHttpServer::ClearRequests() {
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    m_pImpl->requests.clear();
}

// Counted on accept, before any TLS handshake, so failed handshakes are included. Fewer
// connections than requests means that some were reused.
uint64_t TestHttpServer::ConnectionCount() const {
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    return m_pImpl->connectionCount;
}

// Start fills caFile for HTTPS alone, so a plain server asks for the test CA directly.
std::string TestHttpServer::CaFile() const {
    return m_pImpl->options.https ? m_pImpl->caFile : TestCaFile();
}

// ---------------------------------------------------------------------------------------

ScopedCaBundle::ScopedCaBundle(const std::string& strCaFile) {
    // The old value is copied before setenv may invalidate the pointer. The flag tells a variable
    // that was set but empty from one that was not set.
    if (const char* p = getenv("CURL_CA_BUNDLE")) m_hadCurl = true, m_oldCurl = p;
    if (const char* p = getenv("SSL_CERT_FILE")) m_hadSsl = true, m_oldSsl = p;
    setenv("CURL_CA_BUNDLE", strCaFile.c_str(), 1);
    setenv("SSL_CERT_FILE", strCaFile.c_str(), 1);
}

// Puts both variables back, removing those that did not exist before. The environment belongs to
// the whole process, so nested objects have to end in reverse order.
ScopedCaBundle::~ScopedCaBundle() {
    if (m_hadCurl)
        setenv("CURL_CA_BUNDLE", m_oldCurl.c_str(), 1);
    else
        unsetenv("CURL_CA_BUNDLE");
    if (m_hadSsl)
        setenv("SSL_CERT_FILE", m_oldSsl.c_str(), 1);
    else
        unsetenv("SSL_CERT_FILE");
}
