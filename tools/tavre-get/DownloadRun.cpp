/*
 * Carries a set of downloads from an optional saved session to the exit code. Execute reads the
 * session, starts the engine and then loops: events taken from the callback are routed to one
 * TaskTracker per task, the trackers are refreshed from the engine's records, finished tasks are
 * reported, and the display and the session file are updated. New URLs are added only after a
 * session has loaded, so that they can be matched against its tasks. Finish then stops the
 * engine's tasks, saves what a later run can resume and picks the exit code.
 */
#include "DownloadRun.h"

#include "FileMd5.h"
#include "ResultText.h"
#include "SessionFile.h"
#include "SignalWatcher.h"
#include "TargetFile.h"
#include "TaskListText.h"
#include "TextFormat.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <strings.h>

namespace {

// Passed to each wait for events, so the loops go on to refresh progress and test their deadlines
// even when no event comes.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);
constexpr auto kSaveInterval = std::chrono::seconds(5);
// How long the end of a run waits for the engine to stop every task.
constexpr auto kStopTimeout = std::chrono::seconds(60);
// Replaces kStopTimeout when a signal ended the main loop.
constexpr auto kInterruptStopTimeout = std::chrono::seconds(10);

// Falls back to the URL the tracker was made with when no record with a URL has been read, as with
// a task that failed early.
std::string FailureLine(const TaskTracker& t) {
    const std::string url = t.Last().url.empty() ? t.Url() : t.Last().url;
    return "tavre-get: failed: " + url + ": " + t.FailureText() + " (result " + ResultText::Hex(t.FailureCode()) +
           ")";
}

} // namespace

// The display is set up from m_config.mode because the parameter has been moved from by then;
// m_config must therefore stay declared before m_display.
DownloadRun::DownloadRun(RunConfig config)
    : m_config(std::move(config)), m_display(m_config.mode, stderr), m_pCallback(new HostCallback) {}

DownloadRun::~DownloadRun() {
    // The engine lets go of the callback in Uninit; ours goes last.
    m_engine.reset();
    m_pCallback->Release();
}

RunOutcome DownloadRun::Execute() {
    std::string sessionText;
    if (!ReadSession(sessionText)) {
        m_outcome.nExitCode = kExitUsage;
        return m_outcome;
    }
    // Before the engine exists, so its threads never take the signals.
    SignalWatcher signals([this](int) {
        // Does no more than count and wake the loop; the stopping and saving happen on the thread
        // that runs Execute.
        ++m_nSignals;
        m_pCallback->Wake();
    });
    if (!StartEngine()) {
        m_outcome.nExitCode = kExitFailed;
        return m_outcome;
    }
    // Without tasks to load there is no load result to wait for, so the URLs go in at once;
    // otherwise OnLoadResult adds them.
    m_nTasksInSession = TaskListText::CountTasks(sessionText);
    if (m_nTasksInSession > 0) {
        // Set before the load is requested: Route drops a load result while this is false, and
        // with no trackers yet AllFinished is true, so the loop below would end at once.
        m_bLoadPending = true;
        m_engine->LoadTaskList(sessionText);
    } else {
        AddUrls();
    }

    while (m_nSignals == 0 && !m_bLoadFailed && (m_bLoadPending || !AllFinished())) {
        // Events and records come before the report, so a task that finishes in this round is
        // reported before the loop condition can end the run.
        for (const EngineEvent& event : m_pCallback->Wait(kWaitSlice)) Route(event);
        ObserveAll();
        ReportFinished();
        m_display.Update(Views());
        PeriodicSave();
    }
    m_outcome.nExitCode = Finish(m_nSignals > 0);
    return m_outcome;
}

// Returns true with text left empty when no session was named or its file does not exist yet,
// which is a first run. False means the error has been shown and the run must end without touching
// the file.
bool DownloadRun::ReadSession(std::string& text) {
    if (m_config.session.empty()) return true;
    SessionFile file(m_config.session);
    bool bExists = false;
    std::string raw;
    std::string error;
    if (!file.Read(raw, bExists, error)) {
        m_display.Error("tavre-get: " + error);
        return false;
    }
    if (!bExists) return true;
    if (!TaskListText::Normalize(raw, text, error)) {
        m_display.Error("tavre-get: session file " + m_config.session + " is " + error +
                        "; it was left as it is");
        return false;
    }
    return true;
}

bool DownloadRun::StartEngine() {
    m_engine = std::make_unique<EngineClient>();
    HRESULT hr = m_engine->Create();
    // The part count is set before Init. Each step runs only if the one before succeeded, so hr
    // holds the first failure.
    if (SUCCEEDED(hr)) hr = m_engine->SetPartCount(m_config.nParts);
    if (SUCCEEDED(hr)) hr = m_engine->Init(m_config.folder, m_pCallback);
    if (FAILED(hr)) {
        m_display.Error("tavre-get: the engine did not start in " + m_config.folder + ": " +
                        ResultText::Describe(hr) + " (result " + ResultText::Hex(hr) + ")");
        return false;
    }
    return true;
}

void DownloadRun::OnLoadResult(const EngineEvent& event) {
    m_bLoadPending = false;
    if (FAILED(event.hrResult)) {
        // The session file stays as it is: saving now would drop its tasks.
        m_bLoadFailed = true;
        m_display.Error("tavre-get: the session " + m_config.session + " could not be loaded: " +
                        ResultText::Describe(event.hrResult) + " (result " + ResultText::Hex(event.hrResult) +
                        "); it was left as it is");
        return;
    }
    // nParam1 is the number of tasks the engine took over. With 3 of 5 the run warns and goes on
    // with the three.
    if (event.nParam1 < m_nTasksInSession) {
        m_display.Error("tavre-get: warning: only " + std::to_string(event.nParam1) + " of the " +
                        std::to_string(m_nTasksInSession) + " tasks in " + m_config.session + " could be read");
    }
    const Clock::time_point now = Clock::now();
    // No URL has been added yet, so these ids are the session's tasks.
    for (uint32_t id : m_engine->TaskIds()) {
        TaskSnapshot snapshot;
        if (!m_engine->ReadTask(id, snapshot)) continue;
        // Gets no tracker, so it is neither started, shown nor reported again; only the count
        // appears in the summary.
        if (snapshot.nStatus == TASK_STATUS_COMPLETE) {
            ++m_nEarlierComplete;
            continue;
        }
        auto tracker = std::make_unique<TaskTracker>(id, snapshot.url, TaskPhase::Ready);
        // Zero seconds means no stall limit; the real limit is applied in ObserveAll.
        tracker->Observe(snapshot, now, std::chrono::seconds(0));
        m_engine->StartTask(id);
        tracker->OnStartPosted(now);
        // m_order keeps the order of adding for display and reports, while m_trackers serves
        // lookup by id. Both are filled together, and nothing is taken out of either.
        m_order.push_back(id);
        m_trackers[id] = std::move(tracker);
    }
    const size_t nResumed = m_trackers.size();
    if (nResumed > 0 || m_nEarlierComplete > 0) {
        m_display.Info("Session " + m_config.session + ": resuming " + std::to_string(nResumed) + " download(s)" +
                       (m_nEarlierComplete ? ", " + std::to_string(m_nEarlierComplete) + " already complete" : ""));
    }
    AddUrls();
}

// Runs once per run, either directly from Execute or at the end of a successful load.
void DownloadRun::AddUrls() {
    std::set<std::string> seen;
    // A URL already in the session continues there; a second task would write the same file.
    std::map<std::string, bool> inSession;  // URL -> complete
    for (uint32_t id : m_engine->TaskIds()) {
        TaskSnapshot snapshot;
        if (m_engine->ReadTask(id, snapshot)) inSession[snapshot.url] = snapshot.nStatus == TASK_STATUS_COMPLETE;
    }
    for (const std::string& url : m_config.urls) {
        const auto known = inSession.find(url);
        if (known != inSession.end()) {
            m_display.Info(url + (known->second ? " is already complete in the session"
                                                : " is already in the session; continuing it there"));
            continue;
        }
        // A URL repeated on the command line is dropped silently; only identical text counts as a
        // repeat.
        if (!seen.insert(url).second) continue;
        uint32_t id = 0;
        // Every URL gets the same MD5 and file name here, which works because CommandLine accepts
        // -o and --md5 only with exactly one URL.
        const HRESULT hr = m_engine->AddTask(url, m_config.md5, m_config.output, id);
        if (FAILED(hr)) {
            m_display.Error("tavre-get: failed: " + url + ": " + ResultText::Describe(hr) + " (result " +
                            ResultText::Hex(hr) + ")");
            // No tracker exists for a refused URL, so this flag carries the failure to the exit
            // code.
            m_bAddFailed = true;
            continue;
        }
        m_order.push_back(id);
        // The call returns before the outcome is known; the tracker stays in Adding until events
        // move it on, and ObserveAll leaves it alone until then.
        m_trackers[id] = std::make_unique<TaskTracker>(id, url, TaskPhase::Adding);
        m_trackers[id]->SetExpectedMd5(m_config.md5);
    }
    if (m_trackers.empty() && !m_bAddFailed)
        m_display.Info("Nothing to download: every task in the session is complete.");
}

// Gives nullptr for tasks without a tracker, such as those already complete in the loaded session.
TaskTracker* DownloadRun::Find(uint32_t nTaskId) {
    const auto it = m_trackers.find(nTaskId);
    return it == m_trackers.end() ? nullptr : it->second.get();
}

// Serves both the main loop and the wait in StopAndCollect. Events that concern no single task
// must return before the lookup, because their nParam1 is not a task id: a load result for 3 tasks
// would otherwise reach the tracker of task 3.
void DownloadRun::Route(const EngineEvent& event) {
    switch (event.nEvent) {
    case EVT_LOAD_RESULT:
        if (m_bLoadPending) OnLoadResult(event);
        return;
    case EVT_STOP_ALL_RESULT:
        m_stopList = event.text;
        m_bStopDone = true;
        return;
    case EVT_TASK_RELEASED:
    case EVT_PAUSE_RESULT:
    case EVT_REMOVE_RESULT:
        return;
    case EVT_START_RESULT:
        if (event.nParam2 != 0) return;  // a part's message, not a start result
        break;
    default:
        break;
    }
    TaskTracker* tracker = Find(static_cast<uint32_t>(event.nParam1));
    if (!tracker) return;

    const Clock::time_point now = Clock::now();
    TaskSnapshot snapshot;
    // Refreshed before the event is judged, since the code below needs the current name and size.
    // If the read fails, the previous record stays in use.
    if (m_engine->ReadTask(tracker->Id(), snapshot)) tracker->Observe(snapshot, now, std::chrono::seconds(0));
    bool bTargetComplete = false;
    // This result alone does not prove success. The file on disk decides: it must have the
    // recorded size, or be created empty for a known size of 0, and OnEvent is told which it was.
    if (event.nEvent == EVT_START_RESULT && event.hrResult == E_MBD_NOTHING_TO_DOWNLOAD) {
        const TaskSnapshot& s = tracker->Last();
        // A file of 0 bytes (no ranges, Content-Length 0) is complete once it exists.
        if (s.nFileSize == 0 && !s.bSupportPartial && !s.fileName.empty())
            bTargetComplete = TargetFile::CreateEmpty(s.TargetPath());
        else
            bTargetComplete = s.nFileSize > 0 && TargetFile::HasSize(s.TargetPath(), s.nFileSize);
        // The engine does not hash a file that was complete before the run; do it here.
        if (bTargetComplete && !TargetMatchesMd5(*tracker)) return;
    }
    // The tracker only asks for the start; it is made here because the check for a shared target
    // needs all trackers.
    if (tracker->OnEvent(event, bTargetComplete, now) == TaskAction::Start) OnTaskReady(*tracker);
}

// On false the tracker has already been failed, so the caller must not pass the event on. Without
// an expected MD5 the result is true but nothing is marked verified, and the report then does not
// claim it.
bool DownloadRun::TargetMatchesMd5(TaskTracker& tracker) {
    if (tracker.ExpectedMd5().empty()) return true;
    std::string hex;
    std::string error;
    // Hashes on the loop's own thread, so events and display wait until a large file is done.
    if (!FileMd5::Compute(tracker.Last().TargetPath(), hex, error)) {
        tracker.Fail(E_FAIL, error);
        return false;
    }
    if (strcasecmp(hex.c_str(), tracker.ExpectedMd5().c_str()) != 0) {
        tracker.Fail(E_MBD_MD5_MISMATCH, "MD5 mismatch (of the file that was already there: " + hex + ")");
        return false;
    }
    tracker.MarkMd5Verified();
    return true;
}

void DownloadRun::OnTaskReady(TaskTracker& tracker) {
    std::string otherUrl;
    if (TargetTaken(tracker, otherUrl)) {
        tracker.Fail(E_INVALIDARG, "its file " + tracker.Last().TargetPath() + " is also the file of " + otherUrl +
                                       " (give each its own -d or -o)");
        // The engine forgets the task, but its tracker stays, so the failure is still reported and
        // counts for the exit code.
        m_engine->RemoveTask(tracker.Id());
        return;
    }
    m_engine->StartTask(tracker.Id());
    tracker.OnStartPosted(Clock::now());
}

// Two tasks clash when their targets are equal or when different targets share a temporary base
// name. The task that became ready first keeps the file. A completed task still counts, since its
// file would be overwritten; a failed one does not.
bool DownloadRun::TargetTaken(const TaskTracker& tracker, std::string& otherUrl) const {
    const std::string target = tracker.Last().TargetPath();
    const std::string tempBase = TargetFile::TempBase(target);
    for (const auto& entry : m_trackers) {
        const TaskTracker& other = *entry.second;
        if (&other == &tracker || other.Phase() == TaskPhase::Adding || other.Phase() == TaskPhase::Failed) continue;
        if (other.Last().fileName.empty()) continue;
        const std::string otherTarget = other.Last().TargetPath();
        if (otherTarget == target || TargetFile::TempBase(otherTarget) == tempBase) {
            otherUrl = other.Url();
            return true;
        }
    }
    return false;
}

void DownloadRun::ObserveAll() {
    const Clock::time_point now = Clock::now();
    const std::chrono::seconds stall(m_config.nStallSeconds);
    for (auto& entry : m_trackers) {
        TaskTracker& tracker = *entry.second;
        if (tracker.Finished() || tracker.Phase() == TaskPhase::Adding) continue;
        TaskSnapshot snapshot;
        // A task whose record cannot be read keeps its last snapshot for this round.
        if (!m_engine->ReadTask(tracker.Id(), snapshot)) continue;
        // A stalled task is not paused: a pause waits for parts blocked in a read. The
        // stop at the end of the run aborts it and keeps it in the session.
        tracker.Observe(snapshot, now, stall);
    }
}

void DownloadRun::ReportFinished() {
    for (uint32_t id : m_order) {
        TaskTracker& tracker = *m_trackers[id];
        if (!tracker.Finished() || tracker.Reported()) continue;
        // Marked at once, so each task is reported a single time although this runs in every
        // round.
        tracker.MarkReported();
        if (tracker.Phase() == TaskPhase::Failed) {
            // Shows the task's last state before the line about it.
            m_display.Update(Views(), true);
            m_display.Error(FailureLine(tracker));
            continue;
        }
        const TaskSnapshot& s = tracker.Last();
        CompletedTask done;
        done.path = s.TargetPath();
        done.nSize = s.nFileSize;
        done.bMd5Verified = tracker.Md5Verified();
        m_outcome.completed.push_back(done);
        m_display.Update(Views(), true);
        m_display.Info("Saved " + done.path + " (" + TextFormat::Bytes(done.nSize) + ")" +
                       (done.bMd5Verified ? ", MD5 verified" : ""));
    }
}

// True when there are no trackers at all, which ends a run whose session has nothing left to do.
bool DownloadRun::AllFinished() const {
    for (const auto& entry : m_trackers) {
        if (!entry.second->Finished()) return false;
    }
    return true;
}

// Uses at() because the method is const; every id in m_order has a tracker.
std::vector<TaskView> DownloadRun::Views() const {
    std::vector<TaskView> views;
    for (uint32_t id : m_order) views.push_back(m_trackers.at(id)->View());
    return views;
}

void DownloadRun::PeriodicSave() {
    // While a load runs the engine holds only part of the session.
    if (m_config.session.empty() || m_bLoadPending || m_bLoadFailed) return;
    const Clock::time_point now = Clock::now();
    if (now - m_lastSave < kSaveInterval) return;
    // Set before the attempt, so a failed save is tried again after a full interval and not in the
    // next round.
    m_lastSave = now;
    std::string list;
    if (m_engine->GetTaskList(list)) SaveSession(WithPending(list), m_config.session, false);
}

void DownloadRun::SaveSession(const std::string& list, const std::string& path, bool bFinal) {
    if (path.empty()) return;
    std::string text;
    std::string error;
    // A list that cannot be normalized is saved as it came rather than lost.
    if (!TaskListText::Normalize(list, text, error)) text = list;
    // Skips the write when the session file already holds this text. Another path is always
    // written.
    if (text == m_lastSaved && path == m_config.session) return;
    if (!SessionFile(path).Write(text, error)) {
        m_display.Error("tavre-get: " + error);
        // m_lastSaved stays unchanged here, so the next save tries again even with the same text.
        return;
    }
    m_lastSaved = text;
    if (bFinal && path != m_config.session)
        m_display.Error("tavre-get: session saved to " + path + "; resume with: tavre-get -s " + path);
}

std::string DownloadRun::WithPending(const std::string& list) const {
    // URLs whose add is still being tried are not in the engine's list yet; keep them too.
    std::vector<PendingTask> pending;
    for (uint32_t id : m_order) {
        const TaskTracker& t = *m_trackers.at(id);
        if (t.Phase() == TaskPhase::Adding)
            pending.push_back({t.Url(), m_config.folder, m_config.output, m_config.md5});
    }
    return TaskListText::WithPending(list, pending, m_config.nParts);
}

// An empty result means that nothing is saved. Without -s a resumable run gets the default name in
// the download folder: "/data" becomes "/data/" plus that name, and an empty folder gives the bare
// name.
std::string DownloadRun::SessionPathForEnd(bool bResumable) const {
    if (!m_config.session.empty()) return m_config.session;
    if (!bResumable) return std::string();
    std::string folder = m_config.folder;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder + kDefaultSessionName;
}

// True means the engine confirmed the stop and list is its final one; false means the wait was cut
// short and list is a live copy, empty if even that failed.
bool DownloadRun::StopAndCollect(std::string& list, std::chrono::seconds timeout) {
    m_bStopDone = false;
    m_engine->StopAllTasks(true);
    // Only a new signal cuts the wait: after one Ctrl-C the count is 1, and the loop goes on until
    // it becomes 2.
    const int nSignalsBefore = m_nSignals;
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!m_bStopDone && Clock::now() < deadline && m_nSignals == nSignalsBefore) {
        for (const EngineEvent& event : m_pCallback->Wait(kWaitSlice)) Route(event);
    }
    if (m_bStopDone) {
        list = m_stopList;
        return true;
    }
    // The manager is still busy (a retried add, a part in its back-off): take the live list.
    if (!m_engine->GetTaskList(list)) list.clear();
    return false;
}

int DownloadRun::Finish(bool bInterrupted) {
    if (bInterrupted) {
        m_display.Update(Views(), true);
        m_display.Error("tavre-get: interrupted; stopping the downloads and saving the session "
                        "(press Ctrl-C again to quit at once)");
    }
    // Without -s a session file is written only when it lets a later run continue:
    // after an interruption or a stall, not after a download that failed for good.
    bool bResumable = bInterrupted;
    bool bFailed = m_bAddFailed || m_bLoadFailed;
    // Judged before the stop, because events that arrive while stopping still go through Route and
    // can change the trackers.
    for (const auto& entry : m_trackers) {
        if (!entry.second->Finished()) bResumable = true;
        if (entry.second->Phase() == TaskPhase::Failed) bFailed = true;
        if (entry.second->FailureCode() == kStallTimeoutResult) bResumable = true;
    }
    std::string list;
    const bool bStopped = StopAndCollect(list, bInterrupted ? kInterruptStopTimeout : kStopTimeout);
    // An empty list stays empty, so the save below is skipped instead of replacing a good session
    // with the pending URLs alone.
    if (!list.empty()) list = WithPending(list);
    m_display.Finish(Views());
    const std::string path = SessionPathForEnd(bResumable);
    // After a failed load the engine lacks the session's tasks, so the file must not be
    // overwritten.
    if (!path.empty() && !list.empty() && !m_bLoadFailed) SaveSession(list, path, true);

    // An interruption outranks a failure. The count is read again because a signal may have
    // arrived during the stop of a run that had ended normally.
    const int code = bInterrupted || m_nSignals > 0 ? kExitInterrupted : (bFailed ? kExitFailed : kExitOk);
    if (!bStopped) {
        // Waiting in Uninit would wait for the busy manager; the session is safe, so end now.
        std::fflush(stdout);
        // _Exit does not flush the C streams, so the last messages would be lost without this.
        std::fflush(stderr);
        m_engine->Abandon();
        // Runs no destructors, so the teardown of this object and its engine is skipped as well.
        std::_Exit(code);
    }
    m_engine->Uninit();
    return code;
}
