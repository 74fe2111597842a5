/*
 * Holds the names, value checks and combination rules of the options that run the program as a
 * daemon. The command-line parser reads kNames to recognise them, hands each one to Apply by its
 * long name, and calls Check once after all arguments are read. Apply judges a single value, while
 * Check judges how the stored values fit together, so the order of the options does not matter to
 * it.
 */
#include "cli/DaemonOptions.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// Writes out before testing the range, so out may hold an unusable number when the result is
// false; callers use it only after true. Where unsigned long has 32 bits, strtoul answers a larger
// number with its maximum, which the limits passed here still refuse.
bool Number(const std::string& text, unsigned long nMin, unsigned long nMax, unsigned long& out) {
    if (text.empty() || text.size() > 10) return false;
    for (const char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = std::strtoul(text.c_str(), nullptr, 10);
    return out >= nMin && out <= nMax;
}

bool AnyRpcOption(const Options& o) {
    return o.rpcListenAll || !o.rpcSecret.empty() || !o.rpcAllowOrigins.empty() || o.rpcAnyFolder ||
           !o.rpcCertificate.empty() || !o.rpcPrivateKey.empty();
}

} // namespace

// An entry here makes the parser accept the name, but it also needs a branch in Apply, which
// returns true for a name it does not handle.
const DaemonOptions::Name DaemonOptions::kNames[] = {
    {"daemon", false},          {"rpc", false},          {"rpc-listen-port", true},
    {"rpc-listen-all", false},  {"rpc-secret", true},    {"rpc-secret-file", true},
    {"rpc-allow-origin", true},
    {"rpc-allow-any-dir", false}, {"rpc-certificate", true}, {"rpc-private-key", true},
    {"rpc-max-request-size", true},
};
// Computed from the table, so a new entry is counted by itself.
const size_t DaemonOptions::kCount = sizeof(kNames) / sizeof(kNames[0]);

bool DaemonOptions::Apply(const std::string& name, const std::string& value, Options& options, std::string& error) {
    unsigned long n = 0;
    if (name == "daemon" || name == "rpc") {
        options.daemon = true;
    } else if (name == "rpc-listen-port") {
        if (!Number(value, 0, 65535, n)) {
            error = "--rpc-listen-port takes a port from 0 to 65535 (0: any free one): '" + value + "'";
            return false;
        }
        options.rpcPort = static_cast<uint16_t>(n);
    } else if (name == "rpc-listen-all") {
        options.rpcListenAll = true;
    } else if (name == "rpc-secret") {
        if (value.empty()) {
            error = "--rpc-secret is empty";
            return false;
        }
        options.rpcSecret = value;
    } else if (name == "rpc-secret-file") {
        // Read now: a secret in a file stays out of the process list.
        std::ifstream in(std::filesystem::u8path(value), std::ios::binary);
        std::string line;
        // An empty file fails here, as getline finds no line; a file that begins with a line break
        // gets to the test for an empty line.
        if (!in || !std::getline(in, line)) {
            error = "cannot read the secret from " + value;
            return false;
        }
        // The file is opened in binary mode, so a line ending of CR LF leaves its CR, which would
        // otherwise become part of the secret.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            error = "the first line of " + value + " is empty: it holds no secret";
            return false;
        }
        options.rpcSecret = line;
    } else if (name == "rpc-allow-origin") {
        if (value != "*" && value.rfind("http://", 0) != 0 && value.rfind("https://", 0) != 0) {
            error = "--rpc-allow-origin takes an origin (http://host:port, https://host) or '*': '" + value + "'";
            return false;
        }
        options.rpcAllowOrigins.push_back(value);
    } else if (name == "rpc-allow-any-dir") {
        options.rpcAnyFolder = true;
    } else if (name == "rpc-certificate") {
        options.rpcCertificate = value;
    } else if (name == "rpc-private-key") {
        options.rpcPrivateKey = value;
    } else if (name == "rpc-max-request-size") {
        // 64u << 20 is 67108864, the number in the message, and fits the 32-bit field.
        if (!Number(value, 1024, 64u << 20, n)) {
            error = "--rpc-max-request-size takes bytes from 1024 to 67108864: '" + value + "'";
            return false;
        }
        options.rpcMaxRequestBytes = static_cast<uint32_t>(n);
    }
    return true;
}

// Without --daemon this only refuses stray --rpc-* settings; the remaining rules apply to a daemon
// alone.
bool DaemonOptions::Check(Options& options, std::string& error) {
    if (!options.daemon) {
        if (!AnyRpcOption(options)) return true;
        error = "the --rpc-* options need --daemon";
        return false;
    }
#ifdef _WIN32
    error = "--daemon is not available on Windows";
    return false;
#else
    if (!options.urls.empty() || !options.inputFile.empty() || options.demo || !options.output.empty() ||
        !options.md5.empty() || !options.checksum.empty()) {
        error = "--daemon takes its downloads over RPC: no URL, -i, -o, --md5, --checksum or --demo";
        return false;
    }
    if (options.rpcListenAll && options.rpcSecret.empty()) {
        error = "--rpc-listen-all needs --rpc-secret: anyone who reaches the port could download anything";
        return false;
    }
    // The two tests differ exactly when one of the files is given without the other; both or
    // neither pass.
    if (options.rpcCertificate.empty() != options.rpcPrivateKey.empty()) {
        error = "--rpc-certificate and --rpc-private-key go together";
        return false;
    }
    return true;
#endif
}
