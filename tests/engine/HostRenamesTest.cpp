// OPT_HOST_RENAMES: a host that checks finished files itself has the engine leave them
// under their temporary name. Each case looks at what is on disk and at the record.
#include "EngineTestUtil.h"
#include "support/TestHttpServer.h"
#include "support/TestServices.h"
#include "Utils/Logger.h"
#include "Utils/TextUtils.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace enginetest;

namespace {

constexpr uint64_t kSize = 5 * 1024 * 1024 + 321;  // two blocks, ranged parts

bool Exists(const std::string& strPath) { return std::ifstream(strPath, std::ios::binary).good(); }

bool TaskBool(ITAVREngine* pEngine, uint32_t nTaskId, uint32_t nPropId) {
    void* pv = nullptr;
    if (pEngine->GetTaskInfo(nTaskId, &pv) != S_OK || pv == nullptr) return false;
    auto* pInfo = static_cast<ITAVRETaskInfo*>(pv);
    BOOL b = 0;
    const HRESULT hr = pInfo->GetPropBool(nPropId, &b);
    pInfo->Release();
    return hr == S_OK && b != 0;
}

std::string ListText(ITAVREngine* pEngine) {
    uint32_t cbList = 0;
    EXPECT_EQ(S_OK, pEngine->GetTaskList(LIST_FORMAT_JSON, nullptr, &cbList));
    std::string strList(cbList, '\0');
    EXPECT_EQ(S_OK, pEngine->GetTaskList(LIST_FORMAT_JSON, reinterpret_cast<unsigned char*>(&strList[0]), &cbList));
    strList.resize(strList.find('\0') == std::string::npos ? strList.size() : strList.find('\0'));
    return strList;
}

size_t CountOccurrences(const std::string& str, const std::string& part) {
    size_t n = 0;
    for (size_t at = str.find(part); at != std::string::npos; at = str.find(part, at + 1)) ++n;
    return n;
}

class HostRenamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.AddFile("/a.bin", kSize, 31);
        server.AddFile("/b.bin", kSize, 32);
        ASSERT_EQ(S_OK, engine->Init(dir.wpath().c_str(), &cb));
    }
    void TearDown() override {
        engine.Reset();
        ResetLoggerForTest();
    }

    uint32_t Add(const std::string& strPath, const std::wstring& strMd5 = L"") {
        uint32_t id = 0;
        EXPECT_EQ(S_OK, engine->AddTask(Utf8ToUtf16(server.Url(strPath)).c_str(), strMd5.c_str(), L"", &id));
        return id;
    }
    void Start(uint32_t id) {
        ASSERT_TRUE(cb.WaitFor([id](const Notification& e) { return e.nEvent == EVT_TASK_READY && e.nParam1 == id; }));
        ASSERT_EQ(S_OK, engine->StartTask(id));
    }
    Notification Finished(uint32_t id) {
        Notification n;
        EXPECT_TRUE(cb.WaitForEnd(id, &n));
        return n;
    }

    TestServices services;
    TestHttpServer server;
    TempDir dir;
    RecordingCallback cb;
    EngineRef engine;
};

// The option counts for the adds posted while it is 1: such a task completes (after its
// MD5 check) with its file at PROP_TEMP_FILE_PATH and nothing at its name; the others are
// renamed as always. The mark is in the task list; an MD5 mismatch fails as before.
TEST_F(HostRenamesTest, TasksAddedWithTheOptionStayUnderTheirTemporaryName) {
    EXPECT_EQ(E_INVALIDARG, engine->SetOption(OPT_HOST_RENAMES, 2));
    ASSERT_EQ(S_OK, engine->SetOption(OPT_HOST_RENAMES, 1));
    const uint32_t idHeld = Add("/a.bin", Utf8ToUtf16(ContentMd5(31, kSize)));
    ASSERT_EQ(S_OK, engine->SetOption(OPT_HOST_RENAMES, 0));
    const uint32_t idPlain = Add("/b.bin");
    Start(idHeld);
    Start(idPlain);

    const Notification held = Finished(idHeld);
    EXPECT_EQ(TASK_STATUS_COMPLETE, held.nParam2);
    EXPECT_EQ(S_OK, held.hr);
    EXPECT_TRUE(cb.WaitFor([idHeld](const Notification& e) {
        return e.nEvent == EVT_MD5_END && e.nParam1 == idHeld && e.hr == S_OK;
    })) << "the engine's own check ran";
    EXPECT_FALSE(Exists(dir / "a.bin"));
    EXPECT_TRUE(ReadFileBytes(dir / "a.tmp") == ContentBytes(31, 0, kSize));
    EXPECT_EQ(dir.wpath() + L"/a.tmp", TaskString(engine.get(), idHeld, PROP_TEMP_FILE_PATH));
    EXPECT_TRUE(TaskBool(engine.get(), idHeld, PROP_HOST_RENAMES));
    EXPECT_EQ(TASK_STATUS_COMPLETE, TaskUInt32(engine.get(), idHeld, PROP_STATUS));

    EXPECT_EQ(TASK_STATUS_COMPLETE, Finished(idPlain).nParam2);
    EXPECT_TRUE(ReadFileBytes(dir / "b.bin") == ContentBytes(32, 0, kSize));
    EXPECT_FALSE(Exists(dir / "b.tmp"));
    EXPECT_FALSE(TaskBool(engine.get(), idPlain, PROP_HOST_RENAMES));

    const std::string list = ListText(engine.get());
    EXPECT_EQ(1u, CountOccurrences(list, "\"HostRenames\":true")) << list;

    // A wrong MD5 fails the task and keeps the file where it is, as without the option.
    ASSERT_EQ(S_OK, engine->SetOption(OPT_HOST_RENAMES, 1));
    server.AddFile("/c.bin", 4096, 33);
    const uint32_t idWrong = Add("/c.bin", std::wstring(32, L'0'));
    Start(idWrong);
    const Notification wrong = Finished(idWrong);
    EXPECT_EQ(TASK_STATUS_ERROR, wrong.nParam2);
    EXPECT_EQ(E_MBD_MD5_MISMATCH, wrong.hr);
    EXPECT_FALSE(Exists(dir / "c.bin"));
    EXPECT_TRUE(ReadFileBytes(dir / "c.tmp") == ContentBytes(33, 0, 4096));
}

// A saved complete task that waits for its host: loaded with the option, its start
// answers that nothing is left to fetch and touches nothing (no request, the file stays
// at its temporary name); a saved running one resumes into its file. Loaded without the
// option, a list's mark does not count.
TEST_F(HostRenamesTest, ALoadedTaskKeepsItsFileAtTheTemporaryName) {
    ASSERT_EQ(S_OK, engine->SetOption(OPT_HOST_RENAMES, 1));
    const uint32_t id = Add("/a.bin");
    Start(id);
    ASSERT_EQ(TASK_STATUS_COMPLETE, Finished(id).nParam2);
    const std::string list = ListText(engine.get());
    ASSERT_NE(std::string::npos, list.find("\"HostRenames\":true")) << list;
    engine.Reset();

    for (const uintptr_t option : {uintptr_t{1}, uintptr_t{0}}) {
        SCOPED_TRACE(option);
        RecordingCallback cb2;
        EngineRef second;
        ASSERT_EQ(S_OK, second->SetOption(OPT_HOST_RENAMES, option));
        ASSERT_EQ(S_OK, second->Init(dir.wpath().c_str(), &cb2));
        ASSERT_EQ(1u, LoadList(second.get(), cb2, list));
        const uint32_t idLoaded = TaskIds(second.get())[0];
        EXPECT_EQ(option == 1, TaskBool(second.get(), idLoaded, PROP_HOST_RENAMES));
        EXPECT_EQ(dir.wpath() + L"/a.tmp", TaskString(second.get(), idLoaded, PROP_TEMP_FILE_PATH));
        if (option == 0) break;
        server.ClearRequests();
        ASSERT_EQ(S_OK, second->StartTask(idLoaded));
        Notification n;
        ASSERT_TRUE(cb2.WaitFor([&](const Notification& e) {
            return e.nEvent == EVT_START_RESULT && e.nParam1 == idLoaded && e.nParam2 == 0;
        }, &n));
        EXPECT_EQ(E_MBD_NOTHING_TO_DOWNLOAD, n.hr);
        EXPECT_TRUE(server.Requests().empty());
        EXPECT_FALSE(Exists(dir / "a.bin"));
        EXPECT_TRUE(ReadFileBytes(dir / "a.tmp") == ContentBytes(31, 0, kSize));
    }

    // Saved as paused (as a host does until it has checked the file): the start finds
    // every block on disk, verifies and completes without a rename or a byte fetched.
    std::string paused = list;
    paused.replace(paused.find("\"Status\":\"Complete\""), 19, "\"Status\":\"Pause\"");
    RecordingCallback cb3;
    EngineRef third;
    ASSERT_EQ(S_OK, third->SetOption(OPT_HOST_RENAMES, 1));
    ASSERT_EQ(S_OK, third->Init(dir.wpath().c_str(), &cb3));
    ASSERT_EQ(1u, LoadList(third.get(), cb3, paused));
    const uint32_t idPaused = TaskIds(third.get())[0];
    server.ClearRequests();
    ASSERT_EQ(S_OK, third->StartTask(idPaused));
    ASSERT_TRUE(cb3.WaitFor([&](const Notification& e) {
        return e.nEvent == EVT_TASK_READY && e.nParam1 == idPaused && e.nParam2 == 0;
    }, nullptr, std::chrono::seconds(30)));
    // The probe asks for two bytes; no block is fetched.
    for (const RequestRecord& r : server.Requests()) EXPECT_FALSE(r.hasRange && r.rangeEnd > r.rangeStart + 1) << r.target;
    EXPECT_FALSE(Exists(dir / "a.bin"));
    EXPECT_TRUE(ReadFileBytes(dir / "a.tmp") == ContentBytes(31, 0, kSize));
}

}  // namespace
