#include "daemon/DaemonMode.h"

#include "daemon/EngineDownloads.h"
#include "daemon/RpcServer.h"
#include "os/SessionLock.h"
#include "os/SignalWatcher.h"
#include "rpc/JsonRpcEndpoint.h"
#include "run/ExitCodes.h"

#include <cstdio>
#include <random>
#include <string>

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

std::string SessionId() {
    std::random_device device;
    static const char kDigits[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 40; ++i) id += kDigits[device() % 16];
    return id;
}

int Fail(const std::string& message, int code) {
    std::fprintf(stderr, "tavre-get: %s\n", message.c_str());
    return code;
}

} // namespace

int DaemonMode::Run(const Options& options) {
    SessionLock lock;
    bool bBusy = false;
    int nHolder = 0;
    std::string error;
    if (!lock.Acquire(options.session, bBusy, nHolder, error)) {
        if (bBusy)
            return Fail("the session " + options.session + " is in use by another run" +
                            (nHolder > 0 ? " (process " + std::to_string(nHolder) + ")" : std::string()),
                        ExitCodes::kUsage);
        return Fail("cannot lock the session " + options.session + ": " + error, ExitCodes::kUsage);
    }

    EngineDownloadsConfig config;
    config.folder = options.dir;
    config.session = options.session;
    config.settings.nMaxConcurrent = options.jobs;
    config.settings.u64RateLimit = options.rateLimit;
    config.settings.nParts = options.parts;
    config.userAgent = options.userAgent;
    config.nTries = options.tries;
    EngineDownloads downloads(config);
    SignalWatcher signals([&downloads](int) { downloads.Shutdown(false); });
    if (!downloads.Start(error)) return Fail(error, ExitCodes::kUsage);

    Aria2Methods methods(downloads, RpcPaths(options.dir, options.rpcAnyFolder), TAVRE_GET_VERSION, SessionId());
    JsonRpcEndpoint endpoint(methods, Secret(options.rpcSecret));
    RpcServerConfig serverConfig;
    serverConfig.bListenAll = options.rpcListenAll;
    serverConfig.nPort = options.rpcPort;
    serverConfig.certificate = options.rpcCertificate;
    serverConfig.privateKey = options.rpcPrivateKey;
    serverConfig.nMaxRequestBytes = options.rpcMaxRequestBytes;
    serverConfig.allowedOrigins = options.rpcAllowOrigins;
    RpcServer server(serverConfig, [&endpoint](const std::string& text) { return endpoint.Handle(text); });
    if (!server.Start(error)) return Fail(error, ExitCodes::kUsage);
    Broadcaster broadcaster(server);
    downloads.AddObserver(&broadcaster);

    const std::string scheme = options.rpcCertificate.empty() ? "http" : "https";
    const std::string host = options.rpcListenAll ? "0.0.0.0" : "127.0.0.1";
    std::fprintf(stderr, "tavre-get: daemon listening on %s://%s:%u/ (JSON-RPC at /jsonrpc), session %s\n",
                 scheme.c_str(), host.c_str(), static_cast<unsigned>(server.Port()), options.session.c_str());
    std::fflush(stderr);
    downloads.Run();
    downloads.RemoveObserver(&broadcaster);
    server.Stop();
    std::fprintf(stderr, "tavre-get: daemon stopped, session saved\n");
    return ExitCodes::kOk;
}
