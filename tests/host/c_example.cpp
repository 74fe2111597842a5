// The C example (tools/examples/poll_host.c, built as C99 with every warning an error) as
// its own process against the loopback test server: a download, a 404 that says why, and
// a run stopped with Ctrl-C that a second run resumes.
#include "support/TestHttpServer.h"
#include "support/TestServices.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// exit stays -1 when the process died from a signal, so a SIGINT that kills the example outright
// can't pass for an exit code of its own.
struct Outcome {
    int exit = -1;
    std::string output;  // standard output and error, mixed
};

// Runs the example; with interruptAt, sends SIGINT once a progress line shows more bytes.
Outcome RunExample(const std::vector<std::string>& args, long long interruptAt = -1) {
    int fds[2];
    EXPECT_EQ(0, pipe(fds));
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        std::vector<char*> argv{const_cast<char*>(TAVRE_POLL_HOST_PATH)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and unflushed buffers
        // copied from the test process, and 127 matches no exit code expected here.
        _exit(127);
    }
    // The parent must drop its write end, or read would not see the end of the pipe once the
    // example exits, and the loop would hang.
    close(fds[1]);
    Outcome out;
    bool interrupted = false;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
        out.output.append(buf, static_cast<size_t>(n));
        long long done = 0, size = 0;
        // The last double space starts the newest progress line. If a chunk stops at "  12",
        // sscanf fills fewer than two numbers and the check waits for more output, so a byte count
        // cut in half is not compared.
        const size_t line = out.output.rfind("  ", out.output.size() - 1);
        if (interruptAt >= 0 && !interrupted && line != std::string::npos &&
            std::sscanf(out.output.c_str() + line, "  %lld of %lld bytes", &done, &size) == 2 && done > interruptAt) {
            kill(pid, SIGINT);
            interrupted = true;
        }
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    out.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

TEST(CExample, DownloadsAndSaysWhyA404Failed) {
    constexpr uint64_t kSize = 3 * 1024 * 1024 + 77;
    TestHttpServer server;
    server.AddFile("/pub/a.bin", kSize, 31);
    TempDir dir;
    const Outcome out = RunExample({dir.path(), server.Url("/pub/a.bin"), server.Url("/pub/missing.bin")});
    // One failed download of the two is enough for exit code 1; the good file must still be saved
    // whole.
    EXPECT_EQ(1, out.exit) << out.output;
    EXPECT_NE(std::string::npos, out.output.find("saved " + dir.path() + "/a.bin (" + std::to_string(kSize)))
        << out.output;
    EXPECT_NE(std::string::npos, out.output.find("failed " + server.Url("/pub/missing.bin") + ": ")) << out.output;
    EXPECT_NE(std::string::npos, out.output.find(": HTTP 404 Not Found\n")) << "the record's cause" << out.output;
    EXPECT_EQ(ContentBytes(31, 0, kSize), ReadFileBytes(dir / "a.bin"));
}

TEST(CExample, CtrlCSavesTheListAndTheNextRunResumes) {
    constexpr uint64_t kSize = 12 * 1024 * 1024 + 5;
    TestHttpServer server;
    server.AddFile("/slow.bin", kSize, 32);
    // The slowdown keeps the first run busy past the 1 MiB mark, so the signal lands in
    // mid-download.
    server.SetStandingFault("/slow.bin", Fault::Make(Fault::RateLimit, 512 * 1024));
    TempDir dir;
    const Outcome first = RunExample({dir.path(), server.Url("/slow.bin")}, 1024 * 1024);
    ASSERT_EQ(3, first.exit) << first.output;
    EXPECT_NE(std::string::npos, ReadFileBytes(dir / "tasks.json").find("slow.bin"));

    server.SetStandingFault("/slow.bin", Fault());
    // Cleared so that the sum below counts the second run alone.
    server.ClearRequests();
    // No URL this time: the task has to come from the tasks.json the first run left.
    const Outcome second = RunExample({dir.path()});
    EXPECT_EQ(0, second.exit) << second.output;
    EXPECT_EQ(ContentBytes(32, 0, kSize), ReadFileBytes(dir / "slow.bin"));
    // Both ends of a range are inclusive: 0 to 99 counts as 100 bytes.
    uint64_t asked = 0;
    for (const RequestRecord& r : server.Requests())
        if (r.hasRange && r.rangeEnd >= r.rangeStart) asked += static_cast<uint64_t>(r.rangeEnd - r.rangeStart + 1);
    EXPECT_LT(asked, kSize) << "the second run fetched only what was missing";
}

}  // namespace
