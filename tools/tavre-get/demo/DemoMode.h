// --demo: a generated 256 MiB file served on loopback by DemoServer, downloaded
// through the engine like any URL, then checked byte for byte.
#pragma once
#include "cli/Options.h"

#include <cstdint>

class DemoMode {
public:
    static constexpr uint64_t kFileSize = 256ull * 1024 * 1024;
    static constexpr const char* kFileName = "tavre-demo-256MiB.bin";

    // Returns the exit status.
    static int Run(const Options& options);
};
