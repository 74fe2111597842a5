// The engine settings every run of tavre-get makes, before Init.
#pragma once
#include <tavre/tavre.hpp>

#include <cstdint>

class EngineSetup {
public:
    // Parts per download; idle parts take over the tails of running ones.
    static HRESULT Parts(tavre::Engine& engine, uint32_t nParts);
    // Adds side by side, each download its own connections, the run's rate (0: none).
    static HRESULT Run(tavre::Engine& engine, uint64_t u64RateLimit);
};
