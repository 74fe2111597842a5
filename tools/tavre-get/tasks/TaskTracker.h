// The host's view of one task: which notifications it has seen, what it should do
// next, and how the task ended. It knows the order in which the engine reports:
//   AddTask -> EVT_TASK_READY -> (host) StartTask -> EVT_START_RESULT -> progress ->
//   [EVT_MD5_BEGIN .. EVT_MD5_END] -> EVT_STATUS_CHANGED 4 (complete) or 5 (failed).
// A task loaded from a session starts at StartTask; a Start that finds every block
// already written finishes the task itself and reports EVT_TASK_READY instead.
#pragma once
#include "engine/EngineEvent.h"
#include "tasks/SpeedMeter.h"
#include "engine/TaskSnapshot.h"
#include "types/TaskView.h"

#include <tavre/tavre.h>

#include <chrono>
#include <cstdint>
#include <string>

enum class TaskPhase { Adding, Ready, Starting, Running, CheckingMd5, Complete, Failed };

// What the tracker asks its owner to do after an event.
enum class TaskAction { None, Start };

class TaskTracker {
public:
    using Clock = std::chrono::steady_clock;

    // A task the host added (Adding) or one loaded from a session (Ready).
    TaskTracker(uint32_t nTaskId, std::string url, TaskPhase phase);

    uint32_t Id() const { return m_nTaskId; }
    // The host's own name for the download, which stays when the engine's id changes.
    uint64_t Key() const { return m_nKey; }
    void SetKey(uint64_t nKey) { m_nKey = nKey; }
    // Paused by the host: not started, and no stall ends it.
    bool Paused() const { return m_bPaused; }
    void SetPaused(bool bPaused) { m_bPaused = bPaused; }
    // The engine now keeps the task under another id (the host moved it by a reload).
    void MoveTo(uint32_t nTaskId) { m_nTaskId = nTaskId; }
    TaskPhase Phase() const { return m_phase; }
    bool Finished() const { return m_phase == TaskPhase::Complete || m_phase == TaskPhase::Failed; }
    HRESULT FailureCode() const { return m_hrFailure; }
    const std::string& FailureText() const { return m_failure; }
    const std::string& Url() const { return m_url; }
    // The MD5 the host asked for when it added the task; empty when none (or loaded).
    const std::string& ExpectedMd5() const { return m_expectedMd5; }
    void SetExpectedMd5(const std::string& md5) { m_expectedMd5 = md5; }
    const TaskSnapshot& Last() const { return m_last; }
    // True once the tracker has announced how the task ended.
    bool Reported() const { return m_bReported; }
    void MarkReported() { m_bReported = true; }
    // The engine checked the file against the expected MD5 and it matched.
    bool Md5Verified() const { return m_bMd5Verified; }
    void MarkMd5Verified() { m_bMd5Verified = true; }

    // One notification about this task. bTargetComplete: the target file exists with
    // the record's size (asked only for E_MBD_NOTHING_TO_DOWNLOAD).
    TaskAction OnEvent(const EngineEvent& event, bool bTargetComplete, Clock::time_point now);
    // The host itself decided to start the task (after EVT_TASK_READY or a load).
    void OnStartPosted(Clock::time_point now);
    // A fresh copy of the record; counts progress and fails the task after a stall.
    void Observe(const TaskSnapshot& snapshot, Clock::time_point now, std::chrono::seconds stallAfter);
    // Ends the task as failed with the host's own reason (same target file, for example).
    void Fail(HRESULT hr, const std::string& reason);
    // The engine's words for the failure, when it has them ("HTTP 404 Not Found").
    void NameCause(const std::string& cause) {
        if (m_phase == TaskPhase::Failed && !cause.empty()) m_failure = cause;
    }
    // A finished file failed the host's own check (--checksum): the download failed.
    void FailAfterCheck(HRESULT hr, const std::string& reason) {
        m_phase = TaskPhase::Failed;
        m_hrFailure = hr;
        m_failure = reason;
    }
    // Seconds from the posted start to the end; 0 when unknown.
    double ElapsedSeconds() const { return m_elapsed; }

    TaskView View() const;

private:
    void Complete(Clock::time_point now);

    uint32_t m_nTaskId;
    uint64_t m_nKey = 0;
    bool m_bPaused = false;
    std::string m_url;
    std::string m_expectedMd5;
    TaskPhase m_phase;
    HRESULT m_hrFailure = S_OK;
    std::string m_failure;
    bool m_bReported = false;
    bool m_bMd5Verified = false;
    TaskSnapshot m_last;
    SpeedMeter m_meter;
    int64_t m_nMd5Base = 0;
    int64_t m_nProgressMark = -1;
    Clock::time_point m_lastProgress{};
    Clock::time_point m_started{};
    double m_elapsed = 0;
};
