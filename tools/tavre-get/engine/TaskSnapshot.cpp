/*
 * Copies a task's live record into a plain struct with one getter call per field, so that
 * TargetPath and other readers work from stored values and need no further call to the engine.
 */
#include "engine/TaskSnapshot.h"

#include "os/PathForm.h"

bool TaskSnapshot::Read(const tavre::Task& task, TaskSnapshot& out) {
    // A false return leaves out untouched, so a snapshot that is reused still holds its earlier
    // values.
    if (!task) return false;
    out.nTaskId = task.Id();
    out.nStatus = task.Status();
    out.nFileSize = task.FileSize();
    out.nDownloaded = task.DownloadedBytes();
    out.nMd5Checked = task.Md5CheckedSize();
    out.bSupportPartial = task.SupportsPartial();
    // An engine without a property gives its fallback: the size known, no cause, no parts.
    out.bSizeUnknown = task.SizeUnknown();
    out.fileName = task.FileName();
    out.filePath = task.FilePath();
    out.url = task.Url();
    const tavre::TaskFailure failure = task.FailureCause();
    out.nHttpStatus = failure.httpStatus;
    out.failureCause = failure.cause;
    out.bFailurePermanent = failure.permanent;
    out.httpVersion = task.HttpVersion();
    out.nConnectedParts = task.ConnectedParts();
    out.nRetryAttempt = task.RetryAttempt();
    out.bHostRenames = task.HostRenames();
    // When the engine does its own renaming, these three are set to empty and zero, which also
    // clears what an earlier read left.
    out.tempPath = out.bHostRenames ? task.TempFilePath() : std::string();
    out.nFinishedPrefix = out.bHostRenames ? task.FinishedPrefix() : 0;
    out.nRestarts = out.bHostRenames ? task.RestartCount() : 0;
    out.nSourceCount = task.SourceCount();
    out.nPieceCount = task.PieceCount();
    out.nPiecesRefetched = task.PiecesRefetched();
    out.verifiedDigest = task.VerifiedDigest();
    out.digestSource = task.DigestSource();
    out.serverDigest = task.String(PROP_SERVER_DIGEST);
    return true;
}

std::string TaskSnapshot::TargetPath() const {
    // Joining an empty folder would give "/name", a path at the root.
    if (filePath.empty()) return fileName;
    if (PathForm::IsSeparator(filePath.back())) return filePath + fileName;
    return filePath + "/" + fileName;
}
