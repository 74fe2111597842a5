// Helpers for tavre-get's tests: temporary folders, child processes, real servers
// (nginx, python's http.server) on loopback ports, and running the program itself.
#pragma once
#include "support/TempDir.h"
#include "support/TestWait.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace cli_test {

using ::TempDir;

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);
int64_t FileSize(const std::string& path);  // -1 when missing
// Random bytes from a seed.
std::string RandomBytes(size_t cb, uint32_t seed);
// Lower-case hexadecimal MD5.
std::string Md5Hex(const std::string& data);
// A port on 127.0.0.1 that was free a moment ago.
uint16_t FreeLoopbackPort();
// Waits until something accepts connections on 127.0.0.1:port.
bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout);
// The first executable of that name on PATH, /usr/sbin or /sbin; empty when none.
std::string FindProgram(const std::string& name);

// A child process; its output goes to files in a folder of its own.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();  // kills and reaps a child still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Start(const std::vector<std::string>& argv, const std::string& outDir);
    void Signal(int sig);
    // The exit status (or 128 + signal); -1 when it did not end within the timeout.
    int Wait(std::chrono::milliseconds timeout);
    bool Running();
    pid_t Pid() const { return m_pid; }
    std::string Stdout() const;
    std::string Stderr() const;

private:
    pid_t m_pid = -1;
    int m_status = -1;
    std::string m_out;
    std::string m_err;
};

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// The built tavre-get.
std::string TavreGetPath();
// Runs tavre-get to its end (killed after the timeout).
RunResult RunTavreGet(const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout = std::chrono::seconds(120));

// nginx with a configuration written into its own temporary folder: serves root at
// /, and at /slow/ the same files limited to rateBytesPerSecond per connection.
class NginxServer {
public:
    // port 0: a free one.
    NginxServer(const std::string& root, int64_t rateBytesPerSecond, uint16_t port = 0);
    ~NginxServer();
    // Empty when it runs; otherwise what went wrong.
    std::string Start();
    std::string Url(const std::string& path) const;
    // Body bytes sent so far, from the access log.
    int64_t BodyBytesSent() const;
    // More lines of the server block (locations), given before Start.
    void AddServerLines(const std::string& lines) { m_extraLines += lines; }

private:
    std::string m_root;
    int64_t m_rate;
    std::string m_extraLines;
    TempDir m_dir;
    uint16_t m_port = 0;
    ChildProcess m_process;
};

// python3 -m http.server: no byte ranges, HTTP/1.0.
class PythonHttpServer {
public:
    explicit PythonHttpServer(const std::string& root);
    std::string Start();
    std::string Url(const std::string& path) const;

private:
    std::string m_root;
    TempDir m_dir;
    uint16_t m_port = 0;
    ChildProcess m_process;
};

// The names in dir (without "." and ".."), sorted.
std::vector<std::string> Entries(const std::string& dir);
// The bytes a saved task list says are on disk; -1 when it is not one.
int64_t SavedBytes(const std::string& listText);

} // namespace cli_test
