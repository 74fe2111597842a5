/*
 * Runs the built tavre-get as a child process and supplies what its tests need around it: local
 * HTTP servers, files with repeatable content and readers for the results. ChildProcess forks,
 * sends the output to files and polls for the end; RunTavreGet wraps that into one call with a
 * time limit. Both servers own a ChildProcess too: their Start launches the program and waits
 * until its port accepts connections. An empty text from Start means success, otherwise it says
 * what went wrong. Url is of use only after Start, which settles the port.
 */
#include "CliTestUtil.h"

#include <json/json.h>

#include <arpa/inet.h>
#include <algorithm>
#include <dirent.h>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef TAVRE_GET_PATH
#error TAVRE_GET_PATH must name the built tavre-get
#endif

namespace cli_test {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty text, the same as an empty file.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// -1 when stat fails, so a missing file differs from an empty one (0).
int64_t FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// The same seed gives the same bytes, so a test can rebuild the expected content instead of
// keeping it.
std::string RandomBytes(size_t cb, uint32_t seed) {
    std::mt19937_64 gen(seed);
    std::string s(cb, '\0');
    for (size_t i = 0; i < cb; i += 8) {
        const uint64_t v = gen();
        // The last word is cut to what is left: with cb = 10 the second pass, at i = 8, copies 2
        // bytes.
        std::memcpy(&s[i], &v, std::min<size_t>(8, cb - i));
    }
    return s;
}

std::string Md5Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
    std::string hex;
    char buf[3];
    for (unsigned int i = 0; i < len; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", digest[i]);
        hex += buf;
    }
    return hex;
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
// socket is closed before the return so that the server can bind the port itself. 0 when either
// call fails.
uint16_t FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout) {
    return WaitUntil([port] {
        // Each try takes a new socket, because one whose connect has failed cannot be relied on
        // for another attempt.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    }, timeout);
}

std::string FindProgram(const std::string& name) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Servers such as nginx often sit in the sbin directories, which an ordinary user's PATH may
    // lack. They come last, so a match in PATH wins.
    path += ":/usr/sbin:/sbin:/usr/local/sbin";
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::string();
}

ChildProcess::~ChildProcess() {
    // Running also reaps a child that has already ended and clears m_pid, so the kill cannot hit a
    // process that got the same id later.
    if (m_pid > 0 && Running()) {
        ::kill(m_pid, SIGKILL);
        Wait(std::chrono::seconds(10));
    }
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& outDir) {
    static int counter = 0;
    // Process id and counter keep the output files of several children in one directory apart,
    // such as child-4711-1.out and child-4711-2.out.
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++counter);
    m_out = outDir + "/child-" + tag + ".out";
    m_err = outDir + "/child-" + tag + ".err";
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which outlive the fork; execv needs the null
    // pointer at the end.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    m_pid = ::fork();
    if (m_pid < 0) return false;
    // Only the child enters here, and it never returns into the test's code: when execv fails it
    // leaves with 127. Start has returned true by then, so the caller sees that failure only as
    // the exit code.
    if (m_pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // The test's own signal mask must not reach the child.
        sigset_t none;
        // A signal mask survives execv, so a signal blocked in the test would otherwise stay
        // blocked in the program.
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return true;
}

void ChildProcess::Signal(int sig) {
    if (m_pid > 0) ::kill(m_pid, sig);
}

// Not a mere query: the call that finds the child ended reaps it and records its status.
bool ChildProcess::Running() {
    if (m_pid <= 0) return false;
    int status = 0;
    const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
        // A child ended by a signal is reported as shells do: SIGKILL (9) gives 137.
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Once reaped, the id may be given to another process, so Signal and later calls must not
        // use it.
        m_pid = -1;
        return false;
    }
    return r == 0;
}

// -1 means the time ran out and the child still runs; stopping it is left to the caller. For a
// child already reaped it returns the recorded status at once.
int ChildProcess::Wait(std::chrono::milliseconds timeout) {
    return WaitUntil([this] { return !Running(); }, timeout) ? m_status : -1;
}

std::string ChildProcess::Stdout() const { return ReadFile(m_out); }
std::string ChildProcess::Stderr() const { return ReadFile(m_err); }

std::string TavreGetPath() { return TAVRE_GET_PATH; }

RunResult RunTavreGet(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    TempDir outDir;
    std::vector<std::string> argv = {TavreGetPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child;
    RunResult result;
    if (!child.Start(argv, outDir.path())) return result;
    result.exitCode = child.Wait(timeout);
    // After a timeout the child is killed and reaped before its output is read. The second Wait's
    // result is dropped, so exitCode stays -1 and tells a timeout from a real exit.
    if (result.exitCode < 0) {
        child.Signal(SIGKILL);
        child.Wait(std::chrono::seconds(10));
    }
    result.out = child.Stdout();
    result.err = child.Stderr();
    return result;
}

NginxServer::NginxServer(const std::string& root, int64_t rateBytesPerSecond, uint16_t port)
    : m_root(root), m_rate(rateBytesPerSecond), m_port(port) {}

NginxServer::~NginxServer() {
    // SIGQUIT asks nginx for a graceful shutdown. If it outlasts the wait, the destructor of
    // m_process kills it.
    m_process.Signal(SIGQUIT);
    m_process.Wait(std::chrono::seconds(10));
}

std::string NginxServer::Start() {
    const std::string nginx = FindProgram("nginx");
    if (nginx.empty()) return "nginx is not installed (scripts/setup-deps.sh installs nginx-light)";
    if (m_port == 0) m_port = FreeLoopbackPort();
    const std::string d = m_dir.path();
    ::mkdir((d + "/tmp").c_str(), 0755);
    std::ostringstream conf;
    // With the daemon and master process off, the forked child is the server itself, so Signal and
    // Wait reach it. The access log holds just the body size of each request, the form
    // BodyBytesSent sums. limit_rate counts per request, so two parallel ones under /slow/ get
    // twice m_rate together.
    conf << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n  log_format body '$body_bytes_sent';\n  access_log " << d << "/access.log body;\n"
         << "  client_body_temp_path " << d << "/tmp;\n  proxy_temp_path " << d << "/tmp;\n"
         << "  fastcgi_temp_path " << d << "/tmp;\n  uwsgi_temp_path " << d << "/tmp;\n  scgi_temp_path " << d
         << "/tmp;\n"
         << "  server {\n    listen 127.0.0.1:" << m_port << ";\n    root " << m_root << ";\n"
         << "    location /slow/ { alias " << m_root << "/; limit_rate " << m_rate << "; }\n"
         // A redirect chain as a real server sends it: /moved/a -> /moved/b (relative) -> /file.bin.
         << "    location = /moved/a { absolute_redirect off; return 301 b; }\n"
         << "    location = /moved/b { return 308 /file.bin; }\n"
         << m_extraLines << "  }\n}\n";
    WriteFile(d + "/nginx.conf", conf.str());
    if (!m_process.Start({nginx, "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"}, d))
        return "nginx could not be started";
    if (!WaitForPort(m_port, std::chrono::seconds(10)))
        return "nginx did not listen: " + ReadFile(d + "/error.log") + m_process.Stderr();
    return std::string();
}

std::string NginxServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

int64_t NginxServer::BodyBytesSent() const {
    std::istringstream in(ReadFile(m_dir.path() + "/access.log"));
    int64_t total = 0;
    std::string line;
    while (std::getline(in, line)) total += std::atoll(line.c_str());
    return total;
}

PythonHttpServer::PythonHttpServer(const std::string& root) : m_root(root) {}

std::string PythonHttpServer::Start() {
    const std::string python = FindProgram("python3");
    if (python.empty()) return "python3 is not installed";
    m_port = FreeLoopbackPort();
    if (!m_process.Start({python, "-m", "http.server", std::to_string(m_port), "--bind", "127.0.0.1", "--directory",
                          m_root},
                         m_dir.path()))
        return "python3 could not be started";
    if (!WaitForPort(m_port, std::chrono::seconds(20))) return "http.server did not listen: " + m_process.Stderr();
    return std::string();
}

std::string PythonHttpServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

// Sorted, because readdir promises no order. A directory that cannot be opened gives an empty
// list.
std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    while (dirent* e = d ? ::readdir(d) : nullptr) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    if (d) ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Sums CompleteBytes and all WriteOffset entries over the tasks: "100" with offsets "20" and "5"
// gives 125. Text that is not JSON gives -1; a task without WriteOffset adds only its
// CompleteBytes.
int64_t SavedBytes(const std::string& listText) {
    Json::Value root;
    std::istringstream in(listText);
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &root, nullptr)) return -1;
    int64_t total = 0;
    for (const Json::Value& task : root) {
        total += std::stoll(task["CompleteBytes"].asString());
        for (const Json::Value& offset : task["WriteOffset"]) total += std::stoll(offset.asString());
    }
    return total;
}

} // namespace cli_test
