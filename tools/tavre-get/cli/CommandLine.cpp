/*
 * Turns the argument list into an Options object, or into an error text, without starting any
 * download. Parse walks the arguments once: FindLong or FindShort looks up the option, Parse
 * fetches its value, and Apply checks that value and stores it. Rules that involve several options
 * wait for CheckCombination, which runs after the last argument, so the order of options does not
 * matter to it. The daemon's options live in DaemonOptions and are joined in at two points, the
 * long-name lookup and the combined check. Help and version requests end the walk early and skip
 * the combined check.
 */
#include "cli/CommandLine.h"

#include "cli/DaemonOptions.h"
#include "run/Checksum.h"
#include "engine/HttpSettings.h"
#include "cli/UrlCheck.h"
#include "cli/VersionInfo.h"
#include "os/PathForm.h"
#include "cli/ProxyText.h"
#include "metalink/MetalinkReader.h"
#include "tavre/tavre.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#ifndef TAVRE_GET_VERSION
// Fallback for a build that does not define the version itself; VersionText passes whichever value
// is in force to VersionInfo::Text.
#define TAVRE_GET_VERSION "0"
#endif

namespace {

// One value for each action of Apply, not for each spelling: --stall-timeout and --timeout share
// StallTimeout, --proxy and --all-proxy share Proxy, and all options of the daemon share Daemon. A
// new value needs a case in Apply, since the switch there has no default and a value without a
// case would be accepted with no effect.
enum class Opt {
    Dir, Output, Md5, Parts, Session, Quiet, StallTimeout, Demo, Overwrite, Help, Version,
    Tries, RetryWait, RetryRefused, UserAgent, Header, CaFile, Insecure, Proxy, NoProxy, ProxyCaFile, Http11, Http2, Http2Prior, Http2Streams, Http2Parts, Checksum, Json, LimitRate, Jobs, Input, Continue,
    WindowsNames, Mirror, Metalink, FollowMetalink, NoServerDigest, Daemon
};

// Describes one spelling of an option. takesValue decides how Parse reads the arguments: when
// true, the text after '=' or the next argument belongs to the option; when false, a '=' after the
// long name is a mistake.
struct OptionSpec {
    char shortName;  // 0: none
    const char* longName;
    bool takesValue;
    Opt id;
};

// The option table that both lookups search from the top, so a short letter or a long name must
// stay unique here: a second entry with the same one would never be found. An alias is a further
// row with the same id. The daemon's options are not listed; FindLong adds them from
// DaemonOptions::kNames.
const OptionSpec kOptions[] = {
    {'d', "dir", true, Opt::Dir},
    {'o', "output", true, Opt::Output},
    {0, "md5", true, Opt::Md5},
    {'x', "parts", true, Opt::Parts},
    {'s', "session", true, Opt::Session},
    {'q', "quiet", false, Opt::Quiet},
    {0, "stall-timeout", true, Opt::StallTimeout},
    {0, "demo", false, Opt::Demo},
    {0, "overwrite", false, Opt::Overwrite},
    {0, "limit-rate", true, Opt::LimitRate},
    {'h', "help", false, Opt::Help},
    {0, "version", false, Opt::Version},
    {0, "timeout", true, Opt::StallTimeout},
    {0, "tries", true, Opt::Tries},
    {0, "retry-wait", true, Opt::RetryWait},
    {0, "retry-connrefused", false, Opt::RetryRefused},
    {'U', "user-agent", true, Opt::UserAgent},
    {0, "header", true, Opt::Header},
    {0, "ca-certificate", true, Opt::CaFile},
    {0, "insecure", false, Opt::Insecure},
    {0, "windows-names", false, Opt::WindowsNames},
    {0, "proxy", true, Opt::Proxy},
    {0, "all-proxy", true, Opt::Proxy},
    {0, "no-proxy", true, Opt::NoProxy},
    {0, "proxy-ca-certificate", true, Opt::ProxyCaFile},
    {0, "http1.1", false, Opt::Http11},
    {0, "http2", false, Opt::Http2},
    {0, "http2-prior-knowledge", false, Opt::Http2Prior},
    {0, "http2-streams", true, Opt::Http2Streams},
    {0, "http2-parts", true, Opt::Http2Parts},
    {0, "checksum", true, Opt::Checksum},
    {0, "json", false, Opt::Json},
    {'j', "jobs", true, Opt::Jobs},
    {'i', "input-file", true, Opt::Input},
    {'c', "continue", false, Opt::Continue},
    {0, "mirror", true, Opt::Mirror},
    {0, "metalink", true, Opt::Metalink},
    {0, "follow-metalink", false, Opt::FollowMetalink},
    {0, "no-server-digest", false, Opt::NoServerDigest},
};

// Returns a pointer into kOptions, which lives as long as the program, or null for an unknown
// letter. The daemon's options have no short form, so they are not searched.
const OptionSpec* FindShort(char c) {
    for (const OptionSpec& o : kOptions) {
        if (o.shortName == c) return &o;
    }
    return nullptr;
}

// Names must match in full: "--out" is unknown, not short for "--output". The fixed table is
// searched first, so a daemon option that reused one of its names would never be reached.
const OptionSpec* FindLong(const std::string& name) {
    for (const OptionSpec& o : kOptions) {
        if (name == o.longName) return &o;
    }
    // Built from DaemonOptions::kNames on the first lookup that kOptions cannot answer, then kept.
    // The vector must not change after that, because callers hold pointers to its elements and
    // growing it could move them.
    static std::vector<OptionSpec> daemonOptions;
    if (daemonOptions.empty())
        for (size_t i = 0; i < DaemonOptions::kCount; ++i)
            daemonOptions.push_back({0, DaemonOptions::kNames[i].longName, DaemonOptions::kNames[i].takesValue, Opt::Daemon});
    for (const OptionSpec& o : daemonOptions) {
        if (name == o.longName) return &o;
    }
    return nullptr;
}

// Names an option in error messages with both forms where it has them: "-x, --parts", but only
// "--md5" for an option without a letter.
std::string DisplayName(const OptionSpec& o) {
    std::string s;
    if (o.shortName) s = std::string("-") + o.shortName + ", ";
    return s + "--" + o.longName;
}

// Reads a plain decimal number within nMin and nMax, both included; signs, blanks and an empty
// text are refused. Callers pass the option field itself as out, so it is written only on success
// and a refused value leaves the field as it was.
bool ParseUnsigned(const std::string& text, uint32_t nMin, uint32_t nMax, uint32_t& out) {
    // Ten digits are enough for the largest 32-bit value, 4294967295, and the largest ten-digit
    // number still fits the 64-bit v below. So "4294967297" is compared at its true value and
    // refused by the range check instead of wrapping to 1 in the cast. Leading zeros count towards
    // the ten.
    if (text.empty() || text.size() > 10) return false;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (v < nMin || v > nMax) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// A path for -o: relative to the download folder (or absolute), never climbing out with
// "..", ending in a file name.
bool IsOutputPath(const std::string& path) {
    // A path that ends in a separator names a folder and leaves no file name for SplitOutput to
    // cut off.
    if (path.empty() || PathForm::IsSeparator(path.back())) return false;
    size_t start = 0;
    // Looks at the path one part at a time, so only a part that is exactly ".." is refused and a
    // name such as "a..b" passes. For "a/../b" the parts are "a" and then "..", which ends the
    // check. The last part sets end to the size, so start becomes size + 1 and the loop stops.
    while (start <= path.size()) {
        size_t end = path.find_first_of(PathForm::Separators(), start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "..") return false;
        // A "." is refused only as the last part, where a file name has to stand; "./name" is
        // accepted.
        if (end == path.size() && part == ".") return false;
        start = end + 1;
    }
    return true;
}

// An MD5 digest is 16 bytes, hence 32 digits. Upper and lower case both pass, and the caller
// stores the text as typed.
bool IsHexDigest(const std::string& text) {
    if (text.size() != 32) return false;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// A rate as people write it: bytes per second, with K, M or G (powers of 1024) and a
// fraction allowed ("500K", "2M", "1.5G"); 0 is no limit.
bool ParseRate(const std::string& text, uint64_t& out) {
    size_t n = 0;
    while (n < text.size() && (std::isdigit(static_cast<unsigned char>(text[n])) || text[n] == '.')) ++n;
    // Refuses a text without a leading number ("K"), one with two points ("1.2.3") and a lone
    // point. The number may begin with its point: ".5M" is 0.5 * 1048576 = 524288 bytes per
    // second.
    if (n == 0 || n > 20 || text.find('.') != text.rfind('.') || text == ".") return false;
    double dUnit = 1;
    const std::string suffix = text.substr(n);
    if (suffix == "k" || suffix == "K") dUnit = 1024.0;
    else if (suffix == "m" || suffix == "M") dUnit = 1024.0 * 1024;
    else if (suffix == "g" || suffix == "G") dUnit = 1024.0 * 1024 * 1024;
    else if (!suffix.empty()) return false;
    // The unit is applied before the fraction is dropped, so "1.5K" becomes 1536 and not 1024.
    const double dValue = std::strtod(text.substr(0, n).c_str(), nullptr) * dUnit;
    // The upper bound keeps the value far below the 64-bit limit, where the cast to an integer
    // would be undefined. "1000000G" is about 1.07e15 and is refused.
    if (!(dValue >= 0) || dValue > 1e15) return false;
    out = static_cast<uint64_t>(dValue);
    // A rate above zero but below one byte per second, such as "0.5", is cut to 0 by the cast. As
    // 0 stands for no limit, accepting it would turn the slowest rate into an unlimited one, so
    // only a true zero may give 0.
    return dValue == 0 || out > 0;
}

// Applies one option's value; false with error set when the value is unusable.
bool Apply(const OptionSpec& spec, const std::string& value, Options& options, bool& bHelp, bool& bVersion,
           std::string& error) {
    // Each case checks its value before it stores it, so a refused value does not reach its field.
    // Given twice, an option with a single field keeps the later value, while --header, --mirror
    // and --metalink add to a list.
    switch (spec.id) {
    case Opt::Dir:
        if (value.empty()) {
            error = "the download folder (-d) is empty";
            return false;
        }
        options.dir = value;
        return true;
    case Opt::Output:
        if (!IsOutputPath(value)) {
            error = "-o takes a file name or a path to one, without '..': '" + value + "'";
            return false;
        }
#ifdef _WIN32
        // Only the file name is searched, so the colon of a drive in "C:\\dir\\name" passes.
        // Without a separator find_last_of gives npos, and adding 1 wraps it to 0, which makes the
        // search cover the whole text.
        if (value.find(':', value.find_last_of(PathForm::Separators()) + 1) != std::string::npos) {
            error = "-o names a file with ':', which Windows takes for a stream of another file: '" + value + "'";
            return false;
        }
#endif
        options.output = value;
        return true;
    case Opt::Md5:
        if (!IsHexDigest(value)) {
            error = "--md5 takes 32 hexadecimal digits: '" + value + "'";
            return false;
        }
        options.md5 = value;
        return true;
    case Opt::Parts:
        // The limit comes from the same constant as the message, so changing kMaxParts changes
        // both.
        if (!ParseUnsigned(value, 1, CommandLine::kMaxParts, options.parts)) {
            error = "-x takes a whole number from 1 to " + std::to_string(CommandLine::kMaxParts) + ": '" + value + "'";
            return false;
        }
        return true;
    case Opt::Session:
        if (value.empty()) {
            error = "the session file (-s) is empty";
            return false;
        }
        options.session = value;
        return true;
    case Opt::StallTimeout:
        if (!ParseUnsigned(value, 0, 100000000, options.stallSeconds)) {
            // The name is taken from the table row because --timeout arrives here too; the message
            // then shows the spelling that was typed.
            error = "--" + std::string(spec.longName) + " takes a whole number of seconds (0: never): '" + value + "'";
            return false;
        }
        return true;
    case Opt::Quiet:
        options.quiet = true;
        return true;
    case Opt::Demo:
        options.demo = true;
        return true;
    case Opt::Overwrite:
        options.overwrite = true;
        return true;
    case Opt::Tries:
        if (!ParseUnsigned(value, 1, 1000, options.tries)) {
            error = "--tries takes a whole number from 1 to 1000: '" + value + "'";
            return false;
        }
        return true;
    case Opt::RetryWait:
        if (!ParseUnsigned(value, 0, 3600, options.retryWaitSeconds)) {
            error = "--retry-wait takes a whole number of seconds from 0 to 3600: '" + value + "'";
            return false;
        }
        return true;
    case Opt::RetryRefused:
        options.retryRefused = true;
        return true;
    case Opt::UserAgent:
        // The text is checked as the complete header line it will form, which puts it under the
        // same rule as --header. The message leaves the value out.
        if (!HttpSettingsApply::IsHeaderLine("User-Agent: " + value)) {
            error = "-U takes a text without control characters";
            return false;
        }
        options.userAgent = value;
        return true;
    case Opt::Header:
        if (!HttpSettingsApply::IsHeaderLine(value)) {
            error = "--header takes 'Name: value' (a name without blanks, no line break): '" + value + "'";
            return false;
        }
        options.headers.push_back(value);
        return true;
    case Opt::CaFile:
        if (value.empty()) {
            error = "the CA file (--ca-certificate) is empty";
            return false;
        }
#ifdef _WIN32
        // The option stays in the table on Windows, so using it there gives this explanation and
        // not "unknown option".
        error = "--ca-certificate is not available on Windows: WinINet checks certificates against the system's "
                "store only; add the CA to the store instead";
        return false;
#else
        options.caFile = value;
        return true;
#endif
    case Opt::Insecure:
        options.insecure = true;
        return true;
    case Opt::WindowsNames:
        options.windowsNames = true;
        return true;
    case Opt::Proxy:
        // Check returns an empty text for a usable proxy, so error doubles as the result and is
        // left empty on success. On failure the reason is wrapped into the full message.
        error = ProxyText::Check(value);
        if (!error.empty()) {
            // The proxy URL may carry USER:PASSWORD, so it goes into the message only through
            // Masked; printing value itself would put the password on the screen or into a log.
            error = "--" + std::string(spec.longName) + " takes [SCHEME://][USER:PASSWORD@]HOST[:PORT], SCHEME one of " +
                    "http, https, socks4, socks4a, socks5, socks5h (" + error + "): '" + ProxyText::Masked(value) + "'";
            return false;
        }
        options.proxy = value;
        return true;
    case Opt::NoProxy:
        // The list is checked as if it were a header line, which holds it to the rule for header
        // text. The entries themselves are not examined here.
        if (value.empty() || !HttpSettingsApply::IsHeaderLine("No-Proxy: " + value)) {
            error = "--no-proxy takes a list of hosts, domains and CIDR blocks separated by commas ('*': all)";
            return false;
        }
        options.noProxy = value;
        return true;
    case Opt::ProxyCaFile:
        if (value.empty()) {
            error = "the proxy's CA file (--proxy-ca-certificate) is empty";
            return false;
        }
        options.proxyCaFile = value;
        return true;
    case Opt::Http11:
        // The three HTTP version options write the same field, so the last one on the command line
        // decides.
        options.httpVersion = HTTP_VERSION_1_1;
        return true;
    case Opt::Http2:
        options.httpVersion = HTTP_VERSION_2;
        return true;
    case Opt::Http2Prior:
        options.httpVersion = HTTP_VERSION_2_PRIOR_KNOWLEDGE;
        return true;
    case Opt::Http2Streams:
        if (!ParseUnsigned(value, 1, CommandLine::kMaxHttp2Streams, options.http2Streams)) {
            error = "--http2-streams takes a whole number from 1 to " + std::to_string(CommandLine::kMaxHttp2Streams) +
                    ": '" + value + "'";
            return false;
        }
        return true;
    case Opt::Http2Parts:
        if (value != "streams" && value != "connections") {
            error = "--http2-parts takes streams or connections: '" + value + "'";
            return false;
        }
        options.http2PartConnections = value == "connections" ? 1 : 0;
        return true;
    case Opt::Checksum: {
        ChecksumSpec digest;
        // As with the proxy, an empty text means success, and digest is used only then.
        error = Checksum::Parse(value, digest);
        if (!error.empty()) return false;
        // An MD5 given this way goes into the field of --md5, so the rest of the program finds it
        // in one place and the rules for --md5 apply to it. If a digest is already there, the two
        // texts must be equal. Other algorithms go to options.checksum, which leaves room for one
        // MD5 and one other digest in the same run.
        if (digest.IsMd5()) {
            if (!options.md5.empty() && options.md5 != digest.hex) {
                error = "--checksum md5 and --md5 name different digests";
                return false;
            }
            options.md5 = digest.hex;
        } else {
            options.checksum = digest.Text();
        }
        return true;
    }
    case Opt::Json:
        options.json = true;
        return true;
    case Opt::LimitRate:
        if (!ParseRate(value, options.rateLimit)) {
            error = "--limit-rate takes bytes per second, with K, M or G (e.g. 500K, 2M, 1.5G): '" + value + "'";
            return false;
        }
        return true;
    case Opt::Help:
        bHelp = true;
        return true;
    case Opt::Version:
        bVersion = true;
        return true;
    case Opt::Jobs:
        if (!ParseUnsigned(value, 1, CommandLine::kMaxJobs, options.jobs)) {
            error = "-j takes a whole number from 1 to " + std::to_string(CommandLine::kMaxJobs) + ": '" + value + "'";
            return false;
        }
        return true;
    case Opt::Input:
        if (value.empty()) {
            error = "the input file (-i) is empty";
            return false;
        }
        options.inputFile = value;
        return true;
    case Opt::Continue:
        // Resuming is what a run does anyway; accepted for those used to it.
        return true;
    case Opt::Mirror:
        // Stored unchecked, like the URLs; CheckCombination prepares both once the whole command
        // line is read.
        options.mirrors.push_back(value);
        return true;
    case Opt::Metalink:
    case Opt::FollowMetalink:
        // Both options need the Metalink reader, so they share this test and part after it.
        if (!MetalinkReader::Available()) {
            error = "--" + std::string(spec.longName) + " is not available in this build: Metalink documents are read "
                    "on Linux only (with libxml2)";
            return false;
        }
        // This has to return before the check for an empty value: --follow-metalink takes none, so
        // its value is always empty here.
        if (spec.id == Opt::FollowMetalink) {
            options.followMetalink = true;
            return true;
        }
        if (value.empty()) {
            error = "the Metalink file (--metalink) is empty";
            return false;
        }
        options.metalinks.push_back(value);
        return true;
    case Opt::NoServerDigest:
        options.serverDigests = false;
        return true;
    case Opt::Daemon:
        // All daemon options share one id, so the long name tells DaemonOptions which one is
        // meant.
        return DaemonOptions::Apply(spec.longName, value, options, error);
    }
    return true;
}

// -o with a folder part: the folder joins the download folder (an absolute one replaces
// it, so it cannot go with -d); the folders are made before the run.
bool SplitOutput(Options& options, std::string& error) {
    // Moves the folder part of -o into options.dir, so that options.output ends up as a bare file
    // name. With -d dl, "-o sub/name" gives the folder "dl/sub" and the file "name". An output
    // without a separator, which includes an empty one, is left alone.
    const size_t slash = options.output.find_last_of(PathForm::Separators());
    if (slash == std::string::npos) return true;
    // The root keeps its separator: "/name" is in "/".
    const size_t root = PathForm::RootLength(options.output);
    // For "/name" the separator found at 0 lies inside the root, so the folder is cut at the
    // root's length and not at 0, which would leave it empty. For "/a/name" the separator at 2
    // lies behind the root and the folder is "/a".
    const std::string folder = options.output.substr(0, slash < root ? root : slash);
    if (root > 0) {
        if (!options.dir.empty()) {
            error = "-o with an absolute path names the folder itself; leave out -d";
            return false;
        }
        options.dir = folder;
    } else {
        options.dir = options.dir.empty() ? folder : options.dir + "/" + folder;
    }
    options.output = options.output.substr(slash + 1);
    return true;
}

// Checks that belong to the whole command line rather than to one option.
bool CheckCombination(Options& options, std::string& error) {
    // Each URL is replaced by its prepared form, so code that reads options after a successful
    // Parse sees only prepared URLs. The first one that cannot be used ends the check. The message
    // shows the URL through Masked.
    for (std::string& url : options.urls) {
        std::string prepared;
        const std::string problem = UrlCheck::Prepare(url, prepared);
        if (!problem.empty()) {
            error = "cannot download '" + UrlCheck::Masked(url) + "': " + problem;
            return false;
        }
        url = prepared;
    }
    for (std::string& url : options.mirrors) {
        std::string prepared;
        const std::string problem = UrlCheck::Prepare(url, prepared);
        if (!problem.empty()) {
            error = "cannot use the mirror '" + UrlCheck::Masked(url) + "': " + problem;
            return false;
        }
        url = prepared;
    }
    // The mirrors are not tied to a particular URL in options, so with two URLs it would be
    // unclear whose file they hold. With none there is no file to mirror.
    if (!options.mirrors.empty() && options.urls.size() != 1) {
        error = "--mirror names another URL of the file of exactly one URL";
        return false;
    }
    if (options.demo && !options.metalinks.empty()) {
        error = "--demo downloads its own file; give either --demo or --metalink";
        return false;
    }
    if (options.demo && !options.urls.empty()) {
        error = "--demo downloads its own file; give either --demo or URLs";
        return false;
    }
    if (options.demo && !options.inputFile.empty()) {
        error = "--demo downloads its own file; give either --demo or -i";
        return false;
    }
    // Has to run before the test for a missing URL: a daemon is started without one and would be
    // turned away there.
    if (!DaemonOptions::Check(options, error)) return false;
    // The rules below concern downloads named on the command line. Check has already refused URLs,
    // -i, -o, --md5, --checksum and --demo together with --daemon, so there is no output path left
    // to split either.
    if (options.daemon) return true;
    // A session file alone is enough for a run, since it can hold downloads to resume.
    if (options.urls.empty() && options.session.empty() && options.inputFile.empty() && options.metalinks.empty() &&
        !options.demo) {
        error = "no URL given ('tavre-get --demo' runs the demo)";
        return false;
    }
    // Comes before the tests for exactly one URL: a demo has no URLs, so those would refuse -o or
    // a digest with a message that does not mention the demo.
    if (options.demo && (!options.output.empty() || !options.md5.empty() || !options.checksum.empty() ||
                         !options.mirrors.empty())) {
        error = "--demo names and checks its own file; -o, --md5, --checksum and --mirror need a URL";
        return false;
    }
    // Only URLs given as arguments are counted. With -i alone the count is 0, so -o is refused;
    // the same holds for --md5 and --checksum below.
    if (!options.output.empty() && options.urls.size() != 1) {
        error = "-o names the file of exactly one URL";
        return false;
    }
    if (!options.md5.empty() && options.urls.size() != 1) {
        error = "--md5 checks the file of exactly one URL";
        return false;
    }
    if (!options.checksum.empty() && options.urls.size() != 1) {
        error = "--checksum checks the file of exactly one URL";
        return false;
    }
    // Comes last because it rewrites dir and output, which the checks above still need as they
    // were typed.
    return SplitOutput(options, error);
}

} // namespace

// Adds to options without clearing it, so the caller should pass a fresh object. After BadUsage,
// options may hold the values of the arguments read before the mistake, and only error is of use.
CommandLineAction CommandLine::Parse(const std::vector<std::string>& args, Options& options, std::string& error) {
    if (args.empty()) {
        error = "no URL given";
        return CommandLineAction::BadUsage;
    }
    bool bHelp = false;
    bool bVersion = false;
    bool bOptionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and an empty argument are too short to be options and count as URLs, which
        // UrlCheck::Prepare then judges. After "--" every argument is a URL, even one that begins
        // with '-'.
        if (bOptionsEnded || arg.size() < 2 || arg[0] != '-') {
            options.urls.push_back(arg);
            continue;
        }
        if (arg == "--") {
            bOptionsEnded = true;
            continue;
        }
        if (arg[1] == '-') {
            // Only the first '=' splits the argument, so a value may contain more of them:
            // "--checksum=md5=HEX" gives the name "checksum" and the value "md5=HEX".
            const size_t eq = arg.find('=');
            const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            const OptionSpec* spec = FindLong(name);
            if (!spec) {
                error = "unknown option '" + arg + "'";
                return CommandLineAction::BadUsage;
            }
            std::string value;
            if (spec->takesValue) {
                if (eq != std::string::npos) {
                    value = arg.substr(eq + 1);
                } else if (i + 1 < args.size()) {
                    // The next argument is taken whatever it looks like, even if it begins with
                    // '-'. Advancing i keeps the loop from reading it again as a URL or an option.
                    value = args[++i];
                } else {
                    error = "option " + DisplayName(*spec) + " needs a value";
                    return CommandLineAction::BadUsage;
                }
            } else if (eq != std::string::npos) {
                // Without this test "--quiet=no" would switch quiet on and drop the "no".
                error = "option --" + name + " takes no value";
                return CommandLineAction::BadUsage;
            }
            if (!Apply(*spec, value, options, bHelp, bVersion, error)) return CommandLineAction::BadUsage;
        } else {
            // A bundle of short options; one that takes a value ends the bundle.
            for (size_t k = 1; k < arg.size(); ++k) {
                const OptionSpec* spec = FindShort(arg[k]);
                if (!spec) {
                    error = std::string("unknown option '-") + arg[k] + "'";
                    return CommandLineAction::BadUsage;
                }
                std::string value;
                if (spec->takesValue) {
                    // The rest of the bundle is the value if there is any, otherwise the next
                    // argument is: "-qx5" sets quiet and then 5 parts, as "-qx 5" does. A '=' is
                    // not skipped here, so "-x=5" passes "=5" to Apply, which refuses it.
                    if (k + 1 < arg.size()) {
                        value = arg.substr(k + 1);
                    } else if (i + 1 < args.size()) {
                        value = args[++i];
                    } else {
                        error = "option " + DisplayName(*spec) + " needs a value";
                        return CommandLineAction::BadUsage;
                    }
                    // Ends the loop over the bundle, so that the letters of the value are not read
                    // as options.
                    k = arg.size();
                }
                if (!Apply(*spec, value, options, bHelp, bVersion, error)) return CommandLineAction::BadUsage;
            }
        }
        // Tested after each argument, so -h wins over mistakes in later arguments but not over one
        // already met. A bundle is read to its end first: "-hz" fails on the unknown z.
        if (bHelp) return CommandLineAction::Help;
        if (bVersion) return CommandLineAction::Version;
    }
    // Reached only when every argument was accepted on its own and neither help nor version was
    // asked for.
    if (!CheckCombination(options, error)) return CommandLineAction::BadUsage;
    return CommandLineAction::Run;
}

// Written by hand and not built from kOptions, so a new option, a changed default or a changed
// limit must be entered here as well. The range "1 to 1000" of --tries, for example, repeats
// numbers that Apply holds separately.
std::string CommandLine::HelpText() {
    return "usage: tavre-get [options] URL...\n"
           "       tavre-get --daemon [options]\n"
           "Downloads each URL in parallel parts through the tavre engine.\n"
           "Progress, notices and errors go to standard error; standard output is only for --json.\n"
           "\n"
           "  -d, --dir DIR        download folder (default: the current folder)\n"
           "  -o, --output PATH    file name, or a path below the download folder whose folders are\n"
           "                       made (no '..'; one URL only)\n"
           "  --md5 HEX            expected MD5 (one URL only)\n"
           "  --checksum ALGO=HEX  expected digest, ALGO one of md5, sha-1, sha-256, sha-512 (one URL\n"
           "                       only); a mismatch fails like a wrong MD5\n"
           "  -x, --parts N        parts per download (default 10)\n"
           "  -j, --jobs N         downloads at once (default 5); the others wait, shown as queued\n"
           "  --mirror URL         another URL of the same file (one URL only; repeatable): the parts\n"
           "                       are spread over every source, a source that fails or differs in size\n"
           "                       is dropped and the others go on\n"
           "  -i, --input-file FILE  download the URLs in FILE (\"-\": standard input): one a line, '#'\n"
           "                       comments; out=NAME and md5=HEX lines under a URL name and check it;\n"
           "                       further URLs on a line, after tabs, are mirrors of its file; a FILE\n"
           "                       ending in .meta4 or .metalink is read as --metalink\n"
           "  --metalink FILE      download the files a Metalink document (version 4 or 3) describes:\n"
           "                       their URLs as mirrors by priority, checked by their strongest digest\n"
           "                       and by piece (repeatable)\n"
           "  --follow-metalink    a downloaded file that is a Metalink document is read, and its files\n"
           "                       are downloaded too\n"
           "  -c, --continue       accepted for habit: a run always continues what an earlier run of\n"
           "                       the same command left (its control file NAME.tavre)\n"
           "  -s, --session FILE   keep every download's record in FILE instead of control files: load\n"
           "                       it first (resume), save it every second while bytes flow, on Ctrl-C\n"
           "                       or SIGTERM, and at the end (one run at a time)\n"
           "  --tries N            attempts to reach the server per download (default 5; 1 to 1000)\n"
           "  --retry-wait SECONDS  longest pause between attempts (default 10; pauses 1, 2, 4, ... s)\n"
           "  --retry-connrefused  also retry a refused connection and a name that does not resolve\n"
           "                       (default: they fail at once, as 4xx answers and TLS failures do)\n"
           "  --stall-timeout SECONDS  end a download that made no progress for that long (default 600;\n"
           "                       0: never); its session entry is kept for a later resume\n"
           "  --timeout SECONDS    the same as --stall-timeout\n"
           "  -U, --user-agent TEXT  the User-Agent of every request (default: tavre-get/VERSION)\n"
           "  --header 'NAME: VALUE'  an extra request header (repeatable); Authorization,\n"
           "                       Proxy-Authorization and Cookie go only to the URL's own origin\n"
           "  --ca-certificate FILE  trust the CA certificates in FILE (PEM; not on Windows)\n"
           "  --insecure           accept any TLS certificate and host name (warns; only on purpose)\n"
           "  --windows-names      make names from servers and URLs valid on Windows: <>:\"/|?*,\n"
           "                       backslash and control characters become _, device names (CON,\n"
           "                       NUL, COM1, ...) get a leading _, trailing dots and spaces go, long\n"
           "                       names are cut to 240 characters (always so on Windows)\n"
           "  --proxy URL          go through the proxy at URL: http://, https://, socks4://, socks4a://,\n"
           "                       socks5:// or socks5h:// (names resolved by the proxy), with\n"
           "                       USER:PASSWORD@ if it asks (default: all_proxy, https_proxy, http_proxy)\n"
           "  --all-proxy URL      the same as --proxy\n"
           "  --no-proxy LIST      hosts, domains and CIDR blocks reached directly, comma separated;\n"
           "                       '*' for all (default: no_proxy)\n"
           "  --proxy-ca-certificate FILE  trust the CA certificates in FILE for an https:// proxy\n"
           "  --http2              ask for HTTP/2 over TLS (the server chooses; http:// stays HTTP/1.1)\n"
           "  --http2-prior-knowledge  speak HTTP/2 at once, also over http:// (h2c)\n"
           "  --http2-streams N    HTTP/2 over TLS: the requests to one server go as streams of shared\n"
           "                       connections, at most N at once on one (default 100); 1: each\n"
           "                       its own connection\n"
           "  --http2-parts MODE   connections (the default): the parts of one file each on a connection\n"
           "                       of its own, shared with the other files; streams: all on one\n"
           "  --http1.1            HTTP/1.1 only (the default)\n"
           "  --no-server-digest   do not check the digest a server states (Repr-Digest, Content-Digest,\n"
           "                       Digest); by default a mismatch fails like a wrong MD5\n"
           "  --overwrite          replace a file found at a download's name (default: save the\n"
           "                       download as name.1.ext, name.2.ext, ... instead)\n"
           "  --limit-rate RATE    at most RATE bytes per second for all downloads together; K, M and\n"
           "                       G are powers of 1024 (500K, 2M, 1.5G; default: no limit)\n"
           "  -q, --quiet          no progress display and no notices; errors only\n"
           "  --json               one JSON object per line on standard output for each event (added,\n"
           "                       progress, retrying, done, failed); no progress display\n"
           "  --demo               download a generated file from a built-in loopback server\n"
           "  --daemon, --rpc      stay running and take downloads over JSON-RPC 2.0 (HTTP POST and\n"
           "                       WebSocket at /jsonrpc: the methods of aria2's RPC interface that\n"
           "                       front-ends use) with a web page at /; they are kept in -s FILE\n"
           "                       (default: DIR/tavre-get-daemon.session) and resumed at its next start\n"
           "  --rpc-listen-port N  the daemon's TCP port (default 6800; 0: any free one)\n"
           "  --rpc-listen-all     listen on every interface, not only 127.0.0.1 (needs --rpc-secret)\n"
           "  --rpc-secret SECRET  every call must give token:SECRET (checked in constant time)\n"
           "  --rpc-secret-file FILE  the secret is the first line of FILE (keeps it out of the\n"
           "                       process list)\n"
           "  --rpc-allow-origin ORIGIN  pages of ORIGIN (http://host:port, https://host or '*') may\n"
           "                       call the daemon (repeatable; default: only its own page)\n"
           "  --rpc-allow-any-dir  the dir and out of a call may name folders outside the download\n"
           "                       folder (default: refused)\n"
           "  --rpc-certificate FILE  TLS on the daemon's port with this PEM certificate (chain)\n"
           "  --rpc-private-key FILE  the certificate's PEM private key\n"
           "  --rpc-max-request-size BYTES  the largest request body or WebSocket message (default\n"
           "                       2097152)\n"
           "  -h, --help           this text\n"
           "  --version            the versions of tavre-get, the library, libcurl and OpenSSL\n"
           "\n"
           "exit status:\n"
           "  0    every download complete\n"
           "  1    a download failed: network or HTTP failure (or any cause not below)\n"
           "  2    bad usage: command line, session file or CA file\n"
           "  3    checksum mismatch (--md5, --checksum, a Metalink's or the server's digest)\n"
           "  4    disk or file error: a folder or file cannot be written, disk full\n"
           "  130  interrupted (session saved)\n"
           "  When downloads fail for different causes, the first failed URL decides.\n";
}

// Leaves out the mistake itself, which Parse reports separately through error.
std::string CommandLine::UsageText() {
    return "usage: tavre-get [options] URL...\n"
           "Try 'tavre-get --help' for the options, 'tavre-get --demo' for a demonstration.\n";
}

// The version is fixed when this file is compiled, so a changed TAVRE_GET_VERSION takes effect
// only after it is compiled again.
std::string CommandLine::VersionText() { return VersionInfo::Text(TAVRE_GET_VERSION); }
