// Resuming without a session file, through the built program: a re-run of the same
// command continues from the control file beside the target and fetches only what is
// missing; nothing is left behind after success; a control file made for another
// request is not taken; a disk that fills up ends the run at once with the download kept.
#include "CliTestUtil.h"
#include "os/SessionLock.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/evp.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace cli_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kFileSize = 8 * 1024 * 1024 + 4321;  // two full blocks and a short one

// The names in a folder, without hidden ones (a save killed half-way can leave one).
std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    while (dirent* e = d ? ::readdir(d) : nullptr) {
        const std::string n = e->d_name;
        if (n[0] != '.') names.push_back(n);
    }
    if (d) ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

unsigned Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

void WaitForBytes(const std::string& path, int64_t nBytes, ChildProcess& child) {
    WaitUntil([&] { return FileSize(path) >= nBytes || !child.Running(); });
}

std::string Sha256Hex(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    static const char* const kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < n; ++i) hex += {kHex[md[i] >> 4], kHex[md[i] & 15]};
    return hex;
}

// Volume, file number, size and modification time, as a rename keeps them.
std::string IdentityOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::string();
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

class ControlFiles : public ::testing::Test {
protected:
    void SetUp() override {
        content = RandomBytes(kFileSize, 31);
        other = RandomBytes(kFileSize / 2, 32);
        WriteFile(www / "file.bin", content);
        WriteFile(www / "other.bin", other);
    }

    // Starts a download of /slow/file.bin into dir and stops it (signal sig) once
    // some of it is on disk.
    void Interrupt(NginxServer& nginx, const std::string& dir, const std::vector<std::string>& extra, int sig) {
        std::vector<std::string> argv = {TavreGetPath(), "-q", "-x", "3", "-d", dir};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(nginx.Url("/slow/file.bin"));
        ChildProcess child;
        ASSERT_TRUE(child.Start(argv, outDir.path()));
        const std::string temp = dir + "/" + (extra.empty() ? "file.tmp" : "same.tmp");
        WaitForBytes(temp, 2 * 1024 * 1024, child);
        std::this_thread::sleep_for(1500ms);  // a save of the control file since
        ASSERT_TRUE(child.Running()) << child.Stderr();
        child.Signal(sig);
        ASSERT_EQ(child.Wait(20s), sig == SIGKILL ? 128 + SIGKILL : 130) << child.Stderr();
    }

    TempDir www;
    TempDir outDir;
    std::string content;
    std::string other;
};

// Interrupted (Ctrl-C, or kill -9 where only the last periodic save is there), then the
// same command again: only what the control file does not vouch for is fetched, and the
// folder holds the file and nothing else.
TEST_F(ControlFiles, ARerunOfTheSameCommandContinuesAndLeavesNothingBehind) {
    NginxServer nginx(www.path(), 1000000);
    ASSERT_EQ(nginx.Start(), "");
    struct Case {
        const char* what;
        int sig;
        std::vector<std::string> rerunExtra;
    };
    const Case cases[] = {
        {"Ctrl-C, then the same command", SIGINT, {}},
        {"kill -9, then the same command with -c", SIGKILL, {"-c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Interrupt(nginx, dir.path(), {}, c.sig);
        const std::string control = dir / "file.bin.tavre";
        const std::string saved = ReadFile(control);
        EXPECT_EQ(Mode(control), 0600u);
        EXPECT_NE(saved.find(nginx.Url("/slow/file.bin")), std::string::npos) << saved;
        const int64_t onDisk = SavedBytes(saved);
        ASSERT_GT(onDisk, 0) << saved;
        ASSERT_LT(onDisk, static_cast<int64_t>(kFileSize));
        EXPECT_FALSE(FileExists(dir / "file.bin"));
        if (c.sig == SIGINT) {
            EXPECT_FALSE(FileExists(SessionLock::LockPathFor(control)));
        }

        std::this_thread::sleep_for(300ms);  // nginx logs an aborted request when it notices
        const int64_t sentBefore = nginx.BodyBytesSent();
        std::vector<std::string> args = {"-q", "-x", "3", "-d", dir.path()};
        args.insert(args.end(), c.rerunExtra.begin(), c.rerunExtra.end());
        args.push_back(nginx.Url("/slow/file.bin"));
        const RunResult second = RunTavreGet(args, 60s);
        ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
        EXPECT_TRUE(ReadFile(dir / "file.bin") == content);
        std::this_thread::sleep_for(300ms);
        const int64_t sentForResume = nginx.BodyBytesSent() - sentBefore;
        // Only the missing part (plus the probe's two bytes, and what a tail takeover's cut
        // request still had on its way: at most a socket buffer each), and no second file.
        EXPECT_LE(sentForResume, static_cast<int64_t>(kFileSize) - onDisk + 16 + 1024 * 1024) << "on disk " << onDisk;
        EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"file.bin"});
        EXPECT_EQ(second.err.find("saving as"), std::string::npos) << second.err;
    }
}

// kill -9 the moment the temporary file appears, before any periodic save: the session
// or the control file already names the download, so the resume continues it under its
// name instead of taking the temporary file for a stranger's.
TEST_F(ControlFiles, AKillRightAfterTheStartResumesUnderTheSameName) {
    NginxServer nginx(www.path(), 1000000);
    ASSERT_EQ(nginx.Start(), "");
    for (const bool bSession : {true, false}) {
        SCOPED_TRACE(bSession ? "with -s" : "without -s");
        TempDir dir;
        std::vector<std::string> args = {"-q", "-x", "3", "-d", dir.path()};
        if (bSession) args.insert(args.end(), {"-s", dir / "s.json"});
        args.push_back(nginx.Url("/slow/file.bin"));
        std::vector<std::string> argv = {TavreGetPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess child;
        ASSERT_TRUE(child.Start(argv, outDir.path()));
        WaitForBytes(dir / "file.tmp", 0, child);
        child.Signal(SIGKILL);
        ASSERT_EQ(child.Wait(20s), 128 + SIGKILL);
        ASSERT_TRUE(FileExists(dir / "file.tmp"));

        const RunResult second = RunTavreGet(bSession ? std::vector<std::string>{"-q", "-s", dir / "s.json"} : args, 60s);
        ASSERT_EQ(second.exitCode, 0) << second.err;
        EXPECT_TRUE(ReadFile(dir / "file.bin") == content);
        EXPECT_FALSE(FileExists(dir / "file.1.bin"));
        EXPECT_FALSE(FileExists(dir / "file.tmp"));
        EXPECT_EQ(second.err.find("not this session's"), std::string::npos) << second.err;
    }
}

// A checked download whose run was killed after its file took its name but before its
// control file went: the control file then carries the mark written just before the
// rename. The same command finds the very file and reports it saved, fetching nothing;
// a control file without the mark, or another file at the name, gives a new name.
TEST_F(ControlFiles, ACheckedDownloadKilledAfterItsRenameIsFoundSaved) {
    NginxServer nginx(www.path(), 1000000);
    ASSERT_EQ(nginx.Start(), "");
    const std::vector<std::string> request = {"-o", "same.bin", "--checksum", "sha-256=" + Sha256Hex(content)};
    TempDir kept;
    Interrupt(nginx, kept.path(), request, SIGKILL);
    const std::string record = ReadFile(kept / "same.bin.tavre");
    ASSERT_NE(record.find("{\"tavre-get-url\":"), std::string::npos) << record;
    struct Case {
        const char* what;
        bool bMark;
        bool bOtherFile;    // the file at the name is put there anew after the mark
        bool bOtherFolder;  // the record names another download folder
        bool bSaved;
    };
    const Case cases[] = {
        {"marked, the download's own file", true, false, false, true},
        {"marked, another file at the name", true, true, false, false},
        {"marked, for another folder", true, false, true, false},
        {"not marked", false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // The finished file as the killed run left it: checked, then renamed.
        WriteFile(dir / "same.bin", content);
        const std::string mark = "{\"tavre-get-saved-as\":\"" + IdentityOf(dir / "same.bin") + "\"},";
        const std::string here = c.bOtherFolder ? record : Replaced(record, kept.path(), dir.path());
        WriteFile(dir / "same.bin.tavre",
                  c.bMark ? Replaced(here, "{\"tavre-get-url\":", mark + "{\"tavre-get-url\":") : here);
        ASSERT_EQ(::chmod((dir / "same.bin.tavre").c_str(), 0600), 0);
        if (c.bOtherFile) {
            WriteFile(dir / "copy", content);
            ASSERT_EQ(::rename((dir / "copy").c_str(), (dir / "same.bin").c_str()), 0);
        }
        std::this_thread::sleep_for(300ms);  // nginx logs an aborted request when it notices
        const int64_t sentBefore = nginx.BodyBytesSent();
        std::vector<std::string> args = {"-x", "3", "-d", dir.path()};
        args.insert(args.end(), request.begin(), request.end());
        args.push_back(nginx.Url("/slow/file.bin"));
        const RunResult r = RunTavreGet(args, 60s);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(ReadFile(dir / "same.bin") == content);
        if (c.bSaved) {
            EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"same.bin"});
            EXPECT_NE(r.err.find("Saved " + dir / "same.bin"), std::string::npos) << r.err;
            EXPECT_EQ(nginx.BodyBytesSent() - sentBefore, 0) << "fetched again";
        } else {
            // A control file for another folder is not used, and stays.
            std::vector<std::string> expected = {"same.1.bin", "same.bin"};
            if (c.bOtherFolder) expected.push_back("same.bin.tavre");
            EXPECT_EQ(Entries(dir.path()), expected) << r.err;
            EXPECT_TRUE(ReadFile(dir / "same.1.bin") == content);
        }
    }
}

// The control file and temporary file of `-o same.bin URL`, copied into a fresh folder
// per case: a request that differs in URL, name or MD5 is a new download under a free
// name and leaves them as they are; the same request continues them.
TEST_F(ControlFiles, AControlFileIsTakenOnlyByTheRequestItWasMadeFor) {
    NginxServer nginx(www.path(), 1000000);
    ASSERT_EQ(nginx.Start(), "");
    TempDir first;
    Interrupt(nginx, first.path(), {"-o", "same.bin"}, SIGINT);
    const std::string control = ReadFile(first / "same.bin.tavre");
    const std::string temp = ReadFile(first / "same.tmp");
    ASSERT_GT(SavedBytes(control), 0) << control;
    const std::string slow = nginx.Url("/slow/file.bin");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string saved;     // where the download lands
        std::string expected;  // its content
        bool bContinues;       // takes the control file
        bool bForeignTarget = false;  // a file appeared at same.bin meanwhile
    };
    const std::vector<Case> cases = {
        {"another URL", {"-o", "same.bin", nginx.Url("/other.bin")}, "same.1.bin", other, false},
        {"another name", {"-o", "else.bin", slow}, "else.bin", content, false},
        {"an MD5 it was not made with", {"-o", "same.bin", "--md5", Md5Hex(content), slow}, "same.1.bin", content,
         false},
        {"no name where it was made with one", {slow}, "file.bin", content, false},
        {"the same request", {"-o", "same.bin", slow}, "same.bin", content, true},
        {"the same request, a file at its name meanwhile", {"-o", "same.bin", slow}, "same.1.bin", content, true,
         true},
    };
    const std::string foreign = "not the server's bytes";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteFile(dir / "same.bin.tavre", Replaced(control, first.path(), dir.path()));
        WriteFile(dir / "same.tmp", temp);
        if (c.bForeignTarget) WriteFile(dir / "same.bin", foreign);
        std::vector<std::string> args = {"-q", "-x", "3", "-d", dir.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const int64_t sentBefore = nginx.BodyBytesSent();
        const RunResult r = RunTavreGet(args, 60s);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(ReadFile(dir / c.saved) == c.expected);
        if (c.bForeignTarget) {
            // It moves to a free name with its temporary and control files; the stranger stays.
            EXPECT_TRUE(ReadFile(dir / "same.bin") == foreign);
            EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"same.1.bin", "same.bin"}));
            EXPECT_NE(r.err.find("continuing as " + (dir / "same.1.bin")), std::string::npos) << r.err;
            std::this_thread::sleep_for(300ms);
            EXPECT_LT(nginx.BodyBytesSent() - sentBefore, static_cast<int64_t>(kFileSize));
        } else if (c.bContinues) {
            EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"same.bin"});
            std::this_thread::sleep_for(300ms);
            EXPECT_LT(nginx.BodyBytesSent() - sentBefore, static_cast<int64_t>(kFileSize));
        } else {
            EXPECT_TRUE(ReadFile(dir / "same.tmp") == temp);
            EXPECT_TRUE(ReadFile(dir / "same.bin.tavre") == Replaced(control, first.path(), dir.path()));
            EXPECT_FALSE(FileExists(dir / (c.saved + ".tavre")));
            EXPECT_FALSE(FileExists(dir / "same.bin"));
        }
        if (c.saved == "same.1.bin" && !c.bForeignTarget) {
            EXPECT_NE(r.err.find("saving as " + (dir / "same.1.bin")), std::string::npos) << r.err;
        }
    }
}

// A second run of the same command while the first still downloads ends at once.
TEST_F(ControlFiles, ASecondRunOfARunningDownloadEndsAtOnce) {
    NginxServer nginx(www.path(), 500000);
    ASSERT_EQ(nginx.Start(), "");
    TempDir dir;
    ChildProcess firstRun;
    ASSERT_TRUE(firstRun.Start({TavreGetPath(), "-q", "-x", "2", "-d", dir.path(), nginx.Url("/slow/file.bin")},
                               outDir.path()));
    WaitForBytes(dir / "file.tmp", 256 * 1024, firstRun);
    ASSERT_TRUE(firstRun.Running()) << firstRun.Stderr();
    const RunResult second = RunTavreGet({"-q", "-x", "2", "-d", dir.path(), nginx.Url("/slow/file.bin")}, 20s);
    EXPECT_EQ(second.exitCode, 2) << second.err;
    EXPECT_NE(second.err.find("is being downloaded by process"), std::string::npos) << second.err;
    EXPECT_FALSE(FileExists(dir / "file.1.tmp"));
    EXPECT_TRUE(firstRun.Running());
}

// A small tmpfs in a mount namespace of its own, filled by the test. A download reserves
// its space when it starts, so a disk that fills up afterwards does not stop it; a
// download that does not fit ends at once saying so, the download kept, and once there
// is room again the session, or the same command, finishes it byte for byte.
TEST_F(ControlFiles, AFullDiskNeverCutsADownloadShortAndOneThatDoesNotFitWaitsForRoom) {
    const std::string unshare = FindProgram("unshare");
    const std::string nsenter = FindProgram("nsenter");
    if (::geteuid() != 0 || unshare.empty() || nsenter.empty())
        GTEST_SKIP() << "needs root, unshare and nsenter for a tmpfs of its own";
    NginxServer nginx(www.path(), 1000000);
    ASSERT_EQ(nginx.Start(), "");
    struct Case {
        const char* what;
        bool bSession;
    };
    const Case cases[] = {{"with -s (the session outside the full disk)", true},
                          {"the same command again (the control file on it)", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir base;
        const std::string mountPoint = base / "disk";
        ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
        // A process that holds the namespace; the test reaches the tmpfs through its root.
        ChildProcess holder;
        ASSERT_TRUE(holder.Start({unshare, "-m", "--propagation", "private", "sh", "-c",
                                  "mount -t tmpfs -o size=16m tmpfs \"$1\" && touch \"$2\" && exec sleep 600", "sh",
                                  mountPoint, base / "mounted"},
                                 outDir.path()));
        WaitUntil([&] { return FileExists(base / "mounted") || !holder.Running(); }, 10s);
        if (!FileExists(base / "mounted")) GTEST_SKIP() << "no tmpfs in a mount namespace here: " << holder.Stderr();
        const std::string inside = "/proc/" + std::to_string(holder.Pid()) + "/root" + mountPoint;
        const std::string session = base / "s.json";
        std::vector<std::string> argv = {nsenter, "-t", std::to_string(holder.Pid()), "-m", "--",
                                         TavreGetPath(), "-q", "-x", "2", "-d", mountPoint};
        if (c.bSession) argv.insert(argv.end(), {"-s", session});
        argv.push_back(nginx.Url("/slow/file.bin"));

        ChildProcess run;
        ASSERT_TRUE(run.Start(argv, outDir.path()));
        WaitForBytes(inside + "/file.tmp", 1, run);
        std::this_thread::sleep_for(1200ms);  // bytes are flowing
        ASSERT_TRUE(run.Running()) << run.Stderr();
        // Fill what is left of the disk: the download writes into the space it reserved.
        const std::string filler = inside + "/filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const std::string chunk(64 * 1024, 'f');
        while (::write(fd, chunk.data(), chunk.size()) > 0) {
        }
        ::close(fd);
        ASSERT_EQ(run.Wait(60s), 0) << run.Stderr();
        EXPECT_TRUE(ReadFile(inside + "/file.bin") == content);

        // Room for less than the next file: it ends at once, and nothing is lost.
        ASSERT_EQ(::truncate(filler.c_str(), FileSize(filler) - 1024 * 1024), 0);
        std::vector<std::string> next = argv;
        next.back() = nginx.Url("/slow/other.bin");
        ChildProcess tooBig;
        const Clock::time_point started = Clock::now();
        ASSERT_TRUE(tooBig.Start(next, outDir.path()));
        const int code = tooBig.Wait(30s);
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        std::cout << "[ measured ] " << c.what << ": exit " << code << " after " << seconds << " s\n";
        EXPECT_EQ(code, 4) << tooBig.Stderr();  // a disk or file error
        EXPECT_LT(seconds, 5.0);
        EXPECT_NE(tooBig.Stderr().find("not enough disk space"), std::string::npos) << tooBig.Stderr();
        EXPECT_FALSE(FileExists(inside + "/other.bin"));
        if (c.bSession) {
            EXPECT_NE(ReadFile(session).find("other.bin"), std::string::npos) << ReadFile(session);
        } else {
            EXPECT_TRUE(FileExists(inside + "/other.bin.tavre"));
        }

        ASSERT_EQ(::unlink(filler.c_str()), 0);
        std::vector<std::string> again = next;
        if (c.bSession) again = {nsenter, "-t", std::to_string(holder.Pid()), "-m", "--", TavreGetPath(), "-q",
                                 "-d", mountPoint, "-s", session};
        ChildProcess rerun;
        ASSERT_TRUE(rerun.Start(again, outDir.path()));
        ASSERT_EQ(rerun.Wait(60s), 0) << rerun.Stderr();
        EXPECT_TRUE(ReadFile(inside + "/other.bin") == other);
        EXPECT_EQ(Entries(inside), (std::vector<std::string>{"file.bin", "other.bin"}));
    }
}

} // namespace
