// A session's downloads started since its last whole save live in a journal beside it:
// merged into the right tasks on resume, never into another session text, and a kill
// at any moment leaves a session the next run continues under the same names.
#include "CliTestUtil.h"
#include "session/ControlFile.h"
#include "session/SessionJournal.h"
#include "session/TaskListText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <thread>

namespace {

using namespace cli_test;
using namespace std::chrono_literals;

std::string Task(const std::string& url, const std::string& name, const std::string& size,
                 const std::string& status) {
    return R"({"CompleteBytes":"0","DownloadUrl":")" + url + R"(","FileName":")" + name +
           R"(","FilePath":"/d","FileSize":")" + size + R"(","Status":")" + status + R"("})";
}

std::string Header(const std::string& session) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(SessionJournal::Hash(session)));
    return std::string(R"({"JournalOf":")") + hex + "\"}\n";
}

// name:status of each task, in order.
std::string Summary(const Json::Value& root) {
    std::string s;
    for (const Json::Value& task : root)
        s += (s.empty() ? "" : " ") + task["FileName"].asString() + ":" + task["Status"].asString() + "@" +
             task["DownloadUrl"].asString();
    return s;
}

TEST(SessionJournal, RecordsMergeIntoTheTasksTheyDescribeAndOnlyIntoTheirOwnSession) {
    const std::string session = "[" + Task("u1", "", "0", "Waiting") + "," + Task("u2", "b", "9", "Pause") + "]\n";
    const std::string header = Header(session);
    struct Case {
        const char* what;
        std::string journal;
        std::string expected;
        size_t nMerged;
    };
    const std::vector<Case> cases = {
        {"no journal", "", ":Waiting@u1 b:Pause@u2", 0},
        {"a task never started takes its record by URL and folder",
         header + "[" + Task("u1", "a", "5", "Waiting") + "]\n", "a:Waiting@u1 b:Pause@u2", 1},
        {"a named task takes its record by name", header + "[" + Task("u2", "b", "9", "Downloading") + "]\n",
         ":Waiting@u1 b:Pause@u2", 1},
        {"a new task is appended; later records win",
         header + "[" + Task("u3", "c", "5", "Waiting") + "]\n" + "[" + Task("u3", "c", "5", "Pause") + "]\n",
         ":Waiting@u1 b:Pause@u2 c:Pause@u3", 2},
        {"a torn last line and a foreign line are skipped",
         header + "[1]\n" + "[" + Task("u1", "a", "5", "Waiting") + "]\n[{\"DownloadUrl\":\"u4\"", "a:Waiting@u1 b:Pause@u2",
         1},
        {"the journal of another session text", Header(session + " ") + "[" + Task("u3", "c", "5", "Pause") + "]\n",
         ":Waiting@u1 b:Pause@u2", 0},
        {"no header", "[" + Task("u3", "c", "5", "Pause") + "]\n", ":Waiting@u1 b:Pause@u2", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json::Value root;
        std::string error;
        ASSERT_TRUE(TaskListText::NormalizeValue(session, root, error)) << error;
        EXPECT_EQ(SessionJournal::Apply(c.journal, session, root), c.nMerged);
        EXPECT_EQ(Summary(root), c.expected);
    }
}

// Saves are skipped while only the clock moved; the print must stay linear in a large
// session, so it is checked against what it leaves.
TEST(SessionJournal, TheFingerprintLeavesOutEveryClockAndNothingElse) {
    const std::string clock = R"("DownloadDuration":"01:02:03")";
    const struct {
        std::string list;
        std::string print;
    } cases[] = {
        {"[]", "[]"},
        {"[{" + clock + ",\"a\":1},{\"b\":2," + clock + "}]", "[{,\"a\":1},{\"b\":2,}]"},
        {"[{\"DownloadDuration\":\"unterminated", "[{\"DownloadDuration\":\"unterminated"},
    };
    for (const auto& c : cases) EXPECT_EQ(ControlFile::Fingerprint(c.list), c.print) << c.list;
    std::string big;
    for (int i = 0; i < 20000; ++i) big += "{" + clock + ",\"n\":" + std::to_string(i) + "},";
    EXPECT_EQ(ControlFile::Fingerprint(big).find("Duration"), std::string::npos);
}

TEST(SessionJournal, AddWritesAfterAWholeSaveAndResetEmptiesIt) {
    TempDir dir;
    const std::string session = dir / "s.json";
    const std::string path = SessionJournal::PathFor(session);
    SessionJournal journal(session);
    std::string error;
    // Before the session file is written whole there is nothing to add to.
    EXPECT_FALSE(journal.Add("[]\n", error));
    EXPECT_FALSE(FileExists(path));

    WriteFile(path, "left by a killed run\n");
    journal.Reset("[]\n");
    EXPECT_FALSE(FileExists(path));
    ASSERT_TRUE(journal.Add("[" + Task("u", "a", "5", "Waiting") + "]\n", error)) << error;
    ASSERT_TRUE(journal.Add("[" + Task("u", "b", "5", "Waiting") + "]", error)) << error;
    Json::Value root(Json::arrayValue);
    EXPECT_EQ(SessionJournal::Apply(ReadFile(path), "[]\n", root), 2u);
    EXPECT_EQ(Summary(root), "a:Waiting@u b:Waiting@u");

    journal.Drop();
    EXPECT_FALSE(FileExists(path));
    ASSERT_TRUE(journal.Add("[" + Task("u", "c", "5", "Waiting") + "]\n", error)) << error;
    journal.Reset("[1]\n");
    EXPECT_FALSE(FileExists(path));
}

// kill -9 right after a download started, before a whole save holds it: the next run
// continues every download under its name (a task it did not know would find its
// temporary file taken and move to a numbered name).
TEST(SessionJournal, AKillAfterAStartLeavesASessionThatResumesEveryDownloadInPlace) {
    TempDir www;
    TempDir downloads;
    constexpr size_t kSize = 150 * 1000;
    const std::vector<std::string> names = {"f1.bin", "f2.bin", "f3.bin", "f4.bin"};
    const std::string session = downloads / "s.json";
    std::vector<std::string> args = {TavreGetPath(), "-q", "-j", "1", "-x", "1", "-d", downloads.path(), "-s", session};
    NginxServer nginx(www.path(), 100000);
    ASSERT_EQ(nginx.Start(), "");
    for (size_t i = 0; i < names.size(); ++i) {
        WriteFile(www / names[i], RandomBytes(kSize, static_cast<uint32_t>(i + 1)));
        args.push_back(nginx.Url("/slow/" + names[i]));
    }
    TempDir outDir;
    ChildProcess first;
    ASSERT_TRUE(first.Start(args, outDir.path()));
    // A header and a record: a start the session file does not hold yet.
    const std::string journal = SessionJournal::PathFor(session);
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string text = ReadFile(journal);
            return std::count(text.begin(), text.end(), '\n') >= 2 || !first.Running();
        },
        30s));
    first.Signal(SIGKILL);
    ASSERT_EQ(first.Wait(20s), 128 + SIGKILL) << first.Stderr();

    const RunResult second = RunTavreGet({"-q", "-s", session});
    ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_TRUE(ReadFile(downloads / names[i]) == RandomBytes(kSize, static_cast<uint32_t>(i + 1))) << names[i];
    std::vector<std::string> expected = names;
    expected.push_back("s.json");
    // A whole save the kill cut short may leave its hidden temporary file; nothing else.
    std::vector<std::string> entries = Entries(downloads.path());
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [](const std::string& e) { return e.rfind(".s.json.", 0) == 0; }),
                  entries.end());
    EXPECT_EQ(entries, expected);
}

} // namespace
