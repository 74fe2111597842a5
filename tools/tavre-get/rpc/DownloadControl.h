// What the daemon's front door needs of the controller that runs the downloads. The RPC
// layer sees only this; an adapter maps it onto the controller (and the tests onto a fake).
//
// Threads: every method may be called from any thread (the server's workers), several
// at once; the implementation serialises them. Observers are called on the controller's
// own thread and must not call back into DownloadControl from there (they queue).
#pragma once
#include "types/DownloadInfo.h"

#include <cstdint>
#include <string>
#include <vector>

enum class DownloadEvent { Start, Pause, Stop, Complete, Error };

class DownloadObserver {
public:
    virtual ~DownloadObserver() = default;
    virtual void OnDownloadEvent(DownloadEvent event, DownloadId id) = 0;
};

class DownloadControl {
public:
    virtual ~DownloadControl() = default;

    // S_OK and the new id, or a failure and error in words (a bad URL, a folder that
    // cannot be written).
    virtual HRESULT Add(const DownloadSpec& spec, DownloadId& id, std::string& error) = 0;
    // Pause keeps the bytes; a paused download starts again only through Resume. force:
    // do not wait for anything to finish first (the same as a plain pause where nothing
    // waits). E_INVALIDARG for an unknown id; E_FAIL for a download in a state that
    // does not allow it (a stopped one cannot be paused, a running one not resumed).
    virtual HRESULT Pause(DownloadId id, bool bForce) = 0;
    virtual HRESULT Resume(DownloadId id) = 0;
    // Stops the download and makes it Removed (its partial file and record go); it stays
    // in Snapshot until Forget.
    virtual HRESULT Remove(DownloadId id, bool bForce) = 0;
    virtual void PauseAll(bool bForce) = 0;
    virtual void ResumeAll() = 0;
    // Parts of one download (takes effect at its next start where it cannot change live).
    virtual HRESULT ChangeParts(DownloadId id, uint32_t nParts) = 0;
    // Drops a Complete, Error or Removed download from the list; E_INVALIDARG otherwise.
    virtual HRESULT Forget(DownloadId id) = 0;
    virtual void ForgetStopped() = 0;

    // In the order the daemon shows them: active, then waiting/paused in queue order,
    // then stopped ones in the order they ended.
    virtual std::vector<DownloadInfo> Snapshot() const = 0;
    virtual bool Find(DownloadId id, DownloadInfo& out) const = 0;

    virtual GlobalSettings Settings() const = 0;
    virtual HRESULT ChangeSettings(const GlobalSettings& settings) = 0;

    // Writes the session file now; false and error in words when it cannot.
    virtual bool SaveSession(std::string& error) = 0;
    // Ends the daemon's run: saves the session and stops (force: at once, without waiting
    // for running downloads to stop cleanly). Returns at once; the run ends soon after.
    virtual void Shutdown(bool bForce) = 0;

    virtual void AddObserver(DownloadObserver* pObserver) = 0;
    virtual void RemoveObserver(DownloadObserver* pObserver) = 0;
};
