#include "controller/Downloads.h"

#include "engine/EngineSetup.h"

#include "run/ExitCodes.h"
#include "run/FileMd5.h"
#include "tasks/SourceNotes.h"
#include "text/ResultText.h"
#include "os/LocalFiles.h"
#include "os/PathForm.h"
#include "text/AsciiText.h"
#include "os/SessionFile.h"
#include "os/SignalWatcher.h"
#include "os/TargetFile.h"
#include "session/TaskListText.h"
#include "text/TextFormat.h"
#include "cli/UrlCheck.h"

#include <algorithm>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

namespace {

constexpr auto kWaitSlice = std::chrono::milliseconds(100);
// While a download's front is hashed: its reader is told of new bytes this often.
constexpr auto kFeedSlice = std::chrono::milliseconds(5);
// Saves are compared with the last one and written only when a byte count or a state
// moved: a kill loses at most this much of the download.
constexpr auto kSaveInterval = std::chrono::seconds(1);
// How long the end of a run waits for the engine to stop every task, and then for it
// to end. After Ctrl-C the session is saved from the live list when the stop takes
// longer, and the program ends without waiting for the engine.
using Milliseconds = std::chrono::milliseconds;
constexpr Milliseconds kStopTimeout = std::chrono::seconds(60);
constexpr Milliseconds kInterruptStopTimeout(400);
constexpr Milliseconds kUninitTimeout = std::chrono::seconds(10);
constexpr Milliseconds kInterruptUninitTimeout(300);
// No free name for a download (every numbered name is taken).
constexpr HRESULT kNameTakenResult = static_cast<HRESULT>(0x800700B7);
// A finished file that could not be read for its --checksum (the system's I/O error).
constexpr HRESULT kCheckReadResult = static_cast<HRESULT>(0x80070005);
constexpr auto kProgressInterval = std::chrono::seconds(1);

std::string FailureLine(const TaskTracker& t) {
    const std::string url = t.Last().url.empty() ? t.Url() : t.Last().url;
    return "tavre-get: failed: " + UrlCheck::Masked(url) + ": " + t.FailureText() + " (result " +
           ResultText::Hex(t.FailureCode()) + ")";
}

} // namespace

Downloads::Downloads(DownloadsConfig config)
    : m_config(std::move(config)),
      m_names(m_config.bOverwrite),
      m_bInPlace(!m_config.bOverwrite),
      m_queue(m_config.nJobs),
      m_journal(m_config.session),
      m_commands([this] { m_events.Wake(); }, [this] { Publish(); }) {
    m_settings.nMaxConcurrent = m_config.nJobs;
    m_settings.u64RateLimit = m_config.u64RateLimit;
    m_settings.nParts = m_config.nParts;
    for (const std::string& url : m_config.urls) m_requests.push_back({url, m_config.output, m_config.md5, ""});
    // The SHA digest is part of the request a control file is made for.
    if (m_config.urls.size() == 1 && !m_config.checksum.Empty() && !m_config.checksum.IsMd5())
        m_requests.front().checksum = m_config.checksum.Text();
    if (m_config.urls.size() == 1) m_requests.front().mirrors = m_config.mirrors;
    m_requests.insert(m_requests.end(), m_config.inputs.begin(), m_config.inputs.end());
    for (const DownloadRequest& request : m_requests) m_sources.Remember(request);
}

Downloads::~Downloads() {
    // The engine lets go of the callback in Uninit; ours goes last (after the checks that wake it).
    m_checks.CancelAll();
    m_engine = tavre::Engine();
    RemoveStaging();
}

RunOutcome Downloads::Execute() {
    // Before the engine exists, so its threads never take the signals.
    SignalWatcher signals([this](int) {
        ++m_nSignals;
        m_events.Wake();
    });
    m_commands.Begin();
    m_outcome.nExitCode = Run();
    m_commands.End();
    Publish();
    return m_outcome;
}

int Downloads::Run() {
    if (!LockSession()) return kExitUsage;
    std::string sessionText;
    const int read = m_config.session.empty() ? PrepareControlFiles(sessionText) : ReadSession(sessionText);
    if (read != kExitOk) return read;
    if (!m_config.checksum.Empty() && m_config.urls.size() == 1)
        m_checks.Expect(m_config.urls.front(), m_config.checksum);
    if ((!m_bInPlace && !MakeStaging()) || !StartEngine()) return kExitFailed;
    if (m_nTasksInSession > 0) {
        m_bLoadPending = true;
        LoadTasks(sessionText);
    } else {
        AddUrls();
        // The first adds go now, not after the loop's first wait.
        Schedule();
    }

    m_checks.OnEnd([this] { m_events.Wake(); });
    while (m_nSignals == 0 && !m_bStopAsked && !m_bLoadFailed &&
           (m_bLoadPending || m_config.bStayWhenIdle || !AllFinished())) {
        for (const tavre::Event& event : m_events.WaitAll(m_checks.Feeding() ? kFeedSlice : kWaitSlice))
            Route(EngineEvent::From(event));
        m_commands.RunPending();
        RetryDue();
        ObserveAll();
        ReportFinished();
        DropReported();
        ProgressTick();
        NoteOutages();
        Schedule();
        UpdateDisplay(false);
        PeriodicSave();
        Publish();
    }
    return Finish(m_nSignals > 0);
}

bool Downloads::LockSession() {
    if (m_config.session.empty()) return true;
    bool bBusy = false;
    int nHolder = 0;
    std::string error;
    if (m_lock.Acquire(m_config.session, bBusy, nHolder, error)) return true;
    if (bBusy) {
        Error("tavre-get: the session file " + m_config.session + " is in use by " +
                        (nHolder ? "process " + std::to_string(nHolder) : std::string("another process")) +
                        "; nothing was changed");
    } else {
        Error("tavre-get: " + error);
    }
    return false;
}

int Downloads::ReadSession(std::string& text) {
    if (m_config.session.empty()) return kExitOk;
    SessionFile file(m_config.session);
    bool bExists = false;
    std::string raw;
    std::string error;
    if (!file.Read(raw, bExists, error)) {
        Error("tavre-get: " + error);
        return kExitUsage;
    }
    if (!bExists) {
        // A controller that stays for its commands starts the file with its first download.
        if (!m_requests.empty() || m_config.bStayWhenIdle) return kExitOk;
        Error("tavre-get: nothing to resume: there is no session file " + m_config.session +
                        " (give URLs to start one)");
        return kExitUsage;
    }
    Json::Value root;
    if (!TaskListText::NormalizeValue(raw, root, error)) {
        Error("tavre-get: session file " + m_config.session + " is " + error + "; it was left as it is");
        return kExitUsage;
    }
    // The downloads started after the file was last written whole.
    std::string journal;
    bool bJournal = false;
    if (SessionFile(SessionJournal::PathFor(m_config.session)).Read(journal, bJournal, error) && bJournal)
        SessionJournal::Apply(journal, raw, root);
    error.clear();
    std::vector<std::string> folders = m_config.sessionFolders;
    if (folders.empty()) folders.push_back(m_config.folder);
    SessionPlan plan;
    raw.clear();
    switch (SessionTasks::Prepare(root, folders, m_names, plan, error)) {
    case SessionVerdict::Refused:
        Error("tavre-get: session file " + m_config.session + ": " + error + "; it was left as it is");
        return kExitUsage;
    case SessionVerdict::Failed:
        Error("tavre-get: " + error);
        return kExitFailed;
    case SessionVerdict::Ok:
        break;
    }
    for (const std::string& folder : plan.folders) {
        if (!TargetFile::CanWriteIn(folder, error)) {
            Error("tavre-get: cannot write in the download folder " + folder + ": " + error);
            return kExitFailed;
        }
    }
    for (const std::string& note : plan.notes) Error("tavre-get: " + note);
    // A task moved to another name: the file says so before anything else happens.
    if (plan.bRenamed && !SessionFile(m_config.session).Write(plan.fileText, error)) {
        Error("tavre-get: " + error);
        return kExitFailed;
    }
    text = plan.loadText;
    m_nTasksInSession = plan.nLoad;
    m_sessionAdds = plan.adds;
    return kExitOk;
}

bool Downloads::MakeStaging() {
    std::string error;
    if (!LocalFiles::MakeTempFolder("tavre-get", m_staging, error)) {
        Error("tavre-get: cannot create a folder in the temporary folder: " + error);
        return false;
    }
    return true;
}

void Downloads::RemoveStaging() {
    // Nothing is ever written there; a folder that is not empty stays.
    if (!m_staging.empty()) LocalFiles::RemoveEmptyFolder(m_staging);
    m_staging.clear();
}

bool Downloads::StartEngine() {
    HRESULT hr = S_OK;
    m_engine = tavre::Engine::Create(&hr);
    if (SUCCEEDED(hr) && !m_engine) hr = E_POINTER;
    if (SUCCEEDED(hr)) hr = EngineSetup::Parts(m_engine, m_config.nParts);
    m_nEngineParts = m_config.nParts;
    if (SUCCEEDED(hr)) hr = EngineSetup::Run(m_engine, m_config.u64RateLimit, m_config.nJobs);
    std::string settingsError;
    if (SUCCEEDED(hr)) hr = HttpSettingsApply::Apply(m_engine, m_config.http, settingsError);
    if (!settingsError.empty()) {
        Error("tavre-get: " + settingsError);
        return false;
    }
    if (SUCCEEDED(hr) && m_bInPlace) hr = m_engine.SetOption(OPT_KEEP_EXISTING_FILES, 1);
    // An engine that checks no server digests simply does not.
    if (SUCCEEDED(hr)) m_engine.SetOption(OPT_SERVER_DIGESTS, m_config.bServerDigests ? 1 : 0);
    m_engineFolder = m_bInPlace ? m_config.folder : m_staging;
    if (SUCCEEDED(hr)) hr = m_engine.Init(m_engineFolder, m_events.AsCallback());
    if (FAILED(hr)) {
        Error("tavre-get: the engine did not start in " + m_config.folder + ": " +
                        ResultText::Describe(hr) + " (result " + ResultText::Hex(hr) + ")");
        return false;
    }
    return true;
}

void Downloads::OnLoadResult(const EngineEvent& event) {
    m_bLoadPending = false;
    if (FAILED(event.hrResult)) {
        // The session file stays as it is: saving now would drop its tasks.
        m_bLoadFailed = true;
        const std::string source = m_config.session.empty() ? "control files in " + m_config.folder : m_config.session;
        Error("tavre-get: the session " + source + " could not be loaded: " +
                        ResultText::Describe(event.hrResult) + " (result " + ResultText::Hex(event.hrResult) +
                        "); it was left as it is");
        return;
    }
    if (event.nParam1 < m_nTasksInSession) {
        Error("tavre-get: warning: only " + std::to_string(event.nParam1) + " of the " +
                        std::to_string(m_nTasksInSession) + " tasks in " + m_config.session + " could be read");
    }
    const Clock::time_point now = Clock::now();
    for (uint32_t id : m_engine.TaskIds()) {
        m_knownIds.insert(id);
        TaskSnapshot snapshot;
        if (!ReadTask(id, snapshot)) continue;
        if (snapshot.nStatus == TASK_STATUS_COMPLETE) {
            ++m_nEarlierComplete;
            continue;
        }
        auto tracker = std::make_unique<TaskTracker>(id, snapshot.url, TaskPhase::Ready);
        tracker->Observe(snapshot, now, std::chrono::seconds(0));
        const tavre::Task task = m_engine.GetTask(id);
        const DownloadId key = NewEntry({snapshot.url, snapshot.fileName, "", ""}, snapshot.filePath,
                                        SavedKey(task.CustomValue(kKeyValue)));
        tracker->SetKey(key);
        // Only a controller that takes commands keeps a download paused across runs.
        if (m_config.bStayWhenIdle && task.CustomValue(kPausedValue) == "1") {
            tracker->SetPaused(true);
            m_entries[key].bPaused = true;
        } else {
            m_queue.PushStart(id);
        }
        m_order.push_back(id);
        m_live.push_back(id);
        m_trackers[id] = std::move(tracker);
        m_entries[key].nNumber = ++m_nNumbered;
        const DownloadInfo info = InfoOf(*m_trackers[id]);
        Tell([&](DownloadsObserver& o) { o.OnAdded(info); });
    }
    const size_t nResumed = m_trackers.size();
    if (m_config.session.empty()) {
        for (const auto& entry : m_trackers)
            Info("Continuing " + entry.second->Last().TargetPath() + " from its control file");
    } else if (nResumed > 0 || m_nEarlierComplete > 0) {
        Info("Session " + m_config.session + ": resuming " + std::to_string(nResumed) + " download(s)" +
                       (m_nEarlierComplete ? ", " + std::to_string(m_nEarlierComplete) + " already complete" : ""));
    }
    AddUrls();
    Schedule();
}

void Downloads::AddUrls() {
    std::set<std::string> seen;
    // A URL already in the session continues there; a second task would write the same file.
    std::map<std::string, bool> inSession;  // URL -> complete
    for (uint32_t id : m_engine.TaskIds()) {
        TaskSnapshot snapshot;
        if (ReadTask(id, snapshot)) inSession[snapshot.url] = snapshot.nStatus == TASK_STATUS_COMPLETE;
    }
    // Tasks of the session that the engine never created are added again.
    for (const SessionAdd& add : m_sessionAdds) {
        inSession.emplace(add.url, false);
        if (seen.insert(add.url + "\n" + add.fileName).second) PushSaved(add);
    }
    for (const DownloadRequest& request : m_requests) {
        const auto known = inSession.find(request.url);
        if (known != inSession.end()) {
            Info(UrlCheck::Masked(request.url) +
                           (known->second ? " is already complete in the session"
                                          : " is already in the session; continuing it there"));
            continue;
        }
        if (!seen.insert(request.url + "\n" + request.output).second) continue;
        PushQueued(request, m_config.folder);
    }
    if (m_trackers.empty() && m_queue.Empty() && !m_bAddFailed && !m_config.bStayWhenIdle && !m_config.session.empty())
        Info("Nothing to download: every task in the session is complete.");
}

void Downloads::Add(const QueuedAdd& add) {
    const std::string& url = add.request.url;
    const std::string& folder = add.folder;
    const std::string& fileName = add.request.output;
    const std::string& md5 = add.request.md5;
    UseFolder(folder);
    uint32_t id = 0;
    const auto entry = m_entries.find(add.nKey);
    const uint32_t nParts = entry != m_entries.end() && entry->second.spec.nConnections ? entry->second.spec.nConnections
                                                                                        : m_config.nParts;
    const HRESULT hr = AddEngineTask(url, md5, fileName, id, nParts);
    if (FAILED(hr)) {
        Error("tavre-get: failed: " + UrlCheck::Masked(url) + ": " + ResultText::Describe(hr) +
                        " (result " + ResultText::Hex(hr) + ")");
        m_bAddFailed = true;
        if (entry != m_entries.end()) {
            entry->second.last = InfoOf(add.nKey, add, DownloadState::Error);
            entry->second.last.hrError = hr;
            entry->second.last.errorMessage = ResultText::Describe(hr);
            entry->second.last.nExitCode = ExitCodes::ForFailure(hr);
            const DownloadInfo info = entry->second.last;
            Tell([&](DownloadsObserver& o) { o.OnError(info); });
        }
        return;
    }
    m_knownIds.insert(id);
    m_order.push_back(id);
    m_live.push_back(id);
    m_trackers[id] = std::make_unique<TaskTracker>(id, url, TaskPhase::Adding);
    m_trackers[id]->SetExpectedMd5(md5);
    AddRequest request;
    request.folder = folder;
    request.fileName = fileName;
    request.md5 = md5;
    m_adds[id] = request;
    m_trackers[id]->SetKey(add.nKey);
    m_entries[add.nKey].nNumber = ++m_nNumbered;
    const DownloadInfo info = InfoOf(*m_trackers[id]);
    Tell([&](DownloadsObserver& o) { o.OnAdded(info); });
}

// A download with a --checksum stays under its temporary name when the engine completes
// it: tavre-get names it once the check passed.
HRESULT Downloads::AddEngineTask(const std::string& url, const std::string& md5, const std::string& fileName,
                                   uint32_t& nTaskId, uint32_t nParts) {
    const bool bChecked = m_checks.Expects(url);
    const HRESULT hr = m_engine.SetOption(OPT_HOST_RENAMES, bChecked ? 1 : 0);
    if (FAILED(hr) && bChecked) return hr;
    if (nParts != m_nEngineParts && SUCCEEDED(m_engine.SetOption(OPT_PART_COUNT, nParts))) m_nEngineParts = nParts;
    return EngineSetup::Add(m_engine, m_sources.For(url, md5, fileName), nTaskId);
}

// The tasks of a list that a run checks keep the engine from naming their files, also
// those of lists saved before they carried the mark.
void Downloads::LoadTasks(const std::string& text) {
    const std::string marked = TaskListText::WithHostRenames(text, [this](const Json::Value& task) {
        DownloadRequest tagged;
        if (ControlFile::RequestOf(task, tagged) && !tagged.checksum.empty()) return true;
        const Json::Value& url = task["DownloadUrl"];
        return url.isString() && m_checks.Expects(url.asString());
    });
    m_engine.SetOption(OPT_HOST_RENAMES, 1);
    m_engine.LoadTaskList(marked);
}

bool Downloads::ReadTask(uint32_t nTaskId, TaskSnapshot& out) const {
    return TaskSnapshot::Read(m_engine.GetTask(nTaskId), out);
}

TaskTracker* Downloads::Find(uint32_t nTaskId) {
    const auto it = m_trackers.find(nTaskId);
    return it == m_trackers.end() ? nullptr : it->second.get();
}

void Downloads::Route(const EngineEvent& event) {
    switch (event.nEvent) {
    case EVT_LOAD_RESULT:
        if (m_bLoadPending)
            OnLoadResult(event);
        else if (!m_moves.empty())
            OnMoved(event);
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
    case EVT_SOURCE_DROPPED:
    case EVT_PIECE_REFETCH:
        NoteSource(event);
        return;
    default:
        break;
    }
    TaskTracker* tracker = Find(static_cast<uint32_t>(event.nParam1));
    if (!tracker) return;

    const Clock::time_point now = Clock::now();
    TaskSnapshot snapshot;
    if (ReadTask(tracker->Id(), snapshot)) tracker->Observe(snapshot, now, std::chrono::seconds(0));
    // The pause cut short a start or an add: the download waits for Resume, it did not fail.
    if (tracker->Paused() && event.hrResult == E_ABORT) return;
    if (event.nEvent == EVT_STATUS_CHANGED && event.nParam2 == TASK_STATUS_ERROR &&
        event.hrResult == E_MBD_REMOTE_CHANGED && RestartAfterChange(*tracker))
        return;
    if (event.nEvent == EVT_STATUS_CHANGED && event.nParam2 == TASK_STATUS_ERROR &&
        event.hrResult == E_MBD_RANGES_IGNORED && RestartInOneStream(*tracker))
        return;
    bool bTargetComplete = false;
    if (event.nEvent == EVT_START_RESULT && event.hrResult == E_MBD_NOTHING_TO_DOWNLOAD) {
        const TaskSnapshot& s = tracker->Last();
        // A file of 0 bytes (no ranges, Content-Length 0) is complete once it exists.
        // A file tavre-get names itself is made, or moved, where its check reads it.
        if (s.nFileSize == 0 && !s.bSupportPartial && !s.fileName.empty())
            bTargetComplete = TargetFile::CreateEmpty(s.bHostRenames ? s.tempPath : s.TargetPath());
        else
            bTargetComplete = s.nFileSize > 0 && TargetFile::HasSize(s.TargetPath(), s.nFileSize) &&
                              (!s.bHostRenames || SetAside(*tracker));
        // The engine does not hash a file that was complete before the run; do it here.
        if (bTargetComplete && !TargetMatchesMd5(*tracker)) return;
    }
    // A failed add is tried again by tavre-get itself, after a visible pause.
    if (event.nEvent == EVT_STATUS_CHANGED && event.nParam2 == TASK_STATUS_ERROR &&
        tracker->Phase() == TaskPhase::Adding && ScheduleRetry(*tracker, event.hrResult))
        return;
    const bool bWasFinished = tracker->Finished();
    const TaskAction action = tracker->OnEvent(event, bTargetComplete, now);
    if (!bWasFinished && tracker->Phase() == TaskPhase::Failed) NameCause(*tracker, tracker->Last());
    if (action == TaskAction::Start) OnTaskReady(*tracker);
}

bool Downloads::TargetMatchesMd5(TaskTracker& tracker) {
    if (tracker.ExpectedMd5().empty()) return true;
    std::string hex;
    std::string error;
    if (!FileMd5::Compute(tracker.Last().TargetPath(), hex, error)) {
        tracker.Fail(E_FAIL, error);
        return false;
    }
    if (!AsciiText::EqualIgnoringCase(hex, tracker.ExpectedMd5())) {
        tracker.Fail(E_MBD_MD5_MISMATCH, "MD5 mismatch (of the file that was already there: " + hex + ")");
        return false;
    }
    tracker.MarkMd5Verified();
    return true;
}

bool Downloads::CanAddIn(const std::string& folder) const {
    if (!m_bInPlace || folder == m_engineFolder) return true;
    for (uint32_t id : m_live) {
        if (m_trackers.at(id)->Phase() == TaskPhase::Adding && !m_retries.count(id)) return false;
    }
    return true;
}

void Downloads::UseFolder(const std::string& folder) {
    if (!m_bInPlace || folder == m_engineFolder) return;
    if (SUCCEEDED(m_engine.SetOption(OPT_DOWNLOAD_FOLDER, folder))) m_engineFolder = folder;
}

DownloadRequest Downloads::RequestOf(const TaskTracker& tracker, const AddRequest& r) const {
    const ChecksumSpec* spec = m_checks.SpecFor(tracker.Url());
    return {tracker.Url(), r.fileName, r.md5, spec && !spec->IsMd5() ? spec->Text() : std::string()};
}

std::string Downloads::SafeName(const AddRequest& r, const std::string& name) const {
    // Only a name the user gave may look like one of this program's own files.
    if (!r.fileName.empty()) return name;
    std::string session;
    if (!m_config.session.empty()) {
        const size_t slash = m_config.session.find_last_of(PathForm::Separators());
        const std::string folder = slash == std::string::npos ? std::string(".") : m_config.session.substr(0, slash);
        if (PathForm::Absolute(folder) == PathForm::Absolute(r.folder))
            session = slash == std::string::npos ? m_config.session : m_config.session.substr(slash + 1);
    }
    return TargetNames::IsReserved(name, session) ? TargetNames::Unreserved(name) : name;
}

// The engine added the task in its folder under a free name: say so when it is not the
// name asked for, keep what a resume needs, start it. A name that must not be kept (one
// of this program's own, or one whose control file is another's) moves first.
void Downloads::StartInPlace(TaskTracker& tracker, AddRequest& r) {
    const TaskSnapshot& s = tracker.Last();
    std::string wanted;
    wanted = m_engine.GetTask(tracker.Id()).RequestedFileName();
    if (wanted.empty()) wanted = s.fileName;
    // A name that must change changes from the one the server gave, not from the free one
    // the engine took for it (a.iso.tavre is saved as a.iso_tavre also while another
    // download's control file holds a.iso.tavre).
    const bool bWantedReserved = SafeName(r, wanted) != wanted;
    const std::string given = bWantedReserved ? wanted : s.fileName;
    const std::string safe = SafeName(r, given);
    if (safe != s.fileName || m_names.Claimed(r.folder, s.fileName) ||
        LocalFiles::Exists(TargetNames::Join(r.folder, ControlFile::NameFor(s.fileName)))) {
        std::string note;
        const std::string name = FreeName(r.folder, given, safe, note);
        MoveTask(tracker, r, r.folder, name, note);
        return;
    }
    std::string note;
    m_names.Chosen(r.folder, wanted, s.fileName, note);
    if (!note.empty()) Error("tavre-get: " + note);
    if (m_config.session.empty()) {
        // The live task carries the request too, so every later save of its control file does.
        const DownloadRequest request = RequestOf(tracker, r);
        for (const auto& tag : ControlFile::TagValues(request))
            m_engine.GetTask(tracker.Id()).SetCustomValue(tag.first, tag.second);
        Json::Value entry = TaskListText::ProbedTaskList({tracker.Url(), r.folder, s.fileName, r.md5}, s.nFileSize,
                                                         s.bSupportPartial, m_config.nParts);
        ControlFile::Tag(entry, request);
        m_sources.AddKeys(entry, tracker.Url(), r.fileName);
        std::string error;
        if (!m_controls.Create(r.folder, s.fileName, entry, error))
            Error("tavre-get: " + error + "; an interrupted " + s.fileName + " will start over");
    }
    r.chosen = s.fileName;
    r.bPlaced = true;
    if (!m_config.session.empty())
        SaveStarted(TaskListText::ProbedTask({tracker.Url(), r.folder, s.fileName, r.md5}, s.nFileSize,
                                             s.bSupportPartial, m_config.nParts));
    StartTracked(tracker);
}

// With --overwrite the engine added the task in the private folder: move it to a free
// name in its own.
void Downloads::OnTaskReady(TaskTracker& tracker) {
    const auto request = m_adds.find(tracker.Id());
    if (request == m_adds.end()) return;
    AddRequest& r = request->second;
    if (m_bInPlace) {
        StartInPlace(tracker, r);
        return;
    }
    const TaskSnapshot& s = tracker.Last();
    std::string note;
    const std::string name = FreeName(r.folder, s.fileName, SafeName(r, s.fileName), note);
    MoveTask(tracker, r, m_staging, name, note);
}

// The free name for a download the engine named given, whose safe name is safe.
std::string Downloads::FreeName(const std::string& folder, const std::string& given, const std::string& safe,
                                  std::string& note) {
    const std::string name = m_names.ForNew(folder, safe, note);
    if (safe != given && note.empty())
        note = TargetNames::Join(folder, given) + " is a name of tavre-get's own files; saving as " +
               TargetNames::Join(folder, safe);
    return name;
}

// The task, added in fromFolder, goes to name in its own folder: removed, and loaded there.
void Downloads::MoveTask(TaskTracker& tracker, AddRequest& r, const std::string& fromFolder,
                           const std::string& name, const std::string& note) {
    const TaskSnapshot& s = tracker.Last();
    if (name.empty()) {
        tracker.Fail(kNameTakenResult, note);
        m_engine.RemoveTask(tracker.Id());
        return;
    }
    if (!note.empty()) Error("tavre-get: " + note);
    std::string list;
    std::string moved;
    if (!SUCCEEDED(m_engine.GetTaskList(&list)) ||
        !TaskListText::MovedTask(list, fromFolder, s.fileName, s.url, r.md5, r.folder, name, moved)) {
        tracker.Fail(E_UNEXPECTED, "the engine's task list does not hold the task");
        m_engine.RemoveTask(tracker.Id());
        return;
    }
    if (m_config.session.empty()) {
        moved = ControlFile::Tagged(moved, RequestOf(tracker, r));
        std::string error;
        if (!m_controls.Create(r.folder, name, moved, error))
            Error("tavre-get: " + error + "; an interrupted " + name + " will start over");
    }
    r.chosen = name;
    r.moved = moved;
    if (!m_config.session.empty()) SaveStarted(moved);
    // The manager runs commands in order: the load comes after the removal.
    m_engine.RemoveTask(tracker.Id());
    LoadTasks(moved);
    m_moves.push_back(tracker.Id());
}

void Downloads::OnMoved(const EngineEvent& event) {
    const uint32_t nOldId = m_moves.front();
    m_moves.pop_front();
    TaskTracker* tracker = Find(nOldId);
    if (!tracker || tracker->Finished()) return;
    const AddRequest& r = m_adds[nOldId];
    if (FAILED(event.hrResult)) {
        tracker->Fail(event.hrResult, "the task could not be moved into " + r.folder);
        m_controls.Remove(TargetNames::Join(r.folder, r.chosen));
        return;
    }
    // The moved task has a new id: the one no tracker knows, saved under the chosen name.
    for (uint32_t id : m_engine.TaskIds()) {
        if (m_knownIds.count(id)) continue;
        TaskSnapshot snapshot;
        if (!ReadTask(id, snapshot) || snapshot.fileName != r.chosen) continue;
        m_knownIds.insert(id);
        Rekey(nOldId, id);
        const Clock::time_point now = Clock::now();
        tracker->Observe(snapshot, now, std::chrono::seconds(0));
        m_adds[id].bPlaced = true;
        const auto entry = m_entries.find(tracker->Key());
        if (entry != m_entries.end() && entry->second.bRemoveWanted) {
            RemoveTracked(tracker->Key(), *tracker);
            return;
        }
        StartTracked(*tracker);
        return;
    }
    tracker->Fail(E_UNEXPECTED, "the task moved into " + r.folder + " is not in the engine's table");
    m_controls.Remove(TargetNames::Join(r.folder, r.chosen));
}

void Downloads::Rekey(uint32_t nOldId, uint32_t nNewId) {
    auto tracker = m_trackers.extract(nOldId);
    tracker.key() = nNewId;
    tracker.mapped()->MoveTo(nNewId);
    m_trackers.insert(std::move(tracker));
    auto request = m_adds.extract(nOldId);
    if (!request.empty()) {
        request.key() = nNewId;
        m_adds.insert(std::move(request));
    }
    std::replace(m_order.begin(), m_order.end(), nOldId, nNewId);
    std::replace(m_live.begin(), m_live.end(), nOldId, nNewId);
}

void Downloads::ObserveAll() {
    const Clock::time_point now = Clock::now();
    const std::chrono::seconds stall(m_config.nStallSeconds);
    for (uint32_t id : m_live) {
        TaskTracker& tracker = *m_trackers.at(id);
        if (tracker.Finished() || tracker.Phase() == TaskPhase::Adding) continue;
        TaskSnapshot snapshot;
        if (!ReadTask(tracker.Id(), snapshot)) continue;
        // A stalled task is not paused: a pause waits for parts blocked in a read. The
        // stop at the end of the run aborts it and keeps it in the session.
        tracker.Observe(snapshot, now, stall);
        if (snapshot.nStatus != TASK_STATUS_COMPLETE)
            m_checks.Feed(tracker.Url(), snapshot.tempPath, snapshot.nFinishedPrefix, snapshot.nRestarts);
    }
}

void Downloads::ReportFinished() {
    // A copy: an observer's call may add downloads.
    const std::vector<uint32_t> live = m_live;
    for (uint32_t id : live) {
        const auto found = m_trackers.find(id);
        if (found == m_trackers.end()) continue;
        TaskTracker& tracker = *found->second;
        if (!tracker.Finished() || tracker.Reported()) continue;
        std::string verified = SourceNotes::DigestName(tracker.Last(), tracker.Md5Verified());
        if (tracker.Phase() == TaskPhase::Complete && !CheckFile(tracker, verified)) continue;
        tracker.MarkReported();
        if (tracker.Phase() == TaskPhase::Failed) {
            if (tracker.FailureCode() == E_MBD_MD5_MISMATCH && !m_checks.Started(tracker.Url()))
                StartOverNextTime(tracker);
            UpdateDisplay(true);
            Error(FailureLine(tracker));
            const DownloadInfo info = InfoOf(tracker);
            Tell([&](DownloadsObserver& o) { o.OnError(info); });
            continue;
        }
        const TaskSnapshot& s = tracker.Last();
        CompletedTask done;
        done.path = s.TargetPath();
        done.nSize = s.nFileSize;
        done.bMd5Verified = tracker.Md5Verified();
        m_outcome.completed.push_back(done);
        m_controls.Remove(done.path);
        if (!m_config.session.empty() && m_journal.Based())
            SaveStarted(SessionJournal::FinishedLine({s.url, s.filePath, s.fileName, tracker.ExpectedMd5()}, s.nFileSize,
                                                     s.bSupportPartial, m_config.nParts));
        UpdateDisplay(true);
        // The version is told where HTTP/2 was asked for or came anyway.
        const bool bTellVersion = !s.httpVersion.empty() && (m_config.http.nHttpVersion != 0 || s.httpVersion != "1.1");
        Info("Saved " + done.path + " (" + TextFormat::Bytes(done.nSize) + ")" +
             (bTellVersion ? ", HTTP/" + s.httpVersion : std::string()) +
             (verified.empty() ? "" : ", " + verified + " verified" + SourceNotes::ServerSuffix(s)) +
             SourceNotes::Refetched(s));
        const DownloadInfo info = InfoOf(tracker);
        Tell([&](DownloadsObserver& o) { o.OnComplete(info, verified); });
        if (m_config.bFollowMetalink) FollowMetalink(tracker, done.path);
    }
}

void Downloads::DropReported() {
    const auto reported = [this](uint32_t id) {
        const auto it = m_trackers.find(id);
        return it == m_trackers.end() || (it->second->Finished() && it->second->Reported());
    };
    for (uint32_t id : m_live) {
        if (reported(id)) m_outageAttempt.erase(id);
    }
    m_live.erase(std::remove_if(m_live.begin(), m_live.end(), reported), m_live.end());
}

bool Downloads::AllFinished() const {
    for (uint32_t id : m_live) {
        const TaskTracker& tracker = *m_trackers.at(id);
        // A finished download is reported once its own checks are done.
        if (!tracker.Finished() || !tracker.Reported()) return false;
    }
    return m_queue.Empty();
}

void Downloads::UpdateDisplay(bool bForce) {
    // With 200 downloads a view of every task at every finish would cost more than the downloads.
    if (!WantsViews()) return;
    const std::vector<TaskView> views = Views();
    Tell([&](DownloadsObserver& o) { o.OnViews(views, bForce); });
}

std::vector<TaskView> Downloads::Views() const {
    std::vector<TaskView> views;
    for (uint32_t id : m_order) {
        const TaskTracker& tracker = *m_trackers.at(id);
        views.push_back(tracker.View());
        OverlayView(tracker, views.back());
        if (m_queue.Waiting(id)) views.back().state = ViewState::Queued;
    }
    const std::vector<TaskView> waiting = m_queue.AddViews();
    views.insert(views.end(), waiting.begin(), waiting.end());
    return views;
}

void Downloads::PeriodicSave() {
    const Clock::time_point now = Clock::now();
    if (now - m_lastSave < kSaveInterval) return;
    SaveNow();
    // From the save's end: a save of many tasks that takes long must not run back to back.
    m_lastSave = Clock::now();
}

void Downloads::SaveNow() {
    // While a load runs the engine holds only part of the session.
    if (m_bLoadPending || m_bLoadFailed || (m_config.session.empty() && m_controls.Empty())) return;
    std::string list;
    if (!SUCCEEDED(m_engine.GetTaskList(&list))) return;
    if (m_config.session.empty())
        SaveControls(list);
    else
        SaveSession(WithPending(list), m_config.session, false);
}

std::string Downloads::WithHeldAsPaused(const std::string& list) const {
    return TaskListText::WithHeldAsPaused(list, [this](const std::string& folder, const std::string& name) {
        return m_named.count(TargetNames::Join(folder, name)) != 0;
    });
}

void Downloads::SaveControls(const std::string& list) {
    for (const std::string& error : m_controls.Save(WithHeldAsPaused(list))) Error("tavre-get: " + error);
}

void Downloads::SaveSession(const std::string& list, const std::string& path, bool bFinal) {
    if (path.empty()) return;
    std::string text;
    std::string error;
    const std::string held = WithHeldAsPaused(list);
    if (!TaskListText::Normalize(held, text, error)) text = held;
    const std::string print = ControlFile::Fingerprint(text);
    if (print == m_lastSaved && path == m_config.session) {
        m_journal.Drop();
        return;
    }
    if (!SessionFile(path).Write(text, error)) {
        // Once until a save works again: a full disk would repeat it every second.
        if (!m_bSaveErrorShown || bFinal) Error("tavre-get: " + error);
        m_lastSaveError = error;
        m_bSaveErrorShown = true;
        return;
    }
    m_bSaveErrorShown = false;
    m_lastSaved = print;
    m_journal.Reset(text);
    // The timer counts from the last whole save, whatever made it.
    m_lastSave = Clock::now();
}

void Downloads::SaveStarted(const std::string& listLine) {
    // After the first whole save a start adds one line; the next timer save writes it all.
    std::string error;
    if (m_journal.Based() && m_journal.Add(listLine, error)) return;
    std::string list;
    if (!m_bLoadPending && !m_bLoadFailed && SUCCEEDED(m_engine.GetTaskList(&list)))
        SaveSession(WithPending(list), m_config.session, false);
}

namespace {

void Pend(std::vector<PendingTask>& pending, std::vector<CustomValues>& custom, const PendingTask& task,
          CustomValues values) {
    pending.push_back(task);
    custom.push_back(std::move(values));
}

} // namespace

std::string Downloads::WithPending(const std::string& list) const {
    // Tasks in the private folder are not saved there. URLs whose add is still being
    // tried, or that are being moved into their folder, are kept as new tasks.
    const std::string kept = TaskListText::WithoutFolder(list, m_staging);
    std::vector<PendingTask> pending;
    std::vector<CustomValues> custom;
    std::vector<std::string> moving;
    for (uint32_t id : m_order) {
        const TaskTracker& t = *m_trackers.at(id);
        const auto request = m_adds.find(id);
        if (t.Finished() || request == m_adds.end() || request->second.bPlaced) continue;
        const AddRequest& r = request->second;
        // Moved already, though its load result has not been read yet.
        if (!r.chosen.empty() && TaskListText::HasTask(kept, r.folder, r.chosen)) continue;
        // Its name is chosen: a resume must find it there, with the temporary file it may have begun.
        if (!r.moved.empty())
            moving.push_back(r.moved);
        else
            Pend(pending, custom, {t.Url(), r.folder, r.fileName, r.md5}, SavedValues(t.Key(), t.Paused()));
    }
    for (const QueuedAdd& q : m_queue.Adds())
        Pend(pending, custom, {q.request.url, q.folder, q.request.output, q.request.md5}, SavedValues(q.nKey, false));
    for (const auto& parked : m_parked) {
        const QueuedAdd& q = parked.second;
        Pend(pending, custom, {q.request.url, q.folder, q.request.output, q.request.md5}, SavedValues(q.nKey, true));
    }
    std::string merged =
        TaskListText::WithPending(TaskListText::Appended(kept, moving), pending, m_config.nParts, custom);
    for (const auto& record : m_sessionRecords) {
        const size_t slash = record.first.find_last_of(PathForm::Separators());
        merged = TaskListText::WithTaskReplaced(merged, record.first.substr(0, slash), record.first.substr(slash + 1),
                                               record.second);
    }
    return merged;
}

bool Downloads::StopAndCollect(std::string& list, std::chrono::milliseconds timeout, bool bWantList) {
    m_bStopDone = false;
    m_engine.StopAllTasks(bWantList);
    const int nSignalsBefore = m_nSignals;
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!m_bStopDone && Clock::now() < deadline && m_nSignals == nSignalsBefore) {
        for (const tavre::Event& event : m_events.WaitAll(kWaitSlice)) Route(EngineEvent::From(event));
    }
    if (m_bStopDone) {
        list = m_stopList;
        return true;
    }
    // The manager is still busy (a retried add, a part in its back-off): take the live list.
    if (!bWantList || !SUCCEEDED(m_engine.GetTaskList(&list))) list.clear();
    return false;
}

int Downloads::Finish(bool bInterrupted) {
    if (bInterrupted) {
        UpdateDisplay(true);
        Error("tavre-get: interrupted; stopping the downloads and saving the session "
                        "(press Ctrl-C again to quit at once)");
    }
    bool bFailed = m_bAddFailed || m_bLoadFailed;
    for (const auto& entry : m_trackers) {
        if (entry.second->Phase() == TaskPhase::Failed) bFailed = true;
    }
    m_checks.CancelAll();
    std::string list;
    // Without a session only tasks with a control file are saved; when every one has
    // finished, the list of all tasks would be written only to be thrown away.
    const bool bWantList = !m_config.session.empty() || !m_controls.Empty();
    const bool bQuick = bInterrupted || m_bQuickStop;
    const bool bStopped = StopAndCollect(list, bQuick ? kInterruptStopTimeout : kStopTimeout, bWantList);
    if (!list.empty()) list = WithPending(list);
    if (WantsViews()) {
        const std::vector<TaskView> views = Views();
        Tell([&](DownloadsObserver& o) { o.OnEnd(views); });
    }
    // While a load runs the engine holds only part of the session: the file stays as it is.
    if (!m_bLoadPending && !m_bLoadFailed && !list.empty()) {
        // Without a session file the control files keep what a later run continues.
        if (m_config.session.empty())
            SaveControls(list);
        else
            SaveSession(list, m_config.session, true);
    }
    const std::vector<std::string> kept = m_controls.ReleaseAll();
    if (!kept.empty()) {
        Error("tavre-get: run the same command again to continue (" +
                        (kept.size() == 1 ? "control file " + kept.front()
                                          : std::to_string(kept.size()) + " control files in " + m_config.folder) +
                        ")");
    }

    const int code = bInterrupted || m_nSignals > 0 ? kExitInterrupted : (bFailed ? FailedExitCode() : kExitOk);
    EndEngine(bStopped, code);
    return m_nSignals > 0 ? kExitInterrupted : code;
}

void Downloads::EndEngine(bool bStopped, int code) {
    // Waiting in Uninit would wait for the busy manager; the session is safe, so end now.
    if (!bStopped) ExitNow(code);
    const Milliseconds timeout = m_nSignals > 0 || m_bQuickStop ? kInterruptUninitTimeout : kUninitTimeout;
    struct UninitState {
        std::mutex mutex;
        std::condition_variable cv;
        bool bDone = false;
    };
    auto done = std::make_shared<UninitState>();
    tavre::Engine engine = m_engine;
    std::thread uninit([engine, done]() mutable {
        engine.Uninit();
        std::lock_guard<std::mutex> lock(done->mutex);
        done->bDone = true;
        done->cv.notify_all();
    });
    // Wakes when Uninit returns; the slices only look at new signals.
    const int nSignalsBefore = m_nSignals;
    const Clock::time_point deadline = Clock::now() + timeout;
    bool bDone = false;
    {
        std::unique_lock<std::mutex> lock(done->mutex);
        while (!done->bDone && Clock::now() < deadline && m_nSignals == nSignalsBefore)
            done->cv.wait_for(lock, std::chrono::milliseconds(10));
        bDone = done->bDone;
    }
    if (bDone) {
        uninit.join();
        return;
    }
    uninit.detach();
    ExitNow(m_nSignals > 0 ? kExitInterrupted : code);
}

void Downloads::ExitNow(int code) {
    m_lock.Release();
    m_controls.ReleaseAll();
    RemoveStaging();
    // The engine is left to the operating system (a thread may still be in its Uninit).
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

bool Downloads::ScheduleRetry(TaskTracker& tracker, HRESULT hr) {
    const auto request = m_adds.find(tracker.Id());
    if (request == m_adds.end()) return false;
    const uint32_t nAttempt = request->second.nAttempt;
    const TaskSnapshot& failure = tracker.Last();
    if (!AddRetry::ShouldRetry(m_config.retry, nAttempt, hr, failure)) return false;
    const std::chrono::seconds wait = AddRetry::Wait(m_config.retry, nAttempt);
    PendingRetry retry;
    retry.due = Clock::now() + wait;
    retry.nNextAttempt = nAttempt + 1;
    retry.cause = failure.failureCause.empty() ? ResultText::Describe(hr) : failure.failureCause;
    m_retries[tracker.Id()] = retry;
    RetryNotice notice;
    notice.nNextAttempt = retry.nNextAttempt;
    notice.nTries = m_config.retry.nTries;
    notice.waitSeconds = static_cast<double>(wait.count());
    notice.cause = retry.cause;
    notice.hr = hr;
    notice.line = AddRetry::Countdown(wait, retry.nNextAttempt, m_config.retry.nTries, retry.cause);
    Info("tavre-get: " + UrlCheck::Masked(tracker.Url()) + ": " + notice.line + " (result " + ResultText::Hex(hr) +
         ")");
    const DownloadInfo info = InfoOf(tracker);
    Tell([&](DownloadsObserver& o) { o.OnRetrying(info, notice); });
    return true;
}

void Downloads::RetryDue() {
    const Clock::time_point now = Clock::now();
    for (auto it = m_retries.begin(); it != m_retries.end();) {
        if (now < it->second.due) {
            ++it;
            continue;
        }
        const uint32_t nOldId = it->first;
        const TaskTracker* held = Find(nOldId);
        if (held && held->Paused()) {
            ++it;
            continue;
        }
        const auto waiting = m_adds.find(nOldId);
        if (waiting != m_adds.end() && !CanAddIn(waiting->second.folder)) {
            ++it;
            continue;
        }
        const uint32_t nAttempt = it->second.nNextAttempt;
        it = m_retries.erase(it);
        TaskTracker* tracker = Find(nOldId);
        if (!tracker || tracker->Finished()) continue;
        const AddRequest request = m_adds[nOldId];
        const auto entry = m_entries.find(tracker->Key());
        const uint32_t nParts = entry != m_entries.end() && entry->second.spec.nConnections
                                    ? entry->second.spec.nConnections
                                    : m_config.nParts;
        UseFolder(request.folder);
        uint32_t nNewId = 0;
        const HRESULT hr = AddEngineTask(tracker->Url(), request.md5, request.fileName, nNewId, nParts);
        if (FAILED(hr)) {
            tracker->Fail(hr, ResultText::Describe(hr));
            continue;
        }
        m_knownIds.insert(nNewId);
        Rekey(nOldId, nNewId);
        m_adds[nNewId].nAttempt = nAttempt;
    }
}

void Downloads::NameCause(TaskTracker& tracker, const TaskSnapshot& snapshot) {
    // A checksum or free-space verdict is the engine's own; an older network cause would mislead.
    const HRESULT hr = tracker.FailureCode();
    if (hr == E_MBD_MD5_MISMATCH) tracker.NameCause(MismatchCause(tracker, snapshot));
    if (hr == E_MBD_MD5_MISMATCH || hr == E_TASK_NO_DISK_SPACE || hr == E_MBD_NO_DISK_SPACE) return;
    tracker.NameCause(snapshot.failureCause);
}

// False while the --checksum check of a complete download runs; a mismatch fails it.
// The engine leaves such a file under its temporary name, and it gets its name here only
// once the check passed (a rename that never replaces a file): no exit, signal or crash
// leaves an unverified file under its name. Until then its record is saved paused (see
// SaveControls), so that a re-run checks it again; after a mismatch it describes a fresh
// start in place.
bool Downloads::CheckFile(TaskTracker& tracker, std::string& verified) {
    const TaskSnapshot& s = tracker.Last();
    const std::string path = s.TargetPath();
    const ChecksumSpec* spec = SpecOfHeldFile(tracker);
    if (s.bHostRenames && !spec) {
        // Left under its temporary name to be checked, with nothing known to check it against.
        tracker.FailAfterCheck(kCheckReadResult, "no checksum to check " + path + " against (it was downloaded to be "
                                                 "checked; give its --checksum again); the file is kept as " + s.tempPath);
        return true;
    }
    if (!s.bHostRenames) {
        // Only an engine that named the file itself: it is not taken as verified.
        if (spec)
            tracker.FailAfterCheck(kCheckReadResult, spec->DisplayName() + " check failed: the engine named " + path +
                                                         " before its check");
        return true;
    }
    const std::string& held = s.tempPath;
    if (spec) {
        // Saved before the check reads a byte: a run cut short then continues with the check.
        if (!m_checks.Started(tracker.Url())) SaveNow();
        std::string detail;
        switch (m_checks.Poll(tracker.Url(), held, detail)) {
        case FileChecks::State::Pending:
            return false;
        case FileChecks::State::Failed: {
            const bool bMismatch = detail.find("mismatch") != std::string::npos;
            if (bMismatch) {
                detail += "; the file is kept as " + held;
                StartOverNextTime(tracker);
            }
            tracker.FailAfterCheck(bMismatch ? E_MBD_MD5_MISMATCH : kCheckReadResult, detail);
            return true;
        }
        case FileChecks::State::Passed:
        case FileChecks::State::None:
            break;
        }
    }
    std::string error;
    // Without the mark a kill right after the rename would leave a record that no longer
    // knows its file. A mark that cannot be written costs only that.
    if (!m_controls.MarkSaved(path, held, error)) Error("tavre-get: " + error);
    error.clear();
    if (!LocalFiles::Rename(held, path, error)) {
        tracker.FailAfterCheck(kCheckReadResult, (spec ? spec->DisplayName() + " verified, but the file" : "The file") +
                                                     " cannot move from " + held + " to " + path + ": " + error);
        return true;
    }
    m_named.insert(path);
    m_sessionRecords.erase(path);
    if (spec) verified += (verified.empty() ? "" : " and ") + spec->DisplayName();
    return true;
}

// The check a complete download waits for. A control file is taken only for this very
// command, so a download continued from one is this command's, also when the URL it kept
// is the one a redirect led to.
const ChecksumSpec* Downloads::SpecOfHeldFile(const TaskTracker& tracker) {
    const ChecksumSpec* spec = m_checks.SpecFor(tracker.Url());
    if (spec || !tracker.Last().bHostRenames || !m_config.session.empty() || m_config.checksum.Empty() ||
        m_config.urls.size() != 1)
        return spec;
    m_checks.Expect(tracker.Url(), m_config.checksum);
    return m_checks.SpecFor(tracker.Url());
}

// A file that was complete at its name before the run (the engine did not write it) goes
// to the temporary name for its check, as a download the engine completed waits there.
bool Downloads::SetAside(TaskTracker& tracker) {
    const TaskSnapshot& s = tracker.Last();
    std::string error;
    if (!s.tempPath.empty() && LocalFiles::Rename(s.TargetPath(), s.tempPath, error)) return true;
    tracker.Fail(kCheckReadResult, "cannot move " + s.TargetPath() + " to " + s.tempPath + " for its check: " + error);
    return false;
}

// A download whose file had the wrong digest: the next run of the same command
// downloads it again in place (the engine empties the temporary file
// of a fresh plan). With a session file the session keeps that record instead of the
// engine's, in which the task is complete.
void Downloads::StartOverNextTime(const TaskTracker& tracker) {
    const TaskSnapshot& s = tracker.Last();
    const auto request = m_adds.find(tracker.Id());
    AddRequest r;
    if (request != m_adds.end()) r = request->second;
    if (r.md5.empty()) r.md5 = tracker.ExpectedMd5();
    // A task loaded from its record asked for what that record says.
    Json::Value own;
    const bool bOwn = OwnRecord(s, own);
    DownloadRequest carried;
    if (request == m_adds.end() && bOwn && ControlFile::RequestOf(own, carried)) r.fileName = carried.output;
    Json::Value fresh = TaskListText::ProbedTaskList({tracker.Url(), s.filePath, s.fileName, r.md5}, s.nFileSize,
                                                     s.bSupportPartial, m_config.nParts);
    if (bOwn)
        RequestSources::CopyKeys(own, fresh);
    else
        m_sources.AddKeys(fresh, tracker.Url(), r.fileName);
    if (!m_config.session.empty()) {
        m_sessionRecords[s.TargetPath()] = fresh[0];
        return;
    }
    ControlFile::Tag(fresh, RequestOf(tracker, r));
    std::string error;
    m_controls.Freeze(s.TargetPath(), fresh, error);
    if (!error.empty()) Error("tavre-get: " + error);
}

void Downloads::OverlayView(const TaskTracker& tracker, TaskView& view) const {
    if (tracker.Phase() == TaskPhase::Adding) {
        const auto retry = m_retries.find(tracker.Id());
        if (retry != m_retries.end()) {
            const auto left = std::chrono::duration_cast<std::chrono::seconds>(retry->second.due - Clock::now() +
                                                                               std::chrono::milliseconds(999));
            view.state = ViewState::Retrying;
            view.note = AddRetry::Countdown(std::max(left, std::chrono::seconds(0)), retry->second.nNextAttempt,
                                            m_config.retry.nTries, retry->second.cause);
        }
        return;
    }
    if (InOutage(tracker)) {
        view.state = ViewState::Retrying;
        view.note = OutageNote(tracker.Last());
        return;
    }
    const ChecksumSpec* spec = m_checks.SpecFor(tracker.Url());
    if (spec && tracker.Phase() == TaskPhase::Complete && !tracker.Reported()) {
        view.state = ViewState::CheckingMd5;
        view.checkName = spec->DisplayName();
        view.nMd5Done = m_checks.Progress(tracker.Url());
    }
    if (m_sources.HasMirrors(tracker.Url()) || tracker.Last().nSourceCount > 1) view.nSources = tracker.Last().nSourceCount;
}

bool Downloads::InOutage(const TaskTracker& tracker) {
    const TaskSnapshot& s = tracker.Last();
    return tracker.Phase() == TaskPhase::Running && s.nStatus == TASK_STATUS_DOWNLOADING && s.nConnectedParts == 0 &&
           s.nRetryAttempt > 0;
}

std::string Downloads::OutageNote(const TaskSnapshot& s) {
    std::string note = "reconnecting (attempt " + std::to_string(s.nRetryAttempt + 1) + ")";
    if (!s.failureCause.empty()) note += ": " + s.failureCause;
    return note;
}

// While no part of a download has a connection, a script hears of every new attempt.
void Downloads::NoteOutages() {
    for (uint32_t id : m_live) {
        const TaskTracker& tracker = *m_trackers.at(id);
        if (!InOutage(tracker)) {
            m_outageAttempt.erase(id);
            continue;
        }
        const uint32_t nAttempt = tracker.Last().nRetryAttempt + 1;
        auto it = m_outageAttempt.find(id);
        if (it != m_outageAttempt.end() && it->second == nAttempt) continue;
        m_outageAttempt[id] = nAttempt;
        const DownloadInfo info = InfoOf(tracker);
        const std::string cause = tracker.Last().failureCause;
        Tell([&](DownloadsObserver& o) { o.OnStalled(info, nAttempt, cause); });
    }
}

void Downloads::ProgressTick() {
    const Clock::time_point now = Clock::now();
    if (now - m_lastProgressTick < kProgressInterval) return;
    m_lastProgressTick = now;
    for (uint32_t id : m_live) {
        const TaskTracker& tracker = *m_trackers.at(id);
        if (tracker.Phase() != TaskPhase::Running || tracker.Paused()) continue;
        const DownloadInfo info = InfoOf(tracker);
        Tell([&](DownloadsObserver& o) { o.OnProgress(info); });
    }
}

int Downloads::FailedExitCode() const {
    // The first URL that failed, in the order given, decides.
    for (uint32_t id : m_order) {
        const TaskTracker& tracker = *m_trackers.at(id);
        if (tracker.Phase() == TaskPhase::Failed) return ExitCodes::ForFailure(tracker.FailureCode());
    }
    return kExitFailed;
}

int Downloads::PrepareControlFiles(std::string& text) {
    ControlResume resume;
    std::string error;
    switch (m_controls.Prepare(m_config.folder, m_requests, m_names, resume, error)) {
    case ControlVerdict::Busy:
        Error("tavre-get: " + error + "; nothing was changed");
        return kExitUsage;
    case ControlVerdict::Failed:
        Error("tavre-get: " + error);
        return kExitFailed;
    case ControlVerdict::Ok:
        break;
    }
    for (const std::string& note : resume.notes) Error("tavre-get: " + note);
    for (const auto& saved : resume.saved) {
        // Saved by a run cut short just after its file took its name: that run checked it.
        CompletedTask done;
        done.path = saved.first;
        done.nSize = saved.second;
        m_outcome.completed.push_back(done);
        Info("Saved " + done.path + " (" + TextFormat::Bytes(done.nSize) + "), by an earlier run of this command");
    }
    text = resume.loadText;
    m_nTasksInSession = resume.nLoad;
    m_requests = resume.remaining;
    return kExitOk;
}

size_t Downloads::ActiveCount() const {
    size_t n = 0;
    for (uint32_t id : m_live) {
        const TaskTracker& tracker = *m_trackers.at(id);
        if (!tracker.Finished() && !tracker.Paused() && !m_queue.Waiting(id)) ++n;
    }
    return n;
}

void Downloads::Schedule() {
    // A load under way still adds its tasks to the queue.
    if (m_bLoadPending || m_nSignals > 0) return;
    for (size_t room = m_queue.Room(ActiveCount()); room > 0 && !m_queue.Empty(); --room) {
        if (m_queue.HasStart()) {
            const uint32_t id = m_queue.PopStart();
            TaskTracker* tracker = Find(id);
            if (!tracker || tracker->Finished()) continue;
            StartTracked(*tracker);
            continue;
        }
        if (!CanAddIn(m_queue.Adds().front().folder)) return;
        Add(m_queue.PopAdd());
    }
}

// The server's file changed under a running download, whose bytes the engine has
// discarded: one fresh start is what the user would do by hand.
bool Downloads::RestartInOneStream(TaskTracker& tracker) {
    if (tracker.Finished() || !m_oneStream.insert(tracker.Id()).second) return false;
    Error("tavre-get: " + UrlCheck::Masked(tracker.Url()) +
                    ": the server ignores byte ranges; fetching the file in one stream");
    m_engine.StartTask(tracker.Id());
    tracker.OnStartPosted(Clock::now());
    return true;
}

bool Downloads::RestartAfterChange(TaskTracker& tracker) {
    if (tracker.Finished() || !m_restarted.insert(tracker.Id()).second) return false;
    Error("tavre-get: " + UrlCheck::Masked(tracker.Url()) + ": the file on the server changed; starting over");
    m_engine.StartTask(tracker.Id());
    tracker.OnStartPosted(Clock::now());
    return true;
}
