// The methods of the download front-ends' JSON-RPC interface ("aria2.addUri",
// "aria2.tellStatus", ...) over a DownloadControl: names, parameters, result shapes and
// error codes as those front-ends expect them (numbers as strings, 16-digit GIDs). The
// secret and the JSON-RPC envelope are JsonRpcEndpoint's; params here come without token.
#pragma once
#include "rpc/DownloadControl.h"
#include "rpc/RpcPaths.h"

#include <json/json.h>

#include <string>
#include <vector>

struct RpcResult {
    Json::Value value;
    int nCode = 0;  // 0: success; else the JSON-RPC error code
    std::string message;

    bool Ok() const { return nCode == 0; }
    static RpcResult Error(int nCode, std::string message);
};

class Aria2Methods {
public:
    static constexpr int kErrorGeneric = 1;  // what the interface answers for a failed call
    static constexpr int kInvalidParams = -32602;
    static constexpr int kMethodNotFound = -32601;

    Aria2Methods(DownloadControl& control, RpcPaths paths, std::string version, std::string sessionId);

    // params: the call's array without the token.
    RpcResult Call(const std::string& method, const Json::Value& params);
    static bool Has(const std::string& method);
    static std::vector<std::string> MethodNames();
    static std::vector<std::string> NotificationNames();
    // "aria2.onDownloadStart" for Start, ...
    static const char* NotificationName(DownloadEvent event);

private:
    Json::Value AddUri(const Json::Value& params);
    Json::Value ChangeState(const std::string& method, const Json::Value& params);
    Json::Value TellStatus(const Json::Value& params);
    Json::Value TellList(const std::string& method, const Json::Value& params);
    Json::Value GetFiles(const Json::Value& params);
    Json::Value GetUris(const Json::Value& params);
    Json::Value GetGlobalStat();
    Json::Value GetOption(const Json::Value& params);
    Json::Value ChangeOption(const Json::Value& params);
    Json::Value GetGlobalOption();
    Json::Value ChangeGlobalOption(const Json::Value& params);
    Json::Value RemoveDownloadResult(const Json::Value& params);
    Json::Value GetVersion();
    Json::Value SaveSession();
    DownloadInfo Lookup(const Json::Value& params, Json::ArrayIndex index) const;

    DownloadControl& m_control;
    RpcPaths m_paths;
    std::string m_version;
    std::string m_sessionId;
};
