// What the controller (controller/Downloads) says of its downloads, and what it is asked
// to add or change: plain values, shared by its observers and front ends.
#pragma once
#include <tavre/tavre.h>

#include <cstdint>
#include <string>
#include <vector>

// A download's identity for the life of the controller. Never 0.
using DownloadId = uint64_t;

enum class DownloadState { Active, Waiting, Paused, Error, Complete, Removed };

// A new download. Paths are UTF-8; dir is absolute (empty: the controller's folder); out
// is a plain file name (empty: the name from the server or the URL).
struct DownloadSpec {
    std::vector<std::string> uris;  // the first is the download's URL; the others mirrors
    std::string dir;
    std::string out;
    std::string checksum;           // "md5=HEX", "sha-256=HEX", ...; empty: none
    uint32_t nConnections = 0;      // parts of this download; 0: the controller's default
    bool bPaused = false;           // added paused
};

// One download as it stands.
struct DownloadInfo {
    DownloadId id = 0;
    unsigned nNumber = 0;           // its place in the order of adds, from 1
    DownloadState state = DownloadState::Waiting;
    std::vector<std::string> uris;  // as given
    std::string dir;                // absolute, UTF-8
    std::string name;               // the file's name; empty while unknown
    std::string path;               // the target file's full path; empty while unknown
    int64_t nTotalLength = 0;       // 0 while unknown
    int64_t nCompletedLength = 0;
    uint64_t nDownloadSpeed = 0;    // bytes per second
    double bytesPerSecond = 0;      // the same, unrounded
    uint32_t nConnections = 0;      // connected parts
    uint32_t nParts = 0;            // parts asked for
    uint32_t nPieceLength = 4u << 20;
    std::string checksum;           // as given
    std::string httpVersion;        // "1.1", "2"; empty while unknown
    unsigned nSources = 0;          // of a download with mirrors: sources in use; else 0
    std::string digestSource;       // who stated the digest that verified it ("host", "Repr-Digest", ...)
    uint32_t nPiecesRefetched = 0;  // bad pieces fetched again
    double elapsedSeconds = 0;      // from its start to its end, once it ended
    // State Error: the exit status tavre-get gives that failure (ExitCodes), the result
    // and the cause in words.
    int nExitCode = 0;
    HRESULT hrError = S_OK;
    std::string errorMessage;
};

// Settings that can change while the controller runs.
struct GlobalSettings {
    uint32_t nMaxConcurrent = 5;  // downloads at once (-j)
    uint64_t u64RateLimit = 0;    // bytes per second for all downloads; 0: none
    uint32_t nParts = 10;         // parts of a new download
};
