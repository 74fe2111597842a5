// tavre-get as people run it: the built program against real servers on loopback.
#include "CliTestUtil.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <csignal>
#include <thread>

namespace {

using namespace cli_test;
using namespace std::chrono_literals;

constexpr size_t kFileSize = 24 * 1024 * 1024 + 12345;  // 6 full blocks and a short one

class TavreGetEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        content = RandomBytes(kFileSize, 20240601);
        WriteFile(www / "file.bin", content);
    }

    TempDir www;
    TempDir downloads;
    std::string content;
};

TEST_F(TavreGetEndToEnd, DownloadsByteExactFromNginxWithRanges) {
    NginxServer nginx(www.path(), 0);
    ASSERT_EQ(nginx.Start(), "");
    const RunResult r = RunTavreGet({"-q", "-d", downloads.path(), "-x", "4", nginx.Url("/file.bin")});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(ReadFile(downloads / "file.bin") == content);
    EXPECT_FALSE(FileExists(downloads / "file.tmp"));
    EXPECT_EQ(r.err, "");
}

// nginx's own redirects (a relative 301, an absolute 308) end at the file, named after it.
TEST_F(TavreGetEndToEnd, FollowsNginxRedirectsToTheFile) {
    NginxServer nginx(www.path(), 0);
    ASSERT_EQ(nginx.Start(), "");
    const RunResult r = RunTavreGet({"-q", "-d", downloads.path(), "-x", "4", nginx.Url("/moved/a")});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(ReadFile(downloads / "file.bin") == content);
}

TEST_F(TavreGetEndToEnd, DownloadsByteExactFromAServerWithoutRanges) {
    PythonHttpServer server(www.path());
    ASSERT_EQ(server.Start(), "");
    // The name given with -o, and an MD5 that matches.
    const RunResult r = RunTavreGet(
        {"-d", downloads.path(), "-o", "copy.bin", "--md5", Md5Hex(content), server.Url("/file.bin")});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(ReadFile(downloads / "copy.bin") == content);
    EXPECT_NE(r.err.find("Saved " + (downloads / "copy.bin")), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("MD5 verified"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(TavreGetEndToEnd, AWrongMd5FailsAndLeavesNoFileUnderTheTargetName) {
    NginxServer nginx(www.path(), 0);
    ASSERT_EQ(nginx.Start(), "");
    const RunResult r = RunTavreGet(
        {"-q", "-d", downloads.path(), "--md5", "00112233445566778899aabbccddeeff", nginx.Url("/file.bin")});
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    EXPECT_FALSE(FileExists(downloads / "file.bin"));
    EXPECT_NE(r.err.find(nginx.Url("/file.bin")), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("MD5 mismatch"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("0xE8251003"), std::string::npos) << r.err;
}

TEST_F(TavreGetEndToEnd, CtrlCSavesTheSessionAndALaterRunCompletesOnlyWhatWasMissing) {
    // 1 MB/s per connection: the download takes several seconds.
    NginxServer nginx(www.path(), 1000000);
    ASSERT_EQ(nginx.Start(), "");
    const std::string session = downloads / "session.json";

    TempDir outDir;
    ChildProcess first;
    ASSERT_TRUE(first.Start({TavreGetPath(), "-q", "-d", downloads.path(), "-s", session, nginx.Url("/slow/file.bin")},
                            outDir.path()));
    // Interrupt once some data is on disk.
    WaitUntil([&] { return FileSize(downloads / "file.tmp") >= 2 * 1024 * 1024 || !first.Running(); }, 60s);
    std::this_thread::sleep_for(500ms);  // every part has written some of its block
    ASSERT_TRUE(first.Running()) << first.Stdout() << first.Stderr();
    first.Signal(SIGINT);
    ASSERT_EQ(first.Wait(60s), 130) << first.Stdout() << first.Stderr();

    const std::string saved = ReadFile(session);
    EXPECT_NE(saved.find("\"Status\":\"Pause\""), std::string::npos) << saved;
    const int64_t onDisk = SavedBytes(saved);
    ASSERT_GT(onDisk, 0) << saved;
    ASSERT_LT(onDisk, static_cast<int64_t>(kFileSize));
    EXPECT_FALSE(FileExists(downloads / "file.bin"));

    std::this_thread::sleep_for(200ms);  // nginx logs an aborted request when it notices
    const int64_t sentBefore = nginx.BodyBytesSent();
    const RunResult second = RunTavreGet({"-q", "-s", session});
    ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
    EXPECT_TRUE(ReadFile(downloads / "file.bin") == content);
    std::this_thread::sleep_for(200ms);
    const int64_t sentForResume = nginx.BodyBytesSent() - sentBefore;
    // Only the missing part was fetched again: plus the probe's two bytes and what the
    // server had already sent on requests that a tail takeover cut short (their sockets'
    // buffers, far less than any block).
    constexpr int64_t kCutRequestsInFlight = 1024 * 1024;
    EXPECT_LE(sentForResume, static_cast<int64_t>(kFileSize) - onDisk + 16 + kCutRequestsInFlight)
        << "on disk " << onDisk;
    EXPECT_GE(sentForResume, static_cast<int64_t>(kFileSize) - onDisk);
    EXPECT_NE(ReadFile(session).find("\"Status\":\"Complete\""), std::string::npos);
}

// Ctrl-C while the server cannot be reached yet: the URL is kept in the session even
// though the engine has not created its task, and a later run downloads it.
TEST_F(TavreGetEndToEnd, CtrlCDuringAnUnreachableAddKeepsTheUrlForTheNextRun) {
    const uint16_t port = FreeLoopbackPort();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/file.bin";
    const std::string session = downloads / "session.json";
    TempDir outDir;
    ChildProcess first;
    ASSERT_TRUE(first.Start({TavreGetPath(), "-q", "--retry-connrefused", "-d", downloads.path(), "-s", session, url},
                            outDir.path()));
    std::this_thread::sleep_for(1500ms);  // the add waits for its next try
    first.Signal(SIGINT);
    ASSERT_EQ(first.Wait(60s), 130) << first.Stdout() << first.Stderr();
    ASSERT_NE(ReadFile(session).find(url), std::string::npos) << ReadFile(session);

    NginxServer nginx(www.path(), 0, port);
    ASSERT_EQ(nginx.Start(), "");
    const RunResult second = RunTavreGet({"-q", "-s", session});
    ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
    EXPECT_TRUE(ReadFile(downloads / "file.bin") == content);
}

// The host guide's example works as the guide says.
TEST_F(TavreGetEndToEnd, TheGuidesMinimalHostDownloadsAndSavesItsTaskList) {
    NginxServer nginx(www.path(), 0);
    ASSERT_EQ(nginx.Start(), "");
    TempDir outDir;
    ChildProcess host;
    ASSERT_TRUE(host.Start({TAVRE_MINIMAL_HOST_PATH, nginx.Url("/file.bin"), downloads.path(), Md5Hex(content)},
                           outDir.path()));
    ASSERT_EQ(host.Wait(120s), 0) << host.Stdout() << host.Stderr();
    EXPECT_TRUE(ReadFile(downloads / "file.bin") == content);
    EXPECT_NE(host.Stdout().find("checking MD5"), std::string::npos);
    EXPECT_NE(ReadFile(downloads / "tasks.json").find("\"Status\":\"Complete\""), std::string::npos);
}

TEST(TavreGetCommandLine, BadUsageExitsWithTwoBeforeAnythingHappens) {
    TempDir dir;
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"-d", dir / "new", "ftp://127.0.0.1/f"},
        {"-d", dir / "new", "http:///f"},
        {"-d", dir / "new", "-x", "0", "http://127.0.0.1:1/f"},
        {"-s", dir / "missing/session.json"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        const auto start = std::chrono::steady_clock::now();
        const RunResult r = RunTavreGet(args, 20s);
        EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
        EXPECT_NE(r.err.find("tavre-get: "), std::string::npos);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_FALSE(FileExists(dir / "new"));
    }
    const RunResult help = RunTavreGet({"--help"}, 20s);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("usage: tavre-get"), std::string::npos);
}

TEST(TavreGetDemo, DownloadsAndVerifiesTheGeneratedFile) {
    TempDir dir;
    const RunResult r = RunTavreGet({"--demo", "-d", dir.path()}, 240s);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(FileSize(dir / "tavre-demo-256MiB.bin"), 256ll * 1024 * 1024);
    EXPECT_NE(r.err.find("The file is " + (dir / "tavre-demo-256MiB.bin")), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("MD5 matched"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

} // namespace
