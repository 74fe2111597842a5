// The command line: what is accepted, and every mistake that must end with status 2
// before the engine sees anything.
#include "cli/CommandLine.h"
#include "cli/UrlCheck.h"

#include <gtest/gtest.h>

namespace {

// Feeds argument lists to CommandLine::Parse and checks what comes back through three channels:
// the returned action, the Options it fills and the error text. One table covers refused input,
// the next tests cover accepted spellings and defaults, and the last ones cover host conversion,
// password masking, the length limit and the precedence of help and version. Tests that look at
// parsed values first assert that the action is Run, because the fields mean nothing after a
// refusal. The expected values also pin down normalisation: which text is kept as typed and which
// is rewritten.
const std::string kMd5 = "0123456789abcdefABCDEF0123456789";

// One refused command line. The message only has to contain errorPart, so its other wording can
// change without touching the table.
struct BadCase {
    std::vector<std::string> args;
    const char* errorPart;  // a piece of the message that names the problem
};

// A new option with a limited range belongs here with values just outside it: -x and -j are tried
// with 0 and 101, a port with 0 and 65536. Where an option has several ways to fail, each gets its
// own row.
TEST(CommandLine, RefusesBadUsageAndUndownloadableUrls) {
    const BadCase cases[] = {
        {{"--bogus", "http://h/f"}, "unknown option '--bogus'"},
        {{"-z", "http://h/f"}, "unknown option '-z'"},
        {{"http://h/f", "-d"}, "needs a value"},
        {{"--md5"}, "needs a value"},
        {{"--quiet=yes", "http://h/f"}, "takes no value"},
        {{"-x", "0", "http://h/f"}, "-x takes"},
        {{"-x", "101", "http://h/f"}, "-x takes"},
        {{"-x", "ten", "http://h/f"}, "-x takes"},
        {{"-x", "-3", "http://h/f"}, "-x takes"},
        {{"--stall-timeout", "-1", "http://h/f"}, "--stall-timeout"},
        {{"--stall-timeout", "1.5", "http://h/f"}, "--stall-timeout"},
        {{"--md5", "abc", "http://h/f"}, "32 hexadecimal"},
        {{"--md5", "0123456789abcdef0123456789abcdeg", "http://h/f"}, "32 hexadecimal"},
        {{"-o", "..", "http://h/f"}, "without '..'"},
        {{"-o", "../up/name", "http://h/f"}, "without '..'"},
        {{"-o", "sub/../../name", "http://h/f"}, "without '..'"},
        {{"-o", "sub/", "http://h/f"}, "without '..'"},
        {{"-d", "d", "-o", "/abs/name", "http://h/f"}, "leave out -d"},
        {{}, "no URL given"},
        {{"-q", "-x", "4"}, "no URL given"},
        {{"--tries", "0", "http://h/f"}, "--tries takes"},
        {{"--retry-wait", "3601", "http://h/f"}, "--retry-wait takes"},
        {{"--timeout", "soon", "http://h/f"}, "--timeout takes"},
        {{"--header", "NoColon", "http://h/f"}, "--header takes"},
        {{"--header", "Bad Name: v", "http://h/f"}, "--header takes"},
        {{"--header", "X: a\r\nInjected: b", "http://h/f"}, "--header takes"},
        {{"-U", "agent\n", "http://h/f"}, "-U takes"},
        {{"--ca-certificate", "", "http://h/f"}, "CA file"},
        {{"--checksum", "sha-256=abc", "http://h/f"}, "64 hexadecimal"},
        {{"--checksum", "crc32=0000", "http://h/f"}, "knows md5, sha-1, sha-256, sha-512"},
        {{"--checksum", "sha-1", "http://h/f"}, "ALGO=HEX"},
        {{"--md5", kMd5, "--checksum", "md5=" + std::string(32, '0'), "http://h/f"}, "different"},
        {{"--checksum", "sha-1=" + std::string(40, 'a'), "http://h/a", "http://h/b"}, "exactly one URL"},
        {{"--demo", "--checksum", "sha-1=" + std::string(40, 'a')}, "need a URL"},
        {{"-d", "", "http://h/f"}, "empty"},
        {{"-o", "n", "http://h/a", "http://h/b"}, "exactly one URL"},
        {{"--md5", kMd5, "http://h/a", "http://h/b"}, "exactly one URL"},
        {{"--md5", kMd5, "-s", "session.json"}, "exactly one URL"},
        {{"--demo", "http://h/f"}, "either --demo or URLs"},
        {{"--mirror", "http://h/m"}, "exactly one URL"},
        {{"--mirror", "http://h/m", "http://h/a", "http://h/b"}, "exactly one URL"},
        {{"--mirror", "ftp://h/m", "http://h/f"}, "cannot use the mirror 'ftp://h/m'"},
        {{"--mirror", "http://u:secret@h:99999/m", "http://h/f"}, "u:***@h"},
        {{"--demo", "--metalink", "a.meta4"}, "either --demo or --metalink"},
        {{"--metalink", ""}, "is empty"},
        {{"--mirror"}, "needs a value"},
        {{"--demo", "-o", "x"}, "need a URL"},
        {{""}, "the URL is empty"},
        {{"ftp://h/f"}, "only http:// and https://"},
        {{"example.com/file"}, "only http:// and https://"},
        {{"-"}, "only http:// and https://"},
        {{"http://"}, "names no host"},
        {{"http:///path"}, "names no host"},
        {{"https://user@/f"}, "names no host"},
        {{"http://:8080/f"}, "names no host"},
        {{"http://h:0/f"}, "port"},
        {{"http://h:65536/f"}, "port"},
        {{"http://h:80x/f"}, "port"},
        {{"http://[::1/f"}, "IPv6"},
        {{"http://h/a file"}, "blank or a control character"},
        {{"http://h/a\tb"}, "blank or a control character"},
        {{"http://ok/f", "gopher://h/f"}, "gopher://h/f"},
        {{"-j", "0", "http://h/f"}, "-j takes"},
        {{"-j", "101", "http://h/f"}, "-j takes"},
        {{"-i", ""}, "input file (-i) is empty"},
        {{"--demo", "-i", "list.txt"}, "either --demo or -i"},
        {{"-o", "n", "-i", "list.txt"}, "exactly one URL"},
        {{"--continue=yes", "http://h/f"}, "takes no value"},
    };
    for (const BadCase& c : cases) {
        std::string joined;
        // Brackets keep the arguments apart in the trace: a single empty argument shows as "[]",
        // whereas no arguments at all show as an empty string.
        for (const std::string& a : c.args) joined += "[" + a + "]";
        SCOPED_TRACE(joined);
        // Fresh for each row, so an option set by one row cannot influence the next.
        Options options;
        std::string error;
        // EXPECT rather than ASSERT, so one failing row does not hide the results of the rows
        // after it.
        EXPECT_EQ(CommandLine::Parse(c.args, options, error), CommandLineAction::BadUsage);
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    }
}

TEST(CommandLine, AcceptsEveryOptionForm) {
    Options o;
    std::string error;
    // Mixes the ways to pass a value: as the next argument (-d out), joined to the short letter
    // (-x8) and after an equals sign (--md5=). The scheme is in capitals to show that its check
    // ignores case.
    ASSERT_EQ(CommandLine::Parse({"-d", "out", "-x8", "--md5=" + kMd5, "--output", "name.iso", "-s", "s.json",
                                  "--stall-timeout", "0", "-q", "HTTPS://Host:8443/a/b?c=d"},
                                 o, error),
              CommandLineAction::Run)
        << error;
    EXPECT_EQ(o.dir, "out");
    EXPECT_EQ(o.parts, 8u);
    // --md5 keeps the mixed case it was given; the same digits passed through --checksum come out
    // in lower case further down.
    EXPECT_EQ(o.md5, kMd5);
    EXPECT_EQ(o.output, "name.iso");
    EXPECT_EQ(o.session, "s.json");
    // Zero is a valid stall timeout, unlike for -x, -j and --tries, where it is refused.
    EXPECT_EQ(o.stallSeconds, 0u);
    EXPECT_TRUE(o.quiet);
    EXPECT_FALSE(o.demo);
    ASSERT_EQ(o.urls.size(), 1u);
    // Scheme and host keep their capitals: accepting a URL does not rewrite its case.
    EXPECT_EQ(o.urls[0], "HTTPS://Host:8443/a/b?c=d");

    // A bundle of short options; a value-taking one ends it. "--" ends the options.
    Options b;
    // In "-qx" the q takes no value, so parsing goes on to x, which has nothing joined to it and
    // takes the next argument, 4.
    ASSERT_EQ(CommandLine::Parse({"-qx", "4", "--dir=d", "http://[::1]:80/f", "--", "http://h/-x"}, b, error),
              CommandLineAction::Run)
        << error;
    EXPECT_TRUE(b.quiet);
    EXPECT_EQ(b.parts, 4u);
    EXPECT_EQ(b.dir, "d");
    // The "--" itself is dropped, and URLs from both sides of it end up in one list in the order
    // given.
    EXPECT_EQ(b.urls, (std::vector<std::string>{"http://[::1]:80/f", "http://h/-x"}));

    // The HTTP options, a checksum in any spelling, and -o with folders below -d.
    Options h;
    // Capitals and a missing hyphen on purpose: the parsed form must be "sha-256=" followed by
    // lower-case digits.
    const std::string sha = "SHA256=" + std::string(64, 'A');
    // "X-B:" is a header with an empty value and is accepted; the refused "NoColon" shows that the
    // colon is what counts. Repeated --header options add up instead of replacing each other.
    ASSERT_EQ(CommandLine::Parse({"-Uagent/1", "--header", "X-A: 1", "--header=X-B:", "--ca-certificate", "ca.pem",
                                  "--insecure", "--checksum", sha, "--json", "--timeout", "30", "--tries", "3",
                                  "--retry-wait", "0", "--retry-connrefused", "-d", "out", "-o", "sub/dir/name.bin",
                                  "http://h/f"},
                                 h, error),
              CommandLineAction::Run)
        << error;
    EXPECT_EQ(h.userAgent, "agent/1");
    EXPECT_EQ(h.headers, (std::vector<std::string>{"X-A: 1", "X-B:"}));
    EXPECT_EQ(h.caFile, "ca.pem");
    EXPECT_TRUE(h.insecure);
    EXPECT_EQ(h.checksum, "sha-256=" + std::string(64, 'a'));
    // A checksum that is not MD5 must leave the md5 field empty.
    EXPECT_TRUE(h.md5.empty());
    EXPECT_TRUE(h.json);
    // --timeout fills the same field as --stall-timeout.
    EXPECT_EQ(h.stallSeconds, 30u);
    EXPECT_EQ(h.tries, 3u);
    EXPECT_EQ(h.retryWaitSeconds, 0u);
    EXPECT_TRUE(h.retryRefused);
    // The folder part of -o is appended to -d and only the last component stays as the name: "out"
    // and "sub/dir/name.bin" give "out/sub/dir" and "name.bin".
    EXPECT_EQ(h.dir, "out/sub/dir");
    EXPECT_EQ(h.output, "name.bin");

    // md5 through --checksum is the engine's check; an absolute -o names the folder.
    Options m;
    ASSERT_EQ(CommandLine::Parse({"--checksum", "md5=" + kMd5, "-o", "/srv/x/f.iso", "http://h/f"}, m, error),
              CommandLineAction::Run)
        << error;
    EXPECT_EQ(m.md5, "0123456789abcdefabcdef0123456789");
    // An MD5 is held in one field only, so checksum stays empty when md5 takes it.
    EXPECT_TRUE(m.checksum.empty());
    // This works only without -d; the table above refuses an absolute -o combined with it.
    EXPECT_EQ(m.dir, "/srv/x");
    EXPECT_EQ(m.output, "f.iso");
    // -c is accepted and changes nothing; -i alone is something to download, not the demo.
    Options many;
    // -c takes no value, so the bundle continues with j, which takes 12. A "-" is kept as the
    // input file's name here, although the same text given as a URL is refused.
    ASSERT_EQ(CommandLine::Parse({"-cj", "12", "--input-file", "-"}, many, error), CommandLineAction::Run) << error;
    EXPECT_EQ(many.jobs, 12u);
    EXPECT_EQ(many.inputFile, "-");
    EXPECT_FALSE(many.demo);
    EXPECT_TRUE(many.urls.empty());
    // Mirrors of the one URL, Metalink documents (something to download on their own).
    Options sources;
    ASSERT_EQ(CommandLine::Parse({"--mirror", "http://m1/f", "--mirror=HTTPS://m2/f", "--metalink", "a.meta4",
                                  "--metalink=b.metalink", "--follow-metalink", "--no-server-digest", "http://h/f"},
                                 sources, error),
              CommandLineAction::Run)
        << error;
    // Order is kept, and both the separate and the "=" form add to the same list.
    EXPECT_EQ(sources.mirrors, (std::vector<std::string>{"http://m1/f", "HTTPS://m2/f"}));
    EXPECT_EQ(sources.metalinks, (std::vector<std::string>{"a.meta4", "b.metalink"}));
    EXPECT_TRUE(sources.followMetalink);
    EXPECT_FALSE(sources.serverDigests);
    Options metalinkOnly;
    // A new Options object, so the flags set just above cannot hide the defaults checked here.
    ASSERT_EQ(CommandLine::Parse({"--metalink", "a.meta4"}, metalinkOnly, error), CommandLineAction::Run) << error;
    EXPECT_TRUE(metalinkOnly.serverDigests);
    EXPECT_FALSE(metalinkOnly.followMetalink);
}

// Changing a default in Options means changing the number here too.
TEST(CommandLine, DefaultsAndTheDemoOnlyWhenAsked) {
    Options none;
    std::string error;
    ASSERT_EQ(CommandLine::Parse({"--demo"}, none, error), CommandLineAction::Run);
    EXPECT_TRUE(none.demo);
    EXPECT_EQ(none.parts, 10u);
    EXPECT_EQ(none.stallSeconds, 600u);
    EXPECT_EQ(none.tries, 5u);
    EXPECT_EQ(none.retryWaitSeconds, 10u);
    EXPECT_FALSE(none.insecure);
    EXPECT_FALSE(none.json);
    EXPECT_EQ(none.jobs, 5u);
    EXPECT_TRUE(none.dir.empty());

    Options resume;
    // A session alone is enough to run: no URL is needed, and demo must stay off.
    ASSERT_EQ(CommandLine::Parse({"-s", "s.json"}, resume, error), CommandLineAction::Run);
    EXPECT_FALSE(resume.demo);
    EXPECT_TRUE(resume.urls.empty());
}

// Host names outside ASCII reach the engine in their ASCII form; the rest of the URL
// stays as it was typed.
TEST(CommandLine, HostsOutsideAsciiAreConvertedAndPasswordsMasked) {
    struct Case {
        const char* url;
        const char* prepared;
    };
    // The first literal is split after \xBC because a hexadecimal escape takes every hex digit
    // that follows, and the "c" of "cher" would be read as part of it. The rows also show what
    // must survive conversion: the user and password, the port, percent escapes and raw UTF-8
    // bytes after the host. IP address hosts pass unchanged.
    const Case cases[] = {
        {"http://b\xC3\xBC" "cher.example/a%20b?q=\xC3\xA4", "http://xn--bcher-kva.example/a%20b?q=\xC3\xA4"},
        {"https://u:p@\xE6\x97\xA5\xE6\x9C\xAC.example:8443/f", "https://u:p@xn--wgv71a.example:8443/f"},
        {"http://[::1]:8080/f", "http://[::1]:8080/f"},
        {"http://127.0.0.1/\xC3\xA4.bin", "http://127.0.0.1/\xC3\xA4.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Options o;
        std::string error;
        ASSERT_EQ(CommandLine::Parse({"--overwrite", c.url}, o, error), CommandLineAction::Run) << error;
        EXPECT_TRUE(o.overwrite);
        ASSERT_EQ(o.urls.size(), 1u);
        EXPECT_EQ(o.urls[0], c.prepared);
    }
    // Only an "@" before the path marks a login, so the one in the query is left alone.
    EXPECT_EQ(UrlCheck::Masked("http://user:pass@h/p?a@b"), "http://user:***@h/p?a@b");
    EXPECT_EQ(UrlCheck::Masked("http://user@h:1/p"), "http://user@h:1/p");
    EXPECT_EQ(UrlCheck::Masked("https://h/p:q@r"), "https://h/p:q@r");
    // The first colon ends the user name; everything from there to the "@" is password, further
    // colons included.
    EXPECT_EQ(UrlCheck::Masked("http://a:b:c@h"), "http://a:***@h");
    // The longest URL the engine takes passes; one character more does not.
    const std::string base = "http://h/";
    Options longest;
    std::string error;
    // The padding is the limit minus the length of base, so the whole URL has exactly kMaxUrlChars
    // characters and the test follows the constant if it changes.
    EXPECT_EQ(CommandLine::Parse({base + std::string(UrlCheck::kMaxUrlChars - base.size(), 'x')}, longest, error),
              CommandLineAction::Run);
    EXPECT_EQ(CommandLine::Parse({base + std::string(UrlCheck::kMaxUrlChars - base.size() + 1, 'x')}, longest, error),
              CommandLineAction::BadUsage);
}

TEST(CommandLine, HelpAndVersionWinOverLaterMistakes) {
    Options o;
    std::string error;
    EXPECT_EQ(CommandLine::Parse({"-h", "--bogus"}, o, error), CommandLineAction::Help);
    // The refused URL comes first and --version still wins, so URLs must not be judged before the
    // options have been read.
    EXPECT_EQ(CommandLine::Parse({"ftp://x", "--version"}, o, error), CommandLineAction::Version);
    EXPECT_NE(CommandLine::HelpText().find("--stall-timeout"), std::string::npos);
    EXPECT_NE(CommandLine::HelpText().find("--overwrite"), std::string::npos);
}

} // namespace
