// The session file is replaced atomically, and task lists are normalised so that a
// saved running task can be resumed.
#include "CliTestUtil.h"
#include "os/SessionFile.h"
#include "session/TaskListText.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using cli_test::Entries;
using cli_test::TempDir;

TEST(SessionFile, WriteReplacesTheFileWholeAndLeavesNothingElse) {
    TempDir dir;
    const std::string path = dir / "session.json";
    SessionFile file(path);
    std::string error;
    ASSERT_TRUE(file.Write("[1]\n", error)) << error;

    // A reader holding the old file keeps seeing it whole: the new list is a new file
    // renamed over the old name, never the old file rewritten in place.
    const int oldFd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(oldFd, 0);
    const std::string bigger(100000, 'x');
    ASSERT_TRUE(file.Write(bigger, error)) << error;
    char buf[16] = {};
    EXPECT_EQ(::read(oldFd, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "[1]\n");
    ::close(oldFd);

    std::string text;
    bool bExists = false;
    ASSERT_TRUE(file.Read(text, bExists, error)) << error;
    EXPECT_TRUE(bExists);
    EXPECT_EQ(text, bigger);
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"session.json"});
}

TEST(SessionFile, AFailedWriteKeepsWhatWasThere) {
    TempDir dir;
    // The name is taken by a folder: the rename fails, the temporary file is removed.
    const std::string path = dir / "taken";
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    cli_test::WriteFile(path + "/inside", "keep");
    std::string error;
    EXPECT_FALSE(SessionFile(path).Write("[]\n", error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_EQ(cli_test::ReadFile(path + "/inside"), "keep");
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"taken"});

    // A folder that does not exist: nothing is created anywhere.
    EXPECT_FALSE(SessionFile(dir / "missing/session.json").Write("[]\n", error));
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"taken"});
}

TEST(SessionFile, AMissingFileIsAnEmptySession) {
    TempDir dir;
    std::string text = "old";
    bool bExists = true;
    std::string error;
    EXPECT_TRUE(SessionFile(dir / "none.json").Read(text, bExists, error));
    EXPECT_FALSE(bExists);
    EXPECT_TRUE(text.empty());
}

TEST(TaskListText, ARunningTaskIsSavedAsPausedAndOthersStayAsTheyAre) {
    const std::string list =
        R"([{"Status":"Downloading","FileName":"a","WriteOffset":["5"],"DownloadUrl":"u"},)"
        R"({"Status":"Complete","FileName":"b","DownloadUrl":"u"},{"Status":"Waiting","DownloadUrl":"u"},)"
        R"({"Status":"downloading","DownloadUrl":"u"}])";
    std::string out;
    std::string error;
    ASSERT_TRUE(TaskListText::Normalize(list, out, error)) << error;
    EXPECT_EQ(out, R"([{"DownloadUrl":"u","FileName":"a","Status":"Pause","WriteOffset":["5"]},)"
                   R"({"DownloadUrl":"u","FileName":"b","Status":"Complete"},)"
                   R"({"DownloadUrl":"u","Status":"Waiting"},{"DownloadUrl":"u","Status":"downloading"}])"
                   "\n");
    EXPECT_EQ(TaskListText::CountTasks(out), 4u);
}

TEST(TaskListText, OnlyTaskListsAreAccepted) {
    struct Case {
        std::string text;
        bool ok;
        size_t tasks;
    };
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string deepInTask = R"([{"DownloadUrl":"u","Custom":)" + std::string(5000, '[') +
                                   std::string(5000, ']') + "}]";
    const Case cases[] = {
        {"null\n", true, 0},
        {"[]", true, 0},
        {R"({"b":{"Status":"Downloading","DownloadUrl":"u"},"a":{"DownloadUrl":"v"}})", true, 2},
        {"5", false, 0},
        {"\"text\"", false, 0},
        {"[{\"Status\":", false, 0},
        {"", false, 0},
        // JSON, but not tasks: any element that is not an object with a URL.
        {"[1,2]", false, 0},
        {"[[]]", false, 0},
        {R"([{"DownloadUrl":"u"},{}])", false, 0},
        {R"([{"DownloadUrl":5}])", false, 0},
        {R"([{"DownloadUrl":""}])", false, 0},
        {R"({"a":"b"})", false, 0},
        {"[] trailing", false, 0},
        // Nesting far beyond any task list: refused, never thrown.
        {deep, false, 0},
        {deepInTask, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        std::string out;
        std::string error;
        EXPECT_EQ(TaskListText::Normalize(c.text, out, error), c.ok);
        if (c.ok) {
            EXPECT_EQ(TaskListText::CountTasks(out), c.tasks);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

} // namespace
