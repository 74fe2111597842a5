// The engine: the host's ITAVREngine, a task table of downloaders and the manager
// thread that executes the host's commands one at a time, in the order posted.
#pragma once
#include "CZQUnknown.h"
#include "MultiBlockDownloader.h"
#include "Platform/Event.h"
#include "Utils/ComPtr.h"
#include "Utils/WorkerThread.h"
#include "tavre/tavre.h"

#include <atomic>
#include <cstdint>
#include <deque>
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
};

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

    // The record of a task, or null. Takes m_csTasks for the lookup; a host-thread caller
    // that uses the record afterwards keeps holding m_csTasks.
    CZQDownloadTaskInfo* FindTaskInfo(uint32_t nTaskId);

private:
    using DownloaderPtr = std::shared_ptr<MultiBlockDownloader>;
    using TaskList = std::vector<std::pair<uint32_t, DownloaderPtr>>;

    HRESULT Post(ManagerCommand&& cmd);
    // Before a manager thread starts again after Uninit.
    void PrepareRestart();
    // Sends one notification through the process-wide callback slot.
    static void Notify(uint32_t nEvent, uintptr_t nParam1, int64_t nParam2, HRESULT hrResult);

    uint32_t RunLoop();
    bool TakeNextCommand(ManagerCommand* pCmd);
    void Execute(ManagerCommand& cmd);
    // The result notification of a command that threw.
    static void NotifyCommandFailed(const ManagerCommand& cmd, HRESULT hr);
    // A command that ends the waits of the add in progress: a quit, a stop or pause of
    // every task, a pause or removal of the task being added.
    bool CancelsAdd(int32_t nCode, uint32_t nParam) const;
    // True when such a command waits in the queue (or the engine shuts down).
    bool AddCancelled(uint32_t nTaskId);
    // The back-off before the next attempt of an add; true when it was cancelled.
    bool WaitBeforeAddRetry(uint32_t nTaskId, uint32_t dwSeconds);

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
    TaskList SnapshotTasks();
    DownloaderPtr FindTask(uint32_t nTaskId);
    void InsertTask(uint32_t nTaskId, DownloaderPtr spDownloader);
    void EraseTask(uint32_t nTaskId);
    void ClearTasks();
    uint32_t TaskCount();
    DownloaderPtr NewDownloader(uint32_t nTaskId);
    std::string BuildTaskListText();

    // Extension options, SetOption 120 and up (CZQDownloadMgrOptions.cpp); under m_csTasks.
    struct AddRetryOptions {
        uint32_t nAttempts = 7;
        uint32_t nFirstSeconds = 1;  // the first pause's doubling part
        uint32_t nMaxSeconds = 0;    // cap of the doubling part; 0: none
        bool bFailPermanentAtOnce = false;
    };
    HRESULT SetExtensionOption(int32_t nOption, uintptr_t value);
    AddRetryOptions GetAddRetryOptions();
    // Keeps the record of a failed add readable through GetTaskInfo when the host asked for it.
    void KeepFailedAdd(uint32_t nTaskId, const DownloaderPtr& spDownloader);
    CZQDownloadTaskInfo* FindFailedAdd(uint32_t nTaskId);
    AddRetryOptions m_addRetry;
    ConnectionSettings m_connectionSettings;
    bool m_bTailTakeover = false;  // for new downloaders (OPT_TAIL_TAKEOVER)
    bool m_bKeepFailedAdds = false;
    std::map<uint32_t, ComPtr<CZQDownloadTaskInfo>> m_mapFailedAdds;

    std::recursive_mutex m_csTasks;
    std::map<uint32_t, DownloaderPtr> m_mapTasks;
    std::wstring m_strDownloadFolder;
    std::atomic<uint32_t> m_nNextTaskId;
    std::mutex m_csCommands;
    Platform::Event m_hCommandEvent;
    std::deque<ManagerCommand> m_queCommands;
    std::atomic<bool> m_bShutdown;
    uint32_t m_nPartCount;
    // Set when the last reference went on the manager thread: the loop deletes the engine.
    std::atomic<bool> m_bDeleteOnExit;
    // The task whose add is running (kNoAdd when none), and the event that ends its wait.
    static constexpr uint32_t kNoAdd = UINT32_MAX;
    std::atomic<uint32_t> m_nAddingTaskId{kNoAdd};
    Platform::Event m_hAddCancel{true};
};
