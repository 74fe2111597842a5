// The controller in-process: commands from another thread while it runs, what its
// observers hear, and the snapshot.
#include "CliTestUtil.h"

#include "controller/Downloads.h"
#include "support/TestHttpServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

using namespace cli_test;

namespace {

// Runs a Downloads controller on a background thread against a local HTTP server, while the test
// thread gives it commands and polls until the expected state shows. Observer events are collected
// under a lock by Recorder, and finished files are compared with content regenerated from the seed
// they were served with. The fixture must create a controller before starting its run, and must
// stop and join that run before replacing the controller or reading the exit code. Throttling the
// server keeps a download unfinished long enough to be paused, removed or stopped midway.
constexpr uint64_t kSize = 3 * 1024 * 1024 + 123;

// Every event, in order, as "start 1", "complete 1", ...
class Recorder final : public DownloadsObserver {
public:
    void OnAdded(const DownloadInfo& info) override { Note("added", info); }
    void OnStart(const DownloadInfo& info) override { Note("start", info); }
    void OnPause(const DownloadInfo& info) override { Note("pause", info); }
    void OnStop(const DownloadInfo& info) override { Note("stop", info); }
    void OnComplete(const DownloadInfo& info, const std::string&) override { Note("complete", info); }
    void OnError(const DownloadInfo& info) override { Note("error", info); }

    std::vector<std::string> Events() const {
        // The copy is made under the lock, so a caller can walk the list while the controller goes
        // on reporting events.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    bool Saw(const std::string& event) const {
        // Events() takes the lock itself. Holding m_mutex here as well would deadlock, since
        // std::mutex is not recursive.
        const std::vector<std::string> events = Events();
        return std::find(events.begin(), events.end(), event) != events.end();
    }

private:
    void Note(const char* what, const DownloadInfo& info) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The text is compared whole, so "start 1" does not match "start 12".
        m_events.push_back(std::string(what) + " " + std::to_string(info.id));
    }
    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
};

// A controller that stays running on a thread of its own until the test ends.
class DownloadsTest : public ::testing::Test {
protected:
    // The seeds 11, 12 and 13 determine the bytes of each file; ExpectFile must be given the same
    // seed for the same file.
    void SetUp() override {
        m_http.AddFile("/a.bin", kSize, 11);
        m_http.AddFile("/b.bin", kSize, 12);
        m_http.AddFile("/c.bin", kSize, 13);
        Renew("");
    }
    // A fresh controller (the earlier one must have ended), with a session file or none.
    void Renew(const std::string& session) {
        // The run thread reaches the controller through m_downloads, so it must be joined before
        // the pointer is replaced. The recorder is not cleared: events of an earlier controller
        // stay in its list.
        DownloadsConfig config;
        config.folder = m_dir.path();
        // kSize is 3145851 bytes, which leaves a remainder of 3 when divided by 4, so four parts
        // cannot all be the same length.
        config.nParts = 4;
        // Lets a test add another download after the first has completed; the run then ends
        // through Stop().
        config.bStayWhenIdle = true;
        // A cap of zero makes the pause before a retry zero, so retries do not slow the tests.
        config.retry.nMaxWaitSeconds = 0;
        config.session = session;
        m_downloads = std::make_unique<Downloads>(config);
        // Registered before Execute starts, so the recorder hears the run from its first event.
        m_downloads->AddObserver(&m_recorder);
    }
    // Also runs when an ASSERT has left the test early. Without the join, destroying a joinable
    // std::thread would end the whole test program.
    void TearDown() override { StopRun(); }

    void StartRun() {
        // m_exitCode is a plain int written by this thread. Read it only after StopRun, whose join
        // makes the write visible.
        m_thread = std::thread([this] { m_exitCode = m_downloads->Execute().nExitCode; });
    }
    void StopRun() {
        // Makes a second call harmless: a test may stop the run itself and TearDown then calls
        // this again, or the run may never have been started.
        if (!m_thread.joinable()) return;
        // Stop must come before the join, because an idle controller does not return from Execute
        // by itself.
        m_downloads->Stop();
        m_thread.join();
    }
    DownloadId AddUrl(const std::string& path, bool bPaused = false) {
        DownloadSpec spec;
        spec.uris = {m_http.Url(path)};
        spec.bPaused = bPaused;
        DownloadId id = 0;
        std::string error;
        // EXPECT rather than ASSERT, because the ASSERT macros need a function returning void.
        // After a failed add the caller still gets the id, normally 0.
        EXPECT_EQ(m_downloads->Add(spec, id, error), S_OK) << error;
        EXPECT_NE(id, 0u);
        return id;
    }
    DownloadInfo InfoOf(DownloadId id) const {
        DownloadInfo info;
        // An unknown id is recorded as a test failure and a default DownloadInfo is returned.
        // WaitForState instead treats it as not there yet and keeps polling.
        EXPECT_TRUE(m_downloads->Find(id, info)) << id;
        return info;
    }
    bool WaitForState(DownloadId id, DownloadState state) const {
        return WaitUntil([&] {
            DownloadInfo info;
            return m_downloads->Find(id, info) && info.state == state;
        });
    }
    void SlowDown() {
        // Each request is throttled: a download takes seconds, long enough to act on it.
        m_http.SetStandingFault("", Fault::Make(Fault::RateLimit, 64 * 1024));
    }
    void ExpectFile(const std::string& name, uint32_t seed) const {
        // Compares the full length, so a part written at the wrong offset or a missing tail shows
        // up as well as wrong bytes.
        EXPECT_EQ(ReadFile(m_dir.path() + "/" + name), ContentBytes(seed, 0, kSize)) << name;
    }

    TestHttpServer m_http;
    TempDir m_dir;
    Recorder m_recorder;
    std::unique_ptr<Downloads> m_downloads;
    std::thread m_thread;
    int m_exitCode = -1;
};

TEST_F(DownloadsTest, TakesDownloadsWhileItRunsAndListsThem) {
    StartRun();
    const DownloadId a = AddUrl("/a.bin");
    ASSERT_TRUE(WaitForState(a, DownloadState::Complete));
    // The controller is idle now, and still takes a new download.
    const DownloadId b = AddUrl("/b.bin");
    ASSERT_TRUE(WaitForState(b, DownloadState::Complete));
    ExpectFile("a.bin", 11);
    ExpectFile("b.bin", 12);

    const std::vector<DownloadInfo> all = m_downloads->Snapshot();
    // ASSERT, since the indexing below needs both entries. They are expected in the order they
    // were added.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, a);
    EXPECT_EQ(all[1].id, b);
    for (const DownloadInfo& info : all) {
        EXPECT_EQ(info.nTotalLength, static_cast<int64_t>(kSize));
        EXPECT_EQ(info.nCompletedLength, static_cast<int64_t>(kSize));
        EXPECT_EQ(info.dir, m_dir.path());
        EXPECT_EQ(info.path, m_dir.path() + "/" + info.name);
        EXPECT_EQ(info.nParts, 4u);
    }
    EXPECT_EQ(all[1].uris, std::vector<std::string>{m_http.Url("/b.bin")});
    // The whole sequence can be fixed only because b is added after a has completed; two
    // overlapping downloads could interleave their events.
    const std::vector<std::string> expected = {"added " + std::to_string(a), "start " + std::to_string(a),
                                               "complete " + std::to_string(a), "added " + std::to_string(b),
                                               "start " + std::to_string(b), "complete " + std::to_string(b)};
    EXPECT_EQ(m_recorder.Events(), expected);
    StopRun();
    EXPECT_EQ(m_exitCode, 0);
}

TEST_F(DownloadsTest, APausedDownloadHoldsItsBytesAndResumesByteExact) {
    SlowDown();
    StartRun();
    const DownloadId a = AddUrl("/a.bin");
    // Waits for the first bytes, so that the pause hits a running transfer and not one still
    // waiting to start.
    ASSERT_TRUE(WaitUntil([&] { return InfoOf(a).nCompletedLength > 0; }));
    ASSERT_EQ(m_downloads->Pause(a), S_OK);
    ASSERT_TRUE(WaitForState(a, DownloadState::Paused));
    // Past the stop of the parts, nothing more arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // The first sleep lets the parts wind down before the count is sampled; the second is the
    // period in which it must not move.
    const int64_t held = InfoOf(a).nCompletedLength;
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(InfoOf(a).nCompletedLength, held);
    // Shows that the pause landed midway. A finished download would hold a steady count too.
    EXPECT_LT(held, static_cast<int64_t>(kSize));

    m_http.SetStandingFault("", Fault());
    ASSERT_EQ(m_downloads->Resume(a), S_OK);
    ASSERT_TRUE(WaitForState(a, DownloadState::Complete));
    ExpectFile("a.bin", 11);
    EXPECT_TRUE(m_recorder.Saw("pause " + std::to_string(a)));
    const std::vector<std::string> events = m_recorder.Events();
    // One start for the first run and one for the resume.
    EXPECT_EQ(std::count(events.begin(), events.end(), "start " + std::to_string(a)), 2);
}

TEST_F(DownloadsTest, ADownloadAddedPausedWaitsAndARemovedOneIsLetGo) {
    SlowDown();
    StartRun();
    // Added ahead of a, so by the time a has bytes this one would have had its turn if the paused
    // flag were ignored.
    const DownloadId parked = AddUrl("/b.bin", true);
    const DownloadId a = AddUrl("/a.bin");
    ASSERT_TRUE(WaitUntil([&] { return InfoOf(a).nCompletedLength > 0; }));
    EXPECT_EQ(InfoOf(parked).state, DownloadState::Paused);

    ASSERT_EQ(m_downloads->Remove(a), S_OK);
    // A removed download can still be found by its id, in state Removed, until Forget takes it off
    // the list.
    ASSERT_TRUE(WaitForState(a, DownloadState::Removed));
    EXPECT_TRUE(m_recorder.Saw("stop " + std::to_string(a)));
    // Its control file goes; the partial file stays (the engine never deletes it).
    EXPECT_TRUE(WaitUntil([&] { return !FileExists(m_dir.path() + "/a.bin.tavre"); }));
    // The final name must not appear for a download that was removed before it completed.
    EXPECT_FALSE(FileExists(m_dir.path() + "/a.bin"));

    m_http.SetStandingFault("", Fault());
    ASSERT_EQ(m_downloads->Resume(parked), S_OK);
    ASSERT_TRUE(WaitForState(parked, DownloadState::Complete));
    ExpectFile("b.bin", 12);
    ASSERT_EQ(m_downloads->Forget(a), S_OK);
    const std::vector<DownloadInfo> left = m_downloads->Snapshot();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, parked);
}

TEST_F(DownloadsTest, AllAtOnceActsOnThoseItAppliesTo) {
    SlowDown();
    StartRun();
    const DownloadId a = AddUrl("/a.bin");
    const DownloadId b = AddUrl("/b.bin");
    ASSERT_TRUE(WaitUntil([&] { return InfoOf(a).nCompletedLength > 0 && InfoOf(b).nCompletedLength > 0; }));
    ASSERT_EQ(m_downloads->PauseAll(), S_OK);
    // Checked without waiting: both must already read as Paused when PauseAll returns.
    EXPECT_EQ(InfoOf(a).state, DownloadState::Paused);
    EXPECT_EQ(InfoOf(b).state, DownloadState::Paused);
    ASSERT_EQ(m_downloads->Resume(a), S_OK);
    m_http.SetStandingFault("", Fault());
    ASSERT_TRUE(WaitForState(a, DownloadState::Complete));
    // Resuming a alone must leave b paused, even after a has finished and freed its place.
    EXPECT_EQ(InfoOf(b).state, DownloadState::Paused);
    // The finished one is not touched; the paused one goes on.
    ASSERT_EQ(m_downloads->ResumeAll(), S_OK);
    ASSERT_TRUE(WaitForState(b, DownloadState::Complete));
    ExpectFile("b.bin", 12);
    // Both have completed by now, so forgetting the ended ones empties the list.
    ASSERT_EQ(m_downloads->ForgetEnded(), S_OK);
    EXPECT_TRUE(m_downloads->Snapshot().empty());
}

TEST_F(DownloadsTest, ASessionKeepsEachDownloadsIdAndPauseForTheNextRun) {
    const std::string session = m_dir.path() + "/downloads.session";
    // Replaces the controller made by SetUp, which was never started, with one that has a session
    // file.
    Renew(session);
    SlowDown();
    StartRun();
    const DownloadId a = AddUrl("/a.bin");
    const DownloadId b = AddUrl("/b.bin");
    // Never given to the engine: the session keeps it as a download to add.
    const DownloadId c = AddUrl("/c.bin", true);
    ASSERT_TRUE(WaitUntil([&] { return InfoOf(a).nCompletedLength > 0 && InfoOf(b).nCompletedLength > 0; }));
    ASSERT_EQ(m_downloads->Pause(b), S_OK);
    ASSERT_TRUE(WaitForState(b, DownloadState::Paused));
    // Stopped with a in transfer, b paused midway and c never started: three different states for
    // the session to carry over. Unfinished downloads do not make the exit code nonzero.
    StopRun();
    EXPECT_EQ(m_exitCode, 0);

    m_http.SetStandingFault("", Fault());
    // The same session path brings the downloads back under their old ids. The server has stayed
    // up in between, so their URLs still work.
    Renew(session);
    StartRun();
    // The session keeps only downloads of its folders.
    TempDir other;
    DownloadId refused = 0;
    std::string error;
    EXPECT_EQ(m_downloads->Add({{m_http.Url("/b.bin")}, other.path(), "", "", 0, false}, refused, error), E_INVALIDARG);
    EXPECT_NE(error.find("download folder"), std::string::npos) << error;
    // Nobody resumes a: it was active when the first run stopped, so it goes on by itself, while b
    // and c wait for Resume.
    ASSERT_TRUE(WaitForState(a, DownloadState::Complete));
    EXPECT_EQ(InfoOf(b).state, DownloadState::Paused);
    EXPECT_EQ(InfoOf(c).state, DownloadState::Paused);
    ASSERT_EQ(m_downloads->Resume(b), S_OK);
    ASSERT_EQ(m_downloads->Resume(c), S_OK);
    ASSERT_TRUE(WaitForState(b, DownloadState::Complete));
    ASSERT_TRUE(WaitForState(c, DownloadState::Complete));
    ExpectFile("a.bin", 11);
    ExpectFile("b.bin", 12);
    ExpectFile("c.bin", 13);
    // A new download takes an id no earlier one had.
    EXPECT_GT(AddUrl("/a.bin"), std::max({a, b, c}));
}

TEST_F(DownloadsTest, FurtherUrlsAreMirrorsOfTheSameFile) {
    TestHttpServer mirror;
    // Another name but the same seed and size as /a.bin, so the bytes are identical. The saved
    // file takes its name from the first URL.
    mirror.AddFile("/copy.bin", kSize, 11);
    StartRun();
    DownloadSpec spec;
    spec.uris = {m_http.Url("/a.bin"), mirror.Url("/copy.bin")};
    DownloadId id = 0;
    std::string error;
    ASSERT_EQ(m_downloads->Add(spec, id, error), S_OK) << error;
    ASSERT_TRUE(WaitForState(id, DownloadState::Complete));
    ExpectFile("a.bin", 11);
    EXPECT_EQ(InfoOf(id).uris, spec.uris);
    EXPECT_FALSE(mirror.Requests().empty()) << "the mirror served part of it";

    // One unusable mirror refuses the whole spec, even though the two URLs before it are good.
    spec.uris.push_back("ftp://127.0.0.1/x");
    EXPECT_EQ(m_downloads->Add(spec, id, error), E_INVALIDARG);
    EXPECT_NE(error.find("mirror"), std::string::npos) << error;
}

TEST_F(DownloadsTest, CommandsThatCannotApplyAreRefused) {
    StartRun();
    const DownloadId a = AddUrl("/a.bin");
    ASSERT_TRUE(WaitForState(a, DownloadState::Complete));
    struct Case {
        const char* name;
        std::function<HRESULT()> command;
        HRESULT expected;
    };
    Downloads& d = *m_downloads;
    // An id that was never given out yields E_INVALIDARG, while a known download in the wrong
    // state yields E_FAIL. The commands are lambdas, so each runs inside the loop under its own
    // trace.
    const Case cases[] = {
        {"pause unknown", [&] { return d.Pause(999); }, E_INVALIDARG},
        {"resume unknown", [&] { return d.Resume(999); }, E_INVALIDARG},
        {"remove unknown", [&] { return d.Remove(999); }, E_INVALIDARG},
        {"pause complete", [&] { return d.Pause(a); }, E_FAIL},
        {"resume complete", [&] { return d.Resume(a); }, E_FAIL},
        {"remove complete", [&] { return d.Remove(a); }, E_FAIL},
        {"parts of a held download", [&] { return d.ChangeParts(a, 2); }, E_FAIL},
        {"no concurrency", [&] { return d.ChangeSettings({0, 0, 10}); }, E_INVALIDARG},
        {"too many parts", [&] { return d.ChangeSettings({5, 0, 1000}); }, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.command(), c.expected);
    }
    struct BadSpec {
        const char* name;
        DownloadSpec spec;
    };
    // Apart from the empty one, each spec has a single fault, so the refusal can be put down to
    // that field.
    const BadSpec specs[] = {
        {"no URL", {}},
        {"not http", {{"ftp://127.0.0.1/x"}, "", "", "", 0, false}},
        {"a path as name", {{m_http.Url("/b.bin")}, "", "../b.bin", "", 0, false}},
        {"a bad checksum", {{m_http.Url("/b.bin")}, "", "", "sha-256=12", 0, false}},
        {"a folder that is not there", {{m_http.Url("/b.bin")}, m_dir.path() + "/none", "", "", 0, false}},
        {"too many parts", {{m_http.Url("/b.bin")}, "", "", "", 1000, false}},
    };
    for (const BadSpec& bad : specs) {
        SCOPED_TRACE(bad.name);
        DownloadId id = 0;
        std::string error;
        EXPECT_EQ(d.Add(bad.spec, id, error), E_INVALIDARG);
        EXPECT_FALSE(error.empty());
    }
    // Only the completed download is listed: a refused Add leaves no entry behind.
    EXPECT_EQ(d.Snapshot().size(), 1u);
    StopRun();
    DownloadId id = 0;
    std::string error;
    // This spec would be valid during a run, so E_ABORT comes from the run having ended. Pausing a
    // gave E_FAIL earlier and now gives E_ABORT too, so the ended run takes precedence over the
    // download's state.
    EXPECT_EQ(d.Add({{m_http.Url("/b.bin")}, "", "", "", 0, false}, id, error), E_ABORT);
    EXPECT_EQ(d.Pause(a), E_ABORT);
}

TEST_F(DownloadsTest, TheLimitOfDownloadsAtOnceChangesWhileItRuns) {
    SlowDown();
    // Starts from the current settings and changes one field, so the others keep values already in
    // force.
    GlobalSettings settings = m_downloads->Settings();
    settings.nMaxConcurrent = 1;
    ASSERT_EQ(m_downloads->ChangeSettings(settings), S_OK);
    StartRun();
    const DownloadId a = AddUrl("/a.bin");
    const DownloadId b = AddUrl("/b.bin");
    ASSERT_TRUE(WaitUntil([&] { return InfoOf(a).nCompletedLength > 0; }));
    // Gives b time to start wrongly while a holds the only place; it must still be Waiting
    // afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(InfoOf(b).state, DownloadState::Waiting);
    settings.nMaxConcurrent = 2;
    ASSERT_EQ(m_downloads->ChangeSettings(settings), S_OK);
    EXPECT_EQ(m_downloads->Settings().nMaxConcurrent, 2u);
    // The throttle is still on and a is not waited for, so b is expected to start through the
    // raised limit.
    ASSERT_TRUE(WaitUntil([&] { return InfoOf(b).nCompletedLength > 0; }));
    m_http.SetStandingFault("", Fault());
    ASSERT_TRUE(WaitForState(a, DownloadState::Complete));
    ASSERT_TRUE(WaitForState(b, DownloadState::Complete));
    ExpectFile("a.bin", 11);
    ExpectFile("b.bin", 12);
}

} // namespace
