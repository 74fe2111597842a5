// A part that gives up ends the task: a file that cannot be written, or a server that
// keeps refusing a block, leaves a hole that no other part will fill.
#include "MultiBlockDownloader.h"

#include "Utils/Logger.h"

namespace {

const wchar_t kSource[] = L"CZQDownloader\\MultiBlockDownloader";
const wchar_t kOnPartEvent[] = L"MultiBlockDownloader::OnPartEvent";

// Parts end with E_ABORT when told to stop; any other failure means the part gave up.
bool GaveUp(HRESULT hrPart) { return FAILED(hrPart) && hrPart != E_ABORT && hrPart != E_MBD_PART_PENDING; }

}  // namespace

bool MultiBlockDownloader::OnPartGaveUp(HRESULT hrPart) {
    CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    {
        MutexLock lock(m_csCompletion);
        // The task has failed already: parts that end after it were stopped for it.
        if (m_bVerdictDone && rec.GetStatus() == TASK_STATUS_ERROR) return true;
        // A failure while Start lays out the plan is Start's result; a stopping download
        // reports nothing.
        if (!GaveUp(hrPart) || m_bPlanning || m_bStopping || m_bVerdictDone) return false;
        m_bVerdictDone = true;
        m_hrVerdict = hrPart;
        if (rec.GetStatus() == TASK_STATUS_DOWNLOADING) rec.StampTime(TIME_DURATION);
        rec.SetStatus(TASK_STATUS_ERROR);
        // The other parts stop at once; their files stay, so a later start resumes them.
        for (const auto& spPart : m_vecParts) spPart->Abort();
    }
    StopPrefixMd5();
    TAVRE_LOGA(kSource, kOnPartEvent, "[ERROR]A part gave up, hr = %.8X", static_cast<unsigned>(hrPart));
    Notify(EVT_STATUS_CHANGED, rec.TaskId, TASK_STATUS_ERROR, hrPart);
    return true;
}
