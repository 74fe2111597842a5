// tavre-get and a server that sends no length: the file arrives whole, and the progress
// line shows bytes and speed without a share or a time left.
#include "CliTestUtil.h"
#include "display/ProgressDisplay.h"

#include <gtest/gtest.h>

namespace {

using namespace cli_test;

// A loopback server that answers every GET with the file as a chunked body (no
// Content-Length, no ranges), as dynamic servers and archive generators do.
const char kChunkedServer[] = R"(import http.server, os, sys
root, port = sys.argv[1], int(sys.argv[2])
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        try:
            data = open(os.path.join(root, self.path.split("?")[0].lstrip("/")), "rb").read()
        except OSError:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            for i in range(0, len(data), 100000):
                chunk = data[i:i + 100000]
                self.wfile.write(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
)";

class ChunkedServer {
public:
    explicit ChunkedServer(const std::string& root) : m_root(root) {}
    std::string Start() {
        const std::string python = FindProgram("python3");
        if (python.empty()) return "python3 is not installed";
        WriteFile(m_dir / "chunked_server.py", kChunkedServer);
        m_port = FreeLoopbackPort();
        if (!m_process.Start({python, m_dir / "chunked_server.py", m_root, std::to_string(m_port)}, m_dir.path()))
            return "python3 could not be started";
        if (!WaitForPort(m_port, std::chrono::seconds(20))) return "the server did not listen: " + m_process.Stderr();
        return std::string();
    }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

private:
    std::string m_root;
    TempDir m_dir;
    uint16_t m_port = 0;
    ChildProcess m_process;
};

TEST(TavreGetWithoutLength, DownloadsAChunkedBodyByteExactAndVerifiesIt) {
    TempDir www;
    TempDir downloads;
    const std::string content = RandomBytes(3 * 1024 * 1024 + 99, 77);
    WriteFile(www / "gen.tar", content);
    ChunkedServer server(www.path());
    ASSERT_EQ(server.Start(), "");
    const RunResult r =
        RunTavreGet({"-d", downloads.path(), "-x", "4", "--md5", Md5Hex(content), server.Url("/gen.tar")});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(ReadFile(downloads / "gen.tar") == content);
    EXPECT_FALSE(FileExists(downloads / "gen.tmp"));
    EXPECT_NE(r.err.find("Saved " + (downloads / "gen.tar") + " (3.0 MiB), MD5 verified"), std::string::npos)
        << r.err;
}

TEST(TavreGetWithoutLength, ProgressShowsBytesAndSpeedOnly) {
    TaskView v;
    v.name = "gen.tar";
    v.state = ViewState::Downloading;
    v.bSizeUnknown = true;
    v.nDownloaded = 3 * 1024 * 1024;
    v.bytesPerSecond = 1024 * 1024;
    for (const std::string& line : {ProgressDisplay::PlainLine(v), ProgressDisplay::LiveLine(v, 120, 12)}) {
        SCOPED_TRACE(line);
        EXPECT_NE(line.find("3.0 MiB"), std::string::npos);
        EXPECT_NE(line.find("1.0 MiB/s"), std::string::npos);
        EXPECT_EQ(line.find('%'), std::string::npos);
        EXPECT_EQ(line.find("ETA"), std::string::npos);
        EXPECT_EQ(line.find('['), std::string::npos) << "no bar";
    }
}

}  // namespace
