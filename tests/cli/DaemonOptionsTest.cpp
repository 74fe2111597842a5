// The command line of --daemon: its options, and the combinations refused before
// anything listens.
#include "CliTestUtil.h"
#include "cli/CommandLine.h"

#include <gtest/gtest.h>

namespace {

// Passes argument lists straight to CommandLine::Parse and checks the action it returns, the
// Options it fills and the error text. The first test covers accepted lists, one rich in options
// and one bare to show the defaults. The second walks a table of refusals and looks for a fragment
// of each message, so the rest of the wording may change freely.
TEST(DaemonCommandLine, TakesItsOptions) {
    cli_test::TempDir dir;
    // Only the first line becomes the secret, and its whole line ending is dropped:
    // "from-a-file\r\nsecond line\n" must give "from-a-file", with no trailing carriage return.
    cli_test::WriteFile(dir / "secret", "from-a-file\r\nsecond line\n");
    Options o;
    std::string error;
    // --rpc turns on the daemon just as --daemon does, and a value may follow its option as the
    // next argument or after an equals sign.
    ASSERT_EQ(CommandLine::Parse({"--rpc", "--rpc-listen-port", "0", "--rpc-listen-all", "--rpc-secret-file",
                                  dir / "secret", "--rpc-allow-origin", "http://front:8080", "--rpc-allow-origin", "*",
                                  "--rpc-allow-any-dir", "--rpc-certificate=c.pem", "--rpc-private-key", "k.pem",
                                  "--rpc-max-request-size", "4096", "-j", "3"},
                                 o, error),
              CommandLineAction::Run)
        << error;
    EXPECT_TRUE(o.daemon);
    EXPECT_EQ(o.rpcPort, 0);
    EXPECT_TRUE(o.rpcListenAll);
    EXPECT_EQ(o.rpcSecret, "from-a-file");
    EXPECT_EQ(o.rpcAllowOrigins, (std::vector<std::string>{"http://front:8080", "*"}));
    EXPECT_TRUE(o.rpcAnyFolder);
    EXPECT_EQ(o.rpcCertificate, "c.pem");
    EXPECT_EQ(o.rpcPrivateKey, "k.pem");
    EXPECT_EQ(o.rpcMaxRequestBytes, 4096u);

    Options defaults;
    ASSERT_EQ(CommandLine::Parse({"--daemon"}, defaults, error), CommandLineAction::Run) << error;
    EXPECT_EQ(defaults.rpcPort, 6800);
    EXPECT_FALSE(defaults.rpcListenAll);
    EXPECT_TRUE(defaults.rpcSecret.empty());
    // 2u << 20 is 2 * 1048576 = 2097152 bytes.
    EXPECT_EQ(defaults.rpcMaxRequestBytes, 2u << 20);
}

TEST(DaemonCommandLine, RefusesWhatCannotWork) {
    cli_test::TempDir dir;
    // This file can be read but its first line is empty, so it gets a different message from the
    // missing file.
    cli_test::WriteFile(dir / "empty", "\n");
    const struct {
        std::vector<std::string> args;
        const char* errorPart;
    } cases[] = {
        {{"--daemon", "http://h/f"}, "no URL"},
        {{"--daemon", "--demo"}, "no URL"},
        {{"--daemon", "-o", "x"}, "no URL"},
        {{"--daemon", "--rpc-listen-all"}, "needs --rpc-secret"},
        {{"--rpc-secret", "s", "http://h/f"}, "need --daemon"},
        {{"--daemon", "--rpc-listen-port", "65536"}, "--rpc-listen-port takes"},
        {{"--daemon", "--rpc-listen-port", "-1"}, "--rpc-listen-port takes"},
        {{"--daemon", "--rpc-secret", ""}, "--rpc-secret is empty"},
        {{"--daemon", "--rpc-secret-file", dir / "missing"}, "cannot read the secret"},
        {{"--daemon", "--rpc-secret-file", dir / "empty"}, "holds no secret"},
        {{"--daemon", "--rpc-allow-origin", "front.example"}, "--rpc-allow-origin takes"},
        {{"--daemon", "--rpc-certificate", "c.pem"}, "go together"},
        {{"--daemon", "--rpc-max-request-size", "100"}, "--rpc-max-request-size takes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        // Fresh for each case, so text left by one refusal cannot satisfy the next.
        Options o;
        std::string error;
        EXPECT_EQ(CommandLine::Parse(c.args, o, error), CommandLineAction::BadUsage);
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    }
}

} // namespace
