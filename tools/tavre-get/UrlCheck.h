// The cheap test a URL must pass before it goes to the engine. The engine retries a
// failing task for more than a minute, so a URL that can never work is refused here.
#pragma once
#include <string>

class UrlCheck {
public:
    // Empty when the URL can be tried: http or https (any case), a host, an optional
    // numeric port, no blank or control character. Otherwise the reason in words.
    static std::string Problem(const std::string& strUrl);
};
