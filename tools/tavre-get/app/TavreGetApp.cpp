/*
 * Turns the command line into a download run, a daemon or the demo, and gives back the process
 * exit status. Run parses the arguments into Options, gathers requests from the input file and the
 * Metalink files, then lets PrepareFolders check and rewrite the paths in that same Options
 * object. What follows relies on those rewritten paths, so the order of the steps matters. The
 * settings are then copied into a DownloadsConfig, which goes either to DaemonMode or to a
 * Downloads object with its observers attached. A step that fails prints its reason and its status
 * is returned from Run unchanged.
 */
#include "app/TavreGetApp.h"

#include "run/Checksum.h"
#include "cli/CommandLine.h"
#include "demo/DemoMode.h"
#include "controller/Downloads.h"
#include "daemon/DaemonMode.h"
#include "run/ExitCodes.h"
#include "cli/InputFile.h"
#include "display/DisplayObserver.h"
#include "display/JsonObserver.h"
#include "metalink/MetalinkReader.h"
#include "metalink/MetalinkRequests.h"
#include "display/ProgressDisplay.h"
#include "os/LocalFiles.h"
#include "os/PathForm.h"
#include "os/TargetFile.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace {

namespace fs = std::filesystem;

std::string Absolute(const std::string& path) { return PathForm::Absolute(path); }

// Paths are UTF-8 whatever the system's narrow encoding.
fs::path FsPath(const std::string& path) { return fs::u8path(path); }

// Returns the status as well as printing, so a caller can report and leave in one statement.
int BadUsage(const std::string& error) {
    std::fprintf(stderr, "tavre-get: %s\n%s", error.c_str(), CommandLine::UsageText().c_str());
    return Downloads::kExitUsage;
}

// The folders the run needs: the download folder is created with its parents; the
// session file's folder must exist.
int PrepareFolders(Options& options) {
    // Made absolute before the parent is taken: a bare name such as s.json has an empty
    // parent_path, which is_directory would reject.
    if (!options.session.empty()) {
        options.session = Absolute(options.session);
        std::error_code ec;
        const fs::path parent = FsPath(options.session).parent_path();
        if (!fs::is_directory(parent, ec))
            return BadUsage("the session file's folder does not exist: " + parent.u8string());
        // The session file itself may be missing; an existing folder of that name is refused.
        if (fs::is_directory(FsPath(options.session), ec)) return BadUsage("the session file is a folder: " + options.session);
    }
    // Tried before the download folder is created, so an unreadable CA file ends the run without
    // leaving a new folder behind.
    if (!options.caFile.empty()) {
        options.caFile = Absolute(options.caFile);
        std::string error;
        if (!LocalFiles::CanRead(options.caFile, error))
            return BadUsage("cannot read the CA file " + options.caFile + ": " + error);
    }
    if (!options.proxyCaFile.empty()) {
        options.proxyCaFile = Absolute(options.proxyCaFile);
        std::string error;
        if (!LocalFiles::CanRead(options.proxyCaFile, error))
            return BadUsage("cannot read the proxy's CA file " + options.proxyCaFile + ": " + error);
    }
    // Leaves options.dir empty for DemoMode and creates nothing; a demo with a folder given goes
    // through the checks below.
    if (options.demo && options.dir.empty()) return Downloads::kExitOk;
    options.dir = Absolute(options.dir);
    std::error_code ec;
    fs::create_directories(FsPath(options.dir), ec);
    // This test decides, not the error code of create_directories, which the call overwrites. It
    // covers a failed creation as well as a plain file standing at that path.
    if (!fs::is_directory(FsPath(options.dir), ec)) {
        std::fprintf(stderr, "tavre-get: cannot use the download folder %s\n", options.dir.c_str());
        return ExitCodes::kFile;
    }
    // Said now, not later as a failed start or a full disk.
    std::string error;
    if (!TargetFile::CanWriteIn(options.dir, error)) {
        std::fprintf(stderr, "tavre-get: cannot write in the download folder %s: %s\n", options.dir.c_str(),
                     error.c_str());
        return ExitCodes::kFile;
    }
    return Downloads::kExitOk;
}

// Where a session's tasks may be saved: the folder given with -d; without one, the
// current folder (the default of -d) or the session file's folder (where a run without
// -s keeps its session).
std::vector<std::string> SessionFolders(const Options& options, bool bDirGiven) {
    if (options.session.empty()) return {};
    if (bDirGiven) return {options.dir};
    std::vector<std::string> folders = {Absolute(".")};
    const std::string sessionFolder = FsPath(options.session).parent_path().u8string();
    // Avoids listing one folder twice. Run from /home/u, a session /home/u/s.json gives one
    // folder, while /data/s.json gives /home/u and /data.
    if (sessionFolder != folders.front()) folders.push_back(sessionFolder);
    return folders;
}

} // namespace

int TavreGetApp::Run(const std::vector<std::string>& args) {
    Options options;
    std::string error;
    switch (CommandLine::Parse(args, options, error)) {
    case CommandLineAction::Help:
        std::fputs(CommandLine::HelpText().c_str(), stdout);
        return Downloads::kExitOk;
    case CommandLineAction::Version:
        std::fputs(CommandLine::VersionText().c_str(), stdout);
        return Downloads::kExitOk;
    case CommandLineAction::BadUsage:
        return BadUsage(error);
    case CommandLineAction::Run:
        break;
    }
    std::vector<DownloadRequest> inputs;
    if (!options.inputFile.empty()) {
        // The file's name, not its content, selects the reader; both readers fill the same request
        // list.
        const bool bMetalink = MetalinkRequests::IsMetalinkName(options.inputFile);
        if (bMetalink && !MetalinkReader::Available())
            return BadUsage("-i " + options.inputFile + ": Metalink documents are read on Linux only (with libxml2)");
        if (!(bMetalink ? MetalinkRequests::Read(options.inputFile, inputs, error)
                        : InputFile::Read(options.inputFile, inputs, error)))
            return BadUsage(error);
        // An input file without URLs is accepted when URLs, a session or Metalink files were also
        // given, since those can supply the work.
        if (inputs.empty() && options.urls.empty() && options.session.empty() && options.metalinks.empty())
            return BadUsage("nothing to download: " + options.inputFile + " holds no URL");
    }
    for (const std::string& metalink : options.metalinks) {
        if (!MetalinkRequests::Read(metalink, inputs, error)) return BadUsage(error);
    }
    // Must be read before PrepareFolders, which fills options.dir in. Taken afterwards it would be
    // true without -d too, and SessionFolders would leave out the session file's folder.
    const bool bDirGiven = !options.dir.empty();
    const int prepared = PrepareFolders(options);
    if (prepared != Downloads::kExitOk) return prepared;
    if (options.demo) return DemoMode::Run(options);
    // Needs the absolute options.dir from PrepareFolders, and must precede the copy into
    // config.session and the SessionFolders call. The default path skips the session checks above,
    // but its parent is the folder just prepared.
    if (options.daemon && options.session.empty()) options.session = options.dir + "/" + DaemonMode::kSessionName;

    DownloadsConfig config;
    config.folder = options.dir;
    config.nParts = options.parts;
    config.urls = options.urls;
    config.md5 = options.md5;
    config.output = options.output;
    config.session = options.session;
    config.nStallSeconds = options.stallSeconds;
    config.bOverwrite = options.overwrite;
    config.u64RateLimit = options.rateLimit;
    config.sessionFolders = SessionFolders(options, bDirGiven);
    config.retry.nTries = options.tries;
    config.retry.nMaxWaitSeconds = options.retryWaitSeconds;
    config.retry.bRetryRefused = options.retryRefused;
    config.http.userAgent = options.userAgent;
    config.http.headers = options.headers;
    config.http.caFile = options.caFile;
    config.http.bInsecure = options.insecure;
    config.http.bWindowsNames = options.windowsNames;
    config.http.proxy = options.proxy;
    config.http.noProxy = options.noProxy;
    config.http.proxyCaFile = options.proxyCaFile;
    config.http.nHttpVersion = options.httpVersion;
    config.http.nHttp2Streams = options.http2Streams;
    config.http.nHttp2PartConnections = options.http2PartConnections;
    if (!options.checksum.empty()) Checksum::Parse(options.checksum, config.checksum);
    // Printed even with options.quiet set, and ahead of the daemon branch so that a daemon run
    // warns too.
    if (options.insecure)
        std::fputs("tavre-get: warning: --insecure: TLS certificates and host names are not checked\n", stderr);
    config.inputs = inputs;
    config.nJobs = options.jobs;
    config.mirrors = options.mirrors;
    config.bServerDigests = options.serverDigests;
    config.bFollowMetalink = options.followMetalink;
    if (options.daemon) return DaemonMode::Run(options, config);
    Downloads downloads(config);
    // The observers are registered by address, so they must live until Execute returns. The
    // display writes to stderr and the JSON to stdout, which keeps the two streams apart when both
    // are attached.
    DisplayObserver display(ProgressDisplay::ModeFor(options.quiet, options.json), stderr);
    JsonObserver json(stdout);
    downloads.AddObserver(&display);
    if (options.json) downloads.AddObserver(&json);
    return downloads.Execute().nExitCode;
}
