// The JSON-RPC 2.0 envelope of the daemon's calls, the same over HTTP POST and WebSocket:
// one request or a batch, "token:SECRET" as the first parameter of every aria2.* call
// (also of each call inside system.multicall), the standard error objects for text that
// is not JSON or not a request. Any text gives an answer and never throws.
#pragma once
#include "rpc/Aria2Methods.h"
#include "rpc/Secret.h"

#include <json/json.h>

#include <string>

class JsonRpcEndpoint {
public:
    static constexpr int kParseError = -32700;
    static constexpr int kInvalidRequest = -32600;
    static constexpr int kInternalError = -32603;
    static constexpr size_t kMaxBatch = 1000;  // requests in one batch or multicall

    JsonRpcEndpoint(Aria2Methods& methods, Secret secret) : m_methods(methods), m_secret(std::move(secret)) {}

    // The answer's text; empty when the text held only notifications (requests without id).
    std::string Handle(const std::string& text);
    // The message that tells the WebSocket clients of an event.
    static std::string Notification(DownloadEvent event, DownloadId id);

private:
    Json::Value One(const Json::Value& request, bool& bAnswer);
    RpcResult Dispatch(const std::string& method, const Json::Value& params, bool bNested);
    RpcResult MultiCall(const Json::Value& params);
    // Takes the token off params; false when a secret is set and it is not given.
    bool Authorized(Json::Value& params) const;

    Aria2Methods& m_methods;
    Secret m_secret;
};
