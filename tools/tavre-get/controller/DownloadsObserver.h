// What a front end hears of the controller's downloads: the terminal display, --json and
// the daemon's notifications are observers. Every call comes on the controller's thread,
// in the order things happened; an observer returns quickly and may call the controller's
// commands (they are queued, see Downloads).
#pragma once
#include "types/DownloadInfo.h"
#include "types/TaskView.h"

#include <cstdint>
#include <string>
#include <vector>

enum class MessageKind { Info, Error };

// A failed add that is tried again after a pause.
struct RetryNotice {
    uint32_t nNextAttempt = 2;
    uint32_t nTries = 5;
    double waitSeconds = 0;
    std::string cause;
    HRESULT hr = S_OK;
    std::string line;  // "retrying in 3 s (2/5): HTTP 503", as the display shows it
};

class DownloadsObserver {
public:
    virtual ~DownloadsObserver() = default;

    // A download the controller holds now (asked for, or resumed from a session).
    virtual void OnAdded(const DownloadInfo& /*info*/) {}
    // Its transfer began (also again after a pause).
    virtual void OnStart(const DownloadInfo& /*info*/) {}
    virtual void OnPause(const DownloadInfo& /*info*/) {}
    // Removed before it ended.
    virtual void OnStop(const DownloadInfo& /*info*/) {}
    // verified: the digests that matched ("MD5", "SHA-256"); empty: none checked.
    virtual void OnComplete(const DownloadInfo& /*info*/, const std::string& /*verified*/) {}
    virtual void OnError(const DownloadInfo& /*info*/) {}
    // About once a second for each download that transfers.
    virtual void OnProgress(const DownloadInfo& /*info*/) {}
    virtual void OnRetrying(const DownloadInfo& /*info*/, const RetryNotice& /*retry*/) {}
    // No part of a running download has a connection; nAttempt of the part furthest behind.
    virtual void OnStalled(const DownloadInfo& /*info*/, uint32_t /*nAttempt*/, const std::string& /*cause*/) {}
    // A mirror was dropped (its URL and why); a bad piece is fetched again.
    virtual void OnSourceDropped(const DownloadInfo& /*info*/, const std::string& /*source*/,
                                 const std::string& /*reason*/) {}
    virtual void OnPieceRefetched(const DownloadInfo& /*info*/, uint64_t /*u64Piece*/) {}
    // A line for the user ("Saved ...", "tavre-get: failed: ...").
    virtual void OnMessage(MessageKind /*kind*/, const std::string& /*line*/) {}

    // The observer shows every download's line (the live display): the controller then
    // makes the views, and OnViews comes often (bForce: redraw now).
    virtual bool WantsViews() const { return false; }
    virtual void OnViews(const std::vector<TaskView>& /*views*/, bool /*bForce*/) {}
    // The run ends: the views a last time.
    virtual void OnEnd(const std::vector<TaskView>& /*views*/) {}
};
