// A copy of what a task's live record says at one moment.
#pragma once
#include <tavre/tavre.hpp>

#include <cstdint>
#include <string>

struct TaskSnapshot {
    uint32_t nTaskId = 0;
    uint32_t nStatus = TASK_STATUS_UNKNOWN;
    int64_t nFileSize = 0;
    int64_t nDownloaded = 0;
    int64_t nMd5Checked = 0;
    bool bSupportPartial = false;
    bool bSizeUnknown = false;  // the server sent no length; nFileSize is 0 until the end
    std::string fileName;  // UTF-8
    std::string filePath;  // the folder, UTF-8
    std::string url;       // UTF-8
    // The latest failure the engine saw for the task (also one a retry got past).
    uint32_t nHttpStatus = 0;
    std::string failureCause;  // "HTTP 404 Not Found", "connection refused", ...; empty: none
    bool bFailurePermanent = false;
    // How the running download's connections stand (0 from an engine without them).
    uint32_t nConnectedParts = 0;
    uint32_t nRetryAttempt = 0;  // failed attempts in a row of the part furthest behind
    std::string httpVersion;  // "1.1", "2" of the server's answer; empty: unknown
    // The engine leaves the finished file at tempPath for tavre-get to name (OPT_HOST_RENAMES).
    bool bHostRenames = false;
    std::string tempPath;  // UTF-8; read only when bHostRenames
    // Bytes from the file's start written to tempPath, and times the download started
    // over from zero; read only when bHostRenames (0 from an engine without them).
    int64_t nFinishedPrefix = 0;
    uint32_t nRestarts = 0;
    // Sources and checks (0 and empty from an engine without them).
    uint32_t nSourceCount = 0;      // the URL and the mirrors not dropped
    uint32_t nPieceCount = 0;       // pieces with a known digest
    uint32_t nPiecesRefetched = 0;  // bad pieces fetched again
    std::string verifiedDigest;     // "sha-256", "md5", ... that verified the file
    std::string digestSource;       // "host", "Repr-Digest", "Content-Digest", "Digest"
    std::string serverDigest;       // "sha-256=HEX" the probe's answer stated, or empty

    // Reads every field of the record; false when there is none (the task is not in the table).
    static bool Read(const tavre::Task& task, TaskSnapshot& out);
    std::string TargetPath() const;
};
