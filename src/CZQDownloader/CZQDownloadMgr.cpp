#include "CZQDownloadMgr.h"

#include "NotifyQueue.h"
#include "Platform/File.h"
#include "Platform/Services.h"
#include "TaskObjectJson.h"
#include "Utils/ComPtr.h"
#include "Utils/Logger.h"

#include <json/json.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <iterator>
#include <new>

namespace {

const wchar_t* const kSource = L"CZQDownloader\\CZQDownloadMgr";

// The process-wide callback slot, shared by every engine; what it still holds is
// released when the library is unloaded. With it: the engine that installed the callback
// and how its notifications travel (OPT_EVENT_QUEUE).
struct HeldCallback {
    ComPtr<ITAVREngineCallback> spCallback;
    const void* pOwner = nullptr;
    uint32_t nEventQueue = EVENT_QUEUE_OFF;
};

struct CallbackSlot {
    Mutex cs;  // taken alone; the callback is called, and released, outside it
    HeldCallback held GUARDED_BY(cs);
};

CallbackSlot& GetCallbackSlot() {
    static CallbackSlot slot;
    return slot;
}

// Puts a new callback (or none) into the slot; the old one is released outside the lock.
void ReplaceCallback(ITAVREngineCallback* pCallback, const void* pOwner = nullptr,
                     uint32_t nEventQueue = EVENT_QUEUE_OFF) {
    HeldCallback newHeld{ComPtr<ITAVREngineCallback>(pCallback), pOwner, nEventQueue};
    CallbackSlot& slot = GetCallbackSlot();
    {
        MutexLock lock(slot.cs);
        std::swap(slot.held, newHeld);
    }
}

// A change of OPT_EVENT_QUEUE reaches the slot while the engine's callback is there.
void SetSlotEventQueue(const void* pOwner, uint32_t nEventQueue) {
    CallbackSlot& slot = GetCallbackSlot();
    MutexLock lock(slot.cs);
    if (slot.held.spCallback && slot.held.pOwner == pOwner) slot.held.nEventQueue = nEventQueue;
}

HeldCallback CurrentCallback() {
    CallbackSlot& slot = GetCallbackSlot();
    MutexLock lock(slot.cs);
    return slot.held;
}

// Seconds to wait before the next attempt: first x 2^k (at most max when max is not 0)
// plus 1 to 3. glibc's rand() reaches 2^31-1, so a 15-bit value is drawn to keep the
// extra as the back-off intends.
uint32_t BackoffSeconds(int nExponent, uint32_t nFirst, uint32_t nMax) {
    int r = std::rand() & 0x7FFF;
    uint32_t j = static_cast<uint32_t>(r / 32767.0 * 2.0 + 1.0);
    uint64_t nDoubling = static_cast<uint64_t>(nFirst) << std::min(nExponent, 31);
    if (nMax != 0) nDoubling = std::min<uint64_t>(nDoubling, nMax);
    return static_cast<uint32_t>(std::min<uint64_t>(nDoubling, 1000000)) + j;  // ms of it fit 32 bits
}

// A step of a command that must end with a result even when something inside it throws.
template <typename F>
HRESULT Guarded(F&& step) {
    try {
        return step();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

// The deepest nesting of arrays and objects in a JSON text, strings and comments left
// out. The reader throws past 1000 levels; no task list comes near that, so such a text
// is refused before it is read instead of unwinding through the reader.
size_t JsonNesting(const char* p, const char* pEnd) {
    size_t nDepth = 0;
    size_t nMax = 0;
    while (p < pEnd) {
        const char c = *p++;
        if (c == '"') {
            while (p < pEnd && *p != '"') p += (*p == '\\' && p + 1 < pEnd) ? 2 : 1;
            ++p;
        } else if (c == '/' && p < pEnd && *p == '/') {
            while (p < pEnd && *p != '\n') ++p;
        } else if (c == '/' && p < pEnd && *p == '*') {
            ++p;
            while (p + 1 < pEnd && !(p[0] == '*' && p[1] == '/')) ++p;
            p += 2;
        } else if (c == '[' || c == '{') {
            nMax = std::max(nMax, ++nDepth);
        } else if ((c == ']' || c == '}') && nDepth > 0) {
            --nDepth;
        }
    }
    return nMax;
}
constexpr size_t kMaxJsonNesting = 900;

// Compact, with a final line feed; text outside ASCII stays raw UTF-8.
std::string WriteCompact(const Json::Value& root) { return WriteCompactJson(root); }

}  // namespace

// ---------------------------------------------------------------------------
// Object model

HRESULT CZQDownloadMgr::Create(void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    CZQDownloadMgr* pMgr = nullptr;
    try {
        pMgr = new CZQDownloadMgr();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::exception&) {
        return E_FAIL;
    }
    ITAVREngine* pEngine = pMgr;
    pEngine->AddRef();
    HRESULT hr = pEngine->QueryInterface(IID_ITAVREngine, ppv);
    pEngine->Release();
    return SUCCEEDED(hr) ? S_OK : hr;
}

CZQDownloadMgr::CZQDownloadMgr()
    : m_nNextTaskId(0), m_hCommandEvent(false), m_bShutdown(false), m_nPartCount(10), m_bDeleteOnExit(false) {
    m_connectionSettings.spRateLimiter = std::make_shared<RateLimiter>();
    InitLogger(L".*");
}

CZQDownloadMgr::~CZQDownloadMgr() {
    TAVRE_LOGW(kSource, L"CZQDownloadMgr::~CZQDownloadMgr", L"~CZQDownloadMgr\n");
    Uninit();
    NotifyQueue::Instance().Discard(this);
    // Members go in reverse order: the queue with any commands left unexecuted, then the
    // table, whose downloaders are destroyed when nobody else holds them.
}

HRESULT CZQDownloadMgr::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    HRESULT hr = S_OK;
    if (IsEqualGUID(riid, IID_ITAVREngine)) {
        if (ppv == nullptr) return E_POINTER;
        ITAVREngine* pEngine = this;
        *ppv = pEngine;
        pEngine->AddRef();
        return S_OK;
    }
    if (ppv == nullptr) {
        hr = E_POINTER;
    } else if (IsEqualGUID(riid, IID_IUnknown)) {
        *ppv = static_cast<INonDelegatingUnknown*>(this);
        NonDelegatingAddRef();
        return S_OK;
    } else {
        *ppv = nullptr;
        hr = E_NOINTERFACE;
    }
    TAVRE_FAILED_TRACE(kSource, L"CZQDownloadMgr::NonDelegatingQueryInterface", hr, "hr");
    return hr;
}

ULONG CZQDownloadMgr::NonDelegatingRelease() {
    int32_t n = --m_cRef;
    if (n != 0) return static_cast<ULONG>(n < 1 ? 1 : n);
    m_cRef = 1;
    if (IsWorkerThread()) {
        // The destructor would wait for this very thread: let the loop end after the
        // command in progress and delete the engine there.
        m_bShutdown = true;
        m_bDeleteOnExit = true;
        return 0;
    }
    delete this;
    return 0;
}

// ---------------------------------------------------------------------------
// Notifications

void CZQDownloadMgr::Notify(uint32_t nEvent, uintptr_t nParam1, int64_t nParam2, HRESULT hrResult) {
    // The reference taken under the slot's lock keeps the callback alive during the call,
    // which runs without the lock so that notifications from several threads overlap.
    // Queued, the event waits for the host's drain on a thread of its own.
    HeldCallback held = CurrentCallback();
    if (!held.spCallback) return;
    if (held.nEventQueue != EVENT_QUEUE_OFF) {
        NotifyQueue::Instance().Push(held.spCallback, held.pOwner, held.nEventQueue == EVENT_QUEUE_MERGED, nEvent,
                                     nParam1, nParam2, hrResult);
        return;
    }
    held.spCallback->OnNotify(nEvent, nParam1, nParam2, hrResult);
}

void CZQDownloadMgr::NotifyHost(uint32_t nEvent, uint32_t nTaskId, int64_t nValue, HRESULT nExtra) {
    Notify(nEvent, nTaskId, nValue, nExtra);
}

// ---------------------------------------------------------------------------
// ITAVREngine

HRESULT CZQDownloadMgr::Init(const wchar_t* pszDownloadFolder, ITAVREngineCallback* pCallback) {
    if (pszDownloadFolder == nullptr || pCallback == nullptr) return E_POINTER;
    try {
        std::wstring strFolder(pszDownloadFolder);
        if (!Platform::PathIsDirectory(strFolder) && Platform::CreateDirectoryOne(strFolder) != 0) return E_FAIL;
        {
            MutexLock lock(m_csTasks);
            m_strDownloadFolder = strFolder;
        }
        ReplaceCallback(pCallback, this, EventQueueMode());
        if (!m_hThread.load() && m_bShutdown) PrepareRestart();
        return StartThread() ? S_OK : E_FAIL;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

void CZQDownloadMgr::PrepareRestart() {
    // Uninit leaves the flag set; a new manager thread must not stop after its first
    // command. Commands that an earlier Uninit left behind belong to the old session:
    // they go, except its last quit, which still empties the table as Uninit meant to.
    m_bShutdown = false;
    MutexLock lock(m_csCommands);
    auto itQuit = std::find_if(m_queCommands.rbegin(), m_queCommands.rend(),
                               [](const ManagerCommand& cmd) { return cmd.nCode == CMD_QUIT; });
    if (itQuit != m_queCommands.rend()) m_queCommands.erase(m_queCommands.begin(), std::prev(itQuit.base()));
}

HRESULT CZQDownloadMgr::Uninit() {
    m_bShutdown = true;
    PostCommand(CMD_QUIT);
    // From inside a notification on the manager thread the join would wait for itself;
    // the loop ends after its command and the thread stays recorded for a later join.
    if (!IsWorkerThread()) JoinThread();
    {
        MutexLock lock(m_csTasks);
        m_strDownloadFolder.clear();
    }
    ReplaceCallback(nullptr);
    m_nNextTaskId = 0;
    return S_OK;
}

template <typename Fill>
HRESULT CZQDownloadMgr::PostCommand(int32_t nCode, uint32_t nParam, Fill&& fill) {
    try {
        ManagerCommand cmd;
        cmd.nCode = nCode;
        cmd.nParam = nParam;
        fill(cmd);
        return Post(std::move(cmd));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CZQDownloadMgr::PostCommand(int32_t nCode, uint32_t nParam) {
    return PostCommand(nCode, nParam, [](ManagerCommand&) {});
}

HRESULT CZQDownloadMgr::Post(ManagerCommand&& cmd) {
    const int32_t nCode = cmd.nCode;
    const uint32_t nParam = cmd.nParam;
    try {
        MutexLock lock(m_csCommands);
        m_queCommands.push_back(std::move(cmd));
        m_hCommandEvent.Set();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // After the command is queued: an add that has not seen it yet finds it there.
    if (CancelsAdd(nCode, nParam)) m_hAddCancel.Set();
    // A probe on a stalled server would hold the command for two receive time-outs.
    m_managerProbe.Stop(ProbeStoppedBy(nCode, nParam));
    CancelRunningAdds(nCode, nParam);
    return S_OK;
}

uint32_t CZQDownloadMgr::ProbeStoppedBy(int32_t nCode, uint32_t nParam) {
    switch (nCode) {
        case CMD_QUIT:
        case CMD_STOP_ALL:
        case CMD_PAUSE_ALL: return ProbeSlot::kAnyTask;
        case CMD_PAUSE_TASK:
        case CMD_REMOVE_TASK: return nParam;
        default: return ProbeSlot::kNoTask;
    }
}

bool CZQDownloadMgr::ProbeStopQueued(uint32_t nTaskId) {
    if (m_bShutdown) return true;
    MutexLock lock(m_csCommands);
    return std::any_of(m_queCommands.begin(), m_queCommands.end(), [nTaskId](const ManagerCommand& cmd) {
        const uint32_t nStopped = ProbeStoppedBy(cmd.nCode, cmd.nParam);
        return nStopped == ProbeSlot::kAnyTask || nStopped == nTaskId;
    });
}

HRESULT CZQDownloadMgr::RunStart(uint32_t nTaskId, MultiBlockDownloader& downloader) {
    ProbeSlot::Entry entry(m_managerProbe, nTaskId, downloader);
    // Entered before the look at the queue: a command posted after the look finds the entry.
    if (ProbeStopQueued(nTaskId)) downloader.StopProbe();
    return downloader.Start();
}

bool CZQDownloadMgr::CancelsAdd(int32_t nCode, uint32_t nParam) const {
    switch (nCode) {
        case CMD_QUIT:
        case CMD_STOP_ALL:
        case CMD_PAUSE_ALL: return true;
        case CMD_PAUSE_TASK:
        case CMD_REMOVE_TASK: return nParam == m_nAddingTaskId.load();
        default: return false;
    }
}

bool CZQDownloadMgr::AddCancelled(uint32_t nTaskId) {
    if (m_bShutdown) return true;
    MutexLock lock(m_csCommands);
    return std::any_of(m_queCommands.begin(), m_queCommands.end(), [this, nTaskId](const ManagerCommand& cmd) {
        const bool bOtherTask = (cmd.nCode == CMD_PAUSE_TASK || cmd.nCode == CMD_REMOVE_TASK) && cmd.nParam != nTaskId;
        return !bOtherTask && CancelsAdd(cmd.nCode, cmd.nParam);
    });
}

bool CZQDownloadMgr::WaitBeforeAddRetry(uint32_t nTaskId, uint32_t dwSeconds) {
    // Reset before looking at the queue: a command posted after the look sets it again.
    m_hAddCancel.Reset();
    if (AddCancelled(nTaskId)) return true;
    return Platform::GetServices().SleepMillisecondsUnless(dwSeconds * 1000u, m_hAddCancel) && AddCancelled(nTaskId);
}

HRESULT CZQDownloadMgr::StartAllTasks() { return PostCommand(CMD_START_ALL); }

HRESULT CZQDownloadMgr::PauseAllTasks() { return PostCommand(CMD_PAUSE_ALL); }

HRESULT CZQDownloadMgr::StopAllTasks(bool bReturnList) {
    return PostCommand(CMD_STOP_ALL, 0, [bReturnList](ManagerCommand& cmd) { cmd.bReturnList = bReturnList; });
}

HRESULT CZQDownloadMgr::LoadTaskList(const char* pszText, uint32_t cbText) {
    if (pszText == nullptr) return E_POINTER;
    return PostCommand(CMD_LOAD_LIST, cbText, [this, pszText, cbText](ManagerCommand& cmd) {
        cmd.bHostRenames = m_bHostRenames;
        if (cbText > 0) {
            cmd.vecText.assign(pszText, pszText + (cbText - 1));
            cmd.vecText.push_back(0);
        }
    });
}

HRESULT CZQDownloadMgr::AddTask(const wchar_t* pszUrl, const wchar_t* pszMD5, const wchar_t* pszFileName,
                                uint32_t* pnTaskId) {
    if (pszUrl == nullptr || pszMD5 == nullptr || pszFileName == nullptr || pnTaskId == nullptr) return E_POINTER;
    return PostCommand(CMD_ADD_TASK, 0, [&](ManagerCommand& cmd) {
        cmd.strUrl = pszUrl;
        cmd.strMD5 = pszMD5;
        cmd.strFileName = pszFileName;
        cmd.bHostRenames = m_bHostRenames;
        // Only a command that could be made takes an id.
        cmd.nParam = m_nNextTaskId.fetch_add(1);
        *pnTaskId = cmd.nParam;
    });
}

HRESULT CZQDownloadMgr::AddTaskWithSources(TAVRE_TASK_SOURCES* pAdd) {
    if (pAdd == nullptr) return E_POINTER;
    std::shared_ptr<const TaskSources::Data> spData;
    const HRESULT hr = ReadAddSources(*pAdd, &spData);
    if (FAILED(hr)) return hr;
    return PostCommand(CMD_ADD_TASK, 0, [&](ManagerCommand& cmd) {
        cmd.strUrl = pAdd->pszUrl;
        cmd.strMD5 = pAdd->pszMD5 ? pAdd->pszMD5 : L"";
        cmd.strFileName = pAdd->pszFileName ? pAdd->pszFileName : L"";
        cmd.bHostRenames = m_bHostRenames;
        cmd.spSources = spData;
        cmd.nParam = m_nNextTaskId.fetch_add(1);
        pAdd->nTaskId = cmd.nParam;
    });
}

HRESULT CZQDownloadMgr::StartTask(uint32_t nTaskId) { return PostCommand(CMD_START_TASK, nTaskId); }

HRESULT CZQDownloadMgr::RemoveTask(uint32_t nTaskId) { return PostCommand(CMD_REMOVE_TASK, nTaskId); }

HRESULT CZQDownloadMgr::PauseTask(uint32_t nTaskId) { return PostCommand(CMD_PAUSE_TASK, nTaskId); }

HRESULT CZQDownloadMgr::GetTaskCount(uint32_t* pnCount) {
    if (pnCount == nullptr) return E_POINTER;
    *pnCount = TaskCount();
    return S_OK;
}

HRESULT CZQDownloadMgr::GetTaskIdAt(uint32_t nIndex, uint32_t* pnTaskId) {
    if (pnTaskId == nullptr) return E_POINTER;
    MutexLock lock(m_csTasks);
    auto it = m_mapTasks.begin();
    for (uint32_t i = 0; i < nIndex && it != m_mapTasks.end(); ++i) ++it;
    if (it == m_mapTasks.end()) return E_FAIL;
    CZQDownloadTaskInfo* pInfo = it->second->TaskInfo();
    *pnTaskId = pInfo ? pInfo->TaskId : it->first;
    return S_OK;
}

HRESULT CZQDownloadMgr::GetTaskInfo(uint32_t nTaskId, void** ppTaskInfo) {
    MutexLock lock(m_csTasks);
    CZQDownloadTaskInfo* pInfo = FindTaskInfo(nTaskId);
    if (pInfo == nullptr) pInfo = FindFailedAdd(nTaskId);
    if (pInfo == nullptr && nTaskId == m_nNotifiedFailure) pInfo = m_spNotifiedFailure.Get();
    if (pInfo == nullptr) return E_INVALIDARG;
    return pInfo->QueryInterface(IID_ITAVRETaskInfo, ppTaskInfo);
}

HRESULT CZQDownloadMgr::SetOption(int32_t nOption, uintptr_t value) {
    switch (nOption) {
        case OPT_PART_COUNT: {
            MutexLock lock(m_csTasks);
            m_nPartCount = static_cast<uint32_t>(value);
            return S_OK;
        }
        case OPT_DOWNLOAD_FOLDER: {
            const auto* pszFolder = reinterpret_cast<const wchar_t*>(value);
            if (pszFolder == nullptr) return E_POINTER;
            try {
                std::wstring strFolder(pszFolder);
                MutexLock lock(m_csTasks);
                m_strDownloadFolder.swap(strFolder);
            } catch (const std::bad_alloc&) {
                return E_OUTOFMEMORY;
            }
            return S_OK;
        }
        case OPT_EVENT_QUEUE:
        case OPT_EVENT_HANDLE:
        case OPT_DRAIN_EVENTS:
            return SetEventOption(nOption, value);
        case OPT_ADD_TASK_SOURCES:
            return AddTaskWithSources(reinterpret_cast<TAVRE_TASK_SOURCES*>(value));
        default:
            return SetExtensionOption(nOption, value);
    }
}

HRESULT CZQDownloadMgr::SetEventOption(int32_t nOption, uintptr_t value) {
    switch (nOption) {
        case OPT_EVENT_QUEUE: {
            if (value > EVENT_QUEUE_MERGED) return E_INVALIDARG;
            {
                MutexLock lock(m_csTasks);
                m_nEventQueue = static_cast<uint32_t>(value);
            }
            SetSlotEventQueue(this, static_cast<uint32_t>(value));
            return S_OK;
        }
        case OPT_EVENT_HANDLE:
            return NotifyQueue::Instance().Handle(reinterpret_cast<intptr_t*>(value));
        default:
            return NotifyQueue::Instance().Drain(static_cast<uint32_t>(std::min<uintptr_t>(value, UINT32_MAX)));
    }
}

uint32_t CZQDownloadMgr::EventQueueMode() {
    MutexLock lock(m_csTasks);
    return m_nEventQueue;
}

HRESULT CZQDownloadMgr::GetTaskList(uint32_t nFormat, unsigned char* pBuffer, uint32_t* pcbBuffer) {
    if (nFormat != LIST_FORMAT_JSON || pcbBuffer == nullptr) return E_INVALIDARG;
    std::string strText;
    try {
        strText = BuildTaskListText();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (strText.size() > UINT32_MAX - 2) return E_OUTOFMEMORY;
    auto n = static_cast<uint32_t>(strText.size());
    if (pBuffer == nullptr) {
        *pcbBuffer = n + 2;
        return S_OK;
    }
    if (*pcbBuffer < n) return E_INVALIDARG;
    std::memcpy(pBuffer, strText.data(), n);
    *pcbBuffer = n;
    return S_OK;
}

CZQDownloadTaskInfo* CZQDownloadMgr::FindTaskInfo(uint32_t nTaskId) {
    auto it = m_mapTasks.find(nTaskId);
    return it == m_mapTasks.end() ? nullptr : it->second->TaskInfo();
}

std::string CZQDownloadMgr::BuildTaskListText() {
    Json::Value root;  // stays null for an empty table: "null\n"
    {
        MutexLock lock(m_csTasks);
        for (auto& entry : m_mapTasks) {
            MultiBlockDownloader& downloader = *entry.second;
            if (downloader.TaskInfo() == nullptr) continue;
            Json::Value object;
            // Handing out a block changes several fields at once; a list saved while
            // parts run must not hold half of it, or the resumed task skips a block.
            WriteTaskObject(object, downloader.RecordSnapshot());
            root.append(object);
        }
    }
    return WriteCompact(root);
}

// ---------------------------------------------------------------------------
// Task table

CZQDownloadMgr::TaskList CZQDownloadMgr::SnapshotTasks() {
    MutexLock lock(m_csTasks);
    return TaskList(m_mapTasks.begin(), m_mapTasks.end());
}

CZQDownloadMgr::DownloaderPtr CZQDownloadMgr::FindTask(uint32_t nTaskId) {
    MutexLock lock(m_csTasks);
    auto it = m_mapTasks.find(nTaskId);
    return it == m_mapTasks.end() ? nullptr : it->second;
}

void CZQDownloadMgr::InsertTask(uint32_t nTaskId, DownloaderPtr spDownloader) {
    MutexLock lock(m_csTasks);
    // An id already present keeps its entry; the new downloader is dropped by the caller.
    m_mapTasks.emplace(nTaskId, std::move(spDownloader));
}

void CZQDownloadMgr::EraseTask(uint32_t nTaskId) {
    DownloaderPtr spKeep;  // the downloader dies, if it does, outside the lock
    MutexLock lock(m_csTasks);
    auto it = m_mapTasks.find(nTaskId);
    if (it == m_mapTasks.end()) return;
    spKeep = std::move(it->second);
    m_mapTasks.erase(it);
}

void CZQDownloadMgr::ClearTasks() {
    // Destroying a downloader joins its part threads, which may be inside a notification
    // whose host reads the table: never destroy them under m_csTasks.
    std::map<uint32_t, DownloaderPtr> mapOld;
    {
        MutexLock lock(m_csTasks);
        mapOld.swap(m_mapTasks);
    }
}

uint32_t CZQDownloadMgr::TaskCount() {
    MutexLock lock(m_csTasks);
    return static_cast<uint32_t>(m_mapTasks.size());
}

CZQDownloadMgr::DownloaderPtr CZQDownloadMgr::NewDownloader(uint32_t nTaskId) {
    uint32_t nPartCount;
    {
        MutexLock lock(m_csTasks);
        nPartCount = m_nPartCount;
    }
    try {
        auto spDownloader = std::make_shared<MultiBlockDownloader>(nTaskId, nPartCount);
        if (!spDownloader->IsValid()) return nullptr;
        MutexLock lock(m_csTasks);
        spDownloader->SetConnectionSettings(m_connectionSettings);
        spDownloader->SetTailTakeover(m_bTailTakeover);
        spDownloader->SetSourceOptions(m_bServerDigests, m_nMirrorParts);
        spDownloader->SetDataPath(m_dataPath);
        spDownloader->SetFreeNames(m_spFreeNames);
        spDownloader->SetWindowsNames(m_bWindowsNames);
        spDownloader->SetTempNames(m_spTempNames);
        return spDownloader;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// ---------------------------------------------------------------------------
// Manager loop

namespace {

struct SessionCloser {
    void operator()(Platform::InetHandle* h) const { Platform::InternetCloseHandle(h); }
};

}  // namespace

uint32_t CZQDownloadMgr::ThreadProc() {
    // A session of the engine's own while the manager runs: the kept-alive connections,
    // TLS sessions and DNS answers of a finished task's requests then serve the next task
    // to the same server, also when the host removes each task before adding another.
    uint32_t r = 0;
    {
        const std::unique_ptr<Platform::InetHandle, SessionCloser> keepAlive(Platform::InetOpen(L"", 0));
        r = RunLoop();
        EndParallelAdds();
    }
    if (m_bDeleteOnExit) delete this;
    return r;
}

void CZQDownloadMgr::OnTaskFinished(void* pContext, uint32_t nTaskId) {
    auto* self = static_cast<CZQDownloadMgr*>(pContext);
    if (!self) return;
    MutexLock lock(self->m_csCommands);
    try {
        self->m_vecFinishedTasks.push_back(nTaskId);
    } catch (const std::bad_alloc&) {
        return;  // the parts then stay until the task goes
    }
    self->m_hCommandEvent.Set();
}

void CZQDownloadMgr::ReleaseFinishedTasks() {
    std::vector<uint32_t> vecIds;
    {
        MutexLock lock(m_csCommands);
        if (m_vecFinishedTasks.empty()) return;
        vecIds.swap(m_vecFinishedTasks);
        if (m_queCommands.empty() && m_nAddsDone == 0) m_hCommandEvent.Reset();
    }
    for (uint32_t nTaskId : vecIds) {
        DownloaderPtr spDownloader;
        {
            MutexLock lock(m_csTasks);
            auto it = m_mapTasks.find(nTaskId);
            if (it == m_mapTasks.end()) continue;
            spDownloader = it->second;
        }
        spDownloader->ReleaseFinishedParts();
    }
}

uint32_t CZQDownloadMgr::RunLoop() {
    for (;;) {
        ManagerCommand cmd;
        if (!TakeNextCommand(&cmd)) continue;
        Execute(cmd);
        if (m_bShutdown) return 0;
    }
}

bool CZQDownloadMgr::TakeNextCommand(ManagerCommand* pCmd) {
    bool bEmpty;
    {
        MutexLock lock(m_csCommands);
        bEmpty = m_queCommands.empty() && m_nAddsDone == 0 && m_vecFinishedTasks.empty();
    }
    if (bEmpty) m_hCommandEvent.Wait();
    FinishDoneAdds();
    ReleaseFinishedTasks();
    MutexLock lock(m_csCommands);
    if (m_queCommands.empty()) return false;
    *pCmd = std::move(m_queCommands.front());
    m_queCommands.pop_front();
    if (m_queCommands.empty()) m_hCommandEvent.Reset();
    return true;
}

void CZQDownloadMgr::Execute(ManagerCommand& cmd) {
    // Nothing raised inside a command may end the manager thread, and the host still
    // hears the command's result.
    HRESULT hrThrown = S_OK;
    try {
        if (HoldForRunningAdds(cmd)) return;
        switch (cmd.nCode) {
            case CMD_START_ALL: ExecStartAll(); break;
            case CMD_PAUSE_ALL: ExecPauseAll(); break;
            case CMD_STOP_ALL: ExecStopAll(cmd.bReturnList); break;
            case CMD_LOAD_LIST: ExecLoadList(cmd); break;
            case CMD_ADD_TASK:
                if (!DispatchAdd(cmd)) ExecAddTask(cmd);
                break;
            case CMD_START_TASK: ExecStartTask(cmd.nParam); break;
            case CMD_REMOVE_TASK: ExecRemoveTask(cmd.nParam); break;
            case CMD_PAUSE_TASK: ExecPauseTask(cmd.nParam); break;
            case CMD_QUIT: ExecQuit(); break;
            default: break;
        }
    } catch (const std::bad_alloc&) {
        hrThrown = E_OUTOFMEMORY;
    } catch (...) {
        hrThrown = E_FAIL;
    }
    if (hrThrown != S_OK) {
        TAVRE_LOGA(kSource, L"CZQDownloadMgr::Execute", "[ERROR]Command %d failed, hr = %.8X", cmd.nCode,
                   static_cast<unsigned>(hrThrown));
        Guarded([&] {
            NotifyCommandFailed(cmd, hrThrown);
            return S_OK;
        });
    }
}

void CZQDownloadMgr::NotifyCommandFailed(const ManagerCommand& cmd, HRESULT hr) {
    switch (cmd.nCode) {
        case CMD_STOP_ALL: Notify(EVT_STOP_ALL_RESULT, 0, 0, hr); break;
        case CMD_LOAD_LIST: Notify(EVT_LOAD_RESULT, 0, 0, hr); break;
        case CMD_ADD_TASK: Notify(EVT_STATUS_CHANGED, cmd.nParam, TASK_STATUS_ERROR, hr); break;
        case CMD_START_TASK: Notify(EVT_START_RESULT, cmd.nParam, 0, hr); break;
        case CMD_REMOVE_TASK: Notify(EVT_REMOVE_RESULT, cmd.nParam, 0, hr); break;
        case CMD_PAUSE_TASK: Notify(EVT_PAUSE_RESULT, cmd.nParam, 0, hr); break;
        // Commands on every task report per task, and each task step is guarded; a quit
        // reports nothing.
        default: break;
    }
}

void CZQDownloadMgr::ExecStartAll() {
    for (auto& task : SnapshotTasks()) {
        HRESULT r = Guarded([&] { return RunStart(task.first, *task.second); });
        Notify(EVT_START_RESULT, task.first, 0, r);
    }
}

void CZQDownloadMgr::ExecPauseAll() {
    for (auto& task : SnapshotTasks()) {
        HRESULT r = Guarded([&] { return task.second->Pause(); });
        Notify(EVT_PAUSE_RESULT, task.first, 0, r);
    }
}

void CZQDownloadMgr::ExecStopAll(bool bReturnList) {
    Json::Value list;
    HRESULT last = S_OK;
    for (auto& task : SnapshotTasks()) {
        last = Guarded([&] {
            task.second->Abort();
            // Written after the abort, so a downloading task is saved as paused, and after
            // UninitDownload has waited for the aborted parts: one still ending may take its
            // next block, and half of that hand-out in the list would skip a block on resume.
            HRESULT r = task.second->UninitDownload();
            CZQDownloadTaskInfo* pInfo = task.second->TaskInfo();
            if (bReturnList && pInfo) {
                Json::Value object;
                WriteTaskObject(object, *pInfo);
                list.append(object);
            }
            return r;
        });
        if (SUCCEEDED(last)) Notify(EVT_STATUS_CHANGED, task.first, TASK_STATUS_PAUSE, S_OK);
        Notify(EVT_TASK_RELEASED, 0, 0, last);
    }
    if (!bReturnList) {
        Notify(EVT_STOP_ALL_RESULT, 0, 0, last);
        return;
    }
    std::string strText = WriteCompact(list);
    Notify(EVT_STOP_ALL_RESULT, reinterpret_cast<uintptr_t>(strText.c_str()), static_cast<int64_t>(strText.size()),
           last);
}

void CZQDownloadMgr::ExecLoadList(const ManagerCommand& cmd) {
    if (cmd.nParam == 0 || cmd.vecText.empty()) {
        Notify(EVT_LOAD_RESULT, 0, 0, S_OK);
        return;
    }
    const char* pszBegin = reinterpret_cast<const char*>(cmd.vecText.data());
    const char* pszEnd = pszBegin + std::strlen(pszBegin);  // vecText ends with a zero byte
    Json::Value root;
    if (JsonNesting(pszBegin, pszEnd) > kMaxJsonNesting) {
        Notify(EVT_LOAD_RESULT, 0, 0, E_FAIL);
        return;
    }
    // The reader may still refuse by throwing.
    const HRESULT hrParse = Guarded([&] {
        Json::Reader reader;
        return reader.parse(pszBegin, pszEnd, root) ? S_OK : E_FAIL;
    });
    if (FAILED(hrParse)) {
        Notify(EVT_LOAD_RESULT, 0, 0, hrParse);
        return;
    }

    std::vector<const Json::Value*> vecElements;
    if (root.isArray()) {
        for (Json::ArrayIndex i = 0; i < root.size(); ++i) vecElements.push_back(&root[i]);
    } else if (root.isObject()) {
        std::vector<std::string> vecNames = root.getMemberNames();
        std::sort(vecNames.begin(), vecNames.end());  // byte order of the names
        for (const std::string& strName : vecNames) vecElements.push_back(&root[strName]);
    }

    for (const Json::Value* pElement : vecElements) {
        // Only objects (and null, an empty task) describe tasks; anything else is skipped.
        if (!pElement->isObject() && !pElement->isNull()) continue;
        uint32_t nTaskId = m_nNextTaskId.fetch_add(1);
        DownloaderPtr spDownloader = NewDownloader(nTaskId);
        if (!spDownloader) {
            ClearTasks();
            Notify(EVT_LOAD_RESULT, 0, 0, E_OUTOFMEMORY);
            return;
        }
        try {
            ReadTaskObject(*pElement, *spDownloader->TaskInfo());
        } catch (const std::bad_alloc&) {
            ClearTasks();
            Notify(EVT_LOAD_RESULT, 0, 0, E_OUTOFMEMORY);
            return;
        } catch (const std::exception&) {
            continue;  // an element the reader cannot take: no task for it
        }
        // A list's mark counts only for a host that names such files itself.
        if (!cmd.bHostRenames) spDownloader->TaskInfo()->SetHostRenames(false);
        if (!spDownloader->HoldLoadedName()) {
            ClearTasks();
            Notify(EVT_LOAD_RESULT, 0, 0, E_OUTOFMEMORY);
            return;
        }
        spDownloader->SetNotify(&CZQDownloadMgr::NotifyHost, this);
        spDownloader->SetOnFinished(&CZQDownloadMgr::OnTaskFinished);
        InsertTask(nTaskId, std::move(spDownloader));
    }
    Notify(EVT_LOAD_RESULT, TaskCount(), 0, S_OK);
}

void CZQDownloadMgr::ExecAddTask(const ManagerCommand& cmd) {
    const uint32_t nTaskId = cmd.nParam;
    m_nAddingTaskId = nTaskId;
    struct AddEnds {
        std::atomic<uint32_t>& nId;
        ~AddEnds() { nId = kNoAdd; }
    } addEnds{m_nAddingTaskId};
    AddOutcome outcome = RunAdd(
        cmd, [this, nTaskId](uint32_t dwSeconds) { return WaitBeforeAddRetry(nTaskId, dwSeconds); }, m_managerProbe,
        [this, nTaskId] { return ProbeStopQueued(nTaskId); });
    FinishAdd(outcome);
}

CZQDownloadMgr::AddOutcome CZQDownloadMgr::RunAdd(const ManagerCommand& cmd,
                                                  const std::function<bool(uint32_t dwSeconds)>& pfnWaitCancelled,
                                                  ProbeSlot& probe, const std::function<bool()>& pfnStopGiven) {
    AddOutcome outcome;
    outcome.nTaskId = cmd.nParam;
    const AddRetryOptions retry = GetAddRetryOptions();
    for (int k = 1; k <= static_cast<int>(retry.nAttempts); ++k) {
        if (k >= 2 && pfnWaitCancelled(BackoffSeconds(k - 2, retry.nFirstSeconds, retry.nMaxSeconds))) {
            // A quit, a stop or this task's pause or removal waits behind the add.
            outcome.hr = E_ABORT;
            outcome.spStopped = std::move(outcome.spFailed);
            return outcome;
        }
        DownloaderPtr spDownloader = NewDownloader(outcome.nTaskId);
        if (spDownloader) {
            spDownloader->SetFreshAdd();
            spDownloader->TaskInfo()->SetHostRenames(cmd.bHostRenames);
            if (cmd.spSources) spDownloader->TaskInfo()->Sources().Set(*cmd.spSources);
        }
        if (!spDownloader) {
            outcome.hr = E_OUTOFMEMORY;
            outcome.spFailed.reset();
            return outcome;
        }
        std::wstring strFolder;
        {
            MutexLock lock(m_csTasks);
            strFolder = m_strDownloadFolder;
        }
        outcome.hr = Guarded([&] {
            // Left before the downloader can go; entered before the look for a stop.
            ProbeSlot::Entry entry(probe, outcome.nTaskId, *spDownloader);
            if (pfnStopGiven()) spDownloader->StopProbe();
            return spDownloader->InitDownload(cmd.strUrl.c_str(), strFolder.c_str(), cmd.strFileName.c_str(),
                                              cmd.strMD5.c_str());
        });
        if (outcome.hr == E_ABORT) {
            // A command that concerns the add stopped its probe: no further attempt.
            outcome.spFailed.reset();
            outcome.spStopped = std::move(spDownloader);
            return outcome;
        }
        if (SUCCEEDED(outcome.hr)) {
            outcome.spReady = std::move(spDownloader);
            outcome.spFailed.reset();
            return outcome;
        }
        outcome.spFailed = spDownloader;
        // Retrying cannot help a 404, a certificate that fails verification, a malformed URL.
        if (retry.bFailPermanentAtOnce && spDownloader->TaskInfo()->GetFailure().bPermanent) break;
    }
    return outcome;
}

bool CZQDownloadMgr::AddRemoved(uint32_t nTaskId) {
    if (m_bShutdown) return true;
    auto removes = [nTaskId](const ManagerCommand& cmd) {
        return cmd.nCode == CMD_QUIT || (cmd.nCode == CMD_REMOVE_TASK && cmd.nParam == nTaskId);
    };
    auto it = m_mapDeferred.find(nTaskId);
    if (it != m_mapDeferred.end() &&
        std::any_of(it->second.begin(), it->second.end(), [&](const DeferredCommand& d) { return removes(d.cmd); })) {
        return true;
    }
    MutexLock lock(m_csCommands);
    return std::any_of(m_queCommands.begin(), m_queCommands.end(), removes);
}

void CZQDownloadMgr::FinishAdd(AddOutcome& outcome) {
    if (outcome.hr == E_ABORT && outcome.spStopped && !AddRemoved(outcome.nTaskId)) {
        // Cut short by a pause or a stop: the task is the host's all the same. It comes in
        // paused, without a connection, so that its next start probes again.
        DownloaderPtr spStopped = std::move(outcome.spStopped);
        spStopped->UninitDownload();
        spStopped->TaskInfo()->SetStatus(TASK_STATUS_PAUSE);
        outcome.spReady = std::move(spStopped);
        outcome.hr = S_OK;
    }
    outcome.spStopped.reset();
    if (outcome.spReady) {
        outcome.spReady->SetNotify(&CZQDownloadMgr::NotifyHost, this);
        outcome.spReady->SetOnFinished(&CZQDownloadMgr::OnTaskFinished);
        DownloaderPtr spReady = outcome.spReady;
        InsertTask(outcome.nTaskId, std::move(outcome.spReady));
        // In the table already, so the host can read the record while it hears them.
        spReady->SendUnsentDrops();
        Notify(EVT_TASK_READY, outcome.nTaskId, 0, S_OK);
        return;
    }
    KeepFailedAdd(outcome.nTaskId, outcome.spFailed);
    {
        // While its failure is notified the record answers GetTaskInfo (its cause),
        // also when failed adds are not kept.
        MutexLock lock(m_csTasks);
        m_nNotifiedFailure = outcome.nTaskId;
        m_spNotifiedFailure = outcome.spFailed ? ComPtr<CZQDownloadTaskInfo>(outcome.spFailed->TaskInfo())
                                               : ComPtr<CZQDownloadTaskInfo>();
    }
    outcome.spFailed.reset();
    Notify(EVT_STATUS_CHANGED, outcome.nTaskId, TASK_STATUS_ERROR, outcome.hr);
    MutexLock lock(m_csTasks);
    m_spNotifiedFailure = ComPtr<CZQDownloadTaskInfo>();
}

void CZQDownloadMgr::ExecStartTask(uint32_t nTaskId) {
    DownloaderPtr spDownloader = FindTask(nTaskId);
    HRESULT r = spDownloader ? Guarded([&] { return RunStart(nTaskId, *spDownloader); }) : E_INVALIDARG;
    Notify(EVT_START_RESULT, nTaskId, 0, r);
    if (r == E_MBD_NO_DISK_SPACE) {
        Notify(EVT_STATUS_CHANGED, nTaskId, TASK_STATUS_ERROR, E_TASK_NO_DISK_SPACE);
        PauseTask(nTaskId);
    }
}

void CZQDownloadMgr::ExecRemoveTask(uint32_t nTaskId) {
    DownloaderPtr spDownloader = FindTask(nTaskId);
    HRESULT r = E_INVALIDARG;
    if (spDownloader) {
        r = Guarded([&] {
            HRESULT hr = spDownloader->Abort();
            if (SUCCEEDED(hr)) hr = spDownloader->UninitDownload();
            if (SUCCEEDED(hr)) EraseTask(nTaskId);
            return hr;
        });
    }
    spDownloader.reset();  // a removed task's downloader is destroyed before the report
    Notify(EVT_REMOVE_RESULT, nTaskId, 0, r);
}

void CZQDownloadMgr::ExecPauseTask(uint32_t nTaskId) {
    DownloaderPtr spDownloader = FindTask(nTaskId);
    HRESULT r = spDownloader ? Guarded([&] { return spDownloader->Pause(); }) : E_INVALIDARG;
    Notify(EVT_PAUSE_RESULT, nTaskId, 0, r);
}

void CZQDownloadMgr::ExecQuit() {
    for (auto& task : SnapshotTasks()) {
        Guarded([&] {
            task.second->Abort();
            return task.second->UninitDownload();
        });
    }
    ClearTasks();
}
