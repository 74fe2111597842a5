// OPT_KEEP_EXISTING_FILES: a new task never takes a file at its name as its own and never
// deletes it; it takes the first free numbered name, also against the other tasks of the
// engine, while a task loaded from a list keeps its name.
#include "EngineTestUtil.h"
#include "support/TestHttpServer.h"
#include "support/TestServices.h"
#include "Utils/Logger.h"
#include "Utils/TextUtils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

using namespace enginetest;

namespace {

std::wstring W(const std::string& s) { return Utf8ToUtf16(s); }

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

class KeepExistingFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(S_OK, engine->Init(dir.wpath().c_str(), &cb));
        ASSERT_EQ(S_OK, engine->SetOption(OPT_KEEP_EXISTING_FILES, 1));
        ASSERT_EQ(S_OK, engine->SetOption(OPT_PART_COUNT, 3));
    }
    void TearDown() override {
        engine.Reset();
        ResetLoggerForTest();
    }

    uint32_t Post(const std::string& strUrl, const wchar_t* pszName = L"") {
        uint32_t id = 0;
        EXPECT_EQ(S_OK, engine->AddTask(W(strUrl).c_str(), L"", pszName, &id));
        return id;
    }
    Notification WaitAdded(uint32_t id) {
        Notification n;
        EXPECT_TRUE(cb.WaitFor([id](const Notification& e) {
            return (e.nEvent == EVT_TASK_READY || e.nEvent == EVT_STATUS_CHANGED) && e.nParam1 == id;
        }, &n));
        return n;
    }
    // Starts a ready task and expects it complete under its name with the served bytes.
    void ExpectDownloaded(uint32_t id, const std::string& name, uint32_t seed, size_t size) {
        ASSERT_EQ(S_OK, engine->StartTask(id));
        Notification n;
        ASSERT_TRUE(cb.WaitForEnd(id, &n));
        EXPECT_EQ(TASK_STATUS_COMPLETE, n.nParam2) << Describe(n);
        EXPECT_EQ(ContentBytes(seed, 0, size), ReadFileBytes(dir.path() + "/" + name));
    }

    TestHttpServer server;
    TempDir dir;
    RecordingCallback cb;
    EngineRef engine;
};

TEST_F(KeepExistingFilesTest, FilesAtTheNameStayAndTheTaskTakesAFreeName) {
    const size_t kSize = 300000;
    struct Case {
        const char* name;
        const char* url;                               // served with seed 7
        std::vector<std::pair<std::string, std::string>> existing;  // files before the add
        const char* chosen;
    } cases[] = {
        {"nothing there", "/n/free.bin", {}, "free.bin"},
        {"the finished file, right size", "/n/same.bin", {{"same.bin", ContentBytes(7, 0, kSize)}}, "same.1.bin"},
        {"another size", "/n/other.bin", {{"other.bin", "old"}}, "other.1.bin"},
        {"a temporary file", "/n/part.bin", {{"part.tmp", "partial"}}, "part.1.bin"},
        {"a control file", "/n/ctl.bin", {{"ctl.bin.tavre", "{}"}}, "ctl.1.bin"},
        {"numbered names taken too", "/n/many.tar.gz",
         {{"many.tar.gz", "x"}, {"many.tar.1.gz", "y"}, {"many.tar.2.tmp", "z"}}, "many.tar.3.gz"},
        {"no dot", "/n/README", {{"README", "r"}}, "README-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.AddFile(c.url, kSize, 7);
        for (const auto& file : c.existing) WriteFile(dir.path() + "/" + file.first, file.second);
        const uint32_t id = Post(server.Url(c.url));
        const Notification ready = WaitAdded(id);
        ASSERT_EQ(EVT_TASK_READY, ready.nEvent) << Describe(ready);
        EXPECT_EQ(W(c.chosen), TaskString(engine.get(), id, PROP_FILE_NAME));
        const std::string asked = std::string(c.url).substr(3);
        EXPECT_EQ(W(asked), TaskString(engine.get(), id, PROP_REQUESTED_FILE_NAME));
        ExpectDownloaded(id, c.chosen, 7, kSize);
        for (const auto& file : c.existing)
            EXPECT_EQ(file.second, ReadFileBytes(dir.path() + "/" + file.first)) << file.first << " changed";
    }
}

// Names held by tasks of the engine count as taken before any file exists: adds side
// by side, adds one after the other, a name handed in, and a task loaded from a list.
TEST_F(KeepExistingFilesTest, TasksOfOneEngineNeverShareAName) {
    ASSERT_EQ(S_OK, engine->SetOption(OPT_PARALLEL_ADDS, 4));
    server.AddFile("/s/one.bin", 200000, 3);
    server.AddFile("/t/one.bin", 150000, 4);
    const std::string folder = Utf16ToUtf8(dir.wpath());
    LoadList(engine.get(), cb,
             "[{\"DownloadUrl\":\"" + server.Url("/s/one.bin") + "\",\"FilePath\":" + JsonString(folder) +
                 ",\"FileName\":\"one.bin\"}]");
    const uint32_t loaded = 0;
    ASSERT_EQ(L"one.bin", TaskString(engine.get(), loaded, PROP_FILE_NAME));
    const uint32_t ids[] = {Post(server.Url("/s/one.bin")), Post(server.Url("/s/one.bin")),
                            Post(server.Url("/t/one.bin")), Post(server.Url("/s/one.bin"), L"one.bin")};
    std::set<std::wstring> names{L"one.bin"};
    for (uint32_t id : ids) {
        ASSERT_EQ(EVT_TASK_READY, WaitAdded(id).nEvent);
        EXPECT_TRUE(names.insert(TaskString(engine.get(), id, PROP_FILE_NAME)).second)
            << "a second task got " << Utf16ToUtf8(TaskString(engine.get(), id, PROP_FILE_NAME));
    }
    EXPECT_EQ((std::set<std::wstring>{L"one.bin", L"one.1.bin", L"one.2.bin", L"one.3.bin", L"one.4.bin"}), names);
    ExpectDownloaded(loaded, "one.bin", 3, 200000);
    for (uint32_t id : ids) {
        const std::string name = Utf16ToUtf8(TaskString(engine.get(), id, PROP_FILE_NAME));
        const bool fromT = id == ids[2];
        ExpectDownloaded(id, name, fromT ? 4 : 3, fromT ? 150000 : 200000);
    }
    // A removed task lets go of its name.
    ASSERT_EQ(S_OK, engine->RemoveTask(ids[0]));
    ASSERT_TRUE(cb.WaitForTask(EVT_REMOVE_RESULT, ids[0]));
}

// Off (the default): a file of the right size is the finished download and one of another
// size is deleted, as without the option; values above 1 are refused.
TEST_F(KeepExistingFilesTest, OffKeepsTheFirstBehaviour) {
    EXPECT_EQ(E_INVALIDARG, engine->SetOption(OPT_KEEP_EXISTING_FILES, 2));
    ASSERT_EQ(S_OK, engine->SetOption(OPT_KEEP_EXISTING_FILES, 0));
    server.AddFile("/o/done.bin", 1000, 5);
    server.AddFile("/o/wrong.bin", 1000, 5);
    WriteFile(dir.path() + "/done.bin", ContentBytes(5, 0, 1000));
    WriteFile(dir.path() + "/wrong.bin", "short");
    const uint32_t done = Post(server.Url("/o/done.bin"));
    ASSERT_EQ(EVT_TASK_READY, WaitAdded(done).nEvent);
    EXPECT_EQ(L"done.bin", TaskString(engine.get(), done, PROP_FILE_NAME));
    EXPECT_EQ(L"done.bin", TaskString(engine.get(), done, PROP_REQUESTED_FILE_NAME));
    ASSERT_EQ(S_OK, engine->StartTask(done));
    Notification start;
    ASSERT_TRUE(cb.WaitForTask(EVT_START_RESULT, done, &start));
    EXPECT_EQ(E_MBD_NOTHING_TO_DOWNLOAD, start.hr);
    const uint32_t wrong = Post(server.Url("/o/wrong.bin"));
    ASSERT_EQ(EVT_TASK_READY, WaitAdded(wrong).nEvent);
    EXPECT_EQ(L"wrong.bin", TaskString(engine.get(), wrong, PROP_FILE_NAME));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/wrong.bin"));
}

} // namespace
