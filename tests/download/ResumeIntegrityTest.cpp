// Resuming from a saved record when the temporary file, the record or the server's file
// is not what the download left: every case ends byte-exact with the server's current
// file, or with a clean error and no target.
#include "CZQDownloader/MultiBlockDownloader.h"
#include "CZQDownloader/TaskObjectJson.h"

#include "DownloaderTestUtil.h"
#include "MultiBlockDownloaderTestPeer.h"
#include "support/TestHttpServer.h"
#include "Utils/Logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kSeedOld = 21;
constexpr uint32_t kSeedNew = 22;
constexpr int64_t kSize = 2 * kBlock + 777777;
const char kETag[] = "\"v1\"";
const char kDate[] = "Mon, 01 Jan 2024 00:00:00 GMT";

class ResumeIntegrityTest : public ::testing::Test {
public:  // the case table's changes reach the server and the files
    void SetUp() override {
        InitLogger(L"");
        services.pingHook = [](const std::string&) { return Platform::PingResult(); };
        server.AddFile("/f.bin", kSize, kSeedOld);
        server.SetValidators("/f.bin", kETag, kDate);
    }
    void TearDown() override {
        d.reset();
        ResetLoggerForTest();
    }

    MultiBlockDownloader& Make(uint32_t nParts = 3) {
        d.reset();
        d = std::make_unique<MultiBlockDownloader>(1, nParts);
        d->SetNotify(&NotifyRecorder::Callback, nullptr);
        d->SetTailTakeover(bTakeover);
        return *d;
    }
    // A first session that stops part-way; returns its saved record.
    Json::Value PartialSession(int64_t i64Bytes = 2 * kMiB) {
        server.SetStandingFault("/f.bin", Fault::Make(Fault::RateLimit, 3 * kMiB));
        MultiBlockDownloader& dd = Make();
        EXPECT_EQ(S_OK, dd.InitDownload(Wide(server.Url("/f.bin")).c_str(), dir.wpath().c_str(), L"f.bin", L""));
        EXPECT_EQ(S_OK, dd.Start());
        EXPECT_TRUE(WaitUntil([&] { return dd.TaskInfo()->GetDownloadedBytes() >= i64Bytes; }));
        EXPECT_EQ(S_OK, dd.Pause());
        server.SetStandingFault("/f.bin", Fault());
        Json::Value saved;
        WriteTaskObject(saved, *dd.TaskInfo());
        return saved;
    }
    // A new downloader from the saved record, started; S_OK or the start's failure.
    HRESULT Resume(const Json::Value& saved) {
        notes.Clear();
        server.ClearRequests();
        MultiBlockDownloader& dd = Make();
        ReadTaskObject(saved, *dd.TaskInfo());
        return dd.Start();
    }
    void ExpectExact(uint32_t nSeed, int64_t i64Size) {
        Note note{};
        ASSERT_TRUE(notes.WaitForStatus(&note));
        EXPECT_EQ(TASK_STATUS_COMPLETE, note.nValue) << std::hex << note.hr;
        EXPECT_TRUE(ReadFileBytes(Target()) == ContentBytes(nSeed, 0, static_cast<size_t>(i64Size)))
            << "target differs from the server's file";
        EXPECT_FALSE(Platform::PathFileExists(Wide(Temp())));
    }
    int64_t BytesAsked() const {
        int64_t n = 0;
        for (const RequestRecord& r : server.Requests()) {
            if (r.method != "GET" || (r.hasRange && r.rangeStart == 0 && r.rangeEnd == 1)) continue;
            n += r.hasRange ? r.rangeEnd - r.rangeStart + 1 : kSize;
        }
        return n;
    }
    // The ranges asked for, merged: a takeover cuts requests short, so their sum says
    // more than what was fetched, their union does not.
    std::vector<std::pair<int64_t, int64_t>> RangesAsked() const {
        std::vector<std::pair<int64_t, int64_t>> vec;
        for (const RequestRecord& r : server.Requests()) {
            if (r.method != "GET" || (r.hasRange && r.rangeStart == 0 && r.rangeEnd == 1)) continue;
            vec.emplace_back(r.hasRange ? r.rangeStart : 0, r.hasRange ? r.rangeEnd : kSize - 1);
        }
        std::sort(vec.begin(), vec.end());
        std::vector<std::pair<int64_t, int64_t>> merged;
        for (const auto& range : vec) {
            if (!merged.empty() && range.first <= merged.back().second + 1) {
                merged.back().second = std::max(merged.back().second, range.second);
            } else {
                merged.push_back(range);
            }
        }
        return merged;
    }
    int64_t UnionAsked() const {
        int64_t n = 0;
        for (const auto& range : RangesAsked()) n += range.second - range.first + 1;
        return n;
    }
    // True when a request asked again for bytes the saved record counts in a part's block.
    bool AskedForSavedBytes(const Json::Value& saved) const {
        for (Json::ArrayIndex i = 0; i < saved["WriteFrom"].size(); ++i) {
            const int64_t from = std::stoll(saved["WriteFrom"][i].asString());
            const int64_t count = std::stoll(saved["WriteOffset"][i].asString());
            for (const auto& range : RangesAsked()) {
                if (count > 0 && range.first < from + count && range.second >= from) return true;
            }
        }
        return false;
    }
    std::string Temp() const { return dir.path() + "/f.tmp"; }
    std::string Target() const { return dir.path() + "/f.bin"; }

    TestServices services;
    DebugCapture log;
    TempDir dir;
    TestHttpServer server;
    NotifyRecorder notes;
    std::unique_ptr<MultiBlockDownloader> d;
    bool bTakeover = false;  // for the downloaders Make creates
};

void SetNumber(Json::Value& list, int64_t v) { list = std::to_string(v); }

void Truncate(const std::string& strPath, int64_t i64Size) {
    Platform::File f = Platform::File::Open(Wide(strPath), Platform::File::Mode::ReadWriteExisting);
    ASSERT_TRUE(f.IsOpen());
    ASSERT_TRUE(f.SetSize(i64Size));
}

// What lies between two sessions, and what the second must end with.
TEST_F(ResumeIntegrityTest, SecondSessionEndsByteExact) {
    enum Outcome {
        Continues,   // only missing bytes fetched
        Fresh,       // nothing was kept, nothing discarded: the whole file
        StartsOver,  // progress discarded: a restart counted, the whole file fetched
    };
    struct Case {
        const char* name;
        std::function<void(ResumeIntegrityTest&, Json::Value&)> change;
        uint32_t nSeed;  // the server's file at the end
        int64_t i64Size;
        Outcome eOutcome;
        // Both sessions with tail takeover; the first runs until a takeover has split a block.
        bool bTakeover = false;
    };
    const Case cases[] = {
        {"nothing changed", [](ResumeIntegrityTest&, Json::Value&) {}, kSeedOld, kSize, Continues},
        {"temp missing", [](ResumeIntegrityTest& t, Json::Value&) { std::remove(t.Temp().c_str()); }, kSeedOld, kSize, StartsOver},
        {"temp short", [](ResumeIntegrityTest& t, Json::Value&) { Truncate(t.Temp(), kBlock + 1000); }, kSeedOld,
         kSize, Continues},
        {"temp longer, foreign tail",
         [](ResumeIntegrityTest& t, Json::Value&) { Truncate(t.Temp(), kSize + 5000); }, kSeedOld, kSize, Continues},
        {"foreign temp, no plan",
         [](ResumeIntegrityTest& t, Json::Value& saved) {
             saved["CurrPosition"] = "0";
             saved["CompleteBytes"] = "0";
             for (auto& v : saved["WriteOffset"]) SetNumber(v, 0);
             WriteFileBytes(t.Temp(), std::string(static_cast<size_t>(kSize + 100), 'x'));
         },
         kSeedOld, kSize, Fresh},
        {"block start past the file",
         [](ResumeIntegrityTest&, Json::Value& saved) { SetNumber(saved["WriteFrom"][0], kSize + 10); }, kSeedOld,
         kSize, StartsOver},
        {"count larger than its block",
         [](ResumeIntegrityTest&, Json::Value& saved) { SetNumber(saved["WriteOffset"][1], kBlock + 1); }, kSeedOld,
         kSize, StartsOver},
        {"cursor behind a block start", [](ResumeIntegrityTest&, Json::Value& saved) { saved["CurrPosition"] = "100"; },
         kSeedOld, kSize, StartsOver},
        {"finished bytes never written",
         [](ResumeIntegrityTest&, Json::Value& saved) { SetNumber(saved["CompleteBytes"], kSize); }, kSeedOld, kSize, StartsOver},
        {"same size, new ETag",
         [](ResumeIntegrityTest& t, Json::Value&) {
             t.server.AddFile("/f.bin", kSize, kSeedNew);
             t.server.SetValidators("/f.bin", "\"v2\"", kDate);
         },
         kSeedNew, kSize, StartsOver},
        {"same size, new Last-Modified only",
         [](ResumeIntegrityTest& t, Json::Value& saved) {
             saved.removeMember("ETag");
             t.server.AddFile("/f.bin", kSize, kSeedNew);
             t.server.SetValidators("/f.bin", "", "Tue, 02 Jan 2024 00:00:00 GMT");
         },
         kSeedNew, kSize, StartsOver},
        {"shrunk, no validators",
         [](ResumeIntegrityTest& t, Json::Value& saved) {
             saved.removeMember("ETag");
             saved.removeMember("LastModified");
             t.server.AddFile("/f.bin", kSize - 3 * kMiB, kSeedNew);
             t.server.SetValidators("/f.bin", "", "");
         },
         kSeedNew, kSize - 3 * kMiB, StartsOver},
        {"grown",
         [](ResumeIntegrityTest& t, Json::Value&) {
             t.server.AddFile("/f.bin", kSize + 3 * kMiB, kSeedNew);
             t.server.SetValidators("/f.bin", "\"v3\"", kDate);
         },
         kSeedNew, kSize + 3 * kMiB, StartsOver},
        // A list written before validators were kept resumes as it always did.
        {"list without validators",
         [](ResumeIntegrityTest&, Json::Value& saved) {
             saved.removeMember("ETag");
             saved.removeMember("LastModified");
         },
         kSeedOld, kSize, Continues},
        {"after a takeover", [](ResumeIntegrityTest&, Json::Value&) {}, kSeedOld, kSize, Continues, true},
        // A reader without the block ends sees overlapping 4 MiB blocks: not a plan to trust.
        {"after a takeover, list without block ends",
         [](ResumeIntegrityTest&, Json::Value& saved) { saved.removeMember("WriteTo"); }, kSeedOld, kSize, StartsOver,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(Target().c_str());
        std::remove(Temp().c_str());
        server.AddFile("/f.bin", kSize, kSeedOld);
        server.SetValidators("/f.bin", kETag, kDate);
        bTakeover = c.bTakeover;
        // The last block ends early and its part takes over half of another part's rest.
        Json::Value saved = PartialSession(c.bTakeover ? 5 * kMiB : 2 * kMiB);
        if (c.bTakeover) {
            ASSERT_TRUE(saved.isMember("WriteTo")) << saved.toStyledString();
        }
        ASSERT_EQ(kETag, saved["ETag"].asString());
        ASSERT_EQ(kDate, saved["LastModified"].asString());
        const int64_t i64Saved = d->TaskInfo()->GetDownloadedBytes();
        ASSERT_GT(i64Saved, 0);
        d.reset();
        c.change(*this, saved);

        // A resume needs room only for the bytes still to come.
        if (std::string(c.name) == "nothing changed") services.freeBytes = kSize - i64Saved;
        ASSERT_EQ(S_OK, Resume(saved));
        ExpectExact(c.nSeed, c.i64Size);
        services.freeBytes = -2;
        uint32_t nRestarts = 99;
        ASSERT_EQ(S_OK, d->TaskInfo()->GetPropUInt32(PROP_RESTART_COUNT, &nRestarts));
        EXPECT_EQ(c.eOutcome == StartsOver ? 1u : 0u, nRestarts);
        if (c.bTakeover && c.eOutcome == Continues) {
            EXPECT_LT(UnionAsked(), c.i64Size);
            EXPECT_FALSE(AskedForSavedBytes(saved)) << saved.toStyledString();
        } else if (c.bTakeover) {
            EXPECT_EQ(c.i64Size, UnionAsked());
        } else if (c.eOutcome == Continues) {
            EXPECT_LT(BytesAsked(), c.i64Size);
        } else {
            EXPECT_EQ(c.i64Size, BytesAsked());
        }
        // Every ranged request names the version its bytes may come from (the server
        // without validators gives nothing to name).
        const bool bServerValidators = !d->TaskInfo()->GetIfRangeValidator().empty();
        for (const RequestRecord& r : server.Requests()) {
            if (r.hasRange && !(r.rangeStart == 0 && r.rangeEnd == 1)) {
                EXPECT_EQ(bServerValidators ? 1u : 0u, r.headers.count("if-range")) << r.rangeStart;
            }
        }
    }
}

// Within one session: the temporary file lost while paused is not resumed into.
TEST_F(ResumeIntegrityTest, TempFileDeletedWhilePausedStartsOver) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine keeps a file deleted while the paused parts hold it open as delete-pending, so it cannot "
                    "be created again until they close it; NTFS on current Windows removes the name at once";
#endif
    PartialSession();
    std::remove(Temp().c_str());
    notes.Clear();
    server.ClearRequests();
    ASSERT_EQ(S_OK, d->Start());
    ExpectExact(kSeedOld, kSize);
    EXPECT_EQ(kSize, BytesAsked());
}

// The file changes after the probe: the parts' answers show it, nothing of the new
// version is mixed in, the task ends with the cause, and the next start begins anew.
TEST_F(ResumeIntegrityTest, ChangeSeenByThePartsEndsCleanlyThenStartsOver) {
    struct Case {
        const char* name;
        const char* pszETag;  // of the new version; "" for a server without validators
        int64_t i64NewSize;
        bool bMidDownload;
    };
    const Case cases[] = {
        {"between probe and parts, If-Range", "\"v2\"", kSize, false},
        {"between probe and parts, Content-Range total", "", kSize + kMiB, false},
        {"during the download", "\"v2\"", kSize, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(Target().c_str());
        std::remove(Temp().c_str());
        notes.Clear();
        server.AddFile("/f.bin", kSize, kSeedOld);
        server.SetValidators("/f.bin", *c.pszETag ? kETag : "", "");
        // One part in the middle case: its next block is a new request, after the change.
        MultiBlockDownloader& dd = Make(c.bMidDownload ? 1 : 3);
        ASSERT_EQ(S_OK, dd.InitDownload(Wide(server.Url("/f.bin")).c_str(), dir.wpath().c_str(), L"f.bin", L""));
        if (c.bMidDownload) {
            server.SetStandingFault("/f.bin", Fault::Make(Fault::RateLimit, 3 * kMiB));
            ASSERT_EQ(S_OK, dd.Start());
            ASSERT_TRUE(WaitUntil([&] { return dd.TaskInfo()->GetDownloadedBytes() >= kMiB; }));
            // The blocks under way still arrive; the next block's request meets the change.
            server.SetStandingFault("/f.bin", Fault());
        }
        server.AddFile("/f.bin", static_cast<uint64_t>(c.i64NewSize), kSeedNew);
        server.SetValidators("/f.bin", c.pszETag, "");
        if (!c.bMidDownload) {
            ASSERT_EQ(S_OK, dd.Start());
        }

        Note note{};
        ASSERT_TRUE(notes.WaitForStatus(&note));
        EXPECT_EQ(TASK_STATUS_ERROR, note.nValue);
        EXPECT_EQ(E_MBD_REMOTE_CHANGED, note.hr);
        EXPECT_FALSE(Platform::PathFileExists(Wide(Target())));
        ASSERT_TRUE(WaitUntil([&] {
            for (const auto& p : MultiBlockDownloaderTestPeer::Parts(dd)) {
                if (p->Result() == E_MBD_PART_PENDING) return false;
            }
            return true;
        }));
        EXPECT_EQ(0, dd.TaskInfo()->GetDownloadedBytes());
        EXPECT_EQ(1u, notes.Notes(EVT_STATUS_CHANGED).size()) << "one verdict for the run";

        notes.Clear();
        ASSERT_EQ(S_OK, dd.Start());
        ExpectExact(kSeedNew, c.i64NewSize);
        // Bytes were discarded only when some had been written.
        EXPECT_EQ(c.bMidDownload ? 1u : 0u, dd.TaskInfo()->GetRestartCount());
    }
}

// Snapshots taken while the parts run are always a plan a resume can trust; a session
// killed after any of them resumes byte-exact.
TEST_F(ResumeIntegrityTest, SnapshotsDuringTheDownloadResumeByteExact) {
  for (bool bWithTakeover : {false, true}) {
    SCOPED_TRACE(bWithTakeover ? "with takeover" : "4 MiB blocks only");
    bTakeover = bWithTakeover;
    std::remove(Target().c_str());
    std::remove(Temp().c_str());
    server.SetStandingFault("/f.bin", Fault::Make(Fault::RateLimit, 6 * kMiB));
    std::mt19937 rng(7);
    Json::Value saved;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        notes.Clear();
        MultiBlockDownloader& dd = Make();
        if (round == 0) {
            ASSERT_EQ(S_OK, dd.InitDownload(Wide(server.Url("/f.bin")).c_str(), dir.wpath().c_str(), L"f.bin", L""));
        } else {
            ReadTaskObject(saved, *dd.TaskInfo());
        }
        ASSERT_EQ(S_OK, dd.Start());
        std::atomic<bool> stop{false};
        std::atomic<int> nBad{0};
        std::thread saver([&] {
            while (!stop) {
                Json::Value v;
                WriteTaskObject(v, *dd.TaskInfo());
                // Handed out minus held by the parts is what the finished total claims.
                const int64_t i64FileSize = std::stoll(v["FileSize"].asString());
                int64_t i64Held = 0;
                for (Json::ArrayIndex i = 0; i < v["WriteFrom"].size(); ++i) {
                    const int64_t f = std::stoll(v["WriteFrom"][i].asString());
                    // A block a takeover shortened has its own end.
                    const int64_t to = v.isMember("WriteTo") ? std::stoll(v["WriteTo"][i].asString()) : -1;
                    if (f >= i64FileSize) continue;
                    i64Held += to >= 0 ? to + 1 - f : std::min(f + kBlock, i64FileSize) - f;
                }
                if (std::stoll(v["CompleteBytes"].asString()) != std::stoll(v["CurrPosition"].asString()) + 1 - i64Held)
                    ++nBad;
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 200));
        WriteTaskObject(saved, *dd.TaskInfo());
        // Killed: the parts go on writing after the snapshot, then stop without a pause.
        dd.Abort();
        stop = true;
        saver.join();
        EXPECT_EQ(0, nBad.load());
        d.reset();
        if (Platform::PathFileExists(Wide(Target()))) break;
    }
    if (!Platform::PathFileExists(Wide(Target()))) {
        server.SetStandingFault("/f.bin", Fault());
        ASSERT_EQ(S_OK, Resume(saved));
        ExpectExact(kSeedOld, kSize);
        EXPECT_EQ(0u, d->TaskInfo()->GetRestartCount());
    }
    EXPECT_TRUE(ReadFileBytes(Target()) == ContentBytes(kSeedOld, 0, kSize));
    d.reset();
  }
}

}  // namespace
