// The daemon's downloads, driven straight through tavre.hpp: a queue with at most
// nMaxConcurrent running, pause, resume and remove at any time, SHA digests checked when
// a file is complete, and a session file that keeps every unfinished download (saved
// every second while something changes, and at the end) so that a later start resumes
// them. Observers learn of starts, pauses, stops, completions and failures from the
// controller's own thread.
#pragma once
#include "rpc/DownloadControl.h"

#include <tavre/tavre.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct EngineDownloadsConfig {
    std::string folder;        // absolute; exists
    std::string session;       // the session file
    GlobalSettings settings;
    std::string userAgent;     // empty: "tavre-get/VERSION"
    uint32_t nTries = 5;       // attempts of an add
};

class EngineDownloads final : public DownloadControl {
public:
    explicit EngineDownloads(EngineDownloadsConfig config);
    ~EngineDownloads() override;
    EngineDownloads(const EngineDownloads&) = delete;
    EngineDownloads& operator=(const EngineDownloads&) = delete;

    // Starts the engine and loads the session; false with error in words (status 2 for
    // a session file that is not one of ours).
    bool Start(std::string& error);
    // Runs until Shutdown; saves the session on the way out.
    void Run();

    HRESULT Add(const DownloadSpec& spec, DownloadId& id, std::string& error) override;
    HRESULT Pause(DownloadId id, bool bForce) override;
    HRESULT Resume(DownloadId id) override;
    HRESULT Remove(DownloadId id, bool bForce) override;
    void PauseAll(bool bForce) override;
    void ResumeAll() override;
    HRESULT ChangeParts(DownloadId id, uint32_t nParts) override;
    HRESULT Forget(DownloadId id) override;
    void ForgetStopped() override;
    std::vector<DownloadInfo> Snapshot() const override;
    bool Find(DownloadId id, DownloadInfo& out) const override;
    GlobalSettings Settings() const override;
    HRESULT ChangeSettings(const GlobalSettings& settings) override;
    bool SaveSession(std::string& error) override;
    void Shutdown(bool bForce) override;
    void AddObserver(DownloadObserver* pObserver) override;
    void RemoveObserver(DownloadObserver* pObserver) override;

private:
    using Clock = std::chrono::steady_clock;
    enum class Phase { Queued, Adding, Running, Paused, Complete, Failed, Removed };

    struct Entry {
        DownloadInfo info;     // id, uris, dir, checksum, nParts
        std::string out;       // the name asked for (may hold folders)
        Phase phase = Phase::Queued;
        uint32_t nTask = 0;    // the engine's id, when bInEngine
        bool bInEngine = false;
        bool bPauseWanted = false;  // paused while its add runs
        int64_t nLastBytes = 0;
        Clock::time_point lastSample{};
        double speed = 0;
    };

    void OnEvent(const tavre::Event& event);
    void OnStatus(Entry& entry, uint32_t nStatus, HRESULT hr, const tavre::TaskFailure& failure);
    void Schedule();
    void AddToEngine(Entry& entry);
    void Sample();
    void Notify();
    Entry* ByTask(uint32_t nTask);
    Entry* ById(DownloadId id);
    const Entry* ById(DownloadId id) const;
    DownloadInfo InfoOf(const Entry& entry) const;
    std::string SessionText() const;
    bool LoadSession(std::string& error);
    void MapLoadedTasks();
    bool WriteSession(std::string& error);
    void VerifyChecksum(Entry& entry);

    EngineDownloadsConfig m_config;
    tavre::EventQueue m_events;  // before the engine, which pushes into it
    tavre::Engine m_engine;
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;     // in the order added
    DownloadId m_nextId;
    bool m_bAddInFlight = false;
    bool m_bLoadPending = false;
    std::map<DownloadId, DownloadState> m_reported;  // what observers last heard
    std::vector<std::pair<DownloadEvent, DownloadId>> m_toNotify;
    bool m_bDirty = true;
    Clock::time_point m_lastSave{};
    std::atomic<int> m_nShutdown{0};  // 1: shutdown, 2: forced
    std::mutex m_observerMutex;
    std::vector<DownloadObserver*> m_observers;
};
