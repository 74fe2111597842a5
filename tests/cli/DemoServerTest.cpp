// The demo's server speaks enough HTTP for any client: ranges, 416, keep-alive.
#include "CliTestUtil.h"
#include "demo/DemoContent.h"
#include "demo/DemoServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Drives a DemoServer over a raw loopback socket and compares what it sends with the same
// DemoContent that it serves. One Connection carries a table of requests in turn; its Exchange
// cuts each response out of a buffer that lives as long as the connection, so bytes received
// beyond one response become the start of the next. The expected bodies come from Bytes, which
// asks DemoContent directly. The second test needs no server: it compares pieces of the content
// with the whole, then checks a file on disk before and after damaging it.
class Connection {
public:
    explicit Connection(uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        m_bOk = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Connection() { ::close(m_fd); }
    bool Ok() const { return m_bOk; }

    // Sends a request and reads one response: the head and Content-Length bytes of body.
    bool Exchange(const std::string& request, std::string& head, std::string& body) {
        // A short send counts as a failure; the rest of the request is not sent later.
        if (::send(m_fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) return false;
        size_t end;
        // The blank line that ends the head can be split between two receives, so the whole buffer
        // is searched again after each Fill.
        while ((end = m_buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!Fill()) return false;
        }
        head = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 4);
        size_t length = 0;
        // The name is matched in exactly this spelling, 16 characters with the colon and the
        // space. A response without it is taken to have an empty body.
        const size_t at = head.find("Content-Length: ");
        if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
        // A HEAD response may announce a length, but no body follows it. Waiting for one would
        // block in recv on a connection that stays open.
        if (request.rfind("HEAD", 0) == 0) length = 0;
        while (m_buffer.size() < length) {
            if (!Fill()) return false;
        }
        body = m_buffer.substr(0, length);
        m_buffer.erase(0, length);
        return true;
    }

private:
    bool Fill() {
        char chunk[65536];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        // Zero means that the peer has closed the connection, a negative value means an error; in
        // both cases the response cannot be completed.
        if (n <= 0) return false;
        m_buffer.append(chunk, static_cast<size_t>(n));
        return true;
    }
    int m_fd;
    bool m_bOk = false;
    std::string m_buffer;
};

std::string Bytes(const DemoContent& c, uint64_t from, size_t n) {
    std::string s(n, '\0');
    c.Fill(from, &s[0], n);
    return s;
}

TEST(DemoServer, ServesRangesAndRefusesWhatItCannotServe) {
    const DemoContent content(100003, 42);
    DemoServer server(content, "/f.bin");
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    EXPECT_EQ(server.Url().rfind("http://127.0.0.1:", 0), 0u);

    struct Case {
        const char* request;
        const char* status;
        const char* contentRange;  // "" when none is expected
        uint64_t from;
        size_t length;
    };
    // The last valid offset is 100002. "bytes=-7" asks for the last seven bytes, so it starts at
    // 100003 - 7 = 99996. "99999-200000" is cut at the end of the content, which leaves 100002 -
    // 99999 + 1 = 4 bytes. A start at 100003 is one past the end and gets 416. Two ranges in one
    // header are answered with the whole content and 200.
    const Case cases[] = {
        {"GET /f.bin HTTP/1.1\r\nRange: bytes=0-1\r\n\r\n", "206", "bytes 0-1/100003", 0, 2},
        {"GET /f.bin HTTP/1.1\r\nRange: bytes=4096-8191\r\n\r\n", "206", "bytes 4096-8191/100003", 4096, 4096},
        {"GET /f.bin HTTP/1.1\r\nRange: bytes=100000-\r\n\r\n", "206", "bytes 100000-100002/100003", 100000, 3},
        {"GET /f.bin HTTP/1.1\r\nRange: bytes=99999-200000\r\n\r\n", "206", "bytes 99999-100002/100003", 99999, 4},
        {"GET /f.bin HTTP/1.1\r\nRange: bytes=-7\r\n\r\n", "206", "bytes 99996-100002/100003", 99996, 7},
        {"GET /f.bin HTTP/1.1\r\nRange: bytes=100003-\r\n\r\n", "416", "bytes */100003", 0, 0},
        {"GET /f.bin HTTP/1.1\r\nrange: BYTES=5-6\r\n\r\n", "206", "bytes 5-6/100003", 5, 2},
        {"GET /f.bin?x=1 HTTP/1.1\r\n\r\n", "200", "", 0, 100003},
        {"GET /f.bin HTTP/1.1\r\nRange: bytes=0-1,5-6\r\n\r\n", "200", "", 0, 100003},
        {"HEAD /f.bin HTTP/1.1\r\n\r\n", "200", "", 0, 0},
        {"GET /other HTTP/1.1\r\n\r\n", "404", "", 0, 0},
        {"POST /f.bin HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "405", "", 0, 0},
    };
    // Every request on one keep-alive connection.
    Connection conn(server.Port());
    ASSERT_TRUE(conn.Ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        std::string head;
        std::string body;
        ASSERT_TRUE(conn.Exchange(c.request, head, body));
        // The status code comes after "HTTP/1.1 ", which is nine characters long.
        EXPECT_EQ(head.substr(9, 3), c.status) << head;
        if (*c.contentRange) {
            EXPECT_NE(head.find(std::string("Content-Range: ") + c.contentRange), std::string::npos) << head;
        }
        EXPECT_EQ(body.size(), c.length);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two bodies of up to 100003
        // bytes.
        EXPECT_TRUE(body == Bytes(content, c.from, c.length));
    }
}

TEST(DemoContent, IsTheSameAtEveryOffsetAndMatchesOnlyItself) {
    const DemoContent content(1000, 7);
    const std::string whole = Bytes(content, 0, 1000);
    EXPECT_EQ(Bytes(content, 3, 11), whole.substr(3, 11));  // unaligned pieces agree
    // Same size but another second argument: the bytes have to differ.
    EXPECT_NE(Bytes(DemoContent(1000, 8), 0, 1000), whole);
    EXPECT_EQ(content.Md5Hex().size(), 32u);

    cli_test::TempDir dir;
    const std::string path = dir / "content.bin";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, whole.data(), whole.size()), 1000);
    std::string md5;
    std::string error;
    EXPECT_TRUE(content.MatchesFile(path, md5, error)) << error;
    EXPECT_EQ(md5, content.Md5Hex());
    // The overwrite leaves the size at 1000, so the length alone cannot give the change away; the
    // bytes have to be compared.
    ASSERT_EQ(::pwrite(fd, "!", 1, 500), 1);
    EXPECT_FALSE(content.MatchesFile(path, md5, error));
    EXPECT_NE(error.find("near byte"), std::string::npos) << error;
    ASSERT_EQ(::ftruncate(fd, 999), 0);
    EXPECT_FALSE(content.MatchesFile(path, md5, error));
    ::close(fd);
}

} // namespace
