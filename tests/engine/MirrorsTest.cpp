// One file from several loopback servers: mirrors that agree share the blocks, one of
// another size, one that dies and one that serves another version are dropped, and the
// file is byte for byte the one every server holds.
#include "EngineTestUtil.h"
#include "Platform/Utf8.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"
#include "Utils/Logger.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

using namespace enginetest;

namespace {

constexpr uint64_t kSize = 6 * 4 * 1024 * 1024 + 999;  // seven blocks
constexpr uint32_t kSeed = 52;

// Ranged requests for the file's blocks (not the probe's two bytes) a server answered.
size_t BlockRequests(const TestHttpServer& server) {
    size_t n = 0;
    for (const RequestRecord& r : server.Requests()) n += r.hasRange && !(r.rangeStart == 0 && r.rangeEnd == 1);
    return n;
}

class MirrorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (TestHttpServer* p : {&a, &b, &c}) p->AddFile("/f.iso", kSize, kSeed);
        a.SetValidators("/f.iso", "\"a1\"", "");
        b.SetValidators("/f.iso", "\"b1\"", "");
        cb.hook = [this](const Notification& n) {
            if (n.nEvent != EVT_SOURCE_DROPPED || n.nParam2 == 0) return;
            std::lock_guard<std::mutex> lock(m_mutex);
            dropped.push_back(Utf16ToUtf8(reinterpret_cast<const wchar_t*>(static_cast<uintptr_t>(n.nParam2))));
        };
        ASSERT_EQ(S_OK, engine->SetOption(OPT_PART_COUNT, 4));
        ASSERT_EQ(S_OK, engine->Init(dir.wpath().c_str(), &cb));
    }
    void TearDown() override {
        engine.Reset();
        ResetLoggerForTest();
    }

    uint32_t Add(const std::vector<const TestHttpServer*>& mirrors, const std::string& strMore = "") {
        std::wstring strMirrors;
        for (const TestHttpServer* p : mirrors) strMirrors += Utf8ToUtf16(p->Url("/f.iso")) + L"\n";
        strMirrors += Utf8ToUtf16(strMore);
        const std::wstring strUrl = Utf8ToUtf16(a.Url("/f.iso"));
        const std::wstring strMd5 = Utf8ToUtf16(ContentMd5(kSeed, kSize));
        TAVRE_TASK_SOURCES add = {};
        add.cbSize = sizeof add;
        add.pszUrl = strUrl.c_str();
        add.pszMD5 = strMd5.c_str();
        add.pszMirrors = strMirrors.c_str();
        EXPECT_EQ(S_OK, engine->SetOption(OPT_ADD_TASK_SOURCES, reinterpret_cast<uintptr_t>(&add)));
        EXPECT_TRUE(cb.WaitForTask(EVT_TASK_READY, add.nTaskId));
        return add.nTaskId;
    }
    HRESULT Run(uint32_t id) {
        EXPECT_EQ(S_OK, engine->StartTask(id));
        Notification end;
        EXPECT_TRUE(cb.WaitForEnd(id, &end));
        return end.hr;
    }
    std::vector<std::string> Dropped() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return dropped;
    }

    TestServices services;
    TestHttpServer a, b, c;
    TempDir dir;
    RecordingCallback cb;
    EngineRef engine;
    std::mutex m_mutex;
    std::vector<std::string> dropped;
};

TEST_F(MirrorsTest, AgreeingSourcesShareTheBlocksAndOneOfAnotherSizeIsDropped) {
    c.AddFile("/f.iso", kSize - 1, kSeed);
    // Its password never shows in what the host is told.
    const std::string strWithPassword = "http://u:secret@" + c.Url("/f.iso").substr(7);
    const uint32_t id = Add({&b}, strWithPassword);
    EXPECT_EQ(2u, TaskUInt32(engine.get(), id, PROP_SOURCE_COUNT));
    ASSERT_EQ(1u, Dropped().size());
    EXPECT_EQ("http://u:***@" + c.Url("/f.iso").substr(7) + ": size " + std::to_string(kSize - 1) + " differs from " +
                  std::to_string(kSize),
              Dropped()[0]);
    EXPECT_EQ(Utf8ToUtf16(Dropped()[0]), TaskString(engine.get(), id, PROP_DROPPED_SOURCES));

    ASSERT_EQ(S_OK, Run(id));  // the MD5 of the whole file matched
    EXPECT_GT(BlockRequests(a), 0u);
    EXPECT_GT(BlockRequests(b), 0u);
    EXPECT_EQ(0u, BlockRequests(c));
    // Each source's ranged requests carry its own validator.
    for (const auto* p : {&a, &b}) {
        for (const RequestRecord& r : p->Requests()) {
            if (!r.hasRange || (r.rangeStart == 0 && r.rangeEnd == 1)) continue;
            EXPECT_EQ(p == &a ? "\"a1\"" : "\"b1\"", r.headers.at("if-range"));
        }
    }
    // The list keeps the mirrors with the validators their bytes came with.
    uint32_t cb0 = 0;
    ASSERT_EQ(S_OK, engine->GetTaskList(LIST_FORMAT_JSON, nullptr, &cb0));
    std::string list(cb0, '\0');
    ASSERT_EQ(S_OK, engine->GetTaskList(LIST_FORMAT_JSON, reinterpret_cast<unsigned char*>(&list[0]), &cb0));
    EXPECT_NE(std::string::npos, list.find("\"Mirrors\":[{\"ETag\":\"\\\"b1\\\"\",\"Url\":\"" + b.Url("/f.iso")))
        << list;
}

TEST_F(MirrorsTest, BlockRunsTakeoversAndTheProbesOwnAnswerKeepEachSourcesValidators) {
    // As tavre-get runs the engine: the probe's answer feeds the first part, parts ask for
    // runs of blocks and idle ones take over tails; no source is taken for changed.
    for (int32_t nOption : {int32_t{OPT_BLOCK_RUNS}, int32_t{OPT_PROBE_IS_FIRST_REQUEST}, int32_t{OPT_TAIL_TAKEOVER}}) {
        ASSERT_EQ(S_OK, engine->SetOption(nOption, 1));
    }
    const uint32_t id = Add({&b});
    ASSERT_EQ(S_OK, Run(id));  // the MD5 of the whole file matched
    EXPECT_TRUE(Dropped().empty());
    EXPECT_EQ(2u, TaskUInt32(engine.get(), id, PROP_SOURCE_COUNT));
    EXPECT_GT(BlockRequests(b), 0u);
    for (const auto* p : {&a, &b}) {
        for (const RequestRecord& r : p->Requests()) {
            if (r.hasRange && r.headers.count("if-range")) {
                EXPECT_EQ(p == &a ? "\"a1\"" : "\"b1\"", r.headers.at("if-range"));
            }
        }
    }
}

TEST_F(MirrorsTest, AMirrorThatDiesHandsItsBlocksToTheOthers) {
    // The probe's two bytes pass; every block request is cut after 64 KiB.
    b.SetStandingFault("/f.iso", Fault::Make(Fault::DropAfter, 65536));
    const uint32_t id = Add({&b, &c});
    EXPECT_EQ(3u, TaskUInt32(engine.get(), id, PROP_SOURCE_COUNT));
    ASSERT_EQ(S_OK, Run(id));  // the MD5 of the whole file matched
    // Its part moved on at its first failure and no part went back to it: a failing
    // source counts as the slowest.
    EXPECT_GE(BlockRequests(b), 1u);
    EXPECT_LE(BlockRequests(b), 2u);
    EXPECT_GT(BlockRequests(a), 0u);
    EXPECT_GT(BlockRequests(c), 0u);
    EXPECT_EQ(0u, TaskUInt32(engine.get(), id, PROP_RESTART_COUNT));
}

TEST_F(MirrorsTest, AStallingMirrorHandsItsBlocksToTheOthers) {
    // Every block request to it stops after 64 KiB; stall relief cuts it after 300 ms
    // while the other parts still read (the task's own server is held to 8 MiB/s per
    // connection, so they do).
    b.SetStandingFault("/f.iso", Fault::MakeStallAfterBytes(65536, 60000));
    a.SetStandingFault("/f.iso", Fault::Make(Fault::RateLimit, 8 * 1024 * 1024));
    ASSERT_EQ(S_OK, engine->SetOption(OPT_STALL_RELIEF_MS, 300));
    const uint32_t id = Add({&b});
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(S_OK, Run(id));  // the MD5 of the whole file matched
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_LE(BlockRequests(b), 2u);
    EXPECT_EQ(0u, TaskUInt32(engine.get(), id, PROP_RESTART_COUNT));
}

TEST_F(MirrorsTest, AMirrorThatServesAnotherVersionIsDroppedNotTheDownload) {
    const uint32_t id = Add({&b});
    b.SetValidators("/f.iso", "\"b2\"", "");  // after its probe: a 200 to every If-Range
    ASSERT_EQ(S_OK, Run(id));
    ASSERT_EQ(1u, Dropped().size());
    EXPECT_EQ(b.Url("/f.iso") + ": the file changed", Dropped()[0]);
    EXPECT_EQ(0u, TaskUInt32(engine.get(), id, PROP_RESTART_COUNT));
    EXPECT_EQ(Utf8ToUtf16(a.Url("/f.iso")), TaskString(engine.get(), id, PROP_SOURCES));
}

TEST_F(MirrorsTest, AListResumesFromAMirrorWhenTheTasksOwnServerIsGone) {
    const uint32_t id = Add({&b});
    uint32_t cbList = 0;
    ASSERT_EQ(S_OK, engine->GetTaskList(LIST_FORMAT_JSON, nullptr, &cbList));
    std::string list(cbList, '\0');
    ASSERT_EQ(S_OK, engine->GetTaskList(LIST_FORMAT_JSON, reinterpret_cast<unsigned char*>(&list[0]), &cbList));
    list.resize(cbList);
    ASSERT_EQ(S_OK, engine->RemoveTask(id));
    ASSERT_TRUE(cb.WaitForTask(EVT_REMOVE_RESULT, id));
    a.SetStandingFault("/f.iso", Fault::MakeStatus(503));
    ASSERT_EQ(1u, LoadList(engine.get(), cb, list));
    const uint32_t loaded = TaskIds(engine.get()).at(0);
    ASSERT_EQ(S_OK, Run(loaded));  // the MD5 of the whole file matched
    EXPECT_EQ(Utf8ToUtf16(b.Url("/f.iso")), TaskString(engine.get(), loaded, PROP_DOWNLOAD_URL));
    EXPECT_EQ(1u, TaskUInt32(engine.get(), loaded, PROP_SOURCE_COUNT));
    EXPECT_GT(BlockRequests(b), 0u);
    EXPECT_EQ(0u, BlockRequests(a));
}

TEST_F(MirrorsTest, EverySourceFailingFailsTheTaskAsOneWould) {
    // Sources that keep refusing: the parts go from one to the other and the task ends
    // with the refusal once no source is left to try, as a task without mirrors does.
    const uint32_t id = Add({&b});
    for (TestHttpServer* p : {&a, &b}) p->SetStandingFault("/f.iso", Fault::MakeStatus(403));
    EXPECT_EQ(E_MBD_HTTP_STATUS_BASE + 403, Run(id));
}

}  // namespace
