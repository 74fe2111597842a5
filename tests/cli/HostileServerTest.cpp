// tavre-get against servers and folders that work against it: control files planted by
// others, server names that look like its own files, links at the names it writes, a
// checksum check cut short by a signal, escape sequences in what a server says. Each case
// looks at the files on disk and at what the server was asked for.
#include "CliTestUtil.h"
#include "run/TargetNames.h"
#include "session/ControlFile.h"
#include "session/TaskListText.h"
#include "support/TestHttpServer.h"
#include "text/Printable.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <tavre/tavre.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <csignal>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace cli_test;
using namespace std::chrono_literals;

constexpr uint64_t kSize = 3 * 1024 * 1024 + 777;

bool Requested(const TestHttpServer& server, const std::string& path) {
    for (const RequestRecord& r : server.Requests()) {
        if (r.target.rfind(path, 0) == 0) return true;
    }
    return false;
}

bool IsLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

class HostileServer : public ::testing::Test {
protected:
    void SetUp() override {
        http.AddFile("/victim.bin", kSize, 3);
        http.AddFile("/attacker.bin", kSize, 4);
    }

    // A control file for /victim.bin whose record fetches /attacker.bin instead.
    std::string PlantedControl(const std::string& dir) const {
        Json::Value list = TaskListText::ProbedTaskList({http.Url("/attacker.bin"), dir, "victim.bin", ""},
                                                        static_cast<int64_t>(kSize), true, 3);
        ControlFile::Tag(list, {http.Url("/victim.bin"), "", "", ""});
        return TaskListText::ToText(list);
    }

    TestHttpServer http;
};

// A control file is taken only when it is the user's own: planted by another user, open
// to writes of others, or a link, it is never read, the URL inside is never fetched, the
// file stays as it is, and the download goes to a name of its own.
TEST_F(HostileServer, ForeignControlFilesAreNeverTaken) {
    struct Case {
        const char* what;
        unsigned mode;
        bool bLink = false;
        bool bOtherOwner = false;
    };
    std::vector<Case> cases = {{"writable by everyone", 0666}, {"writable by the group", 0620},
                               {"a link to the user's own file", 0600, true}};
    if (::geteuid() == 0) cases.push_back({"another user's", 0600, false, true});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        TempDir elsewhere;
        const std::string planted = PlantedControl(dir.path());
        const std::string control = dir / "victim.bin.tavre";
        const std::string real = c.bLink ? elsewhere / "real.tavre" : control;
        WriteFile(real, planted);
        ASSERT_EQ(::chmod(real.c_str(), c.mode), 0);
        if (c.bLink) {
            ASSERT_EQ(::symlink(real.c_str(), control.c_str()), 0);
        }
        if (c.bOtherOwner) {
            ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0);
        }
        http.ClearRequests();
        const RunResult r = RunTavreGet({"-q", "-x", "3", "-d", dir.path(), http.Url("/victim.bin")}, 60s);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_FALSE(Requested(http, "/attacker.bin"));
        EXPECT_TRUE(ReadFile(dir / "victim.1.bin") == ContentBytes(3, 0, kSize));
        EXPECT_EQ(ReadFile(real), planted);
        EXPECT_EQ(c.bLink, IsLink(control));
        EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"victim.1.bin", "victim.bin.tavre"}));
    }
}

// A name from the server that tavre-get would read as one of its own files is saved
// under a changed name, so a server can plant neither a control file, nor a lock, nor a
// temporary file, nor the session; and a control file in use keeps its name.
TEST_F(HostileServer, ServerNamesNeverBecomeItsOwnFiles) {
    struct Case {
        const char* given;  // by Content-Disposition
        const char* saved;
    };
    const Case cases[] = {{"x.tavre", "x_tavre"}, {"s.LOCK", "s_LOCK"}, {"part.tmp", "part_tmp"},
                          {"state.json", "state_json"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        TempDir dir;
        http.SetFileHeader("/attacker.bin", std::string("Content-Disposition: attachment; filename=\"") + c.given +
                                                "\"");
        const RunResult r = RunTavreGet(
            {"-q", "-x", "3", "-d", dir.path(), "-s", dir / "state.json", http.Url("/attacker.bin")}, 60s);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(ReadFile(dir / c.saved) == ContentBytes(4, 0, kSize));
        std::vector<std::string> expected = {c.saved, "state.json"};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Entries(dir.path()), expected);
        EXPECT_EQ(ReadFile(dir / "state.json").rfind("[{", 0), 0u) << "the session is still a task list";
    }

    // What a server planted as X.tavre in one run is no control file for a later one.
    TempDir dir;
    http.SetFileHeader("/attacker.bin", "Content-Disposition: attachment; filename=\"victim.bin.tavre\"");
    ASSERT_EQ(RunTavreGet({"-q", "-d", dir.path(), http.Url("/attacker.bin")}, 60s).exitCode, 0);
    http.ClearRequests();
    const RunResult later = RunTavreGet({"-q", "-x", "3", "-d", dir.path(), http.Url("/victim.bin")}, 60s);
    EXPECT_EQ(later.exitCode, 0) << later.err;
    EXPECT_FALSE(Requested(http, "/attacker.bin"));
    EXPECT_TRUE(ReadFile(dir / "victim.bin") == ContentBytes(3, 0, kSize));
    EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"victim.bin", "victim.bin_tavre"}));
}

// a.iso and a URL the server names a.iso.tavre in one run: both saved, neither takes
// the other's control file, nothing left behind.
TEST_F(HostileServer, ADownloadNamedLikeAnotherOnesControlFileKeepsApart) {
    http.AddFile("/a.iso", kSize, 5);
    http.SetFileHeader("/attacker.bin", "Content-Disposition: attachment; filename=\"a.iso.tavre\"");
    // The iso keeps its name; the other is a.iso_tavre, or a.iso.1_tavre when a.iso's
    // control file was already at a.iso.tavre when its add chose a name.
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        TempDir dir;
        const RunResult r =
            RunTavreGet({"-q", "-x", "3", "-d", dir.path(), http.Url("/a.iso"), http.Url("/attacker.bin")}, 60s);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::vector<std::string> names = Entries(dir.path());
        ASSERT_EQ(names.size(), 2u);
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            const bool bIso = name.size() > 4 && name.compare(name.size() - 4, 4, ".iso") == 0;
            EXPECT_TRUE(bIso || name.find("_tavre") != std::string::npos);
            EXPECT_TRUE(ReadFile(dir / name) == ContentBytes(bIso ? 5 : 4, 0, kSize));
        }
        EXPECT_EQ(names[0], "a.iso");
        EXPECT_TRUE(names[1] == "a.iso_tavre" || names[1] == "a.iso.1_tavre") << names[1];
    }
    // The same when the user names one a.iso.tavre (-i, out=): whichever comes second
    // moves, and neither file is the other's control file.
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE("out=a.iso.tavre, run " + std::to_string(run));
        TempDir dir;
        WriteFile(dir / "list.txt", http.Url("/a.iso") + "\n" + http.Url("/victim.bin") + "\n  out=a.iso.tavre\n");
        const RunResult r = RunTavreGet({"-q", "-x", "3", "-d", dir.path(), "-i", dir / "list.txt"}, 60s);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::vector<std::string> names = Entries(dir.path());
        names.erase(std::remove(names.begin(), names.end(), "list.txt"), names.end());
        ASSERT_EQ(names.size(), 2u);
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            const bool bIso = name.size() > 4 && name.compare(name.size() - 4, 4, ".iso") == 0;
            EXPECT_TRUE(ReadFile(dir / name) == ContentBytes(bIso ? 5 : 3, 0, kSize));
        }
    }
}

// A link at a control, lock or session name, dangling or to a file, is never written or
// read through: what it points to stays as it was (or does not appear).
TEST(HostileFolder, LinksAtItsOwnNamesAreNeverFollowed) {
    TestHttpServer http;
    http.AddFile("/victim.bin", kSize, 3);
    struct Case {
        const char* what;
        const char* link;     // in the download folder
        bool bSession;        // the run keeps a session file state.json
        bool bDangling;
        bool bDownloads;      // the run saves the file (at victim.1.bin when the link takes the name)
    };
    const Case cases[] = {
        {"control file, to a file", "victim.bin.tavre", false, false, true},
        {"control file, dangling", "victim.bin.tavre", false, true, true},
        {"session lock, to a file", "state.json.lock", true, false, false},
        {"session lock, dangling", "state.json.lock", true, true, false},
        {"session file, to a file", "state.json", true, false, false},
        {"session file, dangling", "state.json", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        TempDir elsewhere;
        const std::string target = elsewhere / "precious";
        if (!c.bDangling) {
            WriteFile(target, "precious bytes");
        }
        ASSERT_EQ(::symlink(target.c_str(), (dir / c.link).c_str()), 0);
        std::vector<std::string> args = {"-q", "-x", "3", "-d", dir.path()};
        if (c.bSession) args.insert(args.end(), {"-s", dir / "state.json"});
        args.push_back(http.Url("/victim.bin"));
        const RunResult r = RunTavreGet(args, 60s);
        if (c.bDownloads) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_TRUE(ReadFile(dir / "victim.1.bin") == ContentBytes(3, 0, kSize));
        } else {
            EXPECT_EQ(r.exitCode, 2) << r.err;
            EXPECT_FALSE(FileExists(dir / "victim.bin"));
        }
        EXPECT_TRUE(IsLink(dir / c.link));
        if (c.bDangling)
            EXPECT_EQ(Entries(elsewhere.path()), std::vector<std::string>{});
        else
            EXPECT_EQ(ReadFile(target), "precious bytes");
    }
}

// x.tar.xz and x.tar.sign share the stem of a temporary name: both keep their names.
TEST_F(HostileServer, NamesSharingAStemKeepTheirOwnNames) {
    http.AddFile("/linux-6.1.tar.xz", kSize, 6);
    http.AddFile("/linux-6.1.tar.sign", 1000, 7);
    TempDir dir;
    const RunResult r = RunTavreGet(
        {"-q", "-x", "3", "-d", dir.path(), http.Url("/linux-6.1.tar.xz"), http.Url("/linux-6.1.tar.sign")}, 60s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(ReadFile(dir / "linux-6.1.tar.xz") == ContentBytes(6, 0, kSize));
    EXPECT_TRUE(ReadFile(dir / "linux-6.1.tar.sign") == ContentBytes(7, 0, 1000));
    EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"linux-6.1.tar.sign", "linux-6.1.tar.xz"}));
}

// Bytes the process has read so far through read calls.
int64_t BytesWritten(pid_t pid) {
    const std::string io = ReadFile("/proc/" + std::to_string(pid) + "/io");
    const size_t at = io.find("wchar: ");
    return at == std::string::npos ? -1 : std::stoll(io.substr(at + 7));
}

ino_t Inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

int64_t BytesRead(pid_t pid) {
    const std::string io = ReadFile("/proc/" + std::to_string(pid) + "/io");
    const size_t at = io.find("rchar: ");
    return at == std::string::npos ? -1 : std::stoll(io.substr(at + 7));
}

std::string Sha256OfContent(uint32_t nSeed, uint64_t nSize) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<unsigned char> chunk(1 << 20);
    for (uint64_t at = 0; at < nSize; at += chunk.size()) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), nSize - at));
        ContentFill(nSeed, at, chunk.data(), n);
        EVP_DigestUpdate(ctx, chunk.data(), n);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// No file takes its name before its checksum matched: a SIGTERM during the check leaves
// it under its temporary name with its control file, and the same command then finishes it.
TEST(HostileFolder, ASignalDuringTheChecksumLeavesNothingUnverifiedUnderTheName) {
    constexpr uint64_t kBig = 256 * 1024 * 1024;
    TestHttpServer http;
    http.AddFile("/big.bin", kBig, 8);
    const std::string sha = Sha256OfContent(8, kBig);
    int nCaught[2] = {0, 0};  // without, with a session
    const std::pair<bool, int> cases[] = {{false, 0}, {false, 40}, {false, 150}, {true, 0}, {true, 40}, {true, 150}};
    for (const auto& [bSession, delayMs] : cases) {
        SCOPED_TRACE(std::to_string(delayMs) + (bSession ? " ms, with a session" : " ms"));
        TempDir dir;
        std::vector<std::string> args = {TavreGetPath(), "-q", "-d", dir.path(), "--checksum", "sha-256=" + sha};
        if (bSession) args.insert(args.end(), {"-s", dir / "s.json"});
        args.push_back(http.Url("/big.bin"));
        const std::string record = bSession ? "s.json" : "big.bin.tavre";
        ChildProcess child;
        TempDir out;
        ASSERT_TRUE(child.Start(args, out.path()));
        // Only the check reads files (the download's bytes come through sockets): once an
        // eighth of the file is read, it runs.
        WaitUntil([&] { return BytesRead(child.Pid()) > static_cast<int64_t>(kBig / 8) || !child.Running(); }, 120s);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        child.Signal(SIGTERM);
        const int code = child.Wait(30s);
        EXPECT_TRUE(code == 0 || code == 130) << code << child.Stderr();
        std::vector<std::string> done = {"big.bin"};
        if (bSession) done.push_back("s.json");
        if (FileExists(dir / "big.bin")) {
            // The check was over before the signal: verified, then named.
            EXPECT_EQ(Entries(dir.path()), done);
            EXPECT_EQ(FileSize(dir / "big.bin"), static_cast<int64_t>(kBig));
            continue;
        }
        ++nCaught[bSession ? 1 : 0];
        std::vector<std::string> waiting = {record, "big.tmp"};
        std::sort(waiting.begin(), waiting.end());
        EXPECT_EQ(Entries(dir.path()), waiting);
        const std::vector<std::string> again(args.begin() + 1, args.end());
        const RunResult r = RunTavreGet(again, 120s);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(Entries(dir.path()), done);
        EXPECT_EQ(FileSize(dir / "big.bin"), static_cast<int64_t>(kBig));
    }
    EXPECT_GT(nCaught[0], 0) << "no signal came during a check";
    EXPECT_GT(nCaught[1], 0) << "no signal came during a check with a session";
}

// The names entries of a folder took (created or renamed to), in order: inotify misses
// none, however briefly a name lasted.
class FolderWatch {
public:
    explicit FolderWatch(const std::string& dir) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (m_fd >= 0) ::inotify_add_watch(m_fd, dir.c_str(), IN_CREATE | IN_MOVED_TO);
    }
    ~FolderWatch() {
        if (m_fd >= 0) ::close(m_fd);
    }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;
    bool Ok() const { return m_fd >= 0; }
    // The names that appeared since the last call.
    std::vector<std::string> Appeared() {
        std::vector<std::string> names;
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                if (e->len) names.emplace_back(e->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return names;
    }

private:
    int m_fd;
};

int64_t BodyBytes(const TestHttpServer& server) {
    int64_t body = 0;
    for (const RequestRecord& r : server.Requests()) {
        // The probe asks for two bytes.
        if (r.status == 206 && r.rangeEnd > r.rangeStart + 1) body += r.rangeEnd - r.rangeStart + 1;
    }
    return body;
}

// A --checksum download gets its name once, by tavre-get, after the whole file was
// hashed: the engine never names it first (not even for a moment), and a mismatch never
// names it at all.
TEST(HostileFolder, TheNameAppearsOnlyOnceTheChecksumMatched) {
    constexpr uint64_t kFile = 64 * 1024 * 1024;
    TestHttpServer http;
    http.AddFile("/f.bin", kFile, 9);
    const std::string sha = Sha256OfContent(9, kFile);
    struct Case {
        bool bGood;
        bool bSession;
    };
    for (const Case& c : {Case{true, false}, Case{false, false}, Case{true, true}, Case{false, true}}) {
        SCOPED_TRACE(std::string(c.bGood ? "matching" : "wrong") + (c.bSession ? ", with a session" : ""));
        TempDir dir;
        std::vector<std::string> args = {TavreGetPath(), "-q", "-d", dir.path(), "--checksum",
                                         "sha-256=" + (c.bGood ? sha : std::string(64, '0'))};
        if (c.bSession) args.insert(args.end(), {"-s", dir / "s.json"});
        args.push_back(http.Url("/f.bin"));
        FolderWatch watch(dir.path());
        ASSERT_TRUE(watch.Ok());
        ChildProcess child;
        TempDir out;
        ASSERT_TRUE(child.Start(args, out.path()));
        int nNamed = 0;
        int64_t readWhenNamed = -1;
        const auto look = [&] {
            for (const std::string& name : watch.Appeared()) {
                if (name != "f.bin") continue;
                ++nNamed;
                if (readWhenNamed < 0) readWhenNamed = BytesRead(child.Pid());
            }
        };
        while (child.Running()) {
            look();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(child.Wait(60s), c.bGood ? 0 : 3) << child.Stderr();
        look();
        EXPECT_EQ(nNamed, c.bGood ? 1 : 0);
        // Only the check reads the file (the download's bytes come through sockets).
        if (c.bGood && readWhenNamed >= 0) {
            EXPECT_GE(readWhenNamed, static_cast<int64_t>(kFile));
        }
        EXPECT_EQ(FileExists(dir / "f.bin"), c.bGood);
        if (!c.bGood) {
            EXPECT_EQ(FileSize(dir / "f.tmp"), static_cast<int64_t>(kFile));
        }
    }
}

// kill -9 during the check leaves the file under its temporary name with a record that
// says every byte is there: the same command then checks it again and names it, without
// fetching the file again.
TEST(HostileFolder, AKillDuringTheChecksumLeavesNoNameAndTheSameCommandFinishes) {
    constexpr uint64_t kBig = 256 * 1024 * 1024;
    TestHttpServer http;
    http.AddFile("/big.bin", kBig, 8);
    const std::string sha = Sha256OfContent(8, kBig);
    int nCaught[2] = {0, 0};  // without, with a session
    // A kill during a save of the control file may leave that save's hidden temporary copy.
    const auto visible = [](const std::string& folder) {
        std::vector<std::string> entries = Entries(folder);
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [](const std::string& e) { return e.rfind(".big.bin.tavre.", 0) == 0; }),
                      entries.end());
        return entries;
    };
    for (const bool bSession : {false, false, false, true, true, true}) {
        SCOPED_TRACE(bSession ? "with a session" : "with a control file");
        TempDir dir;
        std::vector<std::string> args = {TavreGetPath(), "-q", "-d", dir.path(), "--checksum", "sha-256=" + sha};
        if (bSession) args.insert(args.end(), {"-s", dir / "s.json"});
        args.push_back(http.Url("/big.bin"));
        ChildProcess child;
        TempDir out;
        ASSERT_TRUE(child.Start(args, out.path()));
        // The front is hashed while it downloads: the check proper begins once every byte
        // is written and the record that says so is saved (a new file at its name).
        WaitUntil([&] { return BytesWritten(child.Pid()) >= static_cast<int64_t>(kBig) || !child.Running(); },
                  120s);
        const std::string record = bSession ? dir / "s.json" : dir / "big.bin.tavre";
        const ino_t saved = Inode(record);
        WaitUntil([&] { return Inode(record) != saved || FileExists(dir / "big.bin") || !child.Running(); }, 30s);
        child.Signal(SIGKILL);
        child.Wait(30s);
        std::vector<std::string> done = {"big.bin"};
        if (bSession) done.push_back("s.json");
        if (FileExists(dir / "big.bin")) {
            // The check was over before the kill, which may have come before the record went:
            // the same command then finds the file saved and fetches nothing. (Without a
            // record left, a new run is a new download, as with any file at the name.)
            http.ClearRequests();
            if (bSession || FileExists(dir / "big.bin.tavre")) {
                const RunResult r = RunTavreGet(std::vector<std::string>(args.begin() + 1, args.end()), 120s);
                EXPECT_EQ(r.exitCode, 0) << r.err;
            }
            // A killed run may leave its lock and journal.
            std::vector<std::string> entries = visible(dir.path());
            entries.erase(std::remove_if(entries.begin(), entries.end(),
                                         [](const std::string& e) { return e == "s.json.lock" || e == "s.json.journal"; }),
                          entries.end());
            EXPECT_EQ(entries, done);
            EXPECT_EQ(FileSize(dir / "big.bin"), static_cast<int64_t>(kBig));
            EXPECT_EQ(BodyBytes(http), 0) << "fetched again";
            continue;
        }
        ++nCaught[bSession ? 1 : 0];
        // A killed run leaves the session's lock file (its lock went with the process).
        std::vector<std::string> waiting = {"big.tmp"};
        if (bSession) {
            waiting.insert(waiting.end(), {"s.json", "s.json.lock"});
        } else {
            waiting.push_back("big.bin.tavre");
        }
        std::sort(waiting.begin(), waiting.end());
        EXPECT_EQ(visible(dir.path()), waiting);
        http.ClearRequests();
        const RunResult r = RunTavreGet(std::vector<std::string>(args.begin() + 1, args.end()), 120s);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(visible(dir.path()), done);
        EXPECT_EQ(FileSize(dir / "big.bin"), static_cast<int64_t>(kBig));
        EXPECT_EQ(BodyBytes(http), 0) << "fetched again";
    }
    EXPECT_GT(nCaught[0], 0) << "no kill came during a check";
    EXPECT_GT(nCaught[1], 0) << "no kill came during a check with a session";
}

// A download continued from its control file after a redirect is still checked: the
// URL it kept is the redirect's target, the check the command's.
TEST(HostileFolder, ARedirectedDownloadContinuedFromItsControlFileIsStillChecked) {
    constexpr uint64_t kBig = 8 * 1024 * 1024;
    TestHttpServer http;
    http.AddFile("/big.bin", kBig, 9);
    // A part takes 4 s: the kill comes mid-download.
    http.SetStandingFault("/big.bin", Fault::Make(Fault::RateLimit, 1024 * 1024));
    http.SetStandingFault("/r.bin", Fault::MakeRedirect(302, http.Url("/big.bin")));
    for (const bool bRight : {false, true}) {
        SCOPED_TRACE(bRight ? "the right checksum" : "a wrong checksum");
        TempDir dir;
        const std::string sha = bRight ? Sha256OfContent(9, kBig) : std::string(64, '0');
        const std::vector<std::string> args = {"-q", "-x", "2", "-d", dir.path(), "-o", "big.bin",
                                               "--checksum", "sha-256=" + sha, http.Url("/r.bin")};
        std::vector<std::string> argv = {TavreGetPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess child;
        TempDir out;
        http.ClearRequests();
        ASSERT_TRUE(child.Start(argv, out.path()));
        WaitUntil([&] { return FileExists(dir / "big.bin.tavre") || !child.Running(); }, 60s);
        std::this_thread::sleep_for(1s);
        child.Signal(SIGKILL);
        child.Wait(30s);
        ASSERT_TRUE(FileExists(dir / "big.bin.tavre")) << ::testing::PrintToString(Entries(dir.path()));
        const RunResult r = RunTavreGet(args, 120s);
        EXPECT_EQ(r.exitCode, bRight ? 0 : 3) << r.err;
        EXPECT_EQ(FileExists(dir / "big.bin"), bRight) << r.err;
        if (bRight) {
            EXPECT_TRUE(ReadFile(dir / "big.bin") == ContentBytes(9, 0, kBig));
        }
    }
}

// After a mismatch the same command downloads the file again in place: never beside it
// under a numbered name.
TEST_F(HostileServer, AfterAMismatchTheSameCommandStartsOverInPlace) {
    struct Case {
        std::vector<std::string> check;
        bool bSession;
    };
    const std::vector<Case> cases = {{{"--checksum", "sha-256=" + std::string(64, '0')}, false},
                                     {{"--md5", std::string(32, '0')}, false},
                                     {{"--checksum", "sha-512=" + std::string(128, '0')}, true},
                                     {{"--md5", std::string(32, '0')}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.check.front() + (c.bSession ? " with a session" : ""));
        TempDir dir;
        std::vector<std::string> args = {"-q", "-x", "3", "-d", dir.path()};
        args.insert(args.end(), c.check.begin(), c.check.end());
        if (c.bSession) args.insert(args.end(), {"-s", dir / "s.json"});
        args.push_back(http.Url("/victim.bin"));
        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE(run);
            http.ClearRequests();
            const RunResult r = RunTavreGet(args, 60s);
            EXPECT_EQ(r.exitCode, 3) << r.err;
            int64_t body = 0;
            for (const RequestRecord& rec : http.Requests()) {
                if (rec.status == 206 && rec.rangeEnd >= 0) body += rec.rangeEnd - rec.rangeStart + 1;
            }
            EXPECT_GE(body, static_cast<int64_t>(kSize) / 2) << "downloaded again";
            EXPECT_EQ(Entries(dir.path()),
                      (std::vector<std::string>{c.bSession ? "s.json" : "victim.bin.tavre", "victim.tmp"}));
            EXPECT_TRUE(ReadFile(dir / "victim.tmp") == ContentBytes(3, 0, kSize));
        }
    }
}

// A loopback server that answers every request with the same bytes.
class CannedServer {
public:
    explicit CannedServer(std::string response) : m_response(std::move(response)) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(m_fd, 16) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~CannedServer() {
        m_bStop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        if (m_thread.joinable()) m_thread.join();
        ::close(m_fd);
    }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

private:
    void Serve() {
        while (!m_bStop) {
            const int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0) return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
            }
            (void)!::send(c, m_response.data(), m_response.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    std::string m_response;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

bool HasControlBytes(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}

// What a server says reaches the terminal and --json as text: its escape sequences
// (OSC retitling, CSI clearing, C1 controls) arrive escaped, the file keeps its name.
TEST(HostileText, EscapeSequencesFromAServerArePrintedAsText) {
    const std::string reason = "Not Found \x1b]0;owned\x07\x1b[2J\xc2\x9b" "1A";
    CannedServer refusing("HTTP/1.1 404 " + reason + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    TestHttpServer http;
    http.AddFile("/named.bin", 1000, 9);
    // A name the engine keeps (C1 controls are UTF-8 text to a file system).
    const std::string name = "a\xc2\x9b" "2Jb.bin";
    http.SetFileHeader("/named.bin", "Content-Disposition: attachment; filename=\"" + name + "\"");
    for (const char* mode : {"plain", "--json"}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        std::vector<std::string> args = {"-d", dir.path()};
        if (std::string(mode) == "--json") args.push_back("--json");
        args.push_back(refusing.Url("/gone.bin"));
        args.push_back(http.Url("/named.bin"));
        const RunResult r = RunTavreGet(args, 60s);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_FALSE(HasControlBytes(r.err)) << r.err;
        EXPECT_FALSE(HasControlBytes(r.out)) << r.out;
        EXPECT_EQ(r.out.find("\\u001b"), std::string::npos) << r.out;
        const std::vector<std::string> saved = Entries(dir.path());
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_TRUE(ReadFile(dir / saved.front()) == ContentBytes(9, 0, 1000));
    }
}

TEST(HostileText, EveryControlCharacterBecomesAVisibleEscape) {
    const struct {
        std::string text;
        std::string printed;
        bool bKeepLineBreaks;
    } cases[] = {
        {"plain text, ünïcode", "plain text, ünïcode", false},
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07", false},
        {"a\rb\tc\x7f", "a\\x0db\\x09c\\x7f", false},
        {"csi \xc2\x9b" "2J, nel \xc2\x85, nbsp \xc2\xa0", "csi \\u009b2J, nel \\u0085, nbsp \xc2\xa0", false},
        {"two\nlines", "two\\x0alines", false},
        {"two\nlines", "two\nlines", true},
        {"cut \xc2", "cut \xc2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printed);
        EXPECT_EQ(Printable::Of(c.text, c.bKeepLineBreaks), c.printed);
    }
}

TEST(HostileNames, NamesOfItsOwnFilesAreReservedAndChangeOneWay) {
    const struct {
        const char* name;
        bool bReserved;
        const char* changed;
    } cases[] = {
        {"x.tavre", true, "x_tavre"},   {"X.TAVRE", true, "X_TAVRE"},     {"a.iso.tavre", true, "a.iso_tavre"},
        {"s.lock", true, "s_lock"},     {"part.tmp", true, "part_tmp"},   {"state.json", true, "state_json"},
        {"state.json.lock", true, "state.json_lock"}, {"state", false, ""}, {"a.iso", false, ""},
        {".tavre", false, ""},          {"tavre", false, ""},             {"x.tavre.iso", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TargetNames::IsReserved(c.name, "state.json"), c.bReserved);
        if (c.bReserved) {
            EXPECT_EQ(TargetNames::Unreserved(c.name), c.changed);
        }
        EXPECT_FALSE(TargetNames::IsReserved(TargetNames::Unreserved(c.name), "state.json"));
    }
    EXPECT_TRUE(TargetNames::IsReserved("state", "state"));
    EXPECT_EQ(TargetNames::Unreserved("state"), "state_");
}

// Without -U every request carries tavre-get's own agent.
TEST_F(HostileServer, TheAgentIsTavreGetsOwnUnlessGiven) {
    TempDir dir;
    const RunResult r = RunTavreGet({"-q", "-x", "3", "-d", dir.path(), http.Url("/victim.bin")}, 60s);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<RequestRecord> requests = http.Requests();
    ASSERT_FALSE(requests.empty());
    for (const RequestRecord& rec : requests) {
        const auto agent = rec.headers.find("user-agent");
        ASSERT_NE(agent, rec.headers.end());
        EXPECT_EQ(agent->second.rfind("tavre-get/", 0), 0u) << agent->second;
    }
}

} // namespace
