// The controller of tavre-get's downloads: creates the engine, loads the session, adds
// the URLs, starts each task when it is ready, saves the session, and decides the exit
// status; what happens is told to its observers (the terminal display, --json, the
// daemon's notifications). Everything that talks to the engine happens on the thread that
// runs Execute; the engine's threads only queue notifications (tavre::EventQueue). The
// commands (Add, Pause, Resume, Remove, Change, ...) may come from any thread while it
// runs: each waits until the controller's thread has carried it out, between two of its
// steps (or runs at once before Execute started and on the controller's own thread).
//
// The engine looks at the target file while it adds a task (a file of the right size
// counts as finished, another one is deleted), before the host knows the name. So the
// engine is asked to keep existing files: it adds each task in its real folder under the
// first free name, and tavre-get says so when that is not the name asked for. With
// --overwrite, whose files at the name are replaced, tasks are added in an empty private
// folder instead, and once the name is known the host picks it (TargetNames) and moves
// the task there by removing it and loading its list entry with the new folder and name.
//
// Without a session file each download placed in its folder keeps a control file
// (ControlFileSet), so a plain re-run of the same command continues it. At most nJobs
// downloads run at once; the others wait in a DownloadQueue.
#pragma once
#include "controller/CommandQueue.h"
#include "controller/DownloadsObserver.h"
#include "controller/ObserverList.h"
#include "tasks/AddRetry.h"
#include "run/Checksum.h"
#include "session/ControlFileSet.h"
#include "tasks/DownloadQueue.h"
#include "types/DownloadInfo.h"
#include "types/DownloadRequest.h"
#include "run/FileChecks.h"
#include "engine/HttpSettings.h"
#include "engine/EngineEvent.h"
#include "engine/TaskSnapshot.h"
#include "os/SessionLock.h"
#include "session/SessionJournal.h"
#include "session/SessionTasks.h"
#include "tasks/RequestSources.h"
#include "run/TargetNames.h"
#include "tasks/TaskTracker.h"

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct DownloadsConfig {
    std::string folder;  // absolute; exists
    uint32_t nParts = 10;
    std::vector<std::string> urls;
    std::string md5;     // for the one URL
    std::string output;  // for the one URL
    std::string session; // empty: none
    uint32_t nStallSeconds = 600;
    bool bOverwrite = false;  // replace files found at a download's names
    uint64_t u64RateLimit = 0;  // bytes per second for the whole run; 0: none
    // Where the tasks of a session may be saved; empty: the folder only.
    std::vector<std::string> sessionFolders;
    RetryPolicy retry;
    HttpSettings http;
    ChecksumSpec checksum;  // SHA family, for the one URL; checked by tavre-get
    std::vector<DownloadRequest> inputs;  // more downloads (-i), after the URLs
    uint32_t nJobs = 5;                   // downloads at once
    std::vector<std::string> mirrors;     // further URLs of the one URL's file
    bool bServerDigests = true;           // the engine checks digests servers state
    bool bFollowMetalink = false;         // a downloaded Metalink document's files are fetched too
    // Execute keeps running when every download has ended, until Stop (the daemon).
    bool bStayWhenIdle = false;
};

struct CompletedTask {
    std::string path;
    int64_t nSize = 0;
    bool bMd5Verified = false;
};

struct RunOutcome {
    int nExitCode = 0;
    std::vector<CompletedTask> completed;  // in this run
};

class Downloads {
public:
    static constexpr int kExitOk = 0;
    static constexpr int kExitFailed = 1;
    static constexpr int kExitUsage = 2;
    static constexpr int kExitInterrupted = 130;

    explicit Downloads(DownloadsConfig config);
    ~Downloads();
    Downloads(const Downloads&) = delete;
    Downloads& operator=(const Downloads&) = delete;

    // Runs the downloads on the calling thread until every one has ended (or, with
    // bStayWhenIdle, until Stop), a signal or an unusable session.
    RunOutcome Execute();

    // From any thread. The observer is told from the controller's thread; after
    // RemoveObserver returns it is told nothing more.
    void AddObserver(DownloadsObserver* pObserver);
    void RemoveObserver(DownloadsObserver* pObserver);

    // Commands, from any thread. E_INVALIDARG: no such download (or a bad spec, error
    // says why); E_FAIL: not in its state (a finished download cannot be paused);
    // E_ABORT: the controller has ended. From an observer's call they run once the
    // controller's step ends, and answer S_FALSE (Add: id 0) at once.
    HRESULT Add(const DownloadSpec& spec, DownloadId& id, std::string& error);
    // Keeps the bytes; the download waits until Resume.
    HRESULT Pause(DownloadId id);
    HRESULT Resume(DownloadId id);
    // Stops it and drops its record and control file (its partial file stays); it is
    // listed as Removed until Forget.
    HRESULT Remove(DownloadId id);
    // Drops a download that has ended (Complete, Error, Removed) from the list.
    HRESULT Forget(DownloadId id);
    // Every download that can be paused (resumed, forgotten); S_OK.
    HRESULT PauseAll();
    HRESULT ResumeAll();
    HRESULT ForgetEnded();
    // The parts of a download the engine does not hold yet.
    HRESULT ChangeParts(DownloadId id, uint32_t nParts);
    HRESULT ChangeSettings(const GlobalSettings& settings);
    GlobalSettings Settings() const;
    // Writes the session file (or the control files) now.
    HRESULT SaveSession(std::string& error);
    // Ends Execute as the end of a run does: the engine stops, the session is saved.
    // bQuick: as briefly as after Ctrl-C (the engine is given a moment, not a minute).
    void Stop(bool bQuick = false);

    // Every download in the order they were asked for, as of the controller's last step
    // (a copy taken under a lock: cheap to read often).
    std::vector<DownloadInfo> Snapshot() const;
    bool Find(DownloadId id, DownloadInfo& out) const;

private:
    using Clock = std::chrono::steady_clock;
    // The record's custom values a controller that stays keeps.
    static constexpr const char* kKeyValue = "tavre-get-id";
    static constexpr const char* kPausedValue = "tavre-get-paused";
    // What the controller knows of a download beyond its tracker, by DownloadId.
    struct Entry {
        unsigned nNumber = 0;      // 0 until the engine holds it
        DownloadSpec spec;
        bool bPaused = false;
        bool bRemoved = false;
        bool bRemoveWanted = false;  // removed while its move runs
        bool bStarted = false;       // OnStart told since its last start or pause
        DownloadInfo last;           // kept once its tracker goes
    };

    // What the host asked for when it added a task.
    struct AddRequest {
        std::string folder;
        std::string fileName;  // empty: from the URL
        std::string md5;
        std::string chosen;    // the free name it moves to; empty until then
        std::string moved;     // its task list there, saved until the engine holds it
        bool bPlaced = false;  // moved into its folder
        uint32_t nAttempt = 1; // of the add, from 1
    };
    // A failed add waiting for its next attempt.
    struct PendingRetry {
        Clock::time_point due;
        uint32_t nNextAttempt = 2;
        std::string cause;
    };

    int Run();
    HRESULT Invoke(std::function<HRESULT()> fn);
    HRESULT DoAdd(const DownloadSpec& spec, DownloadId& id, std::string& error);
    HRESULT DoPause(DownloadId id);
    HRESULT DoResume(DownloadId id);
    HRESULT DoRemove(DownloadId id);
    HRESULT DoForget(DownloadId id);
    void RemoveTracked(DownloadId id, TaskTracker& tracker);
    HRESULT DoChangeSettings(const GlobalSettings& settings);
    // wanted: the id a session kept (0: a new one).
    DownloadId NewEntry(const DownloadRequest& request, const std::string& folder, DownloadId wanted = 0);
    // The id saved in a record, when it is one and still free; else 0.
    DownloadId SavedKey(const std::string& text) const;
    void TagRecord(const TaskTracker& tracker);
    // The values a download not yet in the engine keeps in the session (id and pause).
    CustomValues SavedValues(DownloadId id, bool bPaused) const;
    // A download of the session the engine never held: queued again, or parked when it was paused.
    void PushSaved(const SessionAdd& add);
    TaskTracker* TrackerOf(DownloadId id);
    void StartTracked(TaskTracker& tracker);
    void Publish();
    DownloadInfo InfoOf(const TaskTracker& tracker) const;
    DownloadInfo InfoOf(DownloadId id, const QueuedAdd& add, DownloadState state) const;
    void Info(const std::string& line);
    void Error(const std::string& line);
    // Each observer in turn, on the controller's thread.
    template <class F>
    void Tell(F f) {
        m_commands.EnterCallbacks();
        m_observers.Tell(f);
        m_commands.LeaveCallbacks();
    }
    bool WantsViews() const;

    bool LockSession();
    int ReadSession(std::string& text);
    bool MakeStaging();
    void RemoveStaging();
    bool StartEngine();
    void OnLoadResult(const EngineEvent& event);
    void AddUrls();
    void Add(const QueuedAdd& add);
    void PushQueued(const DownloadRequest& request, const std::string& folder);
    void Route(const EngineEvent& event);
    void OnTaskReady(TaskTracker& tracker);
    void StartInPlace(TaskTracker& tracker, AddRequest& r);
    // Adds read the engine's folder when they run: another folder waits for the adds under way.
    bool CanAddIn(const std::string& folder) const;
    void UseFolder(const std::string& folder);
    void OnMoved(const EngineEvent& event);
    void MoveTask(TaskTracker& tracker, AddRequest& r, const std::string& fromFolder, const std::string& name,
                  const std::string& note);
    // The name a download may keep: a reserved one (TargetNames::IsReserved) from the server changes.
    std::string SafeName(const AddRequest& r, const std::string& name) const;
    std::string FreeName(const std::string& folder, const std::string& given, const std::string& safe,
                         std::string& note);
    DownloadRequest RequestOf(const TaskTracker& tracker, const AddRequest& r) const;
    void Rekey(uint32_t nOldId, uint32_t nNewId);
    bool TargetMatchesMd5(TaskTracker& tracker);
    void ObserveAll();
    void ReportFinished();
    bool AllFinished() const;
    std::vector<TaskView> Views() const;
    void UpdateDisplay(bool bForce);
    void SaveSession(const std::string& list, const std::string& path, bool bFinal);
    // A task about to start, saved before its temporary file can exist.
    void SaveStarted(const std::string& listLine);
    void PeriodicSave();
    void SaveNow();
    int Finish(bool bInterrupted);
    bool StopAndCollect(std::string& list, std::chrono::milliseconds timeout, bool bWantList);
    TaskTracker* Find(uint32_t nTaskId);
    bool ReadTask(uint32_t nTaskId, TaskSnapshot& out) const;
    std::string WithPending(const std::string& list) const;
    void EndEngine(bool bStopped, int code);
    int PrepareControlFiles(std::string& text);
    void SaveControls(const std::string& list);
    void Schedule();
    size_t ActiveCount() const;
    bool RestartAfterChange(TaskTracker& tracker);
    [[noreturn]] void ExitNow(int code);
    bool ScheduleRetry(TaskTracker& tracker, HRESULT hr);
    void RetryDue();
    void NameCause(TaskTracker& tracker, const TaskSnapshot& snapshot);
    HRESULT AddEngineTask(const std::string& url, const std::string& md5, const std::string& fileName,
                          uint32_t& nTaskId, uint32_t nParts);
    void LoadTasks(const std::string& text);
    bool CheckFile(TaskTracker& tracker, std::string& verified);
    const ChecksumSpec* SpecOfHeldFile(const TaskTracker& tracker);
    bool SetAside(TaskTracker& tracker);
    void StartOverNextTime(const TaskTracker& tracker);
    std::string WithHeldAsPaused(const std::string& list) const;
    void OverlayView(const TaskTracker& tracker, TaskView& view) const;
    void ProgressTick();
    void NoteOutages();
    // A running download none of whose parts has a connection, and the line it shows.
    static bool InOutage(const TaskTracker& tracker);
    static std::string OutageNote(const TaskSnapshot& snapshot);
    bool RestartInOneStream(TaskTracker& tracker);
    int FailedExitCode() const;
    void NoteSource(const EngineEvent& event);
    // What a digest mismatch names: which digest, and who gave it; empty: the engine's words.
    std::string MismatchCause(const TaskTracker& tracker, const TaskSnapshot& snapshot) const;
    // The engine's own record of the task; false when its list has none.
    bool OwnRecord(const TaskSnapshot& snapshot, Json::Value& task);
    // --follow-metalink: a complete download that is a Metalink document queues its files.
    void FollowMetalink(const TaskTracker& tracker, const std::string& path);

    DownloadsConfig m_config;
    ObserverList m_observers;
    tavre::EventQueue m_events;  // outlives the engine, which queues into it
    tavre::Engine m_engine;
    std::map<uint32_t, std::unique_ptr<TaskTracker>> m_trackers;
    std::vector<uint32_t> m_order;  // display order
    // m_order less the downloads finished and reported (a tracker's last state): what the
    // loop looks at every turn, so a turn costs what is still under way.
    std::vector<uint32_t> m_live;
    void DropReported();
    size_t m_nEarlierComplete = 0;
    bool m_bLoadPending = false;
    bool m_bAddFailed = false;
    bool m_bLoadFailed = false;
    size_t m_nTasksInSession = 0;
    std::atomic<int> m_nSignals{0};
    RunOutcome m_outcome;
    std::string m_lastSaved;
    Clock::time_point m_lastSave{};
    bool m_bStopDone = false;
    std::string m_stopList;
    SessionLock m_lock;
    TargetNames m_names;
    bool m_bInPlace;        // tasks are added in their folders (no --overwrite)
    std::string m_engineFolder;  // where the engine adds tasks now
    std::string m_staging;  // the engine's own folder, where tasks are added with --overwrite
    std::map<uint32_t, AddRequest> m_adds;
    std::deque<uint32_t> m_moves;  // tasks whose move (a load) is under way, in order
    std::set<uint32_t> m_knownIds;
    std::vector<SessionAdd> m_sessionAdds;
    std::map<uint32_t, PendingRetry> m_retries;  // by the failed add's id
    FileChecks m_checks;
    Clock::time_point m_lastProgressTick{};
    std::vector<DownloadRequest> m_requests;  // to add, in order
    ControlFileSet m_controls;                // without a session file
    DownloadQueue m_queue;
    std::set<uint32_t> m_restarted;           // started over once after the server's file changed
    std::set<uint32_t> m_oneStream;           // started over once in one stream (ranges ignored)
    std::map<uint32_t, uint32_t> m_outageAttempt;  // the attempt last reported while reconnecting
    bool m_bSaveErrorShown = false;
    std::string m_lastSaveError;  // of the last save that failed; cleared by SaveSession
    std::set<std::string> m_named;            // target paths of files tavre-get named itself
    std::map<std::string, Json::Value> m_sessionRecords;  // by target path: saved instead of the engine's
    SessionJournal m_journal;  // the session's starts since its last whole save
    RequestSources m_sources;                 // mirrors and digests of the requests, for their adds
    std::set<std::string> m_fromMetalink;     // URLs a followed document gave: not followed again

    std::map<DownloadId, Entry> m_entries;
    std::map<DownloadId, QueuedAdd> m_parked;  // paused before the engine held them
    DownloadId m_nNextId = 1;
    uint32_t m_nEngineParts = 0;  // OPT_PART_COUNT as last set
    unsigned m_nNumbered = 0;
    std::atomic<bool> m_bStopAsked{false};
    std::atomic<bool> m_bQuickStop{false};

    CommandQueue m_commands;  // after what its commands touch

    mutable std::mutex m_snapshotMutex;
    std::vector<DownloadInfo> m_snapshot;
    GlobalSettings m_settings;  // guarded by m_snapshotMutex
};
