// --daemon: runs until shut down (over RPC, Ctrl-C or SIGTERM), takes downloads over
// JSON-RPC at /jsonrpc (HTTP POST and WebSocket) and serves the web page at /. Its
// downloads live in a session file with the rules of -s (locked while it runs, saved as
// bytes flow, resumed at the next start).
#pragma once
#include "cli/Options.h"
#include "controller/Downloads.h"

class DaemonMode {
public:
    // The file it keeps its downloads in when -s names none, in the download folder.
    static constexpr const char* kSessionName = "tavre-get-daemon.session";

    // Returns the exit status.
    static int Run(const Options& options, DownloadsConfig config);
};
