// URL cracking: every text the engine is given or redirected to goes through it.
#include "Platform/Inet.h"
#include "Utils/TextUtils.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData) {
    const std::wstring strUrl = Utf8ToUtf16(std::string(reinterpret_cast<const char*>(pData), cbData));
    Platform::UrlComponents parts;
    if (!Platform::InetCrackUrl(strUrl, &parts)) return 0;

    // What was cracked is what was written: the pieces stand in the URL in order, and the
    // path and extra info are its tail.
    if (parts.strScheme.empty() || parts.strHostName.empty()) std::abort();
    if (strUrl.compare(0, parts.strScheme.size(), parts.strScheme) != 0) std::abort();
    const std::wstring strTail = parts.strUrlPath + parts.strExtraInfo;
    if (strTail.size() > strUrl.size() || strUrl.compare(strUrl.size() - strTail.size(), strTail.size(), strTail) != 0)
        std::abort();
    if (strUrl.find(parts.strHostName, parts.strScheme.size()) == std::wstring::npos) std::abort();
    if (!parts.strUrlPath.empty() && parts.strUrlPath[0] != L'/') std::abort();
    if (!parts.strExtraInfo.empty() && parts.strExtraInfo[0] != L'?' && parts.strExtraInfo[0] != L'#') std::abort();
    for (const std::wstring* p : {&parts.strScheme, &parts.strHostName, &parts.strUserName, &parts.strPassword,
                                  &parts.strUrlPath, &parts.strExtraInfo}) {
        if (p->size() >= Platform::INET_MAX_URL_LENGTH) std::abort();
    }
    return 0;
}
