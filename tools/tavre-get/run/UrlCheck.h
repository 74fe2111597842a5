// The cheap test a URL must pass before it goes to the engine. The engine retries a
// failing task for more than a minute, so a URL that can never work is refused here.
#pragma once
#include <cstddef>
#include <string>

class UrlCheck {
public:
    // The longest URL the engine takes, in characters (its limit counts a terminator).
    static constexpr size_t kMaxUrlChars = 2082;

    // Empty when the URL can be tried: http or https (any case), a host, an optional
    // numeric port, no blank or control character. Otherwise the reason in words.
    static std::string Problem(const std::string& strUrl);
    // Problem, then the host converted to ASCII (IDNA) when it holds other characters,
    // then the length. On success (empty result) out is the URL to give the engine.
    static std::string Prepare(const std::string& strUrl, std::string& out);
    // The URL as it may be shown: the password of user:password@ becomes "***".
    static std::string Masked(const std::string& strUrl);
};
