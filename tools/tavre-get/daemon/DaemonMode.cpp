/*
 * Runs the downloader as a service: a JSON-RPC server takes requests while the controller works on
 * the calling thread. A request's text goes from the server to the endpoint, on to the methods and
 * through DownloadsControl to Downloads; events come back through the Broadcaster to the WebSocket
 * clients. Run() builds this chain from the controller outward, blocks in Execute() and takes it
 * apart afterwards. On Windows it only prints a refusal and returns the usage status.
 */
#include "daemon/DaemonMode.h"

#include "run/ExitCodes.h"

#include <cstdio>
#include <string>

#ifdef _WIN32

int DaemonMode::Run(const Options&, DownloadsConfig) {
    std::fprintf(stderr, "tavre-get: --daemon is not available on Windows\n");
    return ExitCodes::kUsage;
}

#else

#include "daemon/DownloadsControl.h"
#include "daemon/RpcServer.h"
#include "display/DisplayObserver.h"
#include "display/JsonObserver.h"
#include "rpc/JsonRpcEndpoint.h"

#include <random>

#ifndef TAVRE_GET_VERSION
#define TAVRE_GET_VERSION "0"
#endif

namespace {

// Sends every event to the WebSocket clients.
class Broadcaster final : public DownloadObserver {
public:
    explicit Broadcaster(RpcServer& server) : m_server(server) {}
    void OnDownloadEvent(DownloadEvent event, DownloadId id) override {
        m_server.Broadcast(JsonRpcEndpoint::Notification(event, id));
    }

private:
    RpcServer& m_server;
};

// Gives 40 hex digits, drawn anew on each call. The number of values the device can return is a
// multiple of 16, so the remainder favours no digit.
std::string SessionId() {
    std::random_device device;
    static const char kDigits[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 40; ++i) id += kDigits[device() % 16];
    return id;
}

RpcServerConfig ServerConfig(const Options& options) {
    RpcServerConfig config;
    config.bListenAll = options.rpcListenAll;
    config.nPort = options.rpcPort;
    config.certificate = options.rpcCertificate;
    config.privateKey = options.rpcPrivateKey;
    config.nMaxRequestBytes = options.rpcMaxRequestBytes;
    config.allowedOrigins = options.rpcAllowOrigins;
    return config;
}

} // namespace

int DaemonMode::Run(const Options& options, DownloadsConfig config) {
    config.bStayWhenIdle = true;
    Downloads downloads(config);
    DownloadsControl control(downloads);
    Aria2Methods methods(control, RpcPaths(config.folder, options.rpcAnyFolder), TAVRE_GET_VERSION, SessionId());
    JsonRpcEndpoint endpoint(methods, Secret(options.rpcSecret));
    // The handler holds a reference to endpoint, so endpoint is declared first and destroyed after
    // the server.
    RpcServer server(ServerConfig(options), [&endpoint](const std::string& text) { return endpoint.Handle(text); });
    std::string error;
    if (!server.Start(error)) {
        std::fprintf(stderr, "tavre-get: %s\n", error.c_str());
        return ExitCodes::kUsage;
    }
    Broadcaster broadcaster(server);
    control.AddObserver(&broadcaster);
    DisplayObserver display(ProgressDisplay::ModeFor(true, options.json), stderr);
    JsonObserver json(stdout);
    downloads.AddObserver(&display);
    // JSON goes to stdout and the display to stderr, so a program that reads stdout gets no
    // progress lines mixed in.
    if (options.json) downloads.AddObserver(&json);

    const char* scheme = options.rpcCertificate.empty() ? "http" : "https";
    const char* host = options.rpcListenAll ? "0.0.0.0" : "127.0.0.1";
    std::fprintf(stderr, "tavre-get: daemon listening on %s://%s:%u/ (JSON-RPC at /jsonrpc), session %s\n", scheme,
                 host, static_cast<unsigned>(server.Port()), config.session.c_str());
    std::fflush(stderr);
    const int code = downloads.Execute().nExitCode;
    downloads.RemoveObserver(&display);
    downloads.RemoveObserver(&json);
    // The broadcaster sends through the server, so it is taken off the list before the server
    // stops.
    control.RemoveObserver(&broadcaster);
    server.Stop();
    // A download that failed is the front end's news, not the daemon's end.
    return code == ExitCodes::kUsage || code == ExitCodes::kInterrupted || code == ExitCodes::kFile ? code : ExitCodes::kOk;
}

#endif
