// A DownloadControl that only keeps a list, for the RPC layer's tests.
#pragma once
#include "rpc/DownloadControl.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

// Commands change the stored state at once and transfer nothing. The members are public so that a
// test can prepare downloads and settings beforehand and inspect what a call left behind. State
// changes tell no observer: a test sends events itself through Notify.
class FakeDownloadControl : public DownloadControl {
public:
    std::vector<DownloadInfo> downloads;
    std::vector<DownloadSpec> added;
    GlobalSettings settings;
    std::vector<DownloadObserver*> observers;
    bool bShutdown = false;
    bool bForcedShutdown = false;
    int nSaves = 0;
    std::map<DownloadId, uint32_t> parts;

    // Appends without looking for a duplicate id, and lookups then find the first entry. The
    // returned reference points into the vector, so finish with it before another Put or a
    // removal.
    DownloadInfo& Put(DownloadId id, DownloadState state) {
        DownloadInfo info;
        info.id = id;
        info.state = state;
        info.uris = {"http://127.0.0.1/f" + std::to_string(id)};
        info.dir = "/data";
        downloads.push_back(info);
        return downloads.back();
    }
    // Changes no state, so set the download's state first if the observer will read it. Observers
    // must not be added or removed from within the callback, because the loop walks that same
    // list.
    void Notify(DownloadEvent event, DownloadId id) {
        for (DownloadObserver* o : observers) o->OnDownloadEvent(event, id);
    }

    HRESULT Add(const DownloadSpec& spec, DownloadId& id, std::string& error) override {
        if (spec.uris.front().rfind("http", 0) != 0) {
            error = "not an HTTP or HTTPS URL";
            return E_INVALIDARG;
        }
        added.push_back(spec);
        // The first id is 0x101, the next 0x102. Counting the added specs instead of the current
        // downloads keeps an id from being reused after Forget.
        id = 0x100 + added.size();
        DownloadInfo& info = Put(id, spec.bPaused ? DownloadState::Paused : DownloadState::Waiting);
        // Replaces the sample URI and folder that Put filled in.
        info.uris = spec.uris;
        info.dir = spec.dir;
        return S_OK;
    }
    HRESULT Pause(DownloadId id, bool) override { return Set(id, DownloadState::Paused); }
    // Goes to Waiting, not Active: nothing here starts a download, so a test sets Active itself.
    HRESULT Resume(DownloadId id) override { return Set(id, DownloadState::Waiting); }
    // The entry stays in the list as Removed until Forget or ForgetStopped erases it.
    HRESULT Remove(DownloadId id, bool) override { return Set(id, DownloadState::Removed); }
    void PauseAll(bool) override {
        for (DownloadInfo& d : downloads)
            if (d.state == DownloadState::Active || d.state == DownloadState::Waiting) d.state = DownloadState::Paused;
    }
    void ResumeAll() override {
        for (DownloadInfo& d : downloads)
            if (d.state == DownloadState::Paused) d.state = DownloadState::Waiting;
    }
    // Accepts an id that is not in the list and keeps just the latest count for each id.
    HRESULT ChangeParts(DownloadId id, uint32_t nParts) override {
        parts[id] = nParts;
        return S_OK;
    }
    // Erases the entry whatever its state, even an active one.
    HRESULT Forget(DownloadId id) override {
        const auto it = std::find_if(downloads.begin(), downloads.end(), [&](const DownloadInfo& d) { return d.id == id; });
        if (it == downloads.end()) return E_INVALIDARG;
        downloads.erase(it);
        return S_OK;
    }
    void ForgetStopped() override {
        downloads.erase(std::remove_if(downloads.begin(), downloads.end(),
                                       [](const DownloadInfo& d) {
                                           return d.state == DownloadState::Complete || d.state == DownloadState::Error ||
                                                  d.state == DownloadState::Removed;
                                       }),
                        downloads.end());
    }
    std::vector<DownloadInfo> Snapshot() const override { return downloads; }
    bool Find(DownloadId id, DownloadInfo& out) const override {
        for (const DownloadInfo& d : downloads)
            if (d.id == id) {
                out = d;
                return true;
            }
        return false;
    }
    GlobalSettings Settings() const override { return settings; }
    HRESULT ChangeSettings(const GlobalSettings& s) override {
        settings = s;
        return S_OK;
    }
    bool SaveSession(std::string&) override {
        ++nSaves;
        return true;
    }
    // Only records the call. A second call overwrites the force flag of the first.
    void Shutdown(bool bForce) override {
        bShutdown = true;
        bForcedShutdown = bForce;
    }
    // Observers are not owned, so each must outlive its registration.
    void AddObserver(DownloadObserver* p) override { observers.push_back(p); }
    void RemoveObserver(DownloadObserver* p) override {
        observers.erase(std::remove(observers.begin(), observers.end(), p), observers.end());
    }

private:
    // Sets the state without checking the current one, so even a completed download can be paused.
    // An unknown id gives E_INVALIDARG.
    HRESULT Set(DownloadId id, DownloadState state) {
        for (DownloadInfo& d : downloads)
            if (d.id == id) {
                d.state = state;
                return S_OK;
            }
        return E_INVALIDARG;
    }
};
