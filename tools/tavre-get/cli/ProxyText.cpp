#include "cli/ProxyText.h"

#include <cctype>

namespace {

const char* const kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::string ProxyText::Check(const std::string& url) {
    for (char c : url) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) return "spaces and control characters are not allowed";
    }
    std::string rest = url;
    const size_t sep = url.find("://");
    if (sep != std::string::npos) {
        const std::string scheme = Lower(url.substr(0, sep));
        bool known = false;
        for (const char* s : kSchemes) known = known || scheme == s;
        if (!known) return "unknown scheme '" + scheme + "'";
        rest = url.substr(sep + 3);
    }
    const size_t at = rest.rfind('@');
    if (at != std::string::npos) rest = rest.substr(at + 1);
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.empty() || rest[0] == ':') return "no host";
    if (rest.find_first_of("/?#") != std::string::npos) return "a proxy URL has no path";
    const size_t close = rest[0] == '[' ? rest.find(']') : 0;
    if (close == std::string::npos) return "no ']' after the IPv6 address";
    const size_t colon = rest.find(':', close);
    if (rest[0] != '[' && colon != std::string::npos && rest.find(':', colon + 1) != std::string::npos)
        return "an IPv6 address goes in brackets";
    if (rest[0] == '[' && close + 1 < rest.size() && rest[close + 1] != ':') return "text after the address";
    if (colon == std::string::npos) return std::string();
    const std::string port = rest.substr(colon + 1);
    bool digits = !port.empty() && port.size() <= 5;
    for (char c : port) digits = digits && c >= '0' && c <= '9';
    if (!digits || std::stoul(port) == 0 || std::stoul(port) > 65535) return "the port is not a number from 1 to 65535";
    return std::string();
}

std::string ProxyText::Masked(const std::string& url) {
    const size_t sep = url.find("://");
    const size_t start = sep == std::string::npos ? 0 : sep + 3;
    const size_t end = url.find_first_of("/?#", start);
    const size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < start) return url;
    const size_t colon = url.find(':', start);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}
