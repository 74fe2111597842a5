// Several downloads in one run: URLs read from an input file (-i) with their names and
// checksums, and at most -j of them at once while the others wait.
#include "CliTestUtil.h"
#include "cli/InputFile.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace {

using namespace cli_test;
using namespace std::chrono_literals;

// Checks runs of several downloads at two levels. The parser is fed text in memory, and its
// requests and error messages are compared. Then the built program runs as a child process against
// a local nginx and is judged by its exit code, its output and the files it leaves. The fixture
// writes ten files into the served folder before each test and keeps their bytes in memory for the
// comparisons.
TEST(InputFile, ReadsUrlsWithTheirOptionsAndNamesTheLineOfAMistake) {
    // The digits mix lower and upper case and must come back unchanged, so the parser may not fold
    // them.
    const std::string md5 = "0123456789abcdef0123456789ABCDEF";
    std::vector<DownloadRequest> got;
    std::string error;
    std::istringstream good("# a comment\r\n"
                            "\n"
                            "http://h/a.bin\r\n"
                            "  out=first.bin\n"
                            "\tmd5=" + md5 + "\n"
                            "   # indented comment\n"
                            "https://h/b?x=1\n"
                            "out=second.bin\n"
                            "http://h/c\n"
                            "http://h/d\thttp://m1/d\t\t https://m2/d\thttp://m1/d\thttp://h/d\t\n");
    ASSERT_TRUE(InputFile::Parse(good, "list", got, error)) << error;
    // The checks below index up to got[3], so a wrong count has to stop the test here.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].url, "http://h/a.bin");
    EXPECT_EQ(got[0].output, "first.bin");
    EXPECT_EQ(got[0].md5, md5);
    EXPECT_EQ(got[1].url, "https://h/b?x=1");
    EXPECT_EQ(got[1].output, "second.bin");
    EXPECT_EQ(got[1].md5, "");
    EXPECT_EQ(got[2].output, "");
    EXPECT_TRUE(got[2].mirrors.empty());
    // Further URLs of one file after tabs, each once.
    EXPECT_EQ(got[3].url, "http://h/d");
    // The line also holds two tabs in a row, a tab at its end, m1 twice and the main URL again;
    // none of these may add a mirror, and the order of first appearance stays.
    EXPECT_EQ(got[3].mirrors, (std::vector<std::string>{"http://m1/d", "https://m2/d"}));

    struct Bad {
        const char* text;
        const char* errorPart;
    };
    const Bad bad[] = {
        {"out=a.bin\nhttp://h/a\n", "line 1: 'out=' comes before any URL"},
        {"http://h/a\n dir=/tmp\n", "line 2: unknown option 'dir='"},
        {"http://h/a\nmd5=abc\n", "line 2: md5= takes 32 hexadecimal digits"},
        {"http://h/a\nout=sub/a.bin\n", "line 2: out= takes a plain file name"},
        {"http://h/a\nout=..\n", "out= takes a plain file name"},
        {"http://h/a\nout=a\nout=b\n", "line 3: a second out="},
        {"http://h/a\n\nftp://h/b\n", "line 3: cannot download 'ftp://h/b'"},
        {"http://h/a http://h/b\n", "line 1: cannot download"},
        {"http://h/a\tftp://m/a\n", "line 1: cannot download 'ftp://m/a'"},
        {"http://user:secret@h:99999/a\n", "user:***@h"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.text);
        std::istringstream in(b.text);
        std::vector<DownloadRequest> out;
        EXPECT_FALSE(InputFile::Parse(in, "list", out, error));
        EXPECT_NE(error.find(b.errorPart), std::string::npos) << error;
        // Matters for the last row, whose URL carries a password: the message may quote the URL
        // only with *** in its place.
        EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    }
}

size_t CountEnding(const std::vector<std::string>& names, const std::string& suffix) {
    size_t n = 0;
    for (const std::string& name : names) {
        // The size test comes first because the subtraction would wrap for a shorter name and
        // compare would throw. For "f0.tmp" and ".tmp" the comparison starts at 6 - 4 = 2; a name
        // that is only the suffix does not count.
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) ++n;
    }
    return n;
}

class ManyDownloads : public ::testing::Test {
protected:
    void SetUp() override {
        for (uint32_t i = 0; i < 10; ++i) {
            // Size and seed both change with i, from 1048576 bytes for f0 to 1057576 for f9, so a
            // file saved under another's name fails the comparison.
            contents.push_back(RandomBytes(1024 * 1024 + 1000 * i, 40 + i));
            WriteFile(www / ("f" + std::to_string(i) + ".bin"), contents.back());
        }
    }

    TempDir www;
    // Holds the list and is the folder handed to the child's Start, apart from the download
    // folder, whose entries are compared exactly.
    TempDir outDir;
    std::vector<std::string> contents;
};

// Names and checksums from the input file, read from a file or from standard input: each
// file lands under its out= name; a wrong md5= fails that download alone.
TEST_F(ManyDownloads, AnInputFileNamesAndChecksEachDownload) {
    NginxServer nginx(www.path(), 0);
    ASSERT_EQ(nginx.Start(), "");
    // f2 has no options and keeps the name from its URL. f3 gives md5= before out=, so the order
    // of options is free.
    const std::string list = "# downloads\n" + nginx.Url("/f0.bin") + "\n  out=zero.bin\n  md5=" + Md5Hex(contents[0]) +
                             "\n\n" + nginx.Url("/f1.bin") + "\nout=one.bin\n" + nginx.Url("/f2.bin") + "\n" +
                             nginx.Url("/f3.bin") + "\n\tmd5=00112233445566778899aabbccddeeff\n\tout=bad.bin\n";
    struct Case {
        const char* what;
        bool bStdin;
    };
    const Case cases[] = {{"-i FILE", false}, {"-i - (standard input)", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // New for each case, so the second run does not meet the control file and finished files
        // of the first.
        TempDir dir;
        const std::string listPath = outDir / "list.txt";
        WriteFile(listPath, list);
        std::vector<std::string> argv;
        if (c.bStdin) {
            // The arguments after the script become $0, $1 and $2, so the paths need no escaping
            // inside it. With exec the program replaces the shell, and the exit code read below is
            // its own.
            argv = {"/bin/sh", "-c", "exec \"$0\" -x 2 -d \"$1\" -i - <\"$2\"", TavreGetPath(), dir.path(), listPath};
        } else {
            argv = {TavreGetPath(), "-x", "2", "-d", dir.path(), "-i", listPath};
        }
        ChildProcess child;
        ASSERT_TRUE(child.Start(argv, outDir.path()));
        // One failed download decides the exit code, though the other three finish.
        EXPECT_EQ(child.Wait(60s), 3) << child.Stderr();  // a checksum mismatch
        EXPECT_TRUE(ReadFile(dir / "zero.bin") == contents[0]);
        EXPECT_TRUE(ReadFile(dir / "one.bin") == contents[1]);
        EXPECT_TRUE(ReadFile(dir / "f2.bin") == contents[2]);
        EXPECT_FALSE(FileExists(dir / "bad.bin"));
        EXPECT_NE(child.Stderr().find("MD5 mismatch"), std::string::npos) << child.Stderr();
        const std::string said = child.Stdout() + child.Stderr();
        EXPECT_NE(said.find("zero.bin ("), std::string::npos) << said;
        EXPECT_NE(said.find("MD5 verified"), std::string::npos) << said;
        // The failed one keeps its control file for a later run; the others left nothing.
        EXPECT_EQ(Entries(dir.path()),
                  (std::vector<std::string>{"bad.bin.tavre", "bad.tmp", "f2.bin", "one.bin", "zero.bin"}));
    }
}

// Ten URLs to one server with -j 3: never more than three temporary files at once (a
// download has one from its start to its end), three at some moment, and all ten done.
TEST_F(ManyDownloads, AtMostJDownloadsRunAtOnce) {
    NginxServer nginx(www.path(), 400000);
    ASSERT_EQ(nginx.Start(), "");
    TempDir dir;
    std::vector<std::string> argv = {TavreGetPath(), "-q", "-j", "3", "-x", "2", "-d", dir.path()};
    for (int i = 0; i < 10; ++i) argv.push_back(nginx.Url("/slow/f" + std::to_string(i) + ".bin"));
    ChildProcess child;
    ASSERT_TRUE(child.Start(argv, outDir.path()));
    size_t most = 0;
    // Each call counts before it asks whether the child still runs. The peak is the highest of
    // these samples, so the downloads must last long enough for three to be seen together.
    WaitUntil([&] {
        most = std::max(most, CountEnding(Entries(dir.path()), ".tmp"));
        return !child.Running();
    }, 120s);
    ASSERT_EQ(child.Wait(1s), 0) << child.Stderr();
    // Equality checks both sides: four would break the limit, two would leave a place unused.
    EXPECT_EQ(most, 3u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(ReadFile(dir / ("f" + std::to_string(i) + ".bin")) == contents[static_cast<size_t>(i)]) << i;
    }
    // Ten entries for ten files: no temporary or control file is left behind.
    EXPECT_EQ(Entries(dir.path()).size(), 10u);
}

} // namespace
