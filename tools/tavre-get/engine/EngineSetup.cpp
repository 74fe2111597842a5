#include "engine/EngineSetup.h"

#include <algorithm>

HRESULT EngineSetup::Parts(tavre::Engine& engine, uint32_t nParts) {
    // With the parts: idle ones take over the tails of running ones (no idle last block).
    engine.SetOption(OPT_TAIL_TAKEOVER, 1);
    // Runs of blocks per request: far from the server no connection waits between blocks.
    engine.SetOption(OPT_BLOCK_RUNS, 1);
    // One round trip per file: the probe's answer is the first part's.
    engine.SetOption(OPT_PROBE_IS_FIRST_REQUEST, 1);
    return engine.SetOption(OPT_PART_COUNT, nParts);
}

HRESULT EngineSetup::Run(tavre::Engine& engine, uint64_t u64RateLimit, uint32_t nJobs) {
    // An unreachable URL must not hold up the others, nor one download the next one's parts;
    // at a distance the probes of many small files are what takes the time.
    HRESULT hr = engine.SetOption(OPT_PARALLEL_ADDS, std::clamp<uint32_t>(nJobs, 8, 64));
    if (SUCCEEDED(hr)) hr = engine.SetOption(OPT_CONNECTIONS_PER_DOWNLOAD, 1);
    if (SUCCEEDED(hr)) hr = engine.SetOption(OPT_RATE_LIMIT, static_cast<uintptr_t>(u64RateLimit));
    // One slow or broken answer must not hold the download: a vanished file ends it, a
    // quiet connection is asked again after 2 s, a hung probe after 2, 4, 8 ... s, and a
    // server that ignores ranges is fetched in one stream; a busy server's Retry-After holds.
    if (SUCCEEDED(hr)) hr = engine.SetOption(OPT_PART_GONE_AT_ONCE, 1);
    if (SUCCEEDED(hr)) hr = engine.SetOption(OPT_STALL_RELIEF_MS, 2000);
    if (SUCCEEDED(hr)) hr = engine.SetOption(OPT_PROBE_HEAD_TIMEOUT_MS, 2000);
    if (SUCCEEDED(hr)) hr = engine.SetOption(OPT_RANGE_FALLBACK, 1);
    if (SUCCEEDED(hr)) hr = engine.SetOption(OPT_HONOUR_RETRY_AFTER, 1);
    return hr;
}

HRESULT EngineSetup::Add(tavre::Engine& engine, const TaskSources& sources, uint32_t& nTaskId) {
    if (sources.Plain()) return engine.AddTask(sources.url, &nTaskId, sources.md5, sources.fileName);
    tavre::Engine::Sources add;
    add.url = sources.url;
    add.md5 = sources.md5;
    add.fileName = sources.fileName;
    add.mirrors = sources.mirrors;
    add.digest = sources.digest;
    add.pieceAlgorithm = sources.pieceAlgorithm;
    add.pieceLength = sources.u64PieceLength;
    add.pieceHashes = sources.pieceHashes;
    return engine.AddTask(add, &nTaskId);
}
