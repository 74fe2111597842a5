/*
 * Runs a download queue on top of the engine from one controller thread. Run takes the engine's
 * events, starts queued entries while slots are free, samples progress, saves the session and then
 * tells observers what changed. Calls from other threads mostly just change an entry's phase under
 * m_mutex, and the next pass of Run acts on it; pausing and removing also reach the engine
 * directly. The observer list has a mutex of its own, so that events go out without m_mutex. Start
 * has to succeed before Run, because it creates the engine and loads the session.
 */
#include "daemon/EngineDownloads.h"

#include "os/SessionFile.h"
#include "rpc/Gid.h"
#include "run/Checksum.h"
#include "run/ExitCodes.h"

#include <json/json.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>

#ifndef TAVRE_GET_VERSION
#define TAVRE_GET_VERSION "0"
#endif

namespace {

namespace fs = std::filesystem;

// Custom value set on each engine task that becomes ready. It is the only link between a task in
// the engine's saved list and its entry in the session file, because MapLoadedTasks matches on it.
constexpr const char* kGidKey = "rpc-gid";
// Marks a session file as the daemon's own: LoadSession refuses a file in which this key is not an
// integer.
constexpr const char* kFormatKey = "tavre-get-daemon";
// Longest wait for an engine event in Run, and so about the longest time before a change made by
// another thread, such as a new queued entry, is noticed.
constexpr auto kTick = std::chrono::milliseconds(200);
constexpr auto kSaveEvery = std::chrono::seconds(1);
constexpr auto kStopWait = std::chrono::seconds(5);

// Ids start at a random point, so that a GID from an earlier daemon rarely names another
// download of this one.
DownloadId FirstId() {
    std::random_device device;
    const DownloadId id = (static_cast<DownloadId>(device()) << 20) ^ device();
    // The shifted value can fill 52 bits; the mask keeps 48, which leaves a wide margin before
    // m_nextId++ could overflow. Setting the lowest bit rules out an id of 0.
    return (id & 0x0000FFFFFFFFFFFFull) | 1;
}

bool Parse(const std::string& text, Json::Value& out) {
    Json::CharReaderBuilder builder;
    // jsoncpp throws when the nesting goes past this limit instead of returning false, which is
    // why the parse sits in a try block.
    builder["stackLimit"] = 200;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
    } catch (const std::exception&) {
        return false;
    }
}

std::string Write(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = " ";
    return Json::writeString(builder, value);
}

// Prefers the cause that came with the failure and falls back to the general text for the code.
std::string Describe(HRESULT hr, const tavre::TaskFailure& failure) {
    if (!failure.cause.empty()) return failure.cause;
    return tavre::ResultText(hr);
}

} // namespace

EngineDownloads::EngineDownloads(EngineDownloadsConfig config) : m_config(std::move(config)), m_nextId(FirstId()) {}

EngineDownloads::~EngineDownloads() {
    // The engine is missing when Start could not create it.
    if (m_engine) m_engine.Uninit();
}

// Creates the engine, sets its options, calls Init and only then loads the session, since
// LoadSession hands the saved task list to the running engine. Any failing step returns false with
// its reason in error.
bool EngineDownloads::Start(std::string& error) {
    HRESULT hr = S_OK;
    m_engine = tavre::Engine::Create(&hr);
    if (!m_engine) {
        error = "the engine cannot be created: " + tavre::ResultText(hr);
        return false;
    }
    const std::string agent = m_config.userAgent.empty() ? std::string("tavre-get/") + TAVRE_GET_VERSION : m_config.userAgent;
    // Only a starting value: AddToEngine sets the part count again for each download.
    m_engine.SetOption(OPT_PART_COUNT, m_config.settings.nParts);
    m_engine.SetOption(OPT_RATE_LIMIT, static_cast<uintptr_t>(m_config.settings.u64RateLimit));
    m_engine.SetOption(OPT_KEEP_EXISTING_FILES, 1);
    m_engine.SetOption(OPT_REACHABILITY_PINGS, 0);
    m_engine.SetOption(OPT_FAIL_PERMANENT_AT_ONCE, 1);
    m_engine.SetOption(OPT_ADD_ATTEMPTS, m_config.nTries);
    m_engine.SetOption(OPT_KEEP_FAILED_ADDS, 1);
    m_engine.SetOption(OPT_CREDENTIALS_SAME_ORIGIN, 1);
    m_engine.SetOption(OPT_USER_AGENT, agent);
    hr = m_engine.Init(m_config.folder, m_events.AsCallback());
    if (FAILED(hr)) {
        error = "the engine did not start in " + m_config.folder + ": " + tavre::ResultText(hr);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    return LoadSession(error);
}

// A session file that does not exist is a normal first start and gives an empty queue. One that
// exists but cannot be understood fails the start. The caller holds m_mutex.
bool EngineDownloads::LoadSession(std::string& error) {
    std::string text;
    bool bExists = false;
    if (!SessionFile(m_config.session).Read(text, bExists, error)) return false;
    if (!bExists) return true;
    Json::Value root;
    // isObject has to come first, because jsoncpp does not accept a lookup by name on an array or
    // a number.
    if (!Parse(text, root) || !root.isObject() || !root[kFormatKey].isInt() || !root["downloads"].isArray()) {
        error = m_config.session + " is not a session file of tavre-get --daemon";
        return false;
    }
    for (const Json::Value& d : root["downloads"]) {
        Entry entry;
        if (!d.isObject() || !d["gid"].isString() || !Gid::Parse(d["gid"].asString(), entry.info.id) ||
            !d["uris"].isArray() || d["uris"].empty()) {
            error = m_config.session + " holds a download that cannot be read";
            return false;
        }
        for (const Json::Value& uri : d["uris"]) entry.info.uris.push_back(uri.asString());
        entry.info.dir = d["dir"].asString();
        entry.out = d["out"].asString();
        entry.info.checksum = d["checksum"].asString();
        entry.info.nParts = d["parts"].asUInt();
        // Only the pause is saved, not whether a download was running. One that was active comes
        // back as Queued, and Schedule starts it again.
        entry.phase = d["paused"].asBool() ? Phase::Paused : Phase::Queued;
        // Keeps new ids above all loaded ones: with m_nextId at 5, a loaded id of 16 moves it to
        // 17.
        m_nextId = std::max(m_nextId, entry.info.id + 1);
        // Recorded as already reported, so that the first Notify does not announce the loaded
        // state as a change.
        m_reported[entry.info.id] = entry.phase == Phase::Paused ? DownloadState::Paused : DownloadState::Waiting;
        m_entries.push_back(entry);
    }
    if (root["tasks"].isString() && !root["tasks"].asString().empty()) {
        // The result arrives later as EVT_LOAD_RESULT. Until then the flag holds back Schedule,
        // which would otherwise add downloads again that the engine is about to bring back, and
        // WriteSession.
        m_bLoadPending = true;
        m_engine.LoadTaskList(root["tasks"].asString());
    }
    return true;
}

// Ties the tasks that the engine has loaded to the session's entries through their GIDs. An entry
// without a task stays outside the engine and is added afresh by Schedule.
void EngineDownloads::MapLoadedTasks() {
    m_bLoadPending = false;
    for (const uint32_t nTask : m_engine.TaskIds()) {
        const tavre::Task task = m_engine.GetTask(nTask);
        DownloadId id = 0;
        if (!Gid::Parse(task.CustomValue(kGidKey), id)) continue;
        Entry* entry = ById(id);
        // A task whose download is not in the session is left alone, and of two tasks with the
        // same GID the first one wins.
        if (entry == nullptr || entry->bInEngine) continue;
        entry->nTask = nTask;
        entry->bInEngine = true;
        // The bytes fetched earlier become the baseline, so that Sample does not take them for new
        // progress.
        entry->nLastBytes = task.DownloadedBytes();
        if (task.Status() == TASK_STATUS_COMPLETE) entry->phase = Phase::Complete;
    }
}

// Builds the file from two halves that GIDs tie together: the daemon's own entries and the
// engine's task list as text. The caller holds m_mutex.
std::string EngineDownloads::SessionText() const {
    Json::Value root(Json::objectValue);
    root[kFormatKey] = 1;
    root["downloads"] = Json::Value(Json::arrayValue);
    for (const Entry& e : m_entries) {
        // Stopped downloads are not saved, so a restart forgets them.
        if (e.phase == Phase::Complete || e.phase == Phase::Failed || e.phase == Phase::Removed) continue;
        Json::Value d(Json::objectValue);
        d["gid"] = Gid::Format(e.info.id);
        for (const std::string& uri : e.info.uris) d["uris"].append(uri);
        d["dir"] = e.info.dir;
        d["out"] = e.out;
        d["checksum"] = e.info.checksum;
        d["parts"] = e.info.nParts;
        d["paused"] = e.phase == Phase::Paused;
        root["downloads"].append(d);
    }
    std::string tasks;
    // Without this key the next start loads the entries alone and adds each of them to the engine
    // as new.
    if (SUCCEEDED(m_engine.GetTaskList(&tasks))) root["tasks"] = tasks;
    return Write(root);
}

bool EngineDownloads::WriteSession(std::string& error) {
    // A save now would replace a file that has the full task list with one that lacks it. The skip
    // counts as success, and m_bDirty stays set for a later pass.
    if (m_bLoadPending) return true;  // the loaded tasks are not in the engine's list yet
    m_lastSave = Clock::now();
    m_bDirty = false;
    return SessionFile(m_config.session).Write(SessionText(), error);
}

// nTask means something only with bInEngine: an entry that is still queued has a 0 there. Like
// that of ById, the pointer leads into m_entries and is valid only until an entry is added or
// erased, so callers keep m_mutex for as long as they use it.
EngineDownloads::Entry* EngineDownloads::ByTask(uint32_t nTask) {
    for (Entry& e : m_entries)
        if (e.bInEngine && e.nTask == nTask) return &e;
    return nullptr;
}

EngineDownloads::Entry* EngineDownloads::ById(DownloadId id) {
    for (Entry& e : m_entries)
        if (e.info.id == id) return &e;
    return nullptr;
}

const EngineDownloads::Entry* EngineDownloads::ById(DownloadId id) const {
    for (const Entry& e : m_entries)
        if (e.info.id == id) return &e;
    return nullptr;
}

// Only queues the download; the engine hears of it when Run's thread reaches Schedule. Checks and
// folder creation come before the lock, so that a slow disk does not hold up the controller.
HRESULT EngineDownloads::Add(const DownloadSpec& spec, DownloadId& id, std::string& error) {
    // spec.uris must not be empty. Only this first address is checked, and only the first is
    // passed to the engine later; the others are kept and saved.
    const std::string& url = spec.uris.front();
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
        error = "not an http:// or https:// URL: " + url;
        return E_INVALIDARG;
    }
    std::error_code ec;
    // The name asked for may contain folders: dir "/data" with out "sub/file.iso" gives
    // "/data/sub". Without a name, the download folder itself is made.
    const fs::path folder = (fs::u8path(spec.dir.empty() ? m_config.folder : spec.dir) / fs::u8path(spec.out)).parent_path();
    fs::create_directories(spec.out.empty() ? fs::u8path(spec.dir.empty() ? m_config.folder : spec.dir) : folder, ec);
    if (ec) {
        error = "cannot make the folder: " + ec.message();
        return E_ACCESSDENIED;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry entry;
    entry.info.id = id = m_nextId++;
    entry.info.uris = spec.uris;
    entry.info.dir = spec.dir.empty() ? m_config.folder : spec.dir;
    entry.info.checksum = spec.checksum;
    // Zero connections means the default, copied now: a later change of settings does not touch
    // downloads that are already in the list.
    entry.info.nParts = spec.nConnections != 0 ? spec.nConnections : m_config.settings.nParts;
    entry.out = spec.out;
    entry.phase = spec.bPaused ? Phase::Paused : Phase::Queued;
    // Set to Waiting even for a download added as paused, so that the next Notify sees a change
    // and sends its Pause event.
    m_reported[id] = DownloadState::Waiting;
    m_entries.push_back(entry);
    m_bDirty = true;
    return S_OK;
}

// Folder and part count are options of the whole engine, not arguments of AddTask, so they must be
// set right before it and stay unchanged while the add is under way. m_bAddInFlight guards that.
void EngineDownloads::AddToEngine(Entry& entry) {
    const fs::path target = fs::u8path(entry.info.dir) / fs::u8path(entry.out);
    // "/data" and "sub/file.iso" become folder "/data/sub" and name "file.iso". Without a name
    // asked for, an empty one is passed.
    const std::string folder = entry.out.empty() ? entry.info.dir : target.parent_path().u8string();
    const std::string name = entry.out.empty() ? std::string() : target.filename().u8string();
    ChecksumSpec checksum;
    if (!entry.info.checksum.empty()) Checksum::Parse(entry.info.checksum, checksum);
    m_engine.SetOption(OPT_DOWNLOAD_FOLDER, folder);
    m_engine.SetOption(OPT_PART_COUNT, entry.info.nParts);
    uint32_t nTask = 0;
    // Only an MD5 digest goes to the engine; other algorithms are left to VerifyChecksum once the
    // file is complete.
    const HRESULT hr = m_engine.AddTask(entry.info.uris.front(), &nTask, checksum.IsMd5() ? checksum.hex : "", name);
    // An add refused at once leaves bInEngine false and m_bAddInFlight clear, so the next queued
    // download can go ahead.
    if (FAILED(hr)) {
        entry.phase = Phase::Failed;
        entry.info.hrError = hr;
        entry.info.nExitCode = ExitCodes::ForFailure(hr);
        entry.info.errorMessage = tavre::ResultText(hr);
        return;
    }
    entry.nTask = nTask;
    entry.bInEngine = true;
    entry.phase = Phase::Adding;
    m_bAddInFlight = true;
}

// Fills free slots in the order in which downloads were added. With nMaxConcurrent 3 and two
// downloads running, it starts one more and stops. An entry being added takes a slot too. The
// count starts afresh on each call, so a slot lost to a failed add is free again on the next pass.
void EngineDownloads::Schedule() {
    if (m_bLoadPending) return;
    size_t nRunning = 0;
    for (const Entry& e : m_entries)
        if (e.phase == Phase::Adding || e.phase == Phase::Running) ++nRunning;
    for (Entry& e : m_entries) {
        if (nRunning >= m_config.settings.nMaxConcurrent) break;
        if (e.phase != Phase::Queued) continue;
        // A task that the engine already knows, resumed or loaded from the session, only needs a
        // start.
        if (e.bInEngine) {
            m_engine.StartTask(e.nTask);
            e.phase = Phase::Running;
        } else if (!m_bAddInFlight) {
            AddToEngine(e);  // one at a time: the engine reads its folder when the add runs
        } else {
            // Stopping here, not skipping ahead, keeps later downloads from overtaking this one.
            break;
        }
        ++nRunning;
        m_bDirty = true;
    }
}

// Runs after the phase has become Complete and turns it into Failed when the file cannot be read
// or its digest differs. MD5 is skipped, since AddToEngine gave it to the engine.
void EngineDownloads::VerifyChecksum(Entry& entry) {
    ChecksumSpec spec;
    // Checksum::Parse returns an error text, so an empty result means success.
    if (entry.info.checksum.empty() || !Checksum::Parse(entry.info.checksum, spec).empty() || spec.IsMd5()) return;
    std::string hex, error;
    if (!Checksum::OfFile(entry.info.path, spec.algorithm, hex, error)) {
        entry.phase = Phase::Failed;
        entry.info.nExitCode = ExitCodes::kFile;
        entry.info.errorMessage = "cannot read " + entry.info.path + ": " + error;
    } else if (hex != spec.hex) {
        entry.phase = Phase::Failed;
        entry.info.nExitCode = ExitCodes::kChecksum;
        entry.info.errorMessage = spec.DisplayName() + " mismatch: expected " + spec.hex + ", got " + hex;
    }
}

void EngineDownloads::OnStatus(Entry& entry, uint32_t nStatus, HRESULT hr, const tavre::TaskFailure& failure) {
    // Events can still arrive after Remove; they must not turn a removed download into a complete
    // or failed one.
    if (entry.phase == Phase::Removed) return;
    if (nStatus == TASK_STATUS_COMPLETE) {
        const tavre::Task task = m_engine.GetTask(entry.nTask);
        entry.info.path = (fs::u8path(task.FilePath()) / fs::u8path(task.FileName())).u8string();
        // Sample passes over complete entries, so the final sizes have to be set here.
        entry.info.nTotalLength = entry.info.nCompletedLength = task.FileSize();
        entry.phase = Phase::Complete;
        VerifyChecksum(entry);
    } else if (nStatus == TASK_STATUS_ERROR) {
        entry.phase = Phase::Failed;
        entry.info.hrError = hr;
        entry.info.nExitCode = ExitCodes::ForFailure(hr);
        entry.info.errorMessage = Describe(hr, failure);
    }
    m_bDirty = true;
}

// Applies one engine event to the entry it belongs to. Run calls it with m_mutex held.
void EngineDownloads::OnEvent(const tavre::Event& event) {
    if (event.event == EVT_LOAD_RESULT) {
        MapLoadedTasks();
        return;
    }
    Entry* entry = ByTask(event.TaskId());
    if (entry == nullptr) return;
    // True while this entry's own add is under way, also when Pause has already moved it to
    // Paused. Events of other entries must not release m_bAddInFlight.
    const bool bWasAdd = entry->phase == Phase::Adding || (entry->bPauseWanted && m_bAddInFlight);
    switch (event.event) {
    case EVT_TASK_READY:
        if (bWasAdd) m_bAddInFlight = false;
        // Stored in the task so that it travels in the engine's list and a later start can match
        // the two.
        tavre::Task(m_engine.GetTask(entry->nTask)).SetCustomValue(kGidKey, Gid::Format(entry->info.id));
        // A download paused during its add is not started here. It stays in the engine, and after
        // a Resume Schedule starts it.
        if (entry->phase == Phase::Adding) {
            m_engine.StartTask(entry->nTask);
            entry->phase = Phase::Running;
        }
        entry->bPauseWanted = false;
        break;
    case EVT_STATUS_CHANGED:
        // A failed add reports an error status instead of becoming ready. The flag has to be
        // released here as well, or no further download would be added.
        if (event.param2 == TASK_STATUS_ERROR && bWasAdd) m_bAddInFlight = false;
        OnStatus(*entry, static_cast<uint32_t>(event.param2), event.result, event.failure);
        break;
    case EVT_START_RESULT:
        // Nothing left to fetch means that the file is already whole, so it takes the normal path
        // for completion, digest check included.
        if (!event.IsPartMessage() && event.result == E_MBD_NOTHING_TO_DOWNLOAD)
            OnStatus(*entry, TASK_STATUS_COMPLETE, S_OK, tavre::TaskFailure());
        break;
    default:
        break;
    }
}

// Copies size, bytes, connections and path from the engine into each unfinished entry and works
// out its speed. The caller holds m_mutex.
void EngineDownloads::Sample() {
    const Clock::time_point now = Clock::now();
    for (Entry& e : m_entries) {
        if (!e.bInEngine || e.phase == Phase::Complete || e.phase == Phase::Failed || e.phase == Phase::Removed) continue;
        const tavre::Task task = m_engine.GetTask(e.nTask);
        if (!task) continue;
        const int64_t bytes = task.DownloadedBytes();
        e.info.nTotalLength = task.FileSize();
        e.info.nCompletedLength = bytes;
        e.info.nConnections = task.UInt32(PROP_CONNECTED_PARTS);
        if (!task.FileName().empty())
            e.info.path = (fs::u8path(task.FilePath()) / fs::u8path(task.FileName())).u8string();
        const double seconds = std::chrono::duration<double>(now - e.lastSample).count();
        // The first sample has no earlier time to compare with and only sets the baseline.
        if (e.lastSample != Clock::time_point{} && seconds > 0) {
            // A byte count that falls gives 0, not a negative speed. With an old speed of 1000 and
            // an instant one of 2000, the result is 600 + 800 = 1400.
            const double instant = static_cast<double>(std::max<int64_t>(0, bytes - e.nLastBytes)) / seconds;
            e.speed = e.speed * 0.6 + instant * 0.4;  // smoothed over about a second
        }
        if (bytes != e.nLastBytes) m_bDirty = true;
        e.nLastBytes = bytes;
        e.lastSample = now;
        if (e.phase != Phase::Running) e.speed = 0;
    }
}

// The only place that sets info.state: it is derived from the phase in the returned copy, so
// e.info.state itself must not be relied on. An entry being added already counts as active.
DownloadInfo EngineDownloads::InfoOf(const Entry& e) const {
    DownloadInfo info = e.info;
    switch (e.phase) {
    case Phase::Queued: info.state = DownloadState::Waiting; break;
    case Phase::Adding:
    case Phase::Running: info.state = DownloadState::Active; break;
    case Phase::Paused: info.state = DownloadState::Paused; break;
    case Phase::Complete: info.state = DownloadState::Complete; break;
    case Phase::Failed: info.state = DownloadState::Error; break;
    case Phase::Removed: info.state = DownloadState::Removed; break;
    }
    info.nDownloadSpeed = info.state == DownloadState::Active ? static_cast<uint64_t>(e.speed) : 0;
    if (info.state != DownloadState::Active) info.nConnections = 0;
    return info;
}

// Compares each state with the one last reported. Only the state at the time of the call counts: a
// download that starts and finishes within one pass gives a Complete event and no Start.
void EngineDownloads::Notify() {
    std::vector<std::pair<DownloadEvent, DownloadId>> events;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Entry& e : m_entries) {
            const DownloadState now = InfoOf(e).state;
            DownloadState& before = m_reported[e.info.id];
            if (now == before) continue;
            before = now;
            switch (now) {
            case DownloadState::Active: events.emplace_back(DownloadEvent::Start, e.info.id); break;
            case DownloadState::Paused: events.emplace_back(DownloadEvent::Pause, e.info.id); break;
            case DownloadState::Removed: events.emplace_back(DownloadEvent::Stop, e.info.id); break;
            case DownloadState::Complete: events.emplace_back(DownloadEvent::Complete, e.info.id); break;
            case DownloadState::Error: events.emplace_back(DownloadEvent::Error, e.info.id); break;
            // No event, but the state has been recorded above, so that the next start is reported
            // again.
            case DownloadState::Waiting: break;
            }
        }
    }
    // m_mutex is free by now, so an observer may call Find or Snapshot from its callback. It must
    // not call AddObserver or RemoveObserver there, since this mutex is held during delivery and
    // is not recursive.
    std::lock_guard<std::mutex> lock(m_observerMutex);
    for (const auto& [event, id] : events)
        for (DownloadObserver* o : m_observers) o->OnDownloadEvent(event, id);
}

void EngineDownloads::Run() {
    while (m_nShutdown.load() == 0) {
        tavre::Event event;
        // Waits without m_mutex, which lets calls from other threads in between passes.
        const bool bGot = m_events.Wait(event, kTick);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (bGot) OnEvent(event);
            while (m_events.Wait(event, std::chrono::milliseconds(0))) OnEvent(event);
            // After the events, so that slots freed by finished downloads are filled in the same
            // pass.
            Schedule();
            Sample();
            std::string error;
            if (m_bDirty && Clock::now() - m_lastSave >= kSaveEvery) WriteSession(error);
        }
        Notify();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string error;
    WriteSession(error);
    // A forced shutdown (2) keeps the save above and skips the orderly stop.
    if (m_nShutdown.load() == 1) {
        // Every running download released and written as paused, the list saved once more.
        m_engine.StopAllTasks(true);
        const Clock::time_point until = Clock::now() + kStopWait;
        tavre::Event event;
        while (Clock::now() < until && m_events.Wait(event, std::chrono::milliseconds(100))) {
            // Events no longer reach the entries here, so their phases stay as they were: a
            // download that was running is saved as not paused, and the next start queues it
            // again.
            if (event.event != EVT_STOP_ALL_RESULT) continue;
            WriteSession(error);
            break;
        }
    }
}

// The force argument has no effect. A queued download changes only its phase, a running one is
// also paused in the engine, and one that is already paused or stopped gives E_FAIL.
HRESULT EngineDownloads::Pause(DownloadId id, bool) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry* e = ById(id);
    if (e == nullptr) return E_INVALIDARG;
    if (e->phase == Phase::Running || e->phase == Phase::Adding) {
        // Tells OnEvent that the add still has to be finished although the phase no longer says
        // Adding.
        if (e->phase == Phase::Adding) e->bPauseWanted = true;
        m_engine.PauseTask(e->nTask);
    } else if (e->phase != Phase::Queued) {
        return E_FAIL;
    }
    e->phase = Phase::Paused;
    m_bDirty = true;
    return S_OK;
}

// Puts the download back in the queue; Schedule starts it when a slot is free. Refused while its
// add is still running, because the task is not ready to be started.
HRESULT EngineDownloads::Resume(DownloadId id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry* e = ById(id);
    if (e == nullptr) return E_INVALIDARG;
    if (e->phase != Phase::Paused || e->bPauseWanted) return E_FAIL;
    e->phase = Phase::Queued;
    m_bDirty = true;
    return S_OK;
}

HRESULT EngineDownloads::Remove(DownloadId id, bool) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry* e = ById(id);
    if (e == nullptr) return E_INVALIDARG;
    if (e->phase == Phase::Complete || e->phase == Phase::Failed || e->phase == Phase::Removed) return E_FAIL;
    if (e->bInEngine) m_engine.RemoveTask(e->nTask);
    // The entry stays in the list as Removed, so that clients can still see it until it is
    // forgotten.
    e->phase = Phase::Removed;
    m_bDirty = true;
    return S_OK;
}

// Collects the ids first, because Pause takes m_mutex itself. Downloads that cannot be paused are
// passed over, and one added in the meantime is not paused.
void EngineDownloads::PauseAll(bool bForce) {
    std::vector<DownloadId> ids;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Entry& e : m_entries) ids.push_back(e.info.id);
    }
    for (const DownloadId id : ids) Pause(id, bForce);
}

void EngineDownloads::ResumeAll() {
    std::vector<DownloadId> ids;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Entry& e : m_entries) ids.push_back(e.info.id);
    }
    for (const DownloadId id : ids) Resume(id);
}

HRESULT EngineDownloads::ChangeParts(DownloadId id, uint32_t nParts) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry* e = ById(id);
    if (e == nullptr) return E_INVALIDARG;
    e->info.nParts = nParts;  // from its next add; a task in the engine keeps its parts
    m_bDirty = true;
    return S_OK;
}

// Takes only stopped downloads; an unfinished one has to be removed first. The session need not be
// marked as changed, since SessionText leaves such entries out anyway.
HRESULT EngineDownloads::Forget(DownloadId id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.info.id == id; });
    if (it == m_entries.end()) return E_INVALIDARG;
    if (it->phase != Phase::Complete && it->phase != Phase::Failed && it->phase != Phase::Removed) return E_FAIL;
    m_entries.erase(it);
    m_reported.erase(id);
    return S_OK;
}

void EngineDownloads::ForgetStopped() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                   [](const Entry& e) {
                                       return e.phase == Phase::Complete || e.phase == Phase::Failed ||
                                              e.phase == Phase::Removed;
                                   }),
                    m_entries.end());
}

// Active downloads come first, then waiting and paused ones, then stopped ones, each group in the
// order added. If the first is complete, the second active and the third paused, the result is
// second, third, first.
std::vector<DownloadInfo> EngineDownloads::Snapshot() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<DownloadInfo> active, waiting, stopped;
    for (const Entry& e : m_entries) {
        const DownloadInfo info = InfoOf(e);
        if (info.state == DownloadState::Active) active.push_back(info);
        else if (info.state == DownloadState::Waiting || info.state == DownloadState::Paused) waiting.push_back(info);
        else stopped.push_back(info);
    }
    active.insert(active.end(), waiting.begin(), waiting.end());
    active.insert(active.end(), stopped.begin(), stopped.end());
    return active;
}

bool EngineDownloads::Find(DownloadId id, DownloadInfo& out) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const Entry* e = ById(id);
    if (e == nullptr) return false;
    out = InfoOf(*e);
    return true;
}

GlobalSettings EngineDownloads::Settings() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_config.settings;
}

// The rate limit takes effect at once, and if the engine refuses it, no setting changes. A lower
// nMaxConcurrent stops nothing that runs; it only keeps Schedule from starting more.
HRESULT EngineDownloads::ChangeSettings(const GlobalSettings& settings) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const HRESULT hr = m_engine.SetOption(OPT_RATE_LIMIT, static_cast<uintptr_t>(settings.u64RateLimit));
    if (FAILED(hr)) return hr;
    m_config.settings = settings;
    return S_OK;
}

// Writes at once, without regard to m_bDirty or the interval between saves.
bool EngineDownloads::SaveSession(std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return WriteSession(error);
}

void EngineDownloads::Shutdown(bool bForce) {
    int expected = 0;
    // Only the first call counts: a forced shutdown after an orderly one changes nothing. Run sees
    // the flag at its next pass.
    m_nShutdown.compare_exchange_strong(expected, bForce ? 2 : 1);
}

void EngineDownloads::AddObserver(DownloadObserver* pObserver) {
    std::lock_guard<std::mutex> lock(m_observerMutex);
    m_observers.push_back(pObserver);
}

// Waits for a delivery in progress, so once it returns the observer is not called again.
void EngineDownloads::RemoveObserver(DownloadObserver* pObserver) {
    std::lock_guard<std::mutex> lock(m_observerMutex);
    m_observers.erase(std::remove(m_observers.begin(), m_observers.end(), pObserver), m_observers.end());
}
