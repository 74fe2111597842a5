#include "cli/VersionInfo.h"

#include <tavre/tavre.h>

#include <curl/curl.h>
#include <openssl/crypto.h>

std::string VersionInfo::Text(const std::string& toolVersion) {
    // The library exports nothing but CreateTAVRE: its version is the header's it was built with.
    std::string text = "tavre-get " + toolVersion + "\n";
    text += std::string("libtavre ") + TAVRE_VERSION_STRING + "\n";
    const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
    text += std::string("libcurl ") + (curl && curl->version ? curl->version : "unknown") + "\n";
    text += std::string(OpenSSL_version(OPENSSL_VERSION)) + "\n";
    return text;
}
