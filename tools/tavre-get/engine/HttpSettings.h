// The HTTP options of a run (agent, headers, TLS trust) and the add settings tavre-get
// always uses, given to the engine before Init.
#pragma once
#include <tavre/tavre.hpp>

#include <string>
#include <vector>

struct HttpSettings {
    std::string userAgent;             // empty: "tavre-get/VERSION"
    std::vector<std::string> headers;  // "Name: value"
    std::string caFile;                // empty: SSL_CERT_FILE, CURL_CA_BUNDLE, the system's
    bool bInsecure = false;            // accept any certificate and host name
    bool bWindowsNames = false;        // names from servers and URLs follow Windows' rule
    std::string proxy;                 // empty: the environment's
    std::string noProxy;               // empty: the environment's
    std::string proxyCaFile;           // empty: as for the servers
    uint32_t nHttpVersion = 0;         // HTTP_VERSION_*
    uint32_t nHttp2Streams = 0;        // HTTP/2 streams per connection; 0: the engine's
    uint32_t nHttp2PartConnections = 0;  // 1: a file's parts on different HTTP/2 connections
};

class HttpSettingsApply {
public:
    // One attempt per add (tavre-get retries itself), permanent causes end it at once,
    // and the record of a failed add stays readable for its cause. On failure, error
    // names the option.
    static HRESULT Apply(tavre::Engine& engine, const HttpSettings& settings, std::string& error);
    // Checks a --header value: "Name: value" with a token name and no line break.
    static bool IsHeaderLine(const std::string& line);
    static std::string DefaultUserAgent();
};
