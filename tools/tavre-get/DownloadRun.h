// One run of tavre-get: creates the engine, loads the session, adds the URLs, starts
// each task when it is ready, shows progress, saves the session, and decides the exit
// status. Everything that talks to the engine happens on the calling thread; the
// engine's threads only queue notifications (HostCallback).
#pragma once
#include "EngineClient.h"
#include "HostCallback.h"
#include "ProgressDisplay.h"
#include "TaskTracker.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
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
    static constexpr const char* kDefaultSessionName = "tavre-get-session.json";

    explicit DownloadRun(RunConfig config);
    ~DownloadRun();
    DownloadRun(const DownloadRun&) = delete;
    DownloadRun& operator=(const DownloadRun&) = delete;

    RunOutcome Execute();

private:
    using Clock = std::chrono::steady_clock;

    bool ReadSession(std::string& text);
    bool StartEngine();
    void OnLoadResult(const EngineEvent& event);
    void AddUrls();
    void Route(const EngineEvent& event);
    void OnTaskReady(TaskTracker& tracker);
    bool TargetMatchesMd5(TaskTracker& tracker);
    bool TargetTaken(const TaskTracker& tracker, std::string& otherUrl) const;
    void ObserveAll();
    void ReportFinished();
    bool AllFinished() const;
    std::vector<TaskView> Views() const;
    void SaveSession(const std::string& list, const std::string& path, bool bFinal);
    void PeriodicSave();
    int Finish(bool bInterrupted);
    bool StopAndCollect(std::string& list, std::chrono::seconds timeout);
    TaskTracker* Find(uint32_t nTaskId);
    std::string SessionPathForEnd(bool bResumable) const;
    std::string WithPending(const std::string& list) const;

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
};
