// The rules a session file and the files in a download folder are held to, through
// the built program: what is refused (exit 2 at once, nothing touched), which names
// downloads are saved under, and how fast an interrupted run ends with its session.
#include "CliTestUtil.h"
#include "os/SessionLock.h"
#include "run/TargetNames.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <iostream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace cli_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

unsigned Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// One saved task as tavre-get writes it (a paused download with bytes on disk).
std::string Task(const std::string& url, const std::string& folder, const std::string& name,
                 const std::string& status = "Pause") {
    return R"({"CompleteBytes":"0","CurrPosition":"0","DownloadUrl":")" + url + R"(","FileName":")" + name +
           R"(","FilePath":")" + folder + R"(","FileSize":"1000","MD5":"","Status":")" + status +
           R"(","SupportPartial":true,"WriteFrom":["0"],"WriteOffset":["10"]})";
}

TEST(SessionRules, UnusableSessionsAndUrlsAreRefusedAtOnceAndNothingIsTouched) {
    TempDir downloads;
    TempDir elsewhere;
    const std::string session = downloads / "s.json";
    const std::string dir = downloads.path();
    const std::string url = "http://user:secret@127.0.0.1:1/f.bin";
    struct Case {
        const char* what;
        std::string content;  // empty: no session file
        std::vector<std::string> args;
        std::string errorPart;
        bool bHoldLock = false;
    };
    const std::vector<Case> cases = {
        {"not JSON", "hello", {"-s", session}, "not JSON"},
        {"JSON that is not a task list", "[1,2]", {"-s", session}, "not a task list"},
        {"an object without a URL", R"([{"FileName":"a"}])", {"-s", session}, "not a task list"},
        {"nesting deeper than any task list", std::string(200000, '[') + std::string(200000, ']'),
         {"-s", session},
         "nested too deeply"},
        {"no session file and no URL", "", {"-s", session}, "nothing to resume"},
        {"a folder elsewhere", "[" + Task(url, elsewhere.path(), "f.bin") + "]", {"-s", session, "-d", dir},
         "outside its download folder"},
        {"a relative folder", "[" + Task(url, "sub", "f.bin") + "]", {"-s", session, "-d", dir},
         "not a plain absolute folder"},
        {"a folder with ..", "[" + Task(url, dir + "/../" + elsewhere.path().substr(1), "f.bin") + "]",
         {"-s", session, "-d", dir},
         "not a plain absolute folder"},
        {"a name with ..", "[" + Task(url, dir, "..") + "]", {"-s", session, "-d", dir}, "is not a file name"},
        {"a name with a separator", "[" + Task(url, dir, "../x") + "]", {"-s", session, "-d", dir},
         "path separator"},
        {"a task with a URL the engine cannot take", "[" + Task("ftp://127.0.0.1/f", dir, "f") + "]",
         {"-s", session, "-d", dir},
         "only http:// and https://"},
        {"the session is in use", "[" + Task(url, dir, "f.bin") + "]", {"-s", session, "-d", dir},
         "is in use by process " + std::to_string(::getpid()), true},
        {"a URL longer than the engine takes", "", {"-d", dir, "http://127.0.0.1:1/" + std::string(2100, 'x')},
         "longer than 2082 characters"},
        {"a host that has no ASCII form", "", {"-d", dir, "http://a\xff\xfe.example/f"}, "cannot be converted"},
        {"a password on the command line", "", {"-d", dir, "http://user:secret@127.0.0.1:99999/f"},
         "user:***@127.0.0.1:99999"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(session.c_str());
        if (!c.content.empty()) WriteFile(session, c.content);
        SessionLock lock;
        bool bBusy = false;
        pid_t nHolder = 0;
        std::string error;
        if (c.bHoldLock) {
            ASSERT_TRUE(lock.Acquire(session, bBusy, nHolder, error)) << error;
        }
        const std::vector<std::string> before = Entries(dir);
        const std::vector<std::string> beforeElsewhere = Entries(elsewhere.path());

        const Clock::time_point start = Clock::now();
        const RunResult r = RunTavreGet(c.args, 20s);
        EXPECT_LT(Clock::now() - start, 3s);
        EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
        EXPECT_NE(r.err.find(c.errorPart), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
        EXPECT_EQ(Entries(dir), before);
        EXPECT_EQ(Entries(elsewhere.path()), beforeElsewhere);
        if (!c.content.empty()) {
            EXPECT_TRUE(ReadFile(session) == c.content);
        }
    }
}

TEST(SessionRules, TheLockLetsOneHolderInAndGoesWithIt) {
    TempDir dir;
    const std::string session = dir / "s.json";
    SessionLock first;
    SessionLock second;
    bool bBusy = false;
    pid_t nHolder = 0;
    std::string error;
    ASSERT_TRUE(first.Acquire(session, bBusy, nHolder, error)) << error;
    EXPECT_EQ(Mode(SessionLock::LockPathFor(session)), 0600u);
    EXPECT_FALSE(second.Acquire(session, bBusy, nHolder, error));
    EXPECT_TRUE(bBusy);
    EXPECT_EQ(nHolder, ::getpid());
    first.Release();
    EXPECT_FALSE(FileExists(SessionLock::LockPathFor(session)));
    EXPECT_TRUE(second.Acquire(session, bBusy, nHolder, error)) << error;
}

TEST(SessionRules, NumberedNamesKeepTheirOwnTemporaryFile) {
    struct Case {
        const char* name;
        unsigned n;
        const char* numbered;
    };
    const Case cases[] = {
        {"file.bin", 1, "file.1.bin"}, {"a.tar.gz", 2, "a.tar.2.gz"}, {"README", 1, "README-1"},
        {".cfg", 3, ".3.cfg"},         {"x.", 1, "x.1."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TargetNames::Numbered(c.name, c.n), c.numbered);
        EXPECT_NE(TargetNames::TempNameOf(c.numbered), TargetNames::TempNameOf(c.name));
    }
}

constexpr size_t kFileSize = 3 * 1024 * 1024 + 777;

class SessionRulesWithServer : public ::testing::Test {
protected:
    void SetUp() override {
        content = RandomBytes(kFileSize, 7);
        WriteFile(www / "file.bin", content);
        WriteFile(www / "README", content);
    }
    // The server ignores the credentials; they only must never be shown.
    std::string Url(const NginxServer& nginx, const std::string& path) const {
        std::string u = nginx.Url(path);
        return u.insert(7, "user:secret@");
    }

    TempDir www;
    TempDir downloads;
    std::string content;
};

// A file found at a download's name, or at its temporary name, was not written by it:
// it stays as it is and the download takes the first free numbered name.
TEST_F(SessionRulesWithServer, FilesNotWrittenByTheSessionAreNeverTakenOrDeleted) {
    NginxServer nginx(www.path(), 0);
    ASSERT_EQ(nginx.Start(), "");
    const std::string foreign = "not the server's bytes";
    const std::string sameSize = RandomBytes(kFileSize, 99);
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> existing;  // name, content
        std::vector<std::string> extraArgs;
        std::string path;   // on the server
        std::string saved;  // the name the download gets
    };
    const std::vector<Case> cases = {
        {"a file of the right size", {{"file.bin", sameSize}}, {}, "/file.bin", "file.1.bin"},
        {"a file of another size", {{"file.bin", foreign}}, {}, "/file.bin", "file.1.bin"},
        {"a temporary file", {{"file.tmp", sameSize + foreign}}, {}, "/file.bin", "file.1.bin"},
        {"both and the first number", {{"file.bin", foreign}, {"file.1.bin", foreign}}, {}, "/file.bin",
         "file.2.bin"},
        {"a name given with -o", {{"copy.iso", foreign}}, {"-o", "copy.iso"}, "/file.bin", "copy.1.iso"},
        {"a name without an extension", {{"README", foreign}}, {}, "/README", "README-1"},
        {"--overwrite", {{"file.bin", sameSize}, {"file.tmp", foreign}}, {"--overwrite"}, "/file.bin", "file.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        for (const auto& file : c.existing) WriteFile(dir / file.first, file.second);
        std::vector<std::string> args = {"-q", "-d", dir.path(), "-x", "3"};
        args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
        args.push_back(Url(nginx, c.path));
        const RunResult r = RunTavreGet(args, 60s);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(ReadFile(dir / c.saved) == content);
        const bool bOverwrite = !c.extraArgs.empty() && c.extraArgs[0] == "--overwrite";
        for (const auto& file : c.existing) {
            if (!bOverwrite) {
                EXPECT_TRUE(ReadFile(dir / file.first) == file.second) << file.first;
            }
        }
        if (bOverwrite) {
            EXPECT_FALSE(FileExists(dir / "file.tmp"));
        } else if (c.saved != c.path.substr(1) && c.extraArgs.empty()) {
            EXPECT_NE(r.err.find("saving as " + (dir / c.saved)), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
    }
}

// A server that takes connections and never answers.
class SilentServer {
public:
    SilentServer() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(m_fd, 16) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            m_port = ntohs(addr.sin_port);
    }
    ~SilentServer() { ::close(m_fd); }
    uint16_t Port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// Ctrl-C or SIGTERM ends a run quickly whatever the engine is doing, with the session
// saved (readable by its owner only). Without -s a download that has its name keeps its
// control file instead; one that has none yet leaves nothing (a re-run adds it again).
TEST_F(SessionRulesWithServer, AnInterruptEndsEveryStateQuicklyWithTheSessionSaved) {
    NginxServer nginx(www.path(), 50000);  // slow enough that every part is still busy
    ASSERT_EQ(nginx.Start(), "");
    SilentServer silent;
    ASSERT_NE(silent.Port(), 0);
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/a.bin";
    const std::string stalled = "http://127.0.0.1:" + std::to_string(silent.Port()) + "/b.bin";
    struct Case {
        const char* what;
        std::string url;
        int sig;
        bool bSession;
        std::string saved;  // without -s: the control file; empty: nothing is kept
    };
    const Case cases[] = {
        {"adds retried against a closed port", unreachable, SIGINT, true, ""},
        {"a probe the server never answers", stalled, SIGTERM, true, ""},
        {"a download under way", Url(nginx, "/slow/file.bin"), SIGINT, true, ""},
        {"no -s: adds retried against a closed port", unreachable, SIGTERM, false, ""},
        // The engine keeps an add that a stop cut short: its control file names it.
        {"no -s: a probe the server never answers", stalled, SIGINT, false, downloads / "b.bin.tavre"},
        // file.tmp is the session's download above: this one is saved as file.1.bin.
        {"no -s: a download under way", Url(nginx, "/slow/file.bin"), SIGTERM, false, downloads / "file.1.bin.tavre"},
    };
    TempDir outDir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string session = downloads / "s.json";
        // A refused connection is tried again only when asked.
        std::vector<std::string> argv = {TavreGetPath(), "-q", "--retry-connrefused", "-d", downloads.path()};
        if (c.bSession) {
            ::unlink(session.c_str());
            argv.push_back("-s");
            argv.push_back(session);
        }
        argv.push_back(c.url);
        const std::vector<std::string> before = Entries(downloads.path());
        ChildProcess child;
        ASSERT_TRUE(child.Start(argv, outDir.path()));
        if (c.url.find("/slow/") != std::string::npos) {
            WaitUntil([&] {
                return FileSize(downloads / "file.1.tmp") >= 512 * 1024 || FileSize(downloads / "file.tmp") >= 512 * 1024;
            }, 20s);
        }
        std::this_thread::sleep_for(1500ms);
        ASSERT_TRUE(child.Running()) << child.Stderr();
        const Clock::time_point signalled = Clock::now();
        child.Signal(c.sig);
        const int code = child.Wait(20s);
        const double seconds = std::chrono::duration<double>(Clock::now() - signalled).count();
        std::cout << "[ measured ] " << c.what << ": exit " << code << " " << seconds << " s after the signal\n";
        EXPECT_EQ(code, 130) << child.Stderr();
        EXPECT_LT(seconds, 5.0);
        if (!c.bSession && c.saved.empty()) {
            EXPECT_EQ(Entries(downloads.path()), before);
            continue;
        }
        const std::string saved = c.bSession ? session : c.saved;
        const std::string text = ReadFile(saved);
        EXPECT_NE(text.find(c.url), std::string::npos) << text;
        EXPECT_EQ(Mode(saved), 0600u);
        EXPECT_FALSE(FileExists(SessionLock::LockPathFor(saved)));
        EXPECT_EQ(child.Stderr().find("secret"), std::string::npos) << child.Stderr();
    }
}

// A file that appears at a paused download's name meanwhile is not the download's: the
// resume moves the download (with its temporary file) to a free name and finishes it.
TEST_F(SessionRulesWithServer, AResumeNeverTakesAFileThatAppearedAtItsName) {
    NginxServer nginx(www.path(), 500000);
    ASSERT_EQ(nginx.Start(), "");
    const std::string session = downloads / "s.json";
    TempDir outDir;
    ChildProcess first;
    ASSERT_TRUE(first.Start({TavreGetPath(), "-q", "-x", "2", "-d", downloads.path(), "-s", session,
                             nginx.Url("/slow/file.bin")},
                            outDir.path()));
    WaitUntil([&] { return FileSize(downloads / "file.tmp") >= 512 * 1024; }, 30s);
    std::this_thread::sleep_for(300ms);
    first.Signal(SIGINT);
    ASSERT_EQ(first.Wait(20s), 130) << first.Stderr();
    ASSERT_TRUE(FileExists(downloads / "file.tmp"));
    const std::string foreign = RandomBytes(kFileSize, 5);
    WriteFile(downloads / "file.bin", foreign);

    const RunResult second = RunTavreGet({"-q", "-s", session}, 60s);
    ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
    EXPECT_TRUE(ReadFile(downloads / "file.bin") == foreign);
    EXPECT_TRUE(ReadFile(downloads / "file.1.bin") == content);
    EXPECT_NE(second.err.find("continuing as " + (downloads / "file.1.bin")), std::string::npos) << second.err;
    EXPECT_FALSE(FileExists(downloads / "file.tmp"));
    EXPECT_NE(ReadFile(session).find("\"FileName\":\"file.1.bin\""), std::string::npos);
    EXPECT_EQ(Mode(session), 0600u);
}

// A folder that cannot be written in is named as such at once, before any download.
TEST(SessionRules, AReadOnlyFolderIsSaidToBeOneAtOnce) {
    TempDir dir;
    const std::string folder = dir / "ro";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string url = "http://127.0.0.1:1/f.bin";
    std::vector<std::string> args;
    std::string expected;
    if (::geteuid() == 0) {
        // Permissions do not stop root: a read-only file system in a mount namespace of its own.
        const std::string unshare = FindProgram("unshare");
        if (unshare.empty()) GTEST_SKIP() << "unshare is not installed";
        args = {unshare, "-m", "sh", "-c", "mount -t tmpfs -o ro tmpfs \"$1\" && exec \"$2\" -q -d \"$1\" \"$3\"",
                "sh", folder, TavreGetPath(), url};
        expected = "Read-only file system";
    } else {
        ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
        args = {TavreGetPath(), "-q", "-d", folder, url};
        expected = "Permission denied";
    }
    TempDir outDir;
    ChildProcess child;
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(child.Start(args, outDir.path()));
    const int code = child.Wait(20s);
    if (::geteuid() == 0 && child.Stderr().find("mount:") != std::string::npos)
        GTEST_SKIP() << "no mount namespace here: " << child.Stderr();
    EXPECT_EQ(code, 4) << child.Stderr();  // a disk or file error
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_NE(child.Stderr().find("cannot write in the download folder " + folder + ": " + expected),
              std::string::npos)
        << child.Stderr();
    EXPECT_EQ(child.Stderr().find("disk space"), std::string::npos);
}

} // namespace
