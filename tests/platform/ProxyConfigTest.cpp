/*
 * Checks the proxy helpers as pure text functions: splitting a proxy URL into parts, hiding its
 * password, matching a host against a bypass list and picking the proxy for a request. The first
 * four tests cover one helper each, and the last one covers the choice that combines explicit
 * settings, environment variables and the bypass list. Variables come from in-memory maps through
 * a callback, so results don't depend on the machine's real environment. Table rows run in a loop
 * under SCOPED_TRACE, which names the failing row.
 */
#include "Platform/ProxyConfig.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using Platform::ProxyScheme;

TEST(ProxyConfigTest, ParsesProxyUrls) {
    struct Case {
        const char* text;
        bool ok;
        ProxyScheme scheme;
        const char* host;
        // Zero means that the text gave no port, so an explicit ":0" has to be refused to keep the
        // two apart. 65536 has to be refused too, as it would wrap to 0 in 16 bits.
        uint16_t port;
        const char* user;
        const char* password;
    };
    // A missing scheme means Http, and scheme case is ignored. Credentials split at their first
    // colon and stay percent-encoded: "bob:p%40ss:w" gives user "bob" and password "p%40ss:w".
    // IPv6 hosts lose their brackets. A bare trailing slash is accepted, but a path, a space or a
    // line break in the host is not.
    const Case cases[] = {
        {"proxy.example:3128", true, ProxyScheme::Http, "proxy.example", 3128, "", ""},
        {"http://proxy.example/", true, ProxyScheme::Http, "proxy.example", 0, "", ""},
        {"HTTPS://p.example:8443", true, ProxyScheme::Https, "p.example", 8443, "", ""},
        {"socks4://127.0.0.9:1080", true, ProxyScheme::Socks4, "127.0.0.9", 1080, "", ""},
        {"socks4a://h:1", true, ProxyScheme::Socks4a, "h", 1, "", ""},
        {"socks5://[::1]:1080", true, ProxyScheme::Socks5, "::1", 1080, "", ""},
        {"socks5h://bob:p%40ss:w@h:1080", true, ProxyScheme::Socks5h, "h", 1080, "bob", "p%40ss:w"},
        {"socks5h://bob@h", true, ProxyScheme::Socks5h, "h", 0, "bob", ""},
        {"ftp://h:21", false, ProxyScheme::Http, "", 0, "", ""},
        {"socks6://h", false, ProxyScheme::Http, "", 0, "", ""},
        {"http://", false, ProxyScheme::Http, "", 0, "", ""},
        {"http://h:0", false, ProxyScheme::Http, "", 0, "", ""},
        {"http://h:65536", false, ProxyScheme::Http, "", 0, "", ""},
        {"http://h:12x", false, ProxyScheme::Http, "", 0, "", ""},
        {"http://h/path", false, ProxyScheme::Http, "", 0, "", ""},
        {"http://h :80", false, ProxyScheme::Http, "", 0, "", ""},
        {"http://h\r\n:80", false, ProxyScheme::Http, "", 0, "", ""},
        {"http://:pw@h", false, ProxyScheme::Http, "", 0, "", ""},
        {"http://[::1", false, ProxyScheme::Http, "", 0, "", ""},
        {"", false, ProxyScheme::Http, "", 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Platform::ProxyUrl url;
        // ASSERT rather than EXPECT: after a wrong verdict the fields of url mean nothing, so the
        // test stops here.
        ASSERT_EQ(c.ok, Platform::ParseProxyUrl(c.text, &url));
        // Rejected rows carry filler values, which must not be compared.
        if (!c.ok) continue;
        EXPECT_EQ(c.scheme, url.eScheme);
        EXPECT_EQ(c.host, url.strHost);
        EXPECT_EQ(c.port, url.nPort);
        EXPECT_EQ(c.user, url.strUser);
        EXPECT_EQ(c.password, url.strPassword);
    }
}

TEST(ProxyConfigTest, MasksThePasswordOnly) {
    EXPECT_EQ("socks5h://bob:***@h:1080", Platform::MaskProxyUrl("socks5h://bob:secret@h:1080"));
    // The last "@" ends the credentials. Cutting at the first one would leave "cret" readable in
    // the masked text.
    EXPECT_EQ("bob:***@h:1080", Platform::MaskProxyUrl("bob:se@cret@h:1080"));
    EXPECT_EQ("http://bob@h", Platform::MaskProxyUrl("http://bob@h"));
    EXPECT_EQ("http://h:3128", Platform::MaskProxyUrl("http://h:3128"));
}

TEST(ProxyConfigTest, NoProxyListMatchesHostsDomainsAndBlocks) {
    struct Case {
        const char* list;
        const char* host;
        bool match;
    };
    const Case cases[] = {
        {"*", "anything.example", true},
        {"example.com", "example.com", true},
        {"example.com", "www.EXAMPLE.com", true},
        {".example.com", "a.b.example.com", true},
        {".example.com", "example.com", true},
        {"example.com", "badexample.com", false},
        {"example.com", "example.com.evil", false},
        {"example.com.", "www.example.com.", true},
        {"a.test, b.test  c.test", "c.test", true},
        {"a.test,,b.test", "b.test", true},
        {"127.0.0.0/8", "127.1.2.3", true},
        {"127.1.0.0/16", "127.2.1.3", false},
        {"127.0.1.7", "127.0.1.7", true},
        {"127.0.1.0/24", "127.0.2.1", false},
        {"127.0.0.0/8", "localhost", false},
        {"0.0.0.0/0", "8.8.8.8", true},
        {"fd00::/8", "fd12::1", true},
        {"fd00::/8", "fe80::1", false},
        {"::1", "[::1]", true},
        {"[::1]", "::1", true},
        {"127.0.0.0/33", "127.0.0.1", false},
        {"127.0.0.0/8", "fd00::1", false},
        {"", "example.com", false},
        {"example.com", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.host);
        EXPECT_EQ(c.match, Platform::NoProxyMatches(c.list, c.host));
    }
}

TEST(ProxyConfigTest, EnvironmentFollowsCurlsOrder) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        const char* http;
        const char* https;
    };
    // The scheme's own variable beats the all_proxy pair, and lower case beats upper case within a
    // pair.
    const Case cases[] = {
        {"lower case first", {{"https_proxy", "a"}, {"HTTPS_PROXY", "b"}, {"http_proxy", "c"}}, "c", "a"},
        {"upper case https", {{"HTTPS_PROXY", "b"}}, "", "b"},
        // An upper-case HTTP_PROXY may come from a request's "Proxy:" header under CGI.
        {"no upper-case http_proxy", {{"HTTP_PROXY", "x"}, {"ALL_PROXY", "z"}}, "z", "z"},
        {"all_proxy before ALL_PROXY", {{"all_proxy", "y"}, {"ALL_PROXY", "z"}}, "y", "y"},
        {"scheme's own first", {{"all_proxy", "y"}, {"http_proxy", "c"}}, "c", "y"},
        {"none", {}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An unset variable reads as an empty string, so the callee can't tell it from one set to
        // nothing.
        const auto env = [&](const char* psz) {
            auto it = c.env.find(psz);
            return it == c.env.end() ? std::string() : it->second;
        };
        EXPECT_EQ(c.http, Platform::ProxyFromEnvironment(false, env));
        EXPECT_EQ(c.https, Platform::ProxyFromEnvironment(true, env));
    }
}

TEST(ProxyConfigTest, OptionsWinOverTheEnvironment) {
    const std::map<std::string, std::string> vars = {
        {"https_proxy", "http://env-proxy:1"}, {"no_proxy", "direct.test"}, {"NO_PROXY", "ignored.test"}};
    const auto env = [&](const char* psz) {
        auto it = vars.find(psz);
        return it == vars.end() ? std::string() : it->second;
    };
    // Left at its defaults first, so the environment decides. The later steps build on this same
    // object, so their order matters.
    Platform::ProxySettings settings;
    EXPECT_EQ("http://env-proxy:1", Platform::ChooseProxy(settings, true, "far.test", env));
    EXPECT_EQ("", Platform::ChooseProxy(settings, true, "direct.test", env));
    EXPECT_EQ("http://env-proxy:1", Platform::ChooseProxy(settings, true, "ignored.test", env));
    // The flag is false here, so https_proxy doesn't apply, and with no other proxy variable set
    // the result is empty.
    EXPECT_EQ("", Platform::ChooseProxy(settings, false, "far.test", env));

    settings.strProxy = "socks5h://opt:1080";
    EXPECT_EQ("socks5h://opt:1080", Platform::ChooseProxy(settings, false, "far.test", env));
    // An explicit proxy still honours no_proxy from the environment while strNoProxy is unset.
    EXPECT_EQ("", Platform::ChooseProxy(settings, false, "direct.test", env));
    // Setting strNoProxy replaces the environment's list instead of adding to it, so "direct.test"
    // now goes through the proxy.
    settings.strNoProxy = "other.test";
    EXPECT_EQ("socks5h://opt:1080", Platform::ChooseProxy(settings, false, "direct.test", env));
    settings.strNoProxy = "*";
    EXPECT_EQ("", Platform::ChooseProxy(settings, false, "far.test", env));
}

}  // namespace
