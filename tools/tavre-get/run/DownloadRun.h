// One run of tavre-get: creates the engine, loads the session, adds the URLs, starts
// each task when it is ready, shows progress, saves the session, and decides the exit
// status. Everything that talks to the engine happens on the calling thread; the
// engine's threads only queue notifications (HostCallback).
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
#include "tasks/AddRetry.h"
#include "run/Checksum.h"
#include "session/ControlFileSet.h"
#include "tasks/DownloadQueue.h"
#include "cli/DownloadRequest.h"
#include "engine/EngineClient.h"
#include "run/FileChecks.h"
#include "engine/HttpSettings.h"
#include "display/JsonEvents.h"
#include "engine/HostCallback.h"
#include "display/ProgressDisplay.h"
#include "os/SessionLock.h"
#include "session/SessionJournal.h"
#include "session/SessionTasks.h"
#include "run/RequestSources.h"
#include "run/TargetNames.h"
#include "tasks/TaskTracker.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

struct RunConfig {
    std::string folder;  // absolute; exists
    uint32_t nParts = 10;
    std::vector<std::string> urls;
    std::string md5;     // for the one URL
    std::string output;  // for the one URL
    std::string session; // empty: none
    uint32_t nStallSeconds = 600;
    DisplayMode mode = DisplayMode::Plain;
    bool bOverwrite = false;  // replace files found at a download's names
    uint64_t u64RateLimit = 0;  // bytes per second for the whole run; 0: none
    // Where the tasks of a session may be saved; empty: the folder only.
    std::vector<std::string> sessionFolders;
    RetryPolicy retry;
    HttpSettings http;
    ChecksumSpec checksum;  // SHA family, for the one URL; checked by tavre-get
    bool bJson = false;     // events as JSON lines on stdout
    std::vector<DownloadRequest> inputs;  // more downloads (-i), after the URLs
    uint32_t nJobs = 5;                   // downloads at once
    std::vector<std::string> mirrors;     // further URLs of the one URL's file
    bool bServerDigests = true;           // the engine checks digests servers state
    bool bFollowMetalink = false;         // a downloaded Metalink document's files are fetched too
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

class DownloadRun {
public:
    static constexpr int kExitOk = 0;
    static constexpr int kExitFailed = 1;
    static constexpr int kExitUsage = 2;
    static constexpr int kExitInterrupted = 130;

    explicit DownloadRun(RunConfig config);
    ~DownloadRun();
    DownloadRun(const DownloadRun&) = delete;
    DownloadRun& operator=(const DownloadRun&) = delete;

    RunOutcome Execute();

private:
    using Clock = std::chrono::steady_clock;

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

    bool LockSession();
    int ReadSession(std::string& text);
    bool MakeStaging();
    void RemoveStaging();
    bool StartEngine();
    void OnLoadResult(const EngineEvent& event);
    void AddUrls();
    void Add(const std::string& url, const std::string& folder, const std::string& fileName, const std::string& md5);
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
                          uint32_t& nTaskId);
    void LoadTasks(const std::string& text);
    bool CheckFile(TaskTracker& tracker, std::string& verified);
    const ChecksumSpec* SpecOfHeldFile(const TaskTracker& tracker);
    bool SetAside(TaskTracker& tracker);
    void StartOverNextTime(const TaskTracker& tracker);
    std::string WithHeldAsPaused(const std::string& list) const;
    void OverlayView(const TaskTracker& tracker, TaskView& view) const;
    JsonTask JsonOf(const TaskTracker& tracker) const;
    void JsonProgress();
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

    RunConfig m_config;
    ProgressDisplay m_display;
    HostCallback* m_pCallback;  // one reference held
    std::unique_ptr<EngineClient> m_engine;
    std::map<uint32_t, std::unique_ptr<TaskTracker>> m_trackers;
    std::vector<uint32_t> m_order;  // display order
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
    JsonEvents m_json;
    Clock::time_point m_lastJsonProgress{};
    std::vector<DownloadRequest> m_requests;  // to add, in order
    ControlFileSet m_controls;                // without a session file
    DownloadQueue m_queue;
    std::set<uint32_t> m_restarted;           // started over once after the server's file changed
    std::set<uint32_t> m_oneStream;           // started over once in one stream (ranges ignored)
    std::map<uint32_t, uint32_t> m_outageAttempt;  // the attempt last reported while reconnecting
    bool m_bSaveErrorShown = false;
    std::set<std::string> m_named;            // target paths of files tavre-get named itself
    std::map<std::string, Json::Value> m_sessionRecords;  // by target path: saved instead of the engine's
    SessionJournal m_journal;  // the session's starts since its last whole save
    RequestSources m_sources;                 // mirrors and digests of the requests, for their adds
    std::set<std::string> m_fromMetalink;     // URLs a followed document gave: not followed again
};
