// The --proxy value: a first check (the engine checks it fully) and the form that may be
// shown, its password replaced by "***".
#pragma once
#include <string>

class ProxyText {
public:
    // Empty when usable; otherwise what is wrong.
    static std::string Check(const std::string& url);
    // "scheme://user:***@host:port": for every message that shows the URL.
    static std::string Masked(const std::string& url);
};
