// Nothing holds a download up: an answer that can never be used ends the task at once
// with its cause, and one slow, stalled or range-ignoring connection is worked around in
// seconds. Each row runs with the options a host that wants this sets (as tavre-get
// does) and real time: the bound is the point. The bytes on disk are compared.
#include "EngineTestUtil.h"
#include "support/TestHttpServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

using namespace enginetest;
using Clock = std::chrono::steady_clock;

namespace {

// Drives a real engine against a local server that is told, per path, how to misbehave, and judges
// the result in wall-clock time. The fixture sets the engine's options before Init; Run then
// carries one task from the add through its ready event and start to a final status, steered by
// the events the callback records. The table test installs a row's faults, calls Run, and checks
// either the file's bytes or the task's failure cause. The two tests after it change options on
// the running engine and look at a byte count and at a retry delay.
constexpr uint64_t kSize = 6 * 1024 * 1024 + 777;  // two 4 MiB blocks
constexpr uint32_t kSeed = 5;
// Loose enough for a loaded 2-core machine; the faults took 15 s to 600 s before.
constexpr auto kBound = std::chrono::seconds(5);

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// A file that cannot be opened reads as an empty string, so a missing download shows up as a
// failed comparison and not as an exception.
std::string FileText(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class HeldUpTest : public ::testing::Test {
protected:
    // The options are set before Init here, and a failed ASSERT in SetUp keeps the test body from
    // running with half of them.
    void SetUp() override {
        ASSERT_EQ(S_OK, engine->SetOption(OPT_PART_COUNT, 4));
        ASSERT_EQ(S_OK, engine->SetOption(OPT_TAIL_TAKEOVER, 1));
        ASSERT_EQ(S_OK, engine->SetOption(OPT_ADD_ATTEMPTS, 1));
        ASSERT_EQ(S_OK, engine->SetOption(OPT_KEEP_FAILED_ADDS, 1));
        ASSERT_EQ(S_OK, engine->SetOption(OPT_PART_GONE_AT_ONCE, 1));
        // This and the probe timeout below must stay well under kBound: 1.5 s and 1 s fit into 5
        // s, while the faults in the table stall for 60 s.
        ASSERT_EQ(S_OK, engine->SetOption(OPT_STALL_RELIEF_MS, 1500));
        ASSERT_EQ(S_OK, engine->SetOption(OPT_PROBE_HEAD_TIMEOUT_MS, 1000));
        ASSERT_EQ(S_OK, engine->SetOption(OPT_RANGE_FALLBACK, 1));
        ASSERT_EQ(S_OK, engine->Init(dir.wpath().c_str(), &cb));
    }
    void TearDown() override { engine.Reset(); }

    // Adds and, once ready, starts the task as a host does (once more after the
    // ranges were found ignored); the final status event, or false after 30 s.
    bool Run(const std::string& strPath, const std::string& strName, uint32_t* pId, Notification* pEnd) {
        const std::wstring strUrl = Wide(server.Url(strPath));
        if (engine->AddTask(strUrl.c_str(), L"", Wide(strName).c_str(), pId) != S_OK) return false;
        const uint32_t id = *pId;
        // Allows one restart only; a second E_MBD_RANGES_IGNORED is handed to the caller as the
        // final result, so the loop cannot go on restarting.
        bool bRestarted = false;
        // One turn per event of interest: ready leads to a start, ranges ignored to a restart, any
        // other final status ends the loop. The 30 s below apply to each wait, not to the whole
        // run.
        for (;;) {
            Notification n;
            if (!cb.WaitFor(
                    [&](const Notification& e) {
                        if (e.nParam1 != id) return false;
                        return e.nEvent == EVT_TASK_READY ||
                               (e.nEvent == EVT_STATUS_CHANGED && e.nParam2 >= TASK_STATUS_COMPLETE);
                    },
                    &n, std::chrono::seconds(30))) {
                return false;
            }
            // WaitFor also matches events already recorded, so without this the same ready event
            // would be found again on the next turn. It comes before StartTask so that nothing the
            // start causes is thrown away; n is a copy and stays usable.
            cb.Clear();
            if (n.nEvent == EVT_TASK_READY) {
                engine->StartTask(id);
                continue;
            }
            if (n.hr == E_MBD_RANGES_IGNORED && !bRestarted) {
                bRestarted = true;
                engine->StartTask(id);
                continue;
            }
            *pEnd = n;
            return true;
        }
    }

    // Members are destroyed in reverse order, so the engine goes before the callback, folder and
    // server it uses. Keep it last.
    TestHttpServer server;
    TempDir dir;
    RecordingCallback cb;
    EngineRef engine;
};

// One line of the table: a fault to install on the server for a path, and the ending it must lead
// to.
struct Row {
    const char* name;
    // Pushed faults are used up one per request, in order; a standing fault answers the requests
    // for which none is queued.
    std::function<void(TestHttpServer&, const std::string&)> fault;
    const char* pszCause;  // null: the download completes byte-exact
};

// The probe's request is the first to the path; "probe passes" lets it through.
void ProbePasses(TestHttpServer& s, const std::string& p) { s.PushFault(p, Fault()); }

}  // namespace

TEST_F(HeldUpTest, EachFaultEndsOrIsRelievedWithinTheBound) {
    const Row rows[] = {
#ifndef _WIN32
        // WinINet takes an answer without a status line as an HTTP/0.9 body.
        {"garbage status line",
         [](TestHttpServer& s, const std::string& p) { s.SetStandingFault(p, Fault::Make(Fault::GarbageStatus)); },
         "not an HTTP response"},
        {"binary answer",
         [](TestHttpServer& s, const std::string& p) { s.SetStandingFault(p, Fault::Make(Fault::GarbageStatus, 4096)); },
         "not an HTTP response"},
#endif
        {"redirect loop",
         [](TestHttpServer& s, const std::string& p) { s.SetStandingFault(p, Fault::MakeRedirect(302, p)); },
         "redirect loop"},
        {"more than 10 redirects",
         [](TestHttpServer& s, const std::string& p) {
             // Each hop has a new query, so no URL repeats and the limit on the count is what ends
             // the chain, not the loop check. 30 hops are well past the 10 allowed.
             for (int i = 1; i <= 30; ++i) s.PushFault(p, Fault::MakeRedirect(302, p + "?hop=" + std::to_string(i)));
         },
         "more than 10 redirects"},
#ifndef _WIN32
        // libcurl's limits; WinINet has its own.
        {"one header line of 200 KB",
         [](TestHttpServer& s, const std::string& p) {
             Fault f = Fault::Make(Fault::HugeHeader, 200 * 1024);
             // Tells this row from the next one, which uses the same fault and size without it and
             // is expected to complete.
             f.status = 1;
             s.SetStandingFault(p, f);
         },
         "response header too large"},
        {"200 KB of header lines",
         [](TestHttpServer& s, const std::string& p) { s.PushFault(p, Fault::Make(Fault::HugeHeader, 200 * 1024)); },
         nullptr},
#endif
        {"404 to the parts after a good probe",
         [](TestHttpServer& s, const std::string& p) {
             // The queued plain answer goes to the probe, so the task becomes ready; the standing
             // 404 then meets the requests of the parts.
             ProbePasses(s, p);
             s.SetStandingFault(p, Fault::MakeStatus(404));
         },
         "HTTP 404 Not Found (the file went away during the download)"},
        {"416 to the parts after a good probe",
         [](TestHttpServer& s, const std::string& p) {
             ProbePasses(s, p);
             s.SetStandingFault(p, Fault::MakeStatus(416));
         },
         "(the file went away during the download)"},
        {"first request hangs",
         [](TestHttpServer& s, const std::string& p) { s.PushFault(p, Fault::MakeStallBeforeHead(60000)); }, nullptr},
        {"one part stalls mid-file",
         [](TestHttpServer& s, const std::string& p) {
             ProbePasses(s, p);
             // Only one request is hit: it gets 64 KiB and then silence for 60 s. Waiting the
             // stall out would miss kBound twelve times over, so the rest of that part has to come
             // over another request.
             s.PushFault(p, Fault::MakeStallAfterBytes(64 * 1024, 60000));
         },
         nullptr},
        {"the first part gets its head, then nothing",
         [](TestHttpServer& s, const std::string& p) {
             ProbePasses(s, p);
             // With 0 bytes after the head the part has no progress at all to show, unlike the row
             // above.
             s.PushFault(p, Fault::MakeStallAfterBytes(0, 60000));
         },
         nullptr},
        {"one part trickles at 1 B/s",
         [](TestHttpServer& s, const std::string& p) {
             ProbePasses(s, p);
             // This connection never falls silent, so waiting for silence would not catch it; at 1
             // B/s even 1 KiB takes 17 minutes.
             s.PushFault(p, Fault::Make(Fault::RateLimit, 1));
         },
         nullptr},
        {"ranges ignored after an honest probe",
         [](TestHttpServer& s, const std::string& p) {
             ProbePasses(s, p);
             // Each request after the probe is answered without regard to its range. This is the
             // row that needs the single restart in Run.
             s.SetStandingFault(p, Fault::Make(Fault::IgnoreRange));
         },
         nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The index comes from the element's address, which works because row is a reference into
        // rows; a copy would break it. Each row thus has its own path and file, and leftover
        // queued faults cannot reach the next one.
        const std::string strName = "row" + std::to_string(&row - rows) + ".bin";
        const std::string strPath = "/held/" + strName;
        server.AddFile(strPath, kSize, kSeed);
        server.SetValidators(strPath, "\"v1\"", "");
        row.fault(server, strPath);

        // Taken before the add, so the time spent in the probe counts against the bound too.
        const auto started = Clock::now();
        uint32_t id = 0;
        Notification end;
        // A row that never ends stops the whole table, while the EXPECT on the time below lets the
        // remaining rows run.
        ASSERT_TRUE(Run(strPath, strName, &id, &end)) << "never ended";
        const auto took = Clock::now() - started;
        EXPECT_LT(took, kBound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

        if (row.pszCause == nullptr) {
            EXPECT_EQ(TASK_STATUS_COMPLETE, end.nParam2) << Describe(end);
            // Compared inside EXPECT_TRUE so that a mismatch does not print 6 MiB of binary data.
            EXPECT_TRUE(FileText(dir / strName) == ContentBytes(kSeed, 0, kSize)) << "the bytes on disk differ";
        } else {
            EXPECT_EQ(TASK_STATUS_ERROR, end.nParam2) << Describe(end);
            // The cause is a property of the task, so it has to be read before RemoveTask below.
            // It is searched for as a part of the text, which lets the 416 row name just the
            // ending.
            const std::wstring strCause = TaskString(engine.get(), id, PROP_FAILURE_CAUSE);
            EXPECT_NE(std::wstring::npos, strCause.find(Wide(row.pszCause))) << std::string(strCause.begin(), strCause.end());
            EXPECT_FALSE(std::filesystem::exists(dir / strName));
        }
        server.SetStandingFault(strPath, Fault());
        engine->RemoveTask(id);
        // Waits for the removal so that the next row's timing does not include this task's
        // clean-up.
        cb.WaitForTask(EVT_REMOVE_RESULT, id);
    }
}

// A slow transfer shows its bytes as they come, and what is counted is in the file.
TEST_F(HeldUpTest, ASlowTransferCountsItsBytesWithinASecond) {
    const std::string strPath = "/held/slow.bin";
    server.AddFile(strPath, 1024 * 1024, kSeed);
    // Has to keep the 1 MiB file unfinished beyond the 2.5 s sleep, because the check below reads
    // the .tmp file.
    ASSERT_EQ(S_OK, engine->SetOption(OPT_RATE_LIMIT, 3000));
    // Replaces the 4 from SetUp before the add. With several parts the counted bytes would lie in
    // different places of the file and could not be compared as one prefix.
    ASSERT_EQ(S_OK, engine->SetOption(OPT_PART_COUNT, 1));
    uint32_t id = 0;
    ASSERT_EQ(S_OK, engine->AddTask(Wide(server.Url(strPath)).c_str(), L"", L"slow.bin", &id));
    ASSERT_TRUE(cb.WaitForTask(EVT_TASK_READY, id));
    ASSERT_EQ(S_OK, engine->StartTask(id));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_EQ(S_OK, engine->PauseTask(id));
    // PauseTask returns before the pause has taken effect; after this event the count and the file
    // can be compared.
    ASSERT_TRUE(cb.WaitForTask(EVT_PAUSE_RESULT, id));

    void* pv = nullptr;
    ASSERT_EQ(S_OK, engine->GetTaskInfo(id, &pv));
    auto* pInfo = static_cast<ITAVRETaskInfo*>(pv);
    int64_t i64Counted = 0;
    ASSERT_EQ(S_OK, pInfo->GetPropInt64(PROP_DOWNLOADED_BYTES, &i64Counted));
    pInfo->Release();
    EXPECT_GT(i64Counted, 0) << "bytes held back from the count for seconds";
    // One part from byte 0: it wrote exactly what it counted.
    std::string strOnDisk;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().extension() == ".tmp") strOnDisk = FileText(entry.path().string());
    }
    // The file may be longer than the count but not shorter. A missing .tmp file leaves the text
    // empty and fails here, once the count is above 0.
    ASSERT_GE(static_cast<int64_t>(strOnDisk.size()), i64Counted);
    EXPECT_TRUE(strOnDisk.substr(0, static_cast<size_t>(i64Counted)) ==
                ContentBytes(kSeed, 0, static_cast<size_t>(i64Counted)));
}

// A busy server's Retry-After is waited for (longer than the first back-off of 2 to 3 s).
TEST_F(HeldUpTest, APartWaitsForRetryAfter) {
    const std::string strPath = "/held/busy.bin";
    server.AddFile(strPath, 256 * 1024, kSeed);
    ASSERT_EQ(S_OK, engine->SetOption(OPT_HONOUR_RETRY_AFTER, 1));
    // With a single part the 503 meets the only transfer there is, so the whole download has to
    // wait for it.
    ASSERT_EQ(S_OK, engine->SetOption(OPT_PART_COUNT, 1));
    ProbePasses(server, strPath);
    Fault busy = Fault::MakeStatus(503);
    // The seconds the server asks for in Retry-After. The fault is queued once, so the request
    // after the wait gets the file.
    busy.n = 5;
    server.PushFault(strPath, busy);
    const auto started = Clock::now();
    uint32_t id = 0;
    Notification end;
    ASSERT_TRUE(Run(strPath, "busy.bin", &id, &end));
    const auto took = Clock::now() - started;
    EXPECT_EQ(TASK_STATUS_COMPLETE, end.nParam2) << Describe(end);
    // 100 ms below the 5 s asked for, as slack for timers; a normal back-off of 2 to 3 s would
    // still end too early to pass.
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_TRUE(FileText(dir / "busy.bin") == ContentBytes(kSeed, 0, 256 * 1024));
}
