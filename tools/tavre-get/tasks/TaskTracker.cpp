/*
 * Turns the engine's events and periodic copies of a task's record into a phase, a result and a
 * display view. OnEvent moves the phase and may ask the owner to start the task; the owner answers
 * through OnStartPosted, and Observe then measures speed and watches for stalls. Once the task is
 * finished, these three no longer change its phase or result.
 */
#include "tasks/TaskTracker.h"

#include "text/ResultText.h"
#include "cli/UrlCheck.h"

TaskTracker::TaskTracker(uint32_t nTaskId, std::string url, TaskPhase phase)
    : m_nTaskId(nTaskId), m_url(std::move(url)), m_phase(phase) {}

TaskAction TaskTracker::OnEvent(const EngineEvent& event, bool bTargetComplete, Clock::time_point now) {
    if (Finished()) return TaskAction::None;
    switch (event.nEvent) {
    case EVT_TASK_READY:
        // Only a task still being added takes this as a request to start; in a later phase the
        // same event carries the final result.
        if (m_phase == TaskPhase::Adding) {
            m_phase = TaskPhase::Ready;
            return TaskAction::Start;
        }
        // From the downloader: Start found every block written, checked and renamed it.
        if (event.nParam2 < 0)
            Fail(static_cast<HRESULT>(event.nParam2), ResultText::Describe(static_cast<HRESULT>(event.nParam2)));
        else
            Complete(now);
        return TaskAction::None;
    case EVT_START_RESULT:
        // A late result must not move the phase back to Running, for example once the MD5 check
        // has begun.
        if (m_phase != TaskPhase::Starting) return TaskAction::None;
        if (event.hrResult == E_MBD_NOTHING_TO_DOWNLOAD) {
            // The target already has the expected size (or the file is empty).
            if (bTargetComplete)
                Complete(now);
            else
                Fail(event.hrResult, ResultText::Describe(event.hrResult));
        } else if (FAILED(event.hrResult)) {
            Fail(event.hrResult, ResultText::Describe(event.hrResult));
        } else {
            m_phase = TaskPhase::Running;
            // The stall time counts from here, so a slow start uses up none of it.
            m_lastProgress = now;
        }
        return TaskAction::None;
    case EVT_STATUS_CHANGED:
        // An add ended by the stop (Ctrl-C) did not fail: its URL stays pending for the session.
        if (m_phase == TaskPhase::Adding && event.hrResult == E_ABORT) return TaskAction::None;
        if (event.nParam2 == TASK_STATUS_COMPLETE)
            Complete(now);
        else if (event.nParam2 == TASK_STATUS_ERROR)
            Fail(event.hrResult, ResultText::Describe(event.hrResult));
        return TaskAction::None;
    case EVT_MD5_BEGIN:
        m_phase = TaskPhase::CheckingMd5;
        // View subtracts this base: with the counter at 300 now and 340 later, the display shows
        // 40 bytes hashed.
        m_nMd5Base = m_last.nMd5Checked;
        m_lastProgress = now;
        return TaskAction::None;
    case EVT_MD5_END:
        // A failure ends the task here, so a later error status cannot replace its reason. Success
        // only sets the flag; the phase waits for the status event.
        if (FAILED(event.hrResult))
            Fail(event.hrResult, ResultText::Describe(event.hrResult));
        else
            m_bMd5Verified = true;
        return TaskAction::None;
    default:
        return TaskAction::None;
    }
}

void TaskTracker::OnStartPosted(Clock::time_point now) {
    if (Finished()) return;
    m_phase = TaskPhase::Starting;
    m_started = now;
    m_lastProgress = now;
}

void TaskTracker::Observe(const TaskSnapshot& snapshot, Clock::time_point now, std::chrono::seconds stallAfter) {
    // Stored in every phase, so View has the name and sizes before the transfer runs and after it
    // ends.
    m_last = snapshot;
    if (m_phase != TaskPhase::Running && m_phase != TaskPhase::CheckingMd5) return;

    m_meter.Add(now, snapshot.nDownloaded);
    // Hashed bytes are added because the download count stands still during the check. A mark that
    // falls also counts as progress.
    const int64_t mark = snapshot.nDownloaded + snapshot.nMd5Checked;
    if (mark != m_nProgressMark) {
        m_nProgressMark = mark;
        m_lastProgress = now;
    }
    // Keeps moving the stall clock, so a resumed task gets the full timeout again.
    if (m_bPaused) {
        m_lastProgress = now;
        return;
    }
    // Zero turns the timeout off. With 30 s and the last change at second 10, the first call from
    // second 40 on fails the task.
    if (stallAfter.count() > 0 && now - m_lastProgress >= stallAfter) {
        Fail(kStallTimeoutResult, "no progress for " + std::to_string(stallAfter.count()) + " s (stall timeout)");
    }
}

void TaskTracker::Fail(HRESULT hr, const std::string& reason) {
    // The first ending stands, also when the host calls this directly.
    if (Finished()) return;
    m_phase = TaskPhase::Failed;
    m_hrFailure = hr;
    m_failure = reason;
}

void TaskTracker::Complete(Clock::time_point now) {
    m_phase = TaskPhase::Complete;
    // Without a posted start there is no start time, and the elapsed time stays 0.
    if (m_started != Clock::time_point{}) m_elapsed = std::chrono::duration<double>(now - m_started).count();
}

TaskView TaskTracker::View() const {
    TaskView v;
    v.name = m_last.fileName.empty() ? UrlCheck::Masked(m_url) : m_last.fileName;
    v.nFileSize = m_last.nFileSize;
    v.bSizeUnknown = m_last.bSizeUnknown;
    v.nDownloaded = m_last.nDownloaded;
    v.nMd5Done = m_last.nMd5Checked - m_nMd5Base;
    v.bytesPerSecond = m_meter.BytesPerSecond();
    v.elapsedSeconds = m_elapsed;
    v.failure = m_failure;
    switch (m_phase) {
    case TaskPhase::Adding:
        v.state = ViewState::Connecting;
        break;
    case TaskPhase::Ready:
    case TaskPhase::Starting:
        v.state = ViewState::Starting;
        break;
    case TaskPhase::Running:
        v.state = ViewState::Downloading;
        break;
    case TaskPhase::CheckingMd5:
        v.state = ViewState::CheckingMd5;
        break;
    case TaskPhase::Complete:
        v.state = ViewState::Complete;
        // The last observed copy can lag behind the end, so the full size is shown.
        v.nDownloaded = v.nFileSize;
        break;
    case TaskPhase::Failed:
        v.state = ViewState::Failed;
        break;
    }
    return v;
}
