// Adds side by side (OPT_PARALLEL_ADDS): the probes and retries of different tasks run
// on a few pool threads, so an unreachable server holds up only its own task. Everything
// the host sees still happens on the manager thread: it enters each outcome into the
// table, reports it, and then runs the commands for that task that came while its add
// ran, in the order posted.
#include "CZQDownloadMgr.h"

#include "Platform/Services.h"

#include <new>
#include <utility>

uint32_t CZQDownloadMgr::ParallelAdds() {
    MutexLock lock(m_csTasks);
    return m_nParallelAdds;
}

bool CZQDownloadMgr::DispatchAdd(const ManagerCommand& cmd) {
    const uint32_t nThreads = ParallelAdds();
    if (nThreads == 0) return false;
    std::shared_ptr<RunningAdd> spRun;
    try {
        spRun = std::make_shared<RunningAdd>();
        std::lock_guard<std::mutex> lock(m_csAdds);
        m_mapRunningAdds[cmd.nParam] = spRun;
    } catch (const std::bad_alloc&) {
        return false;  // one at a time, then
    }
    m_addPool.SetLimit(nThreads);
    bool bSubmitted = false;
    try {
        bSubmitted = m_addPool.Submit([this, cmd, spRun] { RunAddJob(cmd, spRun); });
    } catch (const std::bad_alloc&) {
        bSubmitted = false;
    }
    if (!bSubmitted) {
        std::lock_guard<std::mutex> lock(m_csAdds);
        m_mapRunningAdds.erase(cmd.nParam);
    }
    return bSubmitted;
}

void CZQDownloadMgr::RunAddJob(const ManagerCommand& cmd, const std::shared_ptr<RunningAdd>& spRun) {
    AddOutcome outcome;
    outcome.nTaskId = cmd.nParam;
    outcome.hr = E_ABORT;
    // An engine that shuts down makes no further attempt, not even a first one.
    if (!m_bShutdown) {
        try {
            outcome = RunAdd(cmd, [this, &spRun](uint32_t dwSeconds) {
                if (m_bShutdown || spRun->bCancelled) return true;
                return Platform::GetServices().SleepMillisecondsUnless(dwSeconds * 1000u, spRun->hCancel);
            });
        } catch (const std::bad_alloc&) {
            outcome = AddOutcome();
            outcome.nTaskId = cmd.nParam;
            outcome.hr = E_OUTOFMEMORY;
        } catch (...) {
            outcome = AddOutcome();
            outcome.nTaskId = cmd.nParam;
            outcome.hr = E_FAIL;
        }
    }
    // Nothing here allocates: the manager must always hear that the add has ended.
    spRun->outcome = std::move(outcome);
    spRun->bDone.store(true);
    {
        MutexLock lock(m_csCommands);
        ++m_nAddsDone;
        m_hCommandEvent.Set();
    }
    m_cvAddsDone.notify_all();
}

bool CZQDownloadMgr::IsAddRunning(uint32_t nTaskId) {
    std::lock_guard<std::mutex> lock(m_csAdds);
    return m_mapRunningAdds.count(nTaskId) != 0;
}

void CZQDownloadMgr::CancelRunningAdds(int32_t nCode, uint32_t nParam) {
    bool bAll = false;
    switch (nCode) {
        case CMD_QUIT:
        case CMD_STOP_ALL:
        case CMD_PAUSE_ALL: bAll = true; break;
        case CMD_PAUSE_TASK:
        case CMD_REMOVE_TASK: break;
        default: return;
    }
    std::lock_guard<std::mutex> lock(m_csAdds);
    for (auto& entry : m_mapRunningAdds) {
        if (!bAll && entry.first != nParam) continue;
        entry.second->bCancelled = true;
        entry.second->hCancel.Set();
    }
}

bool CZQDownloadMgr::HoldForRunningAdds(const ManagerCommand& cmd) {
    {
        std::lock_guard<std::mutex> lock(m_csAdds);
        if (m_mapRunningAdds.empty()) return false;
    }
    switch (cmd.nCode) {
        case CMD_ADD_TASK:
        case CMD_START_TASK:
        case CMD_PAUSE_TASK:
        case CMD_REMOVE_TASK:
            if (!IsAddRunning(cmd.nParam)) return false;
            // Also when it was posted before the add began: a pause or removal ends its waits.
            CancelRunningAdds(cmd.nCode, cmd.nParam);
            m_mapDeferred[cmd.nParam].push_back(DeferredCommand{cmd, false});
            return true;
        case CMD_START_ALL:
        case CMD_PAUSE_ALL: {
            CancelRunningAdds(cmd.nCode, cmd.nParam);
            std::vector<uint32_t> vecIds;
            {
                std::lock_guard<std::mutex> lock(m_csAdds);
                for (auto& entry : m_mapRunningAdds) vecIds.push_back(entry.first);
            }
            for (uint32_t nTaskId : vecIds) {
                ManagerCommand one;
                one.nCode = cmd.nCode;
                one.nParam = nTaskId;
                m_mapDeferred[nTaskId].push_back(DeferredCommand{std::move(one), true});
            }
            return false;  // the tasks in the table go now
        }
        case CMD_STOP_ALL:
        case CMD_QUIT:
            // Their waits end at once; a stop then covers the tasks whose add succeeded.
            CancelRunningAdds(cmd.nCode, cmd.nParam);
            WaitForRunningAdds();
            return false;
        default: return false;
    }
}

bool CZQDownloadMgr::FinishDoneAdds() {
    {
        MutexLock lock(m_csCommands);
        if (m_nAddsDone == 0) return false;
        m_nAddsDone = 0;
        if (m_queCommands.empty()) m_hCommandEvent.Reset();
    }
    std::vector<std::shared_ptr<RunningAdd>> vecDone;
    {
        std::lock_guard<std::mutex> lock(m_csAdds);
        for (auto it = m_mapRunningAdds.begin(); it != m_mapRunningAdds.end();) {
            if (!it->second->bDone.load()) {
                ++it;
                continue;
            }
            vecDone.push_back(it->second);
            it = m_mapRunningAdds.erase(it);
        }
    }
    for (auto& spRun : vecDone) {
        const uint32_t nTaskId = spRun->outcome.nTaskId;
        try {
            FinishAdd(spRun->outcome);
        } catch (const std::bad_alloc&) {
            Notify(EVT_STATUS_CHANGED, nTaskId, TASK_STATUS_ERROR, E_OUTOFMEMORY);
        } catch (...) {
            Notify(EVT_STATUS_CHANGED, nTaskId, TASK_STATUS_ERROR, E_FAIL);
        }
        spRun->outcome = AddOutcome();
        RunDeferred(nTaskId);
    }
    return !vecDone.empty();
}

void CZQDownloadMgr::RunDeferred(uint32_t nTaskId) {
    auto it = m_mapDeferred.find(nTaskId);
    if (it == m_mapDeferred.end()) return;
    std::vector<DeferredCommand> vecCommands = std::move(it->second);
    m_mapDeferred.erase(it);
    for (size_t i = 0; i < vecCommands.size(); ++i) {
        DeferredCommand& deferred = vecCommands[i];
        if (!deferred.bOneOfAll) {
            Execute(deferred.cmd);
            // A command that started another add of this id: the rest waits for that one.
            if (IsAddRunning(nTaskId)) {
                auto& vecRest = m_mapDeferred[nTaskId];
                vecRest.insert(vecRest.begin(), std::make_move_iterator(vecCommands.begin() + static_cast<std::ptrdiff_t>(i + 1)),
                               std::make_move_iterator(vecCommands.end()));
                return;
            }
            continue;
        }
        // As the command on every task does it for each task in the table; a task whose
        // add failed is not one of them.
        DownloaderPtr spDownloader = FindTask(nTaskId);
        if (!spDownloader) continue;
        if (deferred.cmd.nCode == CMD_START_ALL) {
            HRESULT r = E_FAIL;
            try {
                r = spDownloader->Start();
            } catch (const std::bad_alloc&) {
                r = E_OUTOFMEMORY;
            } catch (...) {
                r = E_FAIL;
            }
            Notify(EVT_START_RESULT, nTaskId, 0, r);
        } else {
            HRESULT r = E_FAIL;
            try {
                r = spDownloader->Pause();
            } catch (const std::bad_alloc&) {
                r = E_OUTOFMEMORY;
            } catch (...) {
                r = E_FAIL;
            }
            Notify(EVT_PAUSE_RESULT, nTaskId, 0, r);
        }
    }
}

void CZQDownloadMgr::WaitForRunningAdds() {
    for (;;) {
        FinishDoneAdds();
        {
            std::lock_guard<std::mutex> lock(m_csAdds);
            if (m_mapRunningAdds.empty()) return;
        }
        MutexLock lock(m_csCommands);
        m_cvAddsDone.wait(m_csCommands, [this] { return m_nAddsDone != 0; });
    }
}

void CZQDownloadMgr::EndParallelAdds() {
    CancelRunningAdds(CMD_QUIT, 0);
    // The loop ended without a quit (the engine shut down during another command): the
    // adds end unreported, as the commands still queued do.
    m_addPool.Close();
    std::map<uint32_t, std::shared_ptr<RunningAdd>> mapEnded;  // downloaders go outside the locks
    {
        std::lock_guard<std::mutex> lock(m_csAdds);
        mapEnded.swap(m_mapRunningAdds);
    }
    {
        MutexLock lock(m_csCommands);
        m_nAddsDone = 0;
    }
    m_mapDeferred.clear();
}
