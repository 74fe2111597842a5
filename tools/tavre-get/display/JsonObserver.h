// --json as an observer of the downloads: one JSON line per event (JsonEvents).
#pragma once
#include "controller/DownloadsObserver.h"
#include "display/JsonEvents.h"

#include <cstdio>

// Each override converts its DownloadInfo with TaskOf and makes at most one call on m_json, so one
// notification gives no more than one line. Messages and views, which DisplayObserver handles, are
// not overridden here.
class JsonObserver final : public DownloadsObserver {
public:
    // A null pOut is allowed: events are then accepted and nothing is written.
    explicit JsonObserver(std::FILE* pOut) : m_json(pOut) {}

    void OnAdded(const DownloadInfo& info) override { m_json.Added(TaskOf(info)); }
    void OnComplete(const DownloadInfo& info, const std::string& verified) override;
    void OnError(const DownloadInfo& info) override;
    void OnProgress(const DownloadInfo& info) override;
    void OnRetrying(const DownloadInfo& info, const RetryNotice& retry) override;
    void OnStalled(const DownloadInfo& info, uint32_t nAttempt, const std::string& cause) override {
        m_json.Stalled(TaskOf(info), nAttempt, cause);
    }
    void OnSourceDropped(const DownloadInfo& info, const std::string& source, const std::string& reason) override {
        m_json.SourceDropped(TaskOf(info), source, reason);
    }
    void OnPieceRefetched(const DownloadInfo& info, uint64_t u64Piece) override {
        m_json.PieceRefetched(TaskOf(info), u64Piece);
    }

    // Needs no observer, so it is static.
    static JsonTask TaskOf(const DownloadInfo& info);

private:
    // Keeps the stream pointer but never closes it, so the stream must stay open as long as events
    // can arrive.
    JsonEvents m_json;
};
