// --limit-rate: the rates people write, and a run that keeps to one.
#include "CliTestUtil.h"
#include "cli/CommandLine.h"

#include <gtest/gtest.h>

namespace {

using namespace cli_test;

// Checks --limit-rate at both ends: the parser has to turn the text into bytes per second or
// refuse it with a message that names the option, and a complete run against a local nginx must
// not finish sooner than its rate allows.
TEST(LimitRate, TakesBytesPerSecondWithBinarySuffixes) {
    struct Case {
        const char* text;
        bool bGood;
        uint64_t nRate;
    };
    // Suffixes are powers of 1024 in either case: 1.5G is 1.5 * 2^30, written here as 3 * 2^29,
    // and .5k is 512. A fraction of a byte per second such as 0.1 is refused, while a plain 0 is
    // accepted.
    const Case cases[] = {
        {"0", true, 0},           {"123", true, 123},     {"500K", true, 500 * 1024},
        {"2M", true, 2u << 20},   {"2m", true, 2u << 20}, {"1.5G", true, 3ull << 29},
        {".5k", true, 512},       {"", false, 0},         {"K", false, 0},
        {"-1M", false, 0},        {"2MB", false, 0},      {"1.2.3", false, 0},
        {"0.1", false, 0},        {"2T", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Options o;
        std::string error;
        const CommandLineAction action = CommandLine::Parse({"--limit-rate", c.text, "http://h/f"}, o, error);
        if (!c.bGood) {
            EXPECT_EQ(action, CommandLineAction::BadUsage);
            EXPECT_NE(error.find("--limit-rate"), std::string::npos) << error;
            continue;
        }
        ASSERT_EQ(action, CommandLineAction::Run) << error;
        EXPECT_EQ(o.rateLimit, c.nRate);
    }
    EXPECT_NE(CommandLine::HelpText().find("--limit-rate RATE"), std::string::npos);
}

// A loose lower bound only: the engine keeps to the rate, and faster would mean it does not.
TEST(LimitRate, ARunTakesAtLeastAboutAsLongAsTheRateAllows) {
    TempDir www;
    TempDir downloads;
    const std::string content = RandomBytes(6 * 1024 * 1024, 77);
    WriteFile(www / "r.bin", content);
    NginxServer nginx(www.path(), 0);
    ASSERT_EQ(nginx.Start(), "");
    const auto started = std::chrono::steady_clock::now();
    const RunResult r = RunTavreGet({"-q", "-d", downloads.path(), "--limit-rate", "3M", nginx.Url("/r.bin")});
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(ReadFile(downloads / "r.bin") == content);
    // 6 MiB at 3 MiB per second take 2.0 seconds; the factor 0.7 lowers the bound to 1.4 seconds.
    EXPECT_GE(dSeconds, 0.7 * 2.0);
}

}  // namespace
