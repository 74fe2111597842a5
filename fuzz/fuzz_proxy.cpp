// Proxy texts: the proxy URL and the no-proxy list come from options and the environment.
// Input: the proxy URL, a line feed, the no-proxy list, a line feed, a host.
#include "Platform/ProxyConfig.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData) {
    const std::string strInput(reinterpret_cast<const char*>(pData), cbData);
    const size_t nFirst = strInput.find('\n');
    const size_t nSecond = nFirst == std::string::npos ? nFirst : strInput.find('\n', nFirst + 1);
    const std::string strProxy = strInput.substr(0, nFirst);
    const std::string strList = nFirst == std::string::npos ? "" : strInput.substr(nFirst + 1, nSecond - nFirst - 1);
    const std::string strHost = nSecond == std::string::npos ? "" : strInput.substr(nSecond + 1);

    Platform::ProxyUrl url;
    if (Platform::ParseProxyUrl(strProxy, &url)) {
        // A parsed URL has a host, and none of its parts holds a blank or a control.
        if (url.strHost.empty()) std::abort();
        for (const std::string* p : {&url.strHost, &url.strUser, &url.strPassword}) {
            for (char c : *p) {
                if (static_cast<unsigned char>(c) <= 0x20) std::abort();
            }
        }
        // The masked form never shows a password.
        if (!url.strPassword.empty() && url.strPassword != "***" && Platform::MaskProxyUrl(strProxy).find(":" + url.strPassword + "@") !=
                                            std::string::npos)
            std::abort();
    }
    // An empty list covers no host; a list that covers a host still does with more entries.
    if (Platform::NoProxyMatches("", strHost)) std::abort();
    if (Platform::NoProxyMatches(strList, strHost) && !Platform::NoProxyMatches("unrelated.invalid," + strList, strHost))
        std::abort();
    return 0;
}
