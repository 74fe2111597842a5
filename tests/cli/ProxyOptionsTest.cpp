// The proxy and HTTP version options on the command line: what they accept, and proxy
// URLs refused with status 2 without their password shown.
#include "cli/CommandLine.h"
#include "cli/ProxyText.h"
#include "tavre/tavre.h"

#include <gtest/gtest.h>

namespace {

TEST(ProxyOptions, ProxyUrlsAreCheckedAndPasswordsNeverShown) {
    struct Case {
        const char* url;
        bool ok;
    };
    const Case cases[] = {
        {"proxy.example:3128", true},
        {"http://bob:s3cret@proxy.example:3128/", true},
        {"https://[::1]:8443", true},
        {"SOCKS5H://127.0.0.1", true},
        {"socks4a://h:1080", true},
        {"ftp://bob:s3cret@h:21", false},
        {"http://bob:s3cret@", false},
        {"http://bob:s3cret@h:1/path", false},
        {"http://bob:s3cret@h:0", false},
        {"http://bob:s3cret@h:65536", false},
        {"http://bob:s3cret@h:1%0d%0aX", false},
        {"http://bob:s3cret@h: 1", false},
        {"http://bob:s3cret@::1:80", false},
        {"http://bob:s3cret@[::1", false},
        {"http://bob:s3cret@[::1]x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        for (const char* option : {"--proxy", "--all-proxy"}) {
            Options options;
            std::string error;
            const CommandLineAction action = CommandLine::Parse({option, c.url, "http://h/f"}, options, error);
            EXPECT_EQ(action, c.ok ? CommandLineAction::Run : CommandLineAction::BadUsage) << error;
            EXPECT_EQ(options.proxy, c.ok ? c.url : "");
            EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
        }
    }
    EXPECT_EQ(ProxyText::Masked("socks5h://bob:s3cret@h:1080"), "socks5h://bob:***@h:1080");
    EXPECT_EQ(ProxyText::Masked("http://h:3128"), "http://h:3128");
}

TEST(ProxyOptions, NoProxyCaFileAndHttpVersion) {
    Options o;
    std::string error;
    ASSERT_EQ(CommandLine::Parse({"--no-proxy", "localhost,127.0.0.0/8", "--proxy-ca-certificate", "p.pem", "--http2",
                                  "http://h/f"},
                                 o, error),
              CommandLineAction::Run)
        << error;
    EXPECT_EQ(o.noProxy, "localhost,127.0.0.0/8");
    EXPECT_EQ(o.proxyCaFile, "p.pem");
    EXPECT_EQ(o.httpVersion, static_cast<uint32_t>(HTTP_VERSION_2));
    Options last;
    ASSERT_EQ(CommandLine::Parse({"--http2-prior-knowledge", "--http1.1", "http://h/f"}, last, error),
              CommandLineAction::Run);
    EXPECT_EQ(last.httpVersion, static_cast<uint32_t>(HTTP_VERSION_1_1));
    Options prior;
    ASSERT_EQ(CommandLine::Parse({"--http2-prior-knowledge", "http://h/f"}, prior, error), CommandLineAction::Run);
    EXPECT_EQ(prior.httpVersion, static_cast<uint32_t>(HTTP_VERSION_2_PRIOR_KNOWLEDGE));
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"--no-proxy", "", "http://h/f"}, {"--no-proxy", "a\nb", "http://h/f"},
             {"--proxy-ca-certificate", "", "http://h/f"}, {"--http2=yes", "http://h/f"}}) {
        Options options;
        EXPECT_EQ(CommandLine::Parse(bad, options, error), CommandLineAction::BadUsage) << bad[0];
    }
}

}  // namespace
