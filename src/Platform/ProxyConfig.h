// Proxy settings as curl reads them: a proxy URL, a no-proxy list, and the environment
// variables (all_proxy, https_proxy, http_proxy, no_proxy) when the host gives neither.
// Portable text rules only; each HTTP client applies the outcome its own way.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace Platform {

enum class ProxyScheme { Http, Https, Socks4, Socks4a, Socks5, Socks5h };

struct ProxyUrl {
    ProxyScheme eScheme = ProxyScheme::Http;
    std::string strHost;  // without brackets for an IPv6 literal
    uint16_t nPort = 0;   // 0: the scheme's default (1080, 443 for https)
    std::string strUser, strPassword;  // as written, percent escapes kept
};

// "scheme://[user[:password]@]host[:port][/]"; no scheme means http, as curl takes it.
// False for an unknown scheme, no host, a bad port, a path, or spaces and controls.
bool ParseProxyUrl(const std::string& strText, ProxyUrl* pUrl);
const char* ProxySchemeName(ProxyScheme eScheme);

// The URL with its password replaced by "***" (user:***@host), for logs and displays.
std::string MaskProxyUrl(const std::string& strText);

// True when the host is in the no-proxy list: entries separated by commas or spaces,
// "*" for every host, a host name (which also covers its subdomains; a leading dot is
// allowed), an IP address, or a CIDR block ("10.0.0.0/8", "fd00::/8"). Case-insensitive;
// a trailing dot of the host is ignored.
bool NoProxyMatches(const std::string& strList, const std::string& strHost);

using EnvLookup = std::function<std::string(const char*)>;
// getenv, empty when unset.
std::string ProcessEnvironment(const char* pszName);

// The proxy from the environment for a request of that scheme, in curl's order:
// https_proxy, HTTPS_PROXY (https) or http_proxy (http: lower case only), then
// all_proxy, ALL_PROXY. Empty when none.
std::string ProxyFromEnvironment(bool bSecure, const EnvLookup& env = ProcessEnvironment);
// no_proxy, then NO_PROXY.
std::string NoProxyFromEnvironment(const EnvLookup& env = ProcessEnvironment);

// The host's proxy choices (engine options). Empty proxy: the environment's; empty list:
// the environment's.
struct ProxySettings {
    std::string strProxy;
    std::string strNoProxy;
    std::string strProxyCaFile;  // CA bundle for an https proxy; empty: the server's CA choice
};

// The proxy a request to host goes through, empty for a direct connection.
std::string ChooseProxy(const ProxySettings& settings, bool bSecure, const std::string& strHost,
                        const EnvLookup& env = ProcessEnvironment);

// Whether this platform's HTTP client can use that proxy URL (libcurl: every scheme above).
bool IsProxySupported(const std::string& strText);

}  // namespace Platform
