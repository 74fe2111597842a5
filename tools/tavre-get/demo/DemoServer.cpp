/*
 * Answers GET and HEAD requests for one path, making the body bytes on demand. Start opens the
 * listener and an accept thread; that thread gives each connection a thread of its own, which
 * alternates between ReadHead and Answer until the connection is to end. The threads share the
 * content, which they only read, the atomic stop flag and the atomic byte count; the mutex guards
 * the list of threads. Waits on sockets are cut into short polls, so that Stop is noticed and can
 * join every thread.
 */
#include "demo/DemoServer.h"

#include <cctype>
#include <vector>

namespace {

constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kSendChunk = 256 * 1024;
// The longest a wait lasts before m_bStop is looked at again, and so roughly what Stop may have to
// wait for an idle thread.
constexpr int kPollMs = 200;
constexpr int kIdleLimitMs = 60 * 1000;

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    const size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

bool ParseNumber(const std::string& s, uint64_t& out) {
    // Nineteen digits at most cannot overflow: 9999999999999999999 is still below 2^64.
    if (s.empty() || s.size() > 19) return false;
    out = 0;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        out = out * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

// One "bytes=" range of a file of nSize bytes. Result: 0 no usable range (serve the
// whole file), 1 a range in [from, to], -1 unsatisfiable.
int ParseRange(const std::string& value, uint64_t nSize, uint64_t& from, uint64_t& to) {
    const std::string v = Trim(value);
    // A list of ranges is not supported and counts as no range, so the whole file is sent with
    // 200.
    if (Lower(v.substr(0, 6)) != "bytes=" || v.find(',') != std::string::npos) return 0;
    const std::string spec = Trim(v.substr(6));
    const size_t dash = spec.find('-');
    if (dash == std::string::npos) return 0;
    const std::string a = Trim(spec.substr(0, dash));
    const std::string b = Trim(spec.substr(dash + 1));
    uint64_t x = 0;
    uint64_t y = 0;
    if (a.empty()) {  // the last y bytes
        if (!ParseNumber(b, y)) return 0;
        if (y == 0 || nSize == 0) return -1;
        // For a file of 1000 bytes "bytes=-300" gives 700 to 999; asking for 1000 or more gives
        // the whole file.
        from = y >= nSize ? 0 : nSize - y;
        to = nSize - 1;
        return 1;
    }
    if (!ParseNumber(a, x)) return 0;
    if (b.empty()) {
        // An open end runs to the last byte. For an empty file y is only a placeholder, as the
        // test of x below then refuses every start.
        y = nSize == 0 ? 0 : nSize - 1;
    } else if (!ParseNumber(b, y) || y < x) {
        return 0;
    }
    if (x >= nSize) return -1;
    from = x;
    // An end past the file is cut back: "900-5000" of 1000 bytes becomes 900 to 999. A start of
    // 1000 was already refused above.
    to = y >= nSize ? nSize - 1 : y;
    return 1;
}

} // namespace

DemoServer::DemoServer(const DemoContent& content, std::string path) : m_content(content), m_path(std::move(path)) {}

DemoServer::~DemoServer() { Stop(); }

// The port is 0 until Start has succeeded, so the URL is of use only after that.
std::string DemoServer::Url() const { return "http://127.0.0.1:" + std::to_string(m_nPort) + m_path; }

bool DemoServer::Start(std::string& error) {
    // The listener is open before the thread starts, so AcceptLoop can use it at once and a
    // failure leaves no thread behind.
    if (!m_listener.Listen(m_nPort, error)) return false;
    m_acceptThread = std::thread([this] { AcceptLoop(); });
    return true;
}

void DemoServer::Stop() {
    // The flag is not cleared again, so a stopped server cannot be restarted. When the destructor
    // calls Stop a second time, no threads are left to join.
    m_bStop = true;
    // The accept thread goes first: after that no connection can be added, and the list taken
    // below is complete. It also uses the listener, which is why that is closed last.
    if (m_acceptThread.joinable()) m_acceptThread.join();
    std::list<std::thread> connections;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        connections.swap(m_connections);
    }
    for (std::thread& t : connections) t.join();
    m_listener.Close();
}

void DemoServer::AcceptLoop() {
    while (!m_bStop) {
        LoopbackSocket connection = m_listener.Accept(kPollMs);
        if (!connection.IsOpen()) continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        // The thread owns its socket through the lambda, which is mutable because Serve changes
        // it. Finished threads stay in the list until Stop joins them.
        m_connections.emplace_back([this, c = std::move(connection)]() mutable { Serve(c); });
    }
}

void DemoServer::Serve(LoopbackSocket& connection) {
    // buffer outlives a single request, since bytes of the next one may arrive together with the
    // current head.
    std::string buffer;
    std::string head;
    bool bKeepAlive = true;
    while (bKeepAlive && !m_bStop && ReadHead(connection, buffer, head)) {
        if (!Answer(connection, head, bKeepAlive)) break;
    }
    connection.Close();
}

bool DemoServer::ReadHead(LoopbackSocket& connection, std::string& buffer, std::string& head) {
    // Adds up the timeouts of one head and is not reset by arriving data; 300 polls of 200 ms
    // reach the limit of a minute. The next request starts again at 0.
    int idleMs = 0;
    for (;;) {
        const size_t end = buffer.find("\r\n\r\n");
        if (end != std::string::npos) {
            // The head is kept without its closing blank line; whatever follows stays in buffer.
            head = buffer.substr(0, end);
            buffer.erase(0, end + 4);
            return true;
        }
        if (buffer.size() > kMaxHead || m_bStop || idleMs >= kIdleLimitMs) return false;
        const LoopbackSocket::Wait wait = connection.WaitReadable(kPollMs);
        if (wait == LoopbackSocket::Wait::Timeout) {
            idleMs += kPollMs;
            continue;
        }
        char chunk[4096];
        const long n = wait == LoopbackSocket::Wait::Ready ? connection.Receive(chunk, sizeof chunk) : -1;
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

bool DemoServer::Answer(LoopbackSocket& connection, const std::string& head, bool& bKeepAlive) {
    const size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const size_t sp1 = requestLine.find(' ');
    const size_t sp2 = requestLine.rfind(' ');
    // The first and the last space must differ, or the line lacks one of method, target and
    // version. The connection then ends without a response.
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    const std::string method = requestLine.substr(0, sp1);
    std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string version = requestLine.substr(sp2 + 1);
    const size_t query = target.find('?');
    if (query != std::string::npos) target.resize(query);

    std::string range;
    // HTTP/1.1 keeps connections open by default. A Connection header below overrides this both
    // ways, so a 1.0 client can ask for keep-alive.
    bKeepAlive = version == "HTTP/1.1";
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        size_t next = head.find("\r\n", pos);
        if (next == std::string::npos) next = head.size();
        const std::string line = head.substr(pos, next - pos);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            const std::string name = Lower(Trim(line.substr(0, colon)));
            const std::string value = Trim(line.substr(colon + 1));
            if (name == "range") range = value;
            if (name == "connection") bKeepAlive = Lower(value) != "close";
        }
        pos = next + 2;
    }

    const uint64_t size = m_content.Size();
    std::string status = "200 OK";
    std::string extra;
    uint64_t from = 0;
    uint64_t length = size;
    if (method != "GET" && method != "HEAD") {
        status = "405 Method Not Allowed";
        extra = "Allow: GET, HEAD\r\n";
        length = 0;
    } else if (target != m_path) {
        status = "404 Not Found";
        length = 0;
    } else if (!range.empty()) {
        uint64_t to = 0;
        // A result of 0 leaves from and length as set above, so an unusable range gets the whole
        // file with 200.
        const int r = ParseRange(range, size, from, to);
        if (r < 0) {
            status = "416 Range Not Satisfiable";
            extra = "Content-Range: bytes */" + std::to_string(size) + "\r\n";
            from = 0;
            length = 0;
        } else if (r > 0) {
            status = "206 Partial Content";
            extra = "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                    std::to_string(size) + "\r\n";
            // Both ends are included, so 0-0 is one byte.
            length = to - from + 1;
        }
    }
    // The first digit covers 200 and 206; errors and HEAD send headers only.
    const bool bBody = method == "GET" && status[0] == '2';
    // HEAD announces the length that GET would send. On a kept connection Content-Length is what
    // tells the client where the body ends.
    const std::string response = "HTTP/1.1 " + status + "\r\n" +
                                 "Content-Type: application/octet-stream\r\n"
                                 "Accept-Ranges: bytes\r\n" +
                                 extra + "Content-Length: " + std::to_string(bBody || method == "HEAD" ? length : 0) +
                                 "\r\n" + (bKeepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n") +
                                 "\r\n";
    if (!SendAll(connection, response.data(), response.size())) return false;
    return !bBody || SendBody(connection, from, length);
}

bool DemoServer::SendAll(LoopbackSocket& connection, const void* p, size_t cb) {
    const auto* bytes = static_cast<const char*>(p);
    while (cb > 0) {
        if (m_bStop) return false;
        const LoopbackSocket::Wait wait = connection.WaitWritable(kPollMs);
        // A slow reader has no time limit here: the loop goes on until the socket takes data or
        // fails, or the server stops.
        if (wait == LoopbackSocket::Wait::Timeout) continue;
        if (wait == LoopbackSocket::Wait::Failed) return false;
        const long n = connection.SendSome(bytes, cb);
        if (n < 0) return false;
        // SendSome may take only part of the data, so the rest is offered again.
        bytes += n;
        cb -= static_cast<size_t>(n);
    }
    return true;
}

bool DemoServer::SendBody(LoopbackSocket& connection, uint64_t nFrom, uint64_t nLength) {
    std::vector<unsigned char> chunk(kSendChunk);
    while (nLength > 0) {
        const size_t cb = static_cast<size_t>(nLength < kSendChunk ? nLength : kSendChunk);
        m_content.Fill(nFrom, chunk.data(), cb);
        if (!SendAll(connection, chunk.data(), cb)) return false;
        // Counted once the chunk is sent in full, so a chunk broken off halfway adds nothing.
        // Atomic because several connections add to it.
        m_nBodyBytes += cb;
        nFrom += cb;
        nLength -= cb;
    }
    return true;
}
