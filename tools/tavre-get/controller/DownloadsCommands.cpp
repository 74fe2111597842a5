// Downloads: the commands other threads give it, its observers, and the snapshot it
// publishes. The run itself is in Downloads.cpp.
#include "controller/Downloads.h"

#include "cli/CommandLine.h"
#include "cli/UrlCheck.h"
#include "os/TargetFile.h"
#include "run/ExitCodes.h"
#include "session/SessionTasks.h"

#include <algorithm>

namespace {

// Carries out the commands that other threads give the downloads and publishes the state those
// threads read. Each command is a lambda passed through Invoke, so the Do functions change the
// entries, trackers and queue without a lock; m_snapshotMutex guards just the published snapshot
// and settings. A download keeps one entry under its DownloadId, and beside it is parked, queued
// for its add, or held by a tracker once the engine has a task for it. Commands look in those
// three places to learn what can be done, and Publish merges them into the list that Snapshot and
// Find read.
bool PartsInRange(uint32_t nParts) { return nParts >= 1 && nParts <= CommandLine::kMaxParts; }

} // namespace

HRESULT Downloads::Invoke(std::function<HRESULT()> fn) { return m_commands.Invoke(std::move(fn)); }

void Downloads::AddObserver(DownloadsObserver* pObserver) { m_observers.Add(pObserver); }

void Downloads::RemoveObserver(DownloadsObserver* pObserver) {
    m_observers.Remove(pObserver);
    // A step that took the list before has ended once a command has run.
    if (m_commands.Running()) Invoke([] { return S_OK; });
}

HRESULT Downloads::Add(const DownloadSpec& spec, DownloadId& id, std::string& error) {
    // The command may run after this returns (see Invoke): it owns what it fills.
    auto result = std::make_shared<std::pair<DownloadId, std::string>>();
    // spec is captured by value for the same reason as result: the caller's reference may be gone
    // when the lambda runs.
    const HRESULT hr = Invoke([this, spec, result] { return DoAdd(spec, result->first, result->second); });
    // S_FALSE means the add is still queued, so there is no id to hand back yet.
    id = hr == S_FALSE ? 0 : result->first;
    error = hr == E_ABORT ? std::string("the downloads are ending") : result->second;
    return hr;
}

HRESULT Downloads::Pause(DownloadId id) {
    return Invoke([this, id] { return DoPause(id); });
}

HRESULT Downloads::Resume(DownloadId id) {
    return Invoke([this, id] { return DoResume(id); });
}

HRESULT Downloads::Remove(DownloadId id) {
    return Invoke([this, id] { return DoRemove(id); });
}

HRESULT Downloads::Forget(DownloadId id) {
    return Invoke([this, id] { return DoForget(id); });
}

// Each download the command applies to; those it does not apply to are left as they are.
HRESULT Downloads::PauseAll() {
    return Invoke([this] {
        std::vector<DownloadId> ids;
        for (const auto& entry : m_entries) ids.push_back(entry.first);
        // The result is dropped, so one refusal (a finished download gives E_FAIL) does not keep
        // the later ones from being paused.
        for (DownloadId id : ids) DoPause(id);
        return S_OK;
    });
}

HRESULT Downloads::ResumeAll() {
    return Invoke([this] {
        std::vector<DownloadId> ids;
        for (const auto& entry : m_entries) ids.push_back(entry.first);
        // m_entries is sorted by id, so downloads are put back in the queue in the order of their
        // ids.
        for (DownloadId id : ids) DoResume(id);
        return S_OK;
    });
}

HRESULT Downloads::ForgetEnded() {
    return Invoke([this] {
        // The ids are copied first because DoForget erases from m_entries, which would break an
        // iterator walking that map.
        std::vector<DownloadId> ids;
        for (const auto& entry : m_entries) ids.push_back(entry.first);
        for (DownloadId id : ids) DoForget(id);
        return S_OK;
    });
}

HRESULT Downloads::ChangeParts(DownloadId id, uint32_t nParts) {
    return Invoke([this, id, nParts] {
        // Zero is refused here, although DoAdd accepts it as "no choice made".
        if (!PartsInRange(nParts)) return E_INVALIDARG;
        const auto entry = m_entries.find(id);
        if (entry == m_entries.end() || entry->second.bRemoved) return E_INVALIDARG;
        // The engine fixes a download's parts when it adds it.
        if (TrackerOf(id)) return E_FAIL;
        entry->second.spec.nConnections = nParts;
        return S_OK;
    });
}

HRESULT Downloads::ChangeSettings(const GlobalSettings& settings) {
    return Invoke([this, settings] { return DoChangeSettings(settings); });
}

GlobalSettings Downloads::Settings() const {
    // Reads the copy DoChangeSettings left under the lock, so the caller does not wait for the
    // controller's step to end.
    std::lock_guard<std::mutex> lock(m_snapshotMutex);
    return m_settings;
}

HRESULT Downloads::SaveSession(std::string& error) {
    auto text = std::make_shared<std::string>();
    const HRESULT hr = Invoke([this, text] {
        if (!m_engine) return E_FAIL;
        // SaveNow returns nothing, so a failure shows only in m_lastSaveError. It is cleared
        // first, or an older failure would be taken for one of this save.
        m_lastSaveError.clear();
        SaveNow();
        *text = m_lastSaveError;
        return text->empty() ? S_OK : E_FAIL;
    });
    error = hr == E_ABORT ? std::string("the downloads are ending") : *text;
    return hr;
}

void Downloads::Stop(bool bQuick) {
    // Set before m_bStopAsked, so a controller that sees the stop also sees that it is a quick
    // one. Wake comes last, when both flags can be read. This does not go through Invoke: Stop
    // returns without waiting for the end.
    if (bQuick) m_bQuickStop = true;
    m_bStopAsked = true;
    m_events.Wake();
}

std::vector<DownloadInfo> Downloads::Snapshot() const {
    std::lock_guard<std::mutex> lock(m_snapshotMutex);
    return m_snapshot;
}

bool Downloads::Find(DownloadId id, DownloadInfo& out) const {
    // Answers from the last Publish, so a download added since then is not found yet. out is left
    // untouched when the answer is false.
    std::lock_guard<std::mutex> lock(m_snapshotMutex);
    for (const DownloadInfo& info : m_snapshot) {
        if (info.id != id) continue;
        out = info;
        return true;
    }
    return false;
}

HRESULT Downloads::DoAdd(const DownloadSpec& spec, DownloadId& id, std::string& error) {
    // All checks that can refuse the add come before the first change to m_checks, m_sources,
    // m_entries or the queue, so a refused add leaves no half-made download in them.
    if (spec.uris.empty()) {
        error = "no URL";
        return E_INVALIDARG;
    }
    DownloadRequest request;
    // Prepare answers with the problem as text, empty when there is none, and fills in the URL to
    // use. The other checks below that assign to error follow the same pattern.
    error = UrlCheck::Prepare(spec.uris.front(), request.url);
    if (!error.empty()) return E_INVALIDARG;
    // The other URLs are mirrors of the same file.
    for (size_t i = 1; i < spec.uris.size(); ++i) {
        std::string mirror;
        error = UrlCheck::Prepare(spec.uris[i], mirror);
        if (!error.empty()) {
            error = "mirror " + UrlCheck::Masked(spec.uris[i]) + ": " + error;
            return E_INVALIDARG;
        }
        request.mirrors.push_back(mirror);
    }
    if (!spec.out.empty()) {
        error = SessionTasks::NameProblem(spec.out);
        if (!error.empty()) return E_INVALIDARG;
        request.output = spec.out;
    }
    // Zero passes: it stands for the default, and InfoOf then shows m_config.nParts.
    if (spec.nConnections != 0 && !PartsInRange(spec.nConnections)) {
        error = "parts must be 1 to " + std::to_string(CommandLine::kMaxParts);
        return E_INVALIDARG;
    }
    const std::string folder = spec.dir.empty() ? m_config.folder : spec.dir;
    // A session keeps only downloads of its folders: another would make it unusable.
    if (!m_config.session.empty()) {
        std::vector<std::string> folders = m_config.sessionFolders;
        if (folders.empty()) folders.push_back(m_config.folder);
        error = SessionTasks::FolderProblem(folder, folders);
        if (!error.empty()) return E_INVALIDARG;
    }
    if (!TargetFile::CanWriteIn(folder, error)) {
        error = "cannot write in the download folder " + folder + ": " + error;
        return E_INVALIDARG;
    }
    ChecksumSpec checksum;
    if (!spec.checksum.empty()) {
        error = Checksum::Parse(spec.checksum, checksum);
        if (!error.empty()) return E_INVALIDARG;
        // An MD5 travels in its own field of the request. Any other digest is kept as text and,
        // below, also given to m_checks under the prepared URL.
        if (checksum.IsMd5())
            request.md5 = checksum.hex;
        else
            request.checksum = checksum.Text();
    }
    if (!checksum.Empty() && !checksum.IsMd5()) m_checks.Expect(request.url, checksum);
    if (!request.mirrors.empty()) m_sources.Remember(request);
    id = NewEntry(request, folder);
    Entry& entry = m_entries[id];
    // NewEntry filled the entry from the request, with just the first URL. The caller's own list,
    // mirrors included, and the checksum as it was written replace that.
    entry.spec.nConnections = spec.nConnections;
    entry.spec.uris = spec.uris;
    entry.spec.checksum = spec.checksum;
    const QueuedAdd add{request, folder, id};
    if (spec.bPaused) {
        // A parked download is not in the queue, so nothing adds it to the engine until DoResume
        // pushes it there.
        entry.bPaused = true;
        m_parked[id] = add;
    } else {
        m_queue.PushAdd(add);
    }
    // In the session at once: a kill right after the add does not lose it.
    if (!m_config.session.empty()) SaveNow();
    return S_OK;
}

HRESULT Downloads::DoPause(DownloadId id) {
    const auto entry = m_entries.find(id);
    if (entry == m_entries.end() || entry->second.bRemoved) return E_INVALIDARG;
    // Pausing twice is no error: this and the Paused check further down answer S_OK without
    // telling the observers again.
    if (m_parked.count(id)) return S_OK;
    QueuedAdd add;
    // TakeAdd finds the add and takes it out of the queue in one go, so it cannot be both parked
    // and waiting.
    if (m_queue.TakeAdd(id, add)) {
        entry->second.bPaused = true;
        m_parked[id] = add;
        const DownloadInfo info = InfoOf(id, add, DownloadState::Paused);
        Tell([&](DownloadsObserver& o) { o.OnPause(info); });
        return S_OK;
    }
    TaskTracker* tracker = TrackerOf(id);
    if (!tracker) return E_FAIL;
    if (tracker->Paused()) return S_OK;
    // A finished transfer is being checked or named: nothing is left to hold.
    if (tracker->Finished() || tracker->Phase() == TaskPhase::CheckingMd5) return E_FAIL;
    // Set before TagRecord, which writes the tracker's pause into the engine's record, and before
    // the save that follows it. In the other order the session could keep the download as running.
    tracker->SetPaused(true);
    entry->second.bPaused = true;
    // Lets StartTracked tell OnStart again when the download is resumed.
    entry->second.bStarted = false;
    // A download waiting for its turn has only this queued start to lose; the engine is asked to
    // pause just those in phase Starting or Running.
    m_queue.DropStart(tracker->Id());
    // An add under way goes on: its download is held when it would start.
    if (tracker->Phase() == TaskPhase::Starting || tracker->Phase() == TaskPhase::Running)
        m_engine.PauseTask(tracker->Id());
    TagRecord(*tracker);
    if (!m_config.session.empty()) SaveNow();
    const DownloadInfo info = InfoOf(*tracker);
    Tell([&](DownloadsObserver& o) { o.OnPause(info); });
    return S_OK;
}

HRESULT Downloads::DoResume(DownloadId id) {
    const auto entry = m_entries.find(id);
    if (entry == m_entries.end() || entry->second.bRemoved) return E_INVALIDARG;
    const auto parked = m_parked.find(id);
    if (parked != m_parked.end()) {
        // Pushed before the erase, which ends the life of the value parked points to.
        m_queue.PushAdd(parked->second);
        m_parked.erase(parked);
        entry->second.bPaused = false;
        return S_OK;
    }
    TaskTracker* tracker = TrackerOf(id);
    // Unlike a second pause, resuming a download that is not paused is an error.
    if (!tracker || !tracker->Paused() || tracker->Finished()) return E_FAIL;
    tracker->SetPaused(false);
    entry->second.bPaused = false;
    TagRecord(*tracker);
    // An add or a move under way starts the download itself when it ends.
    const bool bMoving = std::find(m_moves.begin(), m_moves.end(), tracker->Id()) != m_moves.end();
    // The start is queued rather than posted to the engine, so a resumed download still counts
    // against the limit of active downloads.
    if (tracker->Phase() != TaskPhase::Adding && !bMoving) m_queue.PushStart(tracker->Id());
    return S_OK;
}

HRESULT Downloads::DoRemove(DownloadId id) {
    const auto entry = m_entries.find(id);
    if (entry == m_entries.end() || entry->second.bRemoved) return E_INVALIDARG;
    QueuedAdd add;
    const auto parked = m_parked.find(id);
    // A download the engine never held is removed by taking it out of m_parked or the queue; add
    // keeps its data for the entry's last state.
    if (parked != m_parked.end()) {
        add = parked->second;
        m_parked.erase(parked);
    } else if (!m_queue.TakeAdd(id, add)) {
        TaskTracker* tracker = TrackerOf(id);
        // A finished download is refused here; DoForget is what drops it.
        if (!tracker || tracker->Finished()) return E_FAIL;
        // The move gives the task a new engine id, so removing the present one would miss it. S_OK
        // here means the removal is noted, not done.
        if (std::find(m_moves.begin(), m_moves.end(), tracker->Id()) != m_moves.end()) {
            entry->second.bRemoveWanted = true;  // once the engine holds it under its new id
            return S_OK;
        }
        RemoveTracked(id, *tracker);
        return S_OK;
    }
    entry->second.bRemoved = true;
    // Once out of the queue and m_parked the download is described by nothing else: Publish lists
    // it from last until DoForget.
    entry->second.last = InfoOf(id, add, DownloadState::Removed);
    const DownloadInfo info = entry->second.last;
    Tell([&](DownloadsObserver& o) { o.OnStop(info); });
    return S_OK;
}

// The engine lets go of the task and keeps its file; its control file and session record go.
void Downloads::RemoveTracked(DownloadId id, TaskTracker& tracker) {
    // Copied because tracker is destroyed by the erase from m_trackers below and must not be used
    // after it.
    const uint32_t nTaskId = tracker.Id();
    m_engine.RemoveTask(nTaskId);
    m_queue.DropStart(nTaskId);
    m_retries.erase(nTaskId);
    m_outageAttempt.erase(nTaskId);
    const auto request = m_adds.find(nTaskId);
    // Control files and session records are keyed by target path, which is the download's own only
    // once it is placed and named. This has to be looked up before m_adds loses the request.
    if ((request == m_adds.end() || request->second.bPlaced) && !tracker.Last().fileName.empty()) {
        m_controls.Remove(tracker.Last().TargetPath());
        m_sessionRecords.erase(tracker.Last().TargetPath());
    }
    Entry& entry = m_entries[id];
    // InfoOf reads the tracker and m_adds, so it runs before both are erased. The state it works
    // out is then replaced, as it knows nothing of removal.
    entry.last = InfoOf(tracker);
    entry.last.state = DownloadState::Removed;
    entry.bRemoved = true;
    m_adds.erase(nTaskId);
    m_order.erase(std::remove(m_order.begin(), m_order.end(), nTaskId), m_order.end());
    m_live.erase(std::remove(m_live.begin(), m_live.end(), nTaskId), m_live.end());
    m_trackers.erase(nTaskId);
    const DownloadInfo info = entry.last;
    Tell([&](DownloadsObserver& o) { o.OnStop(info); });
}

HRESULT Downloads::DoForget(DownloadId id) {
    const auto entry = m_entries.find(id);
    if (entry == m_entries.end()) return E_INVALIDARG;
    TaskTracker* tracker = TrackerOf(id);
    // A finished download not yet reported must stay, since the report of its end still needs the
    // tracker.
    if (tracker && !(tracker->Finished() && tracker->Reported())) return E_FAIL;
    // Without a tracker, only a removed download or one whose last state is Error has ended. A
    // parked or queued one is neither and is refused.
    if (!tracker && !entry->second.bRemoved && entry->second.last.state != DownloadState::Error) return E_FAIL;
    if (tracker) {
        const uint32_t nTaskId = tracker->Id();
        m_adds.erase(nTaskId);
        m_order.erase(std::remove(m_order.begin(), m_order.end(), nTaskId), m_order.end());
        m_live.erase(std::remove(m_live.begin(), m_live.end(), nTaskId), m_live.end());
        m_trackers.erase(nTaskId);
    }
    m_entries.erase(entry);
    return S_OK;
}

HRESULT Downloads::DoChangeSettings(const GlobalSettings& settings) {
    if (settings.nMaxConcurrent < 1 || settings.nMaxConcurrent > CommandLine::kMaxJobs || !PartsInRange(settings.nParts))
        return E_INVALIDARG;
    // Asked first because the engine may refuse: the configuration, the queue and the published
    // settings then all keep their old values. With no engine yet, the limit is just stored in
    // m_config.
    if (m_engine && FAILED(m_engine.SetOption(OPT_RATE_LIMIT, static_cast<uintptr_t>(settings.u64RateLimit))))
        return E_FAIL;
    m_config.u64RateLimit = settings.u64RateLimit;
    m_config.nParts = settings.nParts;
    m_config.nJobs = settings.nMaxConcurrent;
    m_queue.SetMaxActive(settings.nMaxConcurrent);
    // The lock covers m_settings alone, the one value here that other threads read directly.
    std::lock_guard<std::mutex> lock(m_snapshotMutex);
    m_settings = settings;
    return S_OK;
}

DownloadId Downloads::SavedKey(const std::string& text) const {
    // Digits only, and 19 at most: even 9999999999999999999 is below 2^64, so stoull cannot throw.
    // "42" gives 42, while "-1" and "12a" give 0.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    const DownloadId id = std::stoull(text);
    // An id already in use also gives 0, which makes NewEntry hand out a new one instead of
    // overwriting that entry.
    return m_entries.count(id) ? 0 : id;
}

DownloadId Downloads::NewEntry(const DownloadRequest& request, const std::string& folder, DownloadId wanted) {
    const DownloadId id = wanted != 0 ? wanted : m_nNextId;
    // Keeps m_nNextId above every id given out. With 4 next, a wanted 9 makes it 10; a wanted 5
    // after that leaves it at 10.
    m_nNextId = std::max(m_nNextId, id + 1);
    Entry& entry = m_entries[id];
    entry.spec.uris = {request.url};
    entry.spec.dir = folder;
    entry.spec.out = request.output;
    // A checksum text goes before an MD5, and a bare MD5 gets its "md5=" prefix, so the entry
    // holds one form that names its digest.
    entry.spec.checksum = !request.checksum.empty() ? request.checksum
                          : request.md5.empty()     ? std::string()
                                                    : "md5=" + request.md5;
    return id;
}

CustomValues Downloads::SavedValues(DownloadId id, bool bPaused) const {
    if (!m_config.bStayWhenIdle) return {};
    // A download that is not paused still gets the key, with an empty value; PushSaved takes
    // nothing but "1" as paused.
    return {{kKeyValue, std::to_string(id)}, {kPausedValue, bPaused ? "1" : ""}};
}

void Downloads::PushSaved(const SessionAdd& add) {
    const DownloadRequest request{add.url, add.fileName, add.md5, ""};
    std::string saved;
    bool bPaused = false;
    // Keys other than these two are skipped, and a download without them gets a new id and is not
    // paused.
    for (const auto& value : add.custom) {
        if (value.first == kKeyValue) saved = value.second;
        if (value.first == kPausedValue) bPaused = value.second == "1";
    }
    const DownloadId id = NewEntry(request, add.folder, SavedKey(saved));
    const QueuedAdd queued{request, add.folder, id};
    // A run that does not stay ignores a saved pause and queues the download, as a parked one
    // would wait for a Resume.
    if (m_config.bStayWhenIdle && bPaused) {
        m_entries[id].bPaused = true;
        m_parked[id] = queued;
    } else {
        m_queue.PushAdd(queued);
    }
}

void Downloads::PushQueued(const DownloadRequest& request, const std::string& folder) {
    m_queue.PushAdd({request, folder, NewEntry(request, folder)});
}

TaskTracker* Downloads::TrackerOf(DownloadId id) {
    // m_trackers is keyed by the engine's task id, which a move changes, so the lasting DownloadId
    // has to be searched for.
    for (auto& entry : m_trackers) {
        if (entry.second->Key() == id) return entry.second.get();
    }
    return nullptr;
}

// A controller that takes commands keeps each download's id and pause in the engine's
// record, and so in the session, for its next run.
void Downloads::TagRecord(const TaskTracker& tracker) {
    // During the add the record is left alone; StartTracked tags it when the download is due to
    // start.
    if (!m_config.bStayWhenIdle || tracker.Phase() == TaskPhase::Adding) return;
    tavre::Task task = m_engine.GetTask(tracker.Id());
    task.SetCustomValue(kKeyValue, std::to_string(tracker.Key()));
    // Written even when not paused, so that a resume overwrites an earlier "1".
    task.SetCustomValue(kPausedValue, tracker.Paused() ? "1" : "");
}

// Every start of a download goes here: a paused one waits for Resume.
void Downloads::StartTracked(TaskTracker& tracker) {
    // Comes before the pause check, so a download paused during its add has the pause in its
    // record too.
    TagRecord(tracker);
    if (tracker.Paused()) return;
    m_engine.StartTask(tracker.Id());
    tracker.OnStartPosted(Clock::now());
    const auto entry = m_entries.find(tracker.Key());
    // OnStart is told once per start or resume: when a started download is started over without a
    // pause in between, bStarted is still set.
    if (entry == m_entries.end() || entry->second.bStarted) return;
    entry->second.bStarted = true;
    const DownloadInfo info = InfoOf(tracker);
    Tell([&](DownloadsObserver& o) { o.OnStart(info); });
}

DownloadInfo Downloads::InfoOf(const TaskTracker& tracker) const {
    DownloadInfo info;
    info.id = tracker.Key();
    const auto entry = m_entries.find(tracker.Key());
    if (entry != m_entries.end()) {
        info.nNumber = entry->second.nNumber;
        info.uris = entry->second.spec.uris;
        info.dir = entry->second.spec.dir;
        info.checksum = entry->second.spec.checksum;
        info.nParts = entry->second.spec.nConnections;
    }
    if (info.uris.empty()) info.uris = {tracker.Url()};
    if (info.nParts == 0) info.nParts = m_config.nParts;
    const TaskSnapshot& s = tracker.Last();
    const auto request = m_adds.find(tracker.Id());
    // Until it is placed, the engine's name and folder may be temporary ones, so name and path
    // stay empty and dir is the folder asked for.
    const bool bPlaced = request == m_adds.end() || request->second.bPlaced;
    if (bPlaced && !s.fileName.empty()) {
        info.name = s.fileName;
        info.path = s.TargetPath();
        if (!s.filePath.empty()) info.dir = s.filePath;
    }
    const TaskView view = tracker.View();
    info.nTotalLength = view.nFileSize;
    info.nCompletedLength = view.nDownloaded;
    // The last view may still hold the speed from before the pause.
    info.bytesPerSecond = tracker.Paused() ? 0 : view.bytesPerSecond;
    // Rounds to the nearest whole number: 1023.6 becomes 1024.
    info.nDownloadSpeed = static_cast<uint64_t>(info.bytesPerSecond + 0.5);
    info.nConnections = s.nConnectedParts;
    info.httpVersion = s.httpVersion;
    if (m_sources.HasMirrors(tracker.Url()) || s.nSourceCount > 1) info.nSources = s.nSourceCount;
    info.digestSource = s.digestSource;
    info.nPiecesRefetched = s.nPiecesRefetched;
    info.elapsedSeconds = tracker.ElapsedSeconds();
    if (tracker.Phase() == TaskPhase::Failed) {
        info.hrError = tracker.FailureCode();
        info.errorMessage = tracker.FailureText();
        info.nExitCode = ExitCodes::ForFailure(tracker.FailureCode());
    }
    // The order decides. A download that has finished but is not reported falls through, usually
    // to Active, so Complete or Error does not show before its end was reported. Paused goes
    // before Waiting.
    if (tracker.Finished() && tracker.Reported())
        info.state = tracker.Phase() == TaskPhase::Complete ? DownloadState::Complete : DownloadState::Error;
    else if (tracker.Paused())
        info.state = DownloadState::Paused;
    else if (m_queue.Waiting(tracker.Id()))
        info.state = DownloadState::Waiting;
    else
        info.state = DownloadState::Active;
    return info;
}

DownloadInfo Downloads::InfoOf(DownloadId id, const QueuedAdd& add, DownloadState state) const {
    DownloadInfo info;
    info.id = id;
    info.state = state;
    const auto entry = m_entries.find(id);
    if (entry != m_entries.end()) {
        info.uris = entry->second.spec.uris;
        info.checksum = entry->second.spec.checksum;
        info.nParts = entry->second.spec.nConnections;
    }
    if (info.uris.empty()) info.uris = {add.request.url};
    if (info.nParts == 0) info.nParts = m_config.nParts;
    info.dir = add.folder;
    // Nothing is known from the server yet, so this is the name asked for, or empty when none was.
    info.name = add.request.output;
    return info;
}

void Downloads::Publish() {
    // Indexing trackers and queued adds by DownloadId once saves a search through them for each
    // entry below.
    std::map<DownloadId, const TaskTracker*> tracked;
    for (const auto& entry : m_trackers) tracked[entry.second->Key()] = entry.second.get();
    std::map<DownloadId, const QueuedAdd*> queued;
    for (const QueuedAdd& add : m_queue.Adds()) queued[add.nKey] = &add;
    std::vector<DownloadInfo> infos;
    infos.reserve(m_entries.size());
    for (const auto& entry : m_entries) {
        const auto tracker = tracked.find(entry.first);
        const auto waiting = queued.find(entry.first);
        const auto parked = m_parked.find(entry.first);
        // The places are tried from the most current to the least: the tracker's live figures,
        // then the queue, then m_parked. last serves a download that is in none of them, and an
        // entry whose last was never filled (id 0) is left out.
        if (tracker != tracked.end())
            infos.push_back(InfoOf(*tracker->second));
        else if (waiting != queued.end())
            infos.push_back(InfoOf(entry.first, *waiting->second, DownloadState::Waiting));
        else if (parked != m_parked.end())
            infos.push_back(InfoOf(entry.first, parked->second, DownloadState::Paused));
        else if (entry.second.last.id != 0)
            infos.push_back(entry.second.last);
    }
    // The list is built before the lock is taken, so readers wait only for a swap. The old list,
    // now in infos, is freed after the lock is released, because infos was declared first.
    std::lock_guard<std::mutex> lock(m_snapshotMutex);
    m_snapshot.swap(infos);
}

void Downloads::Info(const std::string& line) {
    Tell([&](DownloadsObserver& o) { o.OnMessage(MessageKind::Info, line); });
}

void Downloads::Error(const std::string& line) {
    Tell([&](DownloadsObserver& o) { o.OnMessage(MessageKind::Error, line); });
}

bool Downloads::WantsViews() const { return m_observers.WantsViews(); }
