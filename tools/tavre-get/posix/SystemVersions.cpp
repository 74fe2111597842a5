/*
 * Builds a two-line text, each line ending in a newline, from the versions that libcurl and
 * OpenSSL report at run time.
 */
#include "os/SystemVersions.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

std::string SystemVersions::Text() {
    std::string text;
    const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
    text += std::string("libcurl ") + (curl && curl->version ? curl->version : "unknown") + "\n";
    text += std::string(OpenSSL_version(OPENSSL_VERSION)) + "\n";
    return text;
}
