// What the command line asked for, after parsing and checking.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct Options {
    std::string dir;              // download folder; empty: the current folder
    std::string output;           // file name for the one URL; empty: from the URL
    std::string md5;              // expected MD5 for the one URL, 32 hex digits, or empty
    uint32_t parts = 10;          // parts per download
    std::string session;          // session file, or empty
    bool quiet = false;           // no progress display
    uint32_t stallSeconds = 600;  // no progress that long fails a download; 0: never
    bool demo = false;            // built-in loopback server instead of URLs
    bool overwrite = false;       // replace files found at a download's names
    uint64_t rateLimit = 0;       // bytes per second for the whole run; 0: none
    uint32_t jobs = 5;            // downloads at once; the others wait
    std::string inputFile;        // -i: a file of URLs ("-": standard input), or empty
    std::vector<std::string> urls;
    uint32_t tries = 5;           // attempts to reach the server, per download
    uint32_t retryWaitSeconds = 10;  // cap of the pause between tries
    bool retryRefused = false;    // also retry a refused connection or an unresolved name
    std::string userAgent;        // empty: "tavre-get/VERSION"
    std::vector<std::string> headers;  // "Name: value", sent with every request
    std::string caFile;           // CA bundle to trust
    bool insecure = false;        // no TLS verification
    bool windowsNames = false;    // names from servers follow Windows' rule
    std::string proxy;            // proxy URL; empty: the environment's
    std::string noProxy;          // hosts reached directly; empty: the environment's
    std::string proxyCaFile;      // CA bundle for an https proxy
    uint32_t httpVersion = 0;     // HTTP_VERSION_* of the engine
    uint32_t http2Streams = 0;    // HTTP/2 streams per connection; 0: the default
    uint32_t http2PartConnections = 1;  // 1: a file's parts on different HTTP/2 connections
    std::string checksum;         // "sha-256=HEX" for the one URL (md5 goes to md5), or empty
    bool json = false;            // events as JSON lines on stdout
    std::vector<std::string> mirrors;    // further URLs of the one URL's file
    std::vector<std::string> metalinks;  // Metalink documents whose files to download
    bool followMetalink = false;  // a downloaded Metalink document is read and its files fetched
    bool serverDigests = true;    // check the digests servers state (Repr-Digest, ...)
    bool daemon = false;          // --daemon: JSON-RPC and the web page until shut down
    uint16_t rpcPort = 6800;      // 0: a free one
    bool rpcListenAll = false;    // every interface, not only loopback (needs a secret)
    std::string rpcSecret;        // "token:SECRET" on every call; empty: none
    std::vector<std::string> rpcAllowOrigins;  // pages of these origins may call ("*": any)
    bool rpcAnyFolder = false;    // dir/out of a call may leave the download folder
    std::string rpcCertificate;   // PEM: TLS on the RPC port
    std::string rpcPrivateKey;
    uint32_t rpcMaxRequestBytes = 2u << 20;  // an HTTP body or a WebSocket message
};
