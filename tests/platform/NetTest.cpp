// Connected state, A lookup, ICMP echo and address parsing on the real services.
#include "Platform/Net.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

using namespace Platform;

namespace {

TEST(NetTest, LoopbackCountsAsConnected) {
    Services real;
    EXPECT_TRUE(real.IsConnected());
}

TEST(NetTest, ResolveIPv4) {
    struct Case {
        const char* host;
        bool resolves;
    } cases[] = {
        {"localhost", true},
        {"127.0.0.1", true},
        {"127.0.0.2", true},
        {"name.invalid", false},  // .invalid never resolves
        {"", false},
        {"::1", false},  // not an IPv4 address
    };
    Services real;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(c.resolves, real.ResolveIPv4(c.host));
    }
}

// An IPv6 literal (or a host with only AAAA records) resolves as well as an IPv4 one.
TEST(NetTest, ResolveHost) {
    Services real;
    // "::1" is refused by ResolveIPv4 in the test above but must pass here.
    for (const char* psz : {"localhost", "127.0.0.1", "::1"}) EXPECT_TRUE(real.ResolveHost(psz)) << psz;
    for (const char* psz : {"name.invalid", ""}) EXPECT_FALSE(real.ResolveHost(psz)) << psz;
}

TEST(NetTest, PingLoopbackAnswers) {
    static const char kPayload[] = "Data Buffer";  // 12 bytes with the terminator
    uint32_t dwAddress = 0;
    // The address must be numeric text, because ParseIPv4 looks up no names.
    ASSERT_TRUE(ParseIPv4("127.0.0.1", &dwAddress));
    Services real;
    PingResult r = real.Ping(dwAddress, kPayload, sizeof(kPayload), 1000);
    // Only the two permission errors skip the test. Another failure, such as a timeout, falls
    // through to the assertion below.
    if (!r.bReplied && (r.dwError == EPERM || r.dwError == EACCES))
        GTEST_SKIP() << "ICMP sockets are not permitted here: " << std::strerror(static_cast<int>(r.dwError));
    ASSERT_TRUE(r.bReplied) << "error " << r.dwError;
    EXPECT_EQ(PING_SUCCESS, r.dwStatus);
    EXPECT_EQ(0u, r.dwError);
    EXPECT_LT(r.dwRoundTripMs, 1000u);
    std::printf("[ measured ] ping 127.0.0.1: %u ms\n", r.dwRoundTripMs);

    // A second echo gets its own reply (sequence numbers keep replies apart).
    r = real.Ping(dwAddress, kPayload, sizeof(kPayload), 1000);
    EXPECT_TRUE(r.bReplied);
}

TEST(NetTest, ParseIPv4AcceptsDottedDecimalOnly) {
    struct Case {
        const char* text;
        bool ok;
        const char* canonical;  // what inet_ntop prints back
    } cases[] = {
        {"127.0.0.1", true, "127.0.0.1"},
        {"0.0.0.0", true, "0.0.0.0"},
        {"255.255.255.255", true, "255.255.255.255"},
        {"127.20.30.40", true, "127.20.30.40"},
        {"", false, nullptr},
        {"127.2.3", false, nullptr},
        {"127.2.3.4.5", false, nullptr},
        {"127.2.3.", false, nullptr},
        {".127.2.3", false, nullptr},
        {"127..2.3", false, nullptr},
        {"127.256.1.1", false, nullptr},
        {"127.2.3.1000", false, nullptr},
        {"0127.2.3.4", false, nullptr},
        {"0x7f.0.0.1", false, nullptr},
        {"127.1", false, nullptr},
        {"2130706433", false, nullptr},
        {" 127.2.3.4", false, nullptr},
        {"127.2.3.4 ", false, nullptr},
        {"127.2.3.-4", false, nullptr},
        {"a.b.c.d", false, nullptr},
        {"localhost", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t dwAddress = 0xdeadbeef;
        ASSERT_EQ(c.ok, ParseIPv4(c.text, &dwAddress));
        // Refused texts have no canonical form to compare, and what they leave in dwAddress is not
        // checked.
        if (!c.ok) continue;
        char sz[INET_ADDRSTRLEN] = {};
        in_addr addr;
        addr.s_addr = dwAddress;
        inet_ntop(AF_INET, &addr, sz, sizeof(sz));
        EXPECT_STREQ(c.canonical, sz);
    }
}

}  // namespace
