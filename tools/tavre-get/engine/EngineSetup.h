// The engine settings every run of tavre-get makes, before Init.
#pragma once
#include "types/TaskSources.h"

#include <tavre/tavre.hpp>

#include <cstdint>

class EngineSetup {
public:
    // Parts per download; idle parts take over the tails of running ones.
    static HRESULT Parts(tavre::Engine& engine, uint32_t nParts);
    // Adds side by side, each download its own connections, the run's rate (0: none).
    // nJobs: downloads at once; as many adds probe at once (at least 8, at most the engine's 64).
    static HRESULT Run(tavre::Engine& engine, uint64_t u64RateLimit, uint32_t nJobs);
    // AddTask with mirrors and digests (OPT_ADD_TASK_SOURCES); a plain one through AddTask.
    static HRESULT Add(tavre::Engine& engine, const TaskSources& sources, uint32_t& nTaskId);
};
