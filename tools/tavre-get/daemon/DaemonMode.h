// --daemon: runs until shut down (over RPC, Ctrl-C or SIGTERM), takes downloads over
// JSON-RPC at /jsonrpc (HTTP POST and WebSocket) and serves the web page at /. Its
// downloads live in a session file, locked while it runs, resumed at the next start.
#pragma once
#include "cli/Options.h"

class DaemonMode {
public:
    // Returns the exit status.
    static int Run(const Options& options);
};
