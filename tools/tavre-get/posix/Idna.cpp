#include "os/Idna.h"

#include "os/Utf8Locale.h"

#include <curl/curl.h>

#include <memory>

namespace {

struct CurlUrlDeleter {
    void operator()(CURLU* p) const { curl_url_cleanup(p); }
};

bool IsAscii(const std::string& s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

} // namespace

// libcurl's URL parser converts the host (through libidn2) as it would to fetch it.
bool Idna::AsciiHost(const std::string& url, const std::string& /*host*/, std::string& ascii) {
    std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    Utf8Locale utf8;
    char* pHost = nullptr;
    const CURLUcode rc = curl_url_get(handle.get(), CURLUPART_HOST, &pHost, CURLU_PUNYCODE);
    // A failed conversion can still hand out the unconverted host.
    ascii = pHost ? pHost : "";
    curl_free(pHost);
    return rc == CURLUE_OK && IsAscii(ascii) && !ascii.empty();
}
