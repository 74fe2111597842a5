// The engine: the host's ITAVREngine, a task table of downloaders and the manager
// thread that executes the host's commands one at a time, in the order posted.
//
// Threads: the ITAVREngine methods run on any host thread, also from inside a
// notification on the manager thread or a part thread. The command methods (StartAllTasks
// to PauseTask, Uninit) only post to the queue; the Exec* steps, ExecAddTask's waits and
// every downloader lifecycle call (InitDownload, Start, Pause, Abort, UninitDownload) run
// on the manager thread alone. GetTaskCount, GetTaskIdAt, GetTaskInfo, GetTaskList and
// SetOption read or change the table under m_csTasks on the caller's thread. Notify
// runs with no engine lock held; a host may call any method from it, but must not wait
// there for a later notification (the thread it waits for may be the one it blocks).
// Lock order: m_csTasks before a downloader's m_csAssign (GetTaskList, through the
// downloader's RecordSnapshot) before a record's m_csFields; m_csCommands and the
// callback slot's lock are taken alone, a probe slot's lock alone or under m_csAdds.
#pragma once
#include "CZQUnknown.h"
#include "MultiBlockDownloader.h"
#include "ProbeSlot.h"
#include "Platform/Event.h"
#include "Utils/BoundedThreadPool.h"
#include "Utils/ComPtr.h"
#include "Utils/RateLimiter.h"
#include "Utils/Mutex.h"
#include "Utils/WorkerThread.h"
#include "tavre/tavre.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

enum : int32_t {
    CMD_START_ALL = 0,
    CMD_PAUSE_ALL = 1,
    CMD_STOP_ALL = 2,
    CMD_LOAD_LIST = 3,
    CMD_ADD_TASK = 4,
    CMD_START_TASK = 5,
    CMD_REMOVE_TASK = 6,
    CMD_PAUSE_TASK = 7,
    CMD_QUIT = 8
};

// One posted command, copied by value into the queue and out of it.
struct ManagerCommand {
    int32_t nCode = -1;
    uint32_t nParam = 0;  // task id (codes 4 to 7), text length with its NUL (code 3)
    std::wstring strUrl;
    std::wstring strMD5;
    std::wstring strFileName;
    std::vector<unsigned char> vecText;
    bool bReturnList = false;
    // OPT_HOST_RENAMES when the add or load was posted.
    bool bHostRenames = false;
    // An add through OPT_ADD_TASK_SOURCES: its mirrors and hashes.
    std::shared_ptr<const TaskSources::Data> spSources;
};

// OPT_ADD_TASK_SOURCES' structure read (CZQDownloadMgrSources.cpp): E_POINTER without a
// URL, E_INVALIDARG for a short structure or a malformed text.
HRESULT ReadAddSources(const TAVRE_TASK_SOURCES& add, std::shared_ptr<const TaskSources::Data>* pspData);

class CZQDownloadMgr final : public ITAVREngine, public ZQWorkerThread, public CZQUnknown {
public:
    // CreateTAVRE: *ppv receives an ITAVREngine pointer with one reference.
    static HRESULT Create(void** ppv);

    CZQDownloadMgr();
    ~CZQDownloadMgr() override;

    TAVRE_DECLARE_FORWARDING_UNKNOWN()

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    // Releasing the last reference on the manager thread (from inside a notification)
    // defers the destruction to the end of the thread body instead of joining itself.
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

    // ITAVREngine
    HRESULT STDMETHODCALLTYPE Init(const wchar_t* pszDownloadFolder, ITAVREngineCallback* pCallback) override;
    HRESULT STDMETHODCALLTYPE Uninit() override;
    HRESULT STDMETHODCALLTYPE StartAllTasks() override;
    HRESULT STDMETHODCALLTYPE PauseAllTasks() override;
    HRESULT STDMETHODCALLTYPE StopAllTasks(bool bReturnList) override;
    HRESULT STDMETHODCALLTYPE LoadTaskList(const char* pszText, uint32_t cbText) override;
    HRESULT STDMETHODCALLTYPE AddTask(const wchar_t* pszUrl, const wchar_t* pszMD5, const wchar_t* pszFileName,
                                      uint32_t* pnTaskId) override;
    HRESULT STDMETHODCALLTYPE StartTask(uint32_t nTaskId) override;
    HRESULT STDMETHODCALLTYPE RemoveTask(uint32_t nTaskId) override;
    HRESULT STDMETHODCALLTYPE PauseTask(uint32_t nTaskId) override;
    HRESULT STDMETHODCALLTYPE GetTaskCount(uint32_t* pnCount) override;
    HRESULT STDMETHODCALLTYPE GetTaskIdAt(uint32_t nIndex, uint32_t* pnTaskId) override;
    HRESULT STDMETHODCALLTYPE GetTaskInfo(uint32_t nTaskId, void** ppTaskInfo) override;
    HRESULT STDMETHODCALLTYPE SetOption(int32_t nOption, uintptr_t value) override;
    HRESULT STDMETHODCALLTYPE GetTaskList(uint32_t nFormat, unsigned char* pBuffer, uint32_t* pcbBuffer) override;

    // The manager loop.
    uint32_t ThreadProc() override;

    // Installed in every downloader: forwards to the host's callback, if one is held.
    static void NotifyHost(uint32_t nEvent, uint32_t nTaskId, int64_t nValue, HRESULT nExtra);
    // Installed in every downloader: a finished task's parts go on the manager thread.
    static void OnTaskFinished(void* pContext, uint32_t nTaskId);

    // The record of a task, or null. The caller holds m_csTasks as long as it uses it.
    CZQDownloadTaskInfo* FindTaskInfo(uint32_t nTaskId) REQUIRES(m_csTasks);

private:
    using DownloaderPtr = std::shared_ptr<MultiBlockDownloader>;
    using TaskList = std::vector<std::pair<uint32_t, DownloaderPtr>>;

    // Every command method posts through these: a command of nCode with its task id (or
    // text length), fill adding the rest; E_OUTOFMEMORY when it cannot be made or queued.
    template <typename Fill>
    HRESULT PostCommand(int32_t nCode, uint32_t nParam, Fill&& fill) EXCLUDES(m_csCommands);
    HRESULT PostCommand(int32_t nCode, uint32_t nParam = 0) EXCLUDES(m_csCommands);
    HRESULT Post(ManagerCommand&& cmd) EXCLUDES(m_csCommands);
    // Before a manager thread starts again after Uninit.
    void PrepareRestart() EXCLUDES(m_csCommands);
    // Sends one notification through the process-wide callback slot.
    static void Notify(uint32_t nEvent, uintptr_t nParam1, int64_t nParam2, HRESULT hrResult);

    uint32_t RunLoop();
    bool TakeNextCommand(ManagerCommand* pCmd) EXCLUDES(m_csCommands);
    void Execute(ManagerCommand& cmd);
    // The result notification of a command that threw.
    static void NotifyCommandFailed(const ManagerCommand& cmd, HRESULT hr);
    // A command that ends the waits of the add in progress: a quit, a stop or pause of
    // every task, a pause or removal of the task being added.
    bool CancelsAdd(int32_t nCode, uint32_t nParam) const;
    // True when such a command waits in the queue (or the engine shuts down).
    bool AddCancelled(uint32_t nTaskId) EXCLUDES(m_csCommands);
    // The back-off before the next attempt of an add; true when it was cancelled.
    bool WaitBeforeAddRetry(uint32_t nTaskId, uint32_t dwSeconds);
    // Whose probe a command stops: ProbeSlot::kAnyTask for a quit or a stop or pause of
    // every task, the task of a pause or removal, ProbeSlot::kNoTask for the others.
    static uint32_t ProbeStoppedBy(int32_t nCode, uint32_t nParam);
    // True when a command that stops the task's probe waits in the queue (or the engine
    // shuts down).
    bool ProbeStopQueued(uint32_t nTaskId) EXCLUDES(m_csCommands);
    // A downloader's Start on the manager thread, whose probe (a loaded task's, or after a
    // remote change) such a command cuts short.
    HRESULT RunStart(uint32_t nTaskId, MultiBlockDownloader& downloader);

    // What an add came to: the ready downloader, or the failure and the downloader of
    // the last failed attempt (for its record).
    struct AddOutcome {
        uint32_t nTaskId = 0;
        HRESULT hr = E_FAIL;
        DownloaderPtr spReady;
        DownloaderPtr spFailed;
        // An add cut short by a command (E_ABORT): the downloader with what it learned.
        DownloaderPtr spStopped;
    };
    // A removal of the task, or the engine's end, waits behind its add: the add ends
    // without a task. A pause or stop lets the task in, paused.
    bool AddRemoved(uint32_t nTaskId) EXCLUDES(m_csCommands);
    // The attempts of an add; pfnWaitCancelled waits the back-off and answers true when
    // the add is to end instead. Each attempt's probe sits in the slot, where a command
    // can stop it; pfnStopGiven answers whether one did before the attempt began.
    AddOutcome RunAdd(const ManagerCommand& cmd, const std::function<bool(uint32_t dwSeconds)>& pfnWaitCancelled,
                      ProbeSlot& probe, const std::function<bool()>& pfnStopGiven);
    // On the manager thread: the task enters the table, or the failure is reported.
    void FinishAdd(AddOutcome& outcome);

    // Adds side by side (OPT_PARALLEL_ADDS, CZQDownloadMgrAdds.cpp). An add runs on a pool
    // thread; the manager enters its outcome, and runs the commands for its task that came
    // meanwhile, in their order, right after it.
    struct RunningAdd {
        std::atomic<bool> bCancelled{false};
        Platform::Event hCancel{true};
        std::atomic<bool> bDone{false};
        AddOutcome outcome;  // written by the add before bDone
        ProbeSlot probe;     // the probe of its attempt in progress
    };
    struct DeferredCommand {
        ManagerCommand cmd;
        bool bOneOfAll = false;  // a start or pause of every task, for this task only
    };
    // True when the add went to the pool; false: it runs here, one at a time.
    bool DispatchAdd(const ManagerCommand& cmd);
    void RunAddJob(const ManagerCommand& cmd, const std::shared_ptr<RunningAdd>& spRun);
    // True when the command waits for a running add of its task. A stop or quit first
    // waits for every running add; a start or pause of every task also comes back for
    // each task whose add runs.
    bool HoldForRunningAdds(const ManagerCommand& cmd);
    bool IsAddRunning(uint32_t nTaskId);
    // Ends the back-off of running adds that the command concerns.
    void CancelRunningAdds(int32_t nCode, uint32_t nParam);
    // Enters the outcomes of adds that have ended; true when there was one.
    bool FinishDoneAdds();
    void RunDeferred(uint32_t nTaskId);
    void WaitForRunningAdds();
    // When the loop ends: no add runs any more.
    void EndParallelAdds();

    void ExecStartAll();
    void ExecPauseAll();
    void ExecStopAll(bool bReturnList);
    void ExecLoadList(const ManagerCommand& cmd);
    void ExecAddTask(const ManagerCommand& cmd);
    void ExecStartTask(uint32_t nTaskId);
    void ExecRemoveTask(uint32_t nTaskId);
    void ExecPauseTask(uint32_t nTaskId);
    void ExecQuit();

    // Table helpers: the lock is held only inside them, never across a downloader call.
    TaskList SnapshotTasks() EXCLUDES(m_csTasks);
    DownloaderPtr FindTask(uint32_t nTaskId) EXCLUDES(m_csTasks);
    void InsertTask(uint32_t nTaskId, DownloaderPtr spDownloader) EXCLUDES(m_csTasks);
    void EraseTask(uint32_t nTaskId) EXCLUDES(m_csTasks);
    void ClearTasks() EXCLUDES(m_csTasks);
    uint32_t TaskCount() EXCLUDES(m_csTasks);
    DownloaderPtr NewDownloader(uint32_t nTaskId) EXCLUDES(m_csTasks);
    std::string BuildTaskListText() EXCLUDES(m_csTasks);

    // Extension options, SetOption 120 and up (CZQDownloadMgrOptions.cpp); under m_csTasks.
    struct AddRetryOptions {
        uint32_t nAttempts = 7;
        uint32_t nFirstSeconds = 1;  // the first pause's doubling part
        uint32_t nMaxSeconds = 0;    // cap of the doubling part; 0: none
        bool bFailPermanentAtOnce = false;
    };
    HRESULT SetExtensionOption(int32_t nOption, uintptr_t value) EXCLUDES(m_csTasks);
    // OPT_EVENT_QUEUE and its handle and drain (NotifyQueue).
    HRESULT SetEventOption(int32_t nOption, uintptr_t value) EXCLUDES(m_csTasks);
    // OPT_ADD_TASK_SOURCES: an add as AddTask's, carrying the mirrors and hashes.
    HRESULT AddTaskWithSources(TAVRE_TASK_SOURCES* pAdd) EXCLUDES(m_csTasks);
    uint32_t EventQueueMode() EXCLUDES(m_csTasks);
    uint32_t ParallelAdds() EXCLUDES(m_csTasks);
    AddRetryOptions GetAddRetryOptions() EXCLUDES(m_csTasks);
    // Keeps the record of a failed add readable through GetTaskInfo when the host asked for it.
    void KeepFailedAdd(uint32_t nTaskId, const DownloaderPtr& spDownloader) EXCLUDES(m_csTasks);
    CZQDownloadTaskInfo* FindFailedAdd(uint32_t nTaskId) REQUIRES(m_csTasks);
    AddRetryOptions m_addRetry GUARDED_BY(m_csTasks);
    ConnectionSettings m_connectionSettings GUARDED_BY(m_csTasks);
    bool m_bTailTakeover GUARDED_BY(m_csTasks) = false;  // for new downloaders (OPT_TAIL_TAKEOVER)
    bool m_bServerDigests GUARDED_BY(m_csTasks) = false;  // OPT_SERVER_DIGESTS
    uint32_t m_nMirrorParts GUARDED_BY(m_csTasks) = 0;    // OPT_MIRROR_PARTS, 0 no cap
    DataPathOptions m_dataPath GUARDED_BY(m_csTasks);   // for new downloaders (OPT_NO_ZERO_FILL, OPT_BLOCK_RUNS)
    bool m_bKeepFailedAdds GUARDED_BY(m_csTasks) = false;
    // Names from servers and URLs made safe for Windows (OPT_WINDOWS_NAMES); always on there.
#ifdef _WIN32
    bool m_bWindowsNames GUARDED_BY(m_csTasks) = true;
#else
    bool m_bWindowsNames GUARDED_BY(m_csTasks) = false;
#endif
    // Names new downloaders take when existing files are kept (OPT_KEEP_EXISTING_FILES); null: off.
    std::shared_ptr<FreeFileNames> m_spFreeNames GUARDED_BY(m_csTasks);
    // Always there: tasks never share a temporary file.
    const std::shared_ptr<TempFileNames> m_spTempNames = std::make_shared<TempFileNames>();
    // Read when an add or load is posted, so each command keeps the value it was given with.
    std::atomic<bool> m_bHostRenames{false};
    uint32_t m_nParallelAdds GUARDED_BY(m_csTasks) = 0;  // 0: adds one at a time on the manager thread
    uint32_t m_nEventQueue GUARDED_BY(m_csTasks) = EVENT_QUEUE_OFF;  // how the callback Init installs is notified
    std::map<uint32_t, ComPtr<CZQDownloadTaskInfo>> m_mapFailedAdds GUARDED_BY(m_csTasks);
    // The record of the add whose failure is being notified (null otherwise).
    uint32_t m_nNotifiedFailure GUARDED_BY(m_csTasks) = 0;
    ComPtr<CZQDownloadTaskInfo> m_spNotifiedFailure GUARDED_BY(m_csTasks);

    // The table and the settings new downloaders take. Held only inside the table helpers
    // and the option setters, never across a downloader call (but RecordSnapshot) or a
    // notification (destroying a downloader joins part threads that may be inside one), and
    // never taken again by its holder. Taken with no other engine lock held; a downloader's
    // m_csAssign may be taken under it.
    Mutex m_csTasks;
    std::map<uint32_t, DownloaderPtr> m_mapTasks GUARDED_BY(m_csTasks);
    std::wstring m_strDownloadFolder GUARDED_BY(m_csTasks);
    std::atomic<uint32_t> m_nNextTaskId;
    // The command queue; taken with no other lock held, and nothing is called under it.
    Mutex m_csCommands;
    Platform::Event m_hCommandEvent;
    std::deque<ManagerCommand> m_queCommands GUARDED_BY(m_csCommands);
    std::atomic<bool> m_bShutdown;
    uint32_t m_nPartCount GUARDED_BY(m_csTasks);
    // Set when the last reference went on the manager thread: the loop deletes the engine.
    std::atomic<bool> m_bDeleteOnExit;
    // The task whose add is running (kNoAdd when none), and the event that ends its wait.
    static constexpr uint32_t kNoAdd = UINT32_MAX;
    std::atomic<uint32_t> m_nAddingTaskId{kNoAdd};
    Platform::Event m_hAddCancel{true};
    // The probe of the add or Start the manager thread runs.
    ProbeSlot m_managerProbe;

    // Adds side by side: the running ones (under m_csAdds), the commands waiting for them
    // (manager thread only), the count of ended ones not yet entered (under m_csCommands).
    std::mutex m_csAdds;
    std::map<uint32_t, std::shared_ptr<RunningAdd>> m_mapRunningAdds;
    std::map<uint32_t, std::vector<DeferredCommand>> m_mapDeferred;
    size_t m_nAddsDone = 0;
    // Tasks whose parts finished the download, their parts not let go yet (under m_csCommands).
    std::vector<uint32_t> m_vecFinishedTasks GUARDED_BY(m_csCommands);
    void ReleaseFinishedTasks() EXCLUDES(m_csCommands, m_csTasks);
    std::condition_variable_any m_cvAddsDone;  // waits on m_csCommands
    // Last: its threads are joined before anything they use goes.
    BoundedThreadPool m_addPool;
};
