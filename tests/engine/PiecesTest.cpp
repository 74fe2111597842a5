// Piece hashes: pieces are hashed as they complete and all are good before the rename, a
// bad one is fetched again (from another source when there is one), and a resume trusts
// no piece on its count.
#include "EngineTestUtil.h"
#include "Platform/Digest.h"
#include "Platform/Utf8.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"
#include "Utils/Logger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

using namespace enginetest;

namespace {

constexpr uint64_t kPiece = 1024 * 1024;
constexpr uint64_t kSize = 9 * kPiece + 12345;  // ten pieces, three blocks
constexpr uint32_t kSeed = 63;

std::wstring PieceHashes(uint32_t nSeed, uint64_t nSize) {
    std::wstring strHashes;
    static const char kHex[] = "0123456789abcdef";
    for (uint64_t at = 0; at < nSize; at += kPiece) {
        const std::string strBytes = ContentBytes(nSeed, at, static_cast<size_t>(std::min(kPiece, nSize - at)));
        Platform::Digest digest(Platform::DigestAlgorithm::Sha256);
        digest.Update(strBytes.data(), strBytes.size());
        for (uint8_t b : digest.Final()) {
            strHashes += static_cast<wchar_t>(kHex[b >> 4]);
            strHashes += static_cast<wchar_t>(kHex[b & 15]);
        }
        strHashes += L'\n';
    }
    return strHashes;
}

std::string FileMd5(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    const std::string strBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Platform::Digest digest(Platform::DigestAlgorithm::Md5);
    digest.Update(strBytes.data(), strBytes.size());
    std::string strHex;
    static const char kHex[] = "0123456789abcdef";
    for (uint8_t b : digest.Final()) {
        strHex += kHex[b >> 4];
        strHex += kHex[b & 15];
    }
    return strHex;
}

// Requests for a whole piece (the refetches; blocks are 4 MiB, the probe 2 bytes).
size_t PieceRequests(const TestHttpServer& server) {
    size_t n = 0;
    for (const RequestRecord& r : server.Requests()) {
        const int64_t i64Length = r.rangeEnd - r.rangeStart + 1;
        n += r.hasRange && r.rangeStart % static_cast<int64_t>(kPiece) == 0 && i64Length > 2 &&
             (i64Length == static_cast<int64_t>(kPiece) ||
              (i64Length < static_cast<int64_t>(kPiece) && r.rangeEnd + 1 == static_cast<int64_t>(kSize)));
    }
    return n;
}

class PiecesTest : public ::testing::Test {
protected:
    void SetUp() override {
        a.AddFile("/p.bin", kSize, kSeed);
        ASSERT_EQ(S_OK, engine->SetOption(OPT_PART_COUNT, 2));
        ASSERT_EQ(S_OK, engine->Init(dir.wpath().c_str(), &cb));
    }
    void TearDown() override {
        engine.Reset();
        ResetLoggerForTest();
    }
    uint32_t Add(const std::wstring& strHashes, const std::wstring& strMirrors = L"") {
        const std::wstring strUrl = Utf8ToUtf16(a.Url("/p.bin"));
        TAVRE_TASK_SOURCES add = {};
        add.cbSize = sizeof add;
        add.pszUrl = strUrl.c_str();
        add.pszMirrors = strMirrors.c_str();
        add.pszPieceAlgorithm = L"sha-256";
        add.u64PieceLength = kPiece;
        add.pszPieceHashes = strHashes.c_str();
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
    size_t Refetches(uint32_t id) {
        size_t n = 0;
        for (const Notification& e : cb.EventsOf(EVT_PIECE_REFETCH)) {
            n += e.nParam1 == id && e.hr == E_MBD_MD5_MISMATCH && e.nParam2 >= 0 && e.nParam2 < 10;
        }
        return n;
    }

    TestServices services;
    TestHttpServer a, b;
    TempDir dir;
    RecordingCallback cb;
    EngineRef engine;
};

TEST_F(PiecesTest, PiecesFromACorruptMirrorAreFetchedAgainFromTheOther) {
    b.AddFile("/p.bin", kSize, kSeed + 1);  // same size, other bytes
    const uint32_t id = Add(PieceHashes(kSeed, kSize), Utf8ToUtf16(b.Url("/p.bin")));
    ASSERT_EQ(S_OK, Run(id));
    EXPECT_EQ(ContentMd5(kSeed, kSize), FileMd5(dir.path() + "/p.bin"));
    EXPECT_EQ(10u, TaskUInt32(engine.get(), id, PROP_PIECE_COUNT));
    EXPECT_EQ(10u, TaskUInt32(engine.get(), id, PROP_PIECES_VERIFIED));
    const uint32_t nRefetched = TaskUInt32(engine.get(), id, PROP_PIECES_REFETCHED);
    EXPECT_GT(nRefetched, 0u) << "the mirror served some blocks";
    EXPECT_EQ(nRefetched, Refetches(id));
    // Every bad piece went to the source that had not served it, once.
    EXPECT_EQ(nRefetched, PieceRequests(a));
    EXPECT_EQ(0u, PieceRequests(b));
}

// One byte bad at one source, the other right: wherever the piece lies (the first block,
// which the probe's answer may carry, a middle one, the short last piece) and however the
// blocks are asked for, a bad piece is fetched again only from the source that did not
// serve it, so it passes at the first refetch.
struct BadByteCase {
    const char* name;
    int64_t i64At;
    bool bOnMirror;  // else at the task's own URL
    bool bRuns, bProbeFirst;
};

class PiecesBadByteTest : public PiecesTest, public ::testing::WithParamInterface<BadByteCase> {};

TEST_P(PiecesBadByteTest, TheBadPieceIsFetchedAgainFromTheOtherSourceOnce) {
    const BadByteCase& c = GetParam();
    ASSERT_EQ(S_OK, engine->SetOption(OPT_BLOCK_RUNS, c.bRuns ? 1 : 0));
    ASSERT_EQ(S_OK, engine->SetOption(OPT_PROBE_IS_FIRST_REQUEST, c.bProbeFirst ? 1 : 0));
    // Idle parts take over tails and, with nothing left, ask again later.
    ASSERT_EQ(S_OK, engine->SetOption(OPT_TAIL_TAKEOVER, 1));
    ASSERT_EQ(S_OK, engine->SetOption(OPT_PART_COUNT, 4));
    b.AddFile("/p.bin", kSize, kSeed);
    TestHttpServer& bad = c.bOnMirror ? b : a;
    const TestHttpServer& good = c.bOnMirror ? a : b;
    bad.SetBadByte("/p.bin", c.i64At);
    // The blocks are all in when the first refetch is announced: what comes later is refetches.
    std::mutex mutex;
    size_t nGoodBefore = SIZE_MAX, nBadBefore = SIZE_MAX;
    cb.hook = [&](const Notification& n) {
        std::lock_guard<std::mutex> lock(mutex);
        if (n.nEvent != EVT_PIECE_REFETCH || nGoodBefore != SIZE_MAX) return;
        nGoodBefore = good.Requests().size();
        nBadBefore = bad.Requests().size();
    };
    const uint32_t id = Add(PieceHashes(kSeed, kSize), Utf8ToUtf16(b.Url("/p.bin")));
    ASSERT_EQ(S_OK, Run(id));
    Fence(engine.get(), cb);
    cb.hook = nullptr;
    EXPECT_EQ(ContentMd5(kSeed, kSize), FileMd5(dir.path() + "/p.bin"));
    EXPECT_EQ(10u, TaskUInt32(engine.get(), id, PROP_PIECES_VERIFIED));
    // Refetched only when the bad source served the piece, and then once, from the other.
    const uint32_t nRefetched = TaskUInt32(engine.get(), id, PROP_PIECES_REFETCHED);
    EXPECT_LE(nRefetched, 1u);
    EXPECT_EQ(nRefetched, Refetches(id));
    if (nRefetched == 0) return;
    EXPECT_EQ(c.i64At / static_cast<int64_t>(kPiece), cb.EventsOf(EVT_PIECE_REFETCH)[0].nParam2);
    // A piece split between the sources may send each its other stretch; the bad byte
    // is asked for once, and never from the source that spoiled it.
    auto covering = [&c](const std::vector<RequestRecord>& v, size_t nFrom) {
        size_t n = 0;
        for (size_t i = nFrom; i < v.size(); ++i) n += v[i].hasRange && v[i].rangeStart <= c.i64At && c.i64At <= v[i].rangeEnd;
        return n;
    };
    EXPECT_EQ(0u, covering(bad.Requests(), nBadBefore));
    EXPECT_EQ(1u, covering(good.Requests(), nGoodBefore));
}

constexpr int64_t kMiddle = 5 * static_cast<int64_t>(kPiece) + 77;
constexpr int64_t kLast = static_cast<int64_t>(kSize) - 5;
const BadByteCase kBadByteCases[] = {
    {"FirstBlockAtMirror", 100, true, false, false},
    {"FirstBlockAtMirrorProbeFirst", 100, true, false, true},
    {"FirstBlockAtMirrorRuns", 100, true, true, false},
    {"FirstBlockAtMirrorBoth", 3 * static_cast<int64_t>(kPiece) + 9, true, true, true},
    {"FirstBlockAtOwnUrl", 100, false, false, false},
    {"FirstBlockAtOwnUrlProbeFirst", 100, false, false, true},
    {"FirstBlockAtOwnUrlBoth", 3 * static_cast<int64_t>(kPiece) + 9, false, true, true},
    {"MiddleBlockAtMirror", kMiddle, true, false, false},
    {"MiddleBlockAtMirrorBoth", kMiddle, true, true, true},
    {"MiddleBlockAtOwnUrlRuns", kMiddle, false, true, false},
    {"LastPieceAtMirror", kLast, true, false, false},
    {"LastPieceAtMirrorBoth", kLast, true, true, true},
    {"LastPieceAtOwnUrlProbeFirst", kLast, false, false, true},
};

INSTANTIATE_TEST_SUITE_P(Sources, PiecesBadByteTest, ::testing::ValuesIn(kBadByteCases),
                         [](const ::testing::TestParamInfo<BadByteCase>& p) { return std::string(p.param.name); });

TEST_F(PiecesTest, APieceThatStaysBadFailsTheTaskAndNothingIsRenamed) {
    std::wstring strHashes = PieceHashes(kSeed, kSize);
    strHashes[64 * 3 + 3 + 5] = strHashes[64 * 3 + 3 + 5] == L'0' ? L'1' : L'0';  // piece 3's hash is wrong
    const uint32_t id = Add(strHashes);
    EXPECT_EQ(E_MBD_MD5_MISMATCH, Run(id));
    EXPECT_FALSE(std::ifstream(dir.path() + "/p.bin").good());
    EXPECT_EQ(9u, TaskUInt32(engine.get(), id, PROP_PIECES_VERIFIED));
    EXPECT_EQ(5u, TaskUInt32(engine.get(), id, PROP_PIECES_REFETCHED));
    EXPECT_EQ(5u, PieceRequests(a));
}

TEST_F(PiecesTest, APauseEndsARefetchThatWaitsForItsServerAtOnce) {
    std::wstring strHashes = PieceHashes(kSeed, kSize);
    strHashes[5] = strHashes[5] == L'0' ? L'1' : L'0';  // piece 0 stays bad
    const uint32_t id = Add(strHashes);
    // The blocks come as usual (three requests); the piece's refetch gets a head, then nothing.
    for (int i = 0; i < 3; ++i) a.PushFault("/p.bin", Fault());
    a.SetStandingFault("/p.bin", Fault::MakeStallAfterBytes(0, 60000));
    ASSERT_EQ(S_OK, engine->StartTask(id));
    ASSERT_TRUE(cb.WaitForTask(EVT_PIECE_REFETCH, id));
    ASSERT_TRUE(WaitUntil([&] { return PieceRequests(a) == 1; }, std::chrono::seconds(10)));
    const auto paused = std::chrono::steady_clock::now();
    ASSERT_EQ(S_OK, engine->PauseTask(id));
    ASSERT_TRUE(cb.WaitForTask(EVT_PAUSE_RESULT, id));
    EXPECT_LT(std::chrono::steady_clock::now() - paused, std::chrono::seconds(5));
    Fence(engine.get(), cb);
    for (const Notification& e : cb.EventsOf(EVT_STATUS_CHANGED)) EXPECT_NE(id, e.nParam1) << Describe(e);
    EXPECT_FALSE(std::ifstream(dir.path() + "/p.bin").good());
}

TEST_F(PiecesTest, AResumeHashesThePiecesOnDiskInsteadOfTrustingTheirCounts) {
    const uint32_t id = Add(PieceHashes(kSeed, kSize));
    a.SetStandingFault("/p.bin", [] {
        Fault f = Fault::Make(Fault::RateLimit, 2 * 1024 * 1024);
        f.rate = 2 * 1024 * 1024;
        return f;
    }());
    ASSERT_EQ(S_OK, engine->StartTask(id));
    // Once the first block is written, the paused file gets a bad byte in its first piece.
    ASSERT_TRUE(WaitUntil([&] {
        void* pv = nullptr;
        if (engine->GetTaskInfo(id, &pv) != S_OK) return false;
        auto* pInfo = static_cast<ITAVRETaskInfo*>(pv);
        int64_t i64Done = 0;
        pInfo->GetPropInt64(PROP_DOWNLOADED_BYTES, &i64Done);
        pInfo->Release();
        return i64Done >= static_cast<int64_t>(4 * kPiece);
    }, std::chrono::seconds(30)));
    // Pieces are checked as the finished front covers them, not only at the end.
    EXPECT_TRUE(WaitUntil([&] { return TaskUInt32(engine.get(), id, PROP_PIECES_VERIFIED) >= 1; },
                          std::chrono::seconds(10)));
    EXPECT_EQ(static_cast<uint32_t>(TASK_STATUS_DOWNLOADING), TaskUInt32(engine.get(), id, PROP_STATUS));
    ASSERT_EQ(S_OK, engine->PauseTask(id));
    ASSERT_TRUE(cb.WaitForTask(EVT_PAUSE_RESULT, id));
    {
        std::fstream tmp(dir.path() + "/p.tmp", std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(tmp.good());
        tmp.seekp(100);
        tmp.put(static_cast<char>(~ContentByte(kSeed, 100)));
    }
    a.SetStandingFault("/p.bin", Fault());
    ASSERT_EQ(S_OK, Run(id));
    EXPECT_EQ(ContentMd5(kSeed, kSize), FileMd5(dir.path() + "/p.bin"));
    EXPECT_EQ(1u, TaskUInt32(engine.get(), id, PROP_PIECES_REFETCHED));
    ASSERT_EQ(1u, cb.EventsOf(EVT_PIECE_REFETCH).size());
    EXPECT_EQ(0, cb.EventsOf(EVT_PIECE_REFETCH)[0].nParam2);
}

}  // namespace
