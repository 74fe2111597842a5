/*
 * Passes download notifications on to JsonEvents, with a JsonTask built afresh from the
 * DownloadInfo each time. Nothing is remembered between events, so a line shows the path, HTTP
 * version and source count as they stood at that event.
 */
#include "display/JsonObserver.h"

JsonTask JsonObserver::TaskOf(const DownloadInfo& info) {
    JsonTask task;
    task.nTask = info.nNumber;
    // Only the first address is taken, even when there are several; front() on an empty list would
    // be undefined, so url then stays empty.
    if (!info.uris.empty()) task.url = info.uris.front();
    task.file = info.path;
    task.httpVersion = info.httpVersion;
    task.nSources = info.nSources;
    return task;
}

void JsonObserver::OnComplete(const DownloadInfo& info, const std::string& verified) {
    m_json.Done(TaskOf(info), info.nTotalLength, info.elapsedSeconds, verified, info.digestSource,
                info.nPiecesRefetched);
}

void JsonObserver::OnError(const DownloadInfo& info) {
    // An add the engine refused never had a number: it was never announced either.
    if (info.nNumber == 0) return;
    m_json.Failed(TaskOf(info), info.errorMessage, static_cast<uint32_t>(info.hrError), info.nExitCode);
}

void JsonObserver::OnProgress(const DownloadInfo& info) {
    m_json.Progress(TaskOf(info), info.nCompletedLength, info.nTotalLength, info.bytesPerSecond);
}

void JsonObserver::OnRetrying(const DownloadInfo& info, const RetryNotice& retry) {
    m_json.Retrying(TaskOf(info), retry.nNextAttempt, retry.nTries, retry.waitSeconds, retry.cause,
                    static_cast<uint32_t>(retry.hr));
}
