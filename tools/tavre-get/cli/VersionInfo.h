// --version: tavre-get's own version and those of what it runs on.
#pragma once
#include <string>

class VersionInfo {
public:
    // "tavre-get 1.0.0\nlibtavre 1.0.0\nlibcurl 7.88.1\nOpenSSL 3.0.11 19 Sep 2023\n".
    static std::string Text(const std::string& toolVersion);
};
