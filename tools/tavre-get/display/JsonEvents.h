// --json: one JSON object per line on stdout for each event of a run, for scripts and
// front ends. Every object has "event" and "task" (the download's number in the run,
// from 1) and "url" (its password masked). Nothing else is written to stdout then.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

struct JsonTask {
    unsigned nTask = 0;
    std::string url;   // shown as given, the password masked
    std::string file;  // the target path; empty until known
    std::string httpVersion;  // "1.1", "2"; empty until known
    unsigned nSources = 0;    // of a download with mirrors: sources in use; 0: not written
};

class JsonEvents {
public:
    // pOut null: no output (every call does nothing).
    explicit JsonEvents(std::FILE* pOut) : m_pOut(pOut) {}
    bool Enabled() const { return m_pOut != nullptr; }

    void Added(const JsonTask& task);
    // nSize <= 0: unknown (null).
    void Progress(const JsonTask& task, int64_t nDownloaded, int64_t nSize, double bytesPerSecond);
    void Retrying(const JsonTask& task, unsigned nNextAttempt, unsigned nTries, double waitSeconds,
                  const std::string& cause, uint32_t nCode);
    // No part of a running download has a connection; nAttempt of its part furthest behind.
    void Stalled(const JsonTask& task, unsigned nAttempt, const std::string& cause);
    // verified: "SHA-256", ...; digestSource: who stated it ("host", "Repr-Digest", ...), or empty.
    void Done(const JsonTask& task, int64_t nSize, double seconds, const std::string& verified,
              const std::string& digestSource = std::string(), unsigned nPiecesRefetched = 0);
    // A mirror was dropped ("source-dropped"); a bad piece is fetched again ("piece-refetched").
    void SourceDropped(const JsonTask& task, const std::string& source, const std::string& reason);
    void PieceRefetched(const JsonTask& task, uint64_t u64Piece);
    void Failed(const JsonTask& task, const std::string& cause, uint32_t nCode, int nExitCode);

private:
    void Write(const std::string& line);

    std::FILE* m_pOut;
};
