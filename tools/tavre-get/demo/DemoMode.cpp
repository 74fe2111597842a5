/*
 * Runs the demo from start to end: chooses a folder, generates the content and its MD5, serves it
 * on loopback, downloads it through Downloads and checks the result. One DemoContent both feeds
 * the server and judges the finished file, so the check does not depend on what the engine
 * reports. A failed step prints its reason to standard error and ends the run with an exit code
 * from Downloads.
 */
#include "demo/DemoMode.h"

#include "demo/DemoContent.h"
#include "demo/DemoServer.h"
#include "os/Environment.h"
#include "os/LocalFiles.h"
#include "controller/Downloads.h"
#include "display/DisplayObserver.h"
#include "display/ProgressDisplay.h"
#include "text/TextFormat.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kSeed = 0x7461767265ull;  // "tavre"

// A folder named in the options is used as given and not marked temporary. Otherwise a new one is
// made, and bTemporary later decides whether Run prints the hint on removing it.
bool MakeFolder(const Options& options, std::string& folder, bool& bTemporary) {
    if (!options.dir.empty()) {
        folder = options.dir;
        bTemporary = false;
        return true;
    }
    std::string error;
    if (!LocalFiles::MakeTempFolder("tavre-demo", folder, error)) return false;
    bTemporary = true;
    return true;
}

void Say(const Options& options, const std::string& line) {
    if (options.quiet) return;
    std::fprintf(stderr, "%s\n", line.c_str());
}

} // namespace

int DemoMode::Run(const Options& options) {
    // The engine pings resolvers only when a check fails; even then the demo stays on loopback.
    Environment::SetDefault("TAVRE_PING_PRIMARY", "127.0.0.1");
    Environment::SetDefault("TAVRE_PING_SECONDARY", "127.0.0.2");

    std::string folder;
    bool bTemporary = false;
    if (!MakeFolder(options, folder, bTemporary)) {
        std::fprintf(stderr, "tavre-get: cannot create a folder for the demo in the temporary folder\n");
        return Downloads::kExitFailed;
    }

    DemoContent content(kFileSize, kSeed);
    Say(options, "tavre-get demo: generating a " + TextFormat::Bytes(static_cast<int64_t>(kFileSize)) +
                     " file and its MD5...");
    const std::string md5 = content.Md5Hex();
    // The server holds a reference to content, not a copy, so content is declared before it and
    // destroyed after it.
    DemoServer server(content, std::string("/") + kFileName);
    std::string error;
    // An empty md5 means the digest could not be computed. It is tested first, so the server is
    // then not started and error has no text, which is why the message supplies its own.
    if (md5.empty() || !server.Start(error)) {
        std::fprintf(stderr, "tavre-get: the demo server did not start: %s\n",
                     md5.empty() ? "MD5 is not available" : error.c_str());
        return Downloads::kExitFailed;
    }
    Say(options, "Serving it at " + server.Url() + " (MD5 " + md5 + ")");
    Say(options, "Downloading it with " + std::to_string(options.parts) + " parts into " + folder);

    DownloadsConfig config;
    config.folder = folder;
    config.nParts = options.parts;
    config.urls = {server.Url()};
    // With the expected digest the engine can check the file itself; done.bMd5Verified tells below
    // whether it did.
    config.md5 = md5;
    config.session = options.session;
    config.nStallSeconds = options.stallSeconds;
    config.bOverwrite = options.overwrite;
    config.u64RateLimit = options.rateLimit;
    Downloads downloads(config);
    DisplayObserver display(ProgressDisplay::ModeFor(options.quiet), stderr);
    downloads.AddObserver(&display);
    RunOutcome outcome = downloads.Execute();
    // Stopped only once Execute has returned, since the parts are fetched from it until then. The
    // check below needs only content and the file.
    server.Stop();
    // Also leaves when the exit code is fine but nothing was completed, as front() must not be
    // called on an empty container.
    if (outcome.nExitCode != Downloads::kExitOk || outcome.completed.empty()) return outcome.nExitCode;

    const CompletedTask& done = outcome.completed.front();
    std::string fileMd5;
    // Both must hold: the bytes equal the generated ones, and the MD5 of the file equals the one
    // computed before the download.
    if (!content.MatchesFile(done.path, fileMd5, error) || fileMd5 != md5) {
        std::fprintf(stderr, "tavre-get: demo check failed: %s\n", error.empty() ? "MD5 differs" : error.c_str());
        return Downloads::kExitFailed;
    }
    // Notices, like every line but --json's, go to standard error.
    std::fprintf(stderr, "\nDemo complete. The file is %s (%llu bytes).\n", done.path.c_str(),
                static_cast<unsigned long long>(kFileSize));
    std::fprintf(stderr, "MD5 matched: %s\n  (%s; every byte also compared with what the server sent)\n", md5.c_str(),
                done.bMd5Verified ? "checked by the engine, and again by tavre-get" : "checked by tavre-get");
    // Only a folder made for this run is offered for removal; one the user chose may hold other
    // files.
    if (bTemporary) std::fprintf(stderr, "Remove it with: rm -r %s\n", folder.c_str());
    return Downloads::kExitOk;
}
