/*
 * Turns the program's arguments into an Options value and the action to take, and supplies the
 * help and version texts; it prints nothing itself. Parse finds each option in the kOptions table,
 * works out where its value stands and hands both to Apply, which checks and stores it. What
 * depends on several arguments waits for CheckCombination, which runs once after the last argument
 * and also replaces the URLs by their prepared form. On bad usage the error text is set, and
 * options may already be partly filled.
 */
#include "CommandLine.h"

#include "UrlCheck.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#ifndef TAVRE_GET_VERSION
// Used when the build defines no version.
#define TAVRE_GET_VERSION "0"
#endif

namespace {

enum class Opt { Dir, Output, Md5, Parts, Session, Quiet, StallTimeout, Demo, Overwrite, Help, Version, Jobs, Input, Continue };

// One row of the option table. A new option needs an enumerator, a row, a case in Apply and a line
// in HelpText, which is not generated from the table.
struct OptionSpec {
    char shortName;  // 0: none
    // Without the leading dashes.
    const char* longName;
    // Decides whether Parse consumes a value; where it is false, Apply gets an empty string.
    bool takesValue;
    Opt id;
};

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
    {'h', "help", false, Opt::Help},
    {0, "version", false, Opt::Version},
    {'j', "jobs", true, Opt::Jobs},
    {'i', "input-file", true, Opt::Input},
    {'c', "continue", false, Opt::Continue},
};

// Long-only rows hold 0 as their short name, which no typed character equals.
const OptionSpec* FindShort(char c) {
    for (const OptionSpec& o : kOptions) {
        if (o.shortName == c) return &o;
    }
    return nullptr;
}

// The whole name must match; an abbreviation such as "--out" for "--output" is unknown.
const OptionSpec* FindLong(const std::string& name) {
    for (const OptionSpec& o : kOptions) {
        if (name == o.longName) return &o;
    }
    return nullptr;
}

// Gives "-d, --dir" for an option with both names and "--md5" for one without a short name.
std::string DisplayName(const OptionSpec& o) {
    std::string s;
    if (o.shortName) s = std::string("-") + o.shortName + ", ";
    return s + "--" + o.longName;
}

// Accepts plain decimal digits within nMin to nMax and leaves out untouched otherwise, so a
// refused value does not disturb the setting. Signs and blanks, which strtoull would accept, are
// refused by the digit test.
bool ParseUnsigned(const std::string& text, uint32_t nMin, uint32_t nMax, uint32_t& out) {
    // Ten digits always fit 64 bits, so strtoull cannot overflow. The range is tested before the
    // cast: "4294967297" is refused instead of wrapping to 1.
    if (text.empty() || text.size() > 10) return false;
    for (char c : text) {
        // The cast matters because isdigit is undefined for negative char values, which bytes of
        // non-ASCII text can be.
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (v < nMin || v > nMax) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

bool IsHexDigest(const std::string& text) {
    if (text.size() != 32) return false;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Applies one option's value; false with error set when the value is unusable.
bool Apply(const OptionSpec& spec, const std::string& value, Options& options, bool& bHelp, bool& bVersion,
           std::string& error) {
    // An option given twice simply overwrites the earlier value, so the last one counts.
    switch (spec.id) {
    case Opt::Dir:
        if (value.empty()) {
            error = "the download folder (-d) is empty";
            return false;
        }
        options.dir = value;
        return true;
    case Opt::Output:
        // The name is meant to lie directly in the download folder, so a slash and the two names
        // that stand for folders are refused.
        if (value.empty() || value == "." || value == ".." || value.find('/') != std::string::npos) {
            error = "-o takes a plain file name, not a path (use -d for the folder): '" + value + "'";
            return false;
        }
        options.output = value;
        return true;
    case Opt::Md5:
        // Kept in the case it was typed in; DownloadRun compares digests without regard to case.
        if (!IsHexDigest(value)) {
            error = "--md5 takes 32 hexadecimal digits: '" + value + "'";
            return false;
        }
        options.md5 = value;
        return true;
    case Opt::Parts:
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
        // Unlike -x and -j this accepts 0, which turns the limit off.
        if (!ParseUnsigned(value, 0, 100000000, options.stallSeconds)) {
            error = "--stall-timeout takes a whole number of seconds (0: never): '" + value + "'";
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
    case Opt::Help:
        // Only noted here. Parse acts on it after the whole argument, so "-hz" is still bad usage
        // because of the unknown z.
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
        // Only emptiness is checked; the file is not opened here, and "-" passes as a value.
        if (value.empty()) {
            error = "the input file (-i) is empty";
            return false;
        }
        options.inputFile = value;
        return true;
    case Opt::Continue:
        // Resuming is what a run does anyway; accepted for those used to it.
        return true;
    }
    return true;
}

// Checks that belong to the whole command line rather than to one option.
bool CheckCombination(Options& options, std::string& error) {
    // Comes first, so an unusable URL is reported before any clash of options. The message shows
    // the masked form, not the raw URL.
    for (std::string& url : options.urls) {
        std::string prepared;
        const std::string problem = UrlCheck::Prepare(url, prepared);
        if (!problem.empty()) {
            error = "cannot download '" + UrlCheck::Masked(url) + "': " + problem;
            return false;
        }
        url = prepared;
    }
    if (options.demo && !options.urls.empty()) {
        error = "--demo downloads its own file; give either --demo or URLs";
        return false;
    }
    if (options.demo && !options.inputFile.empty()) {
        error = "--demo downloads its own file; give either --demo or -i";
        return false;
    }
    // With nothing to download, the demo is chosen. This must follow the two tests above, which
    // concern a --demo typed by the user, and precede the next one: "-o a.bin" alone becomes a
    // demo and is then refused there.
    if (options.urls.empty() && options.session.empty() && options.inputFile.empty()) options.demo = true;
    if (options.demo && (!options.output.empty() || !options.md5.empty())) {
        error = "--demo names and checks its own file; -o and --md5 need a URL";
        return false;
    }
    // Counts the URLs of the command line only; none is as wrong as two, so "-o a.bin -s FILE"
    // without a URL is refused.
    if (!options.output.empty() && options.urls.size() != 1) {
        error = "-o names the file of exactly one URL";
        return false;
    }
    if (!options.md5.empty() && options.urls.size() != 1) {
        error = "--md5 checks the file of exactly one URL";
        return false;
    }
    return true;
}

} // namespace

// Every element of args is read as an argument, so the program's own name must not be among them.
// URLs are appended to options, and settings not mentioned keep the values the caller put there.
CommandLineAction CommandLine::Parse(const std::vector<std::string>& args, Options& options, std::string& error) {
    bool bHelp = false;
    bool bVersion = false;
    bool bOptionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" or an empty argument counts as a URL and is left for CheckCombination to
        // judge.
        if (bOptionsEnded || arg.size() < 2 || arg[0] != '-') {
            options.urls.push_back(arg);
            continue;
        }
        if (arg == "--") {
            // Only the first "--" disappears; a later one would be taken as a URL.
            bOptionsEnded = true;
            continue;
        }
        if (arg[1] == '-') {
            // The first '=' separates name and value: "--dir=a=b" gives the name "dir" (three
            // characters from index 2, with eq at 5) and the value "a=b".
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
                    // The next argument is taken whatever it looks like, so "--dir --quiet" names
                    // a folder "--quiet". Advancing i keeps it from being parsed again.
                    value = args[++i];
                } else {
                    error = "option " + DisplayName(*spec) + " needs a value";
                    return CommandLineAction::BadUsage;
                }
            } else if (eq != std::string::npos) {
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
                    if (k + 1 < arg.size()) {
                        // The rest of the bundle is the value: "-qx4" sets quiet and 4 parts.
                        // There is no '=' form here; "-x=4" passes "=4", which is refused as a
                        // number.
                        value = arg.substr(k + 1);
                    } else if (i + 1 < args.size()) {
                        value = args[++i];
                    } else {
                        error = "option " + DisplayName(*spec) + " needs a value";
                        return CommandLineAction::BadUsage;
                    }
                    // Ends the loop over the bundle, whose remaining characters were the value.
                    k = arg.size();
                }
                if (!Apply(*spec, value, options, bHelp, bVersion, error)) return CommandLineAction::BadUsage;
            }
        }
        // Whichever of the two comes first wins, and later arguments are not looked at: "--help
        // --bogus" still shows the help.
        if (bHelp) return CommandLineAction::Help;
        if (bVersion) return CommandLineAction::Version;
    }
    // Has to wait for the last argument, since -o or --md5 may stand before the URL it belongs to.
    if (!CheckCombination(options, error)) return CommandLineAction::BadUsage;
    return CommandLineAction::Run;
}

// The defaults quoted here are plain text and must be changed together with the settings they
// describe.
std::string CommandLine::HelpText() {
    return "usage: tavre-get [options] URL...\n"
           "Downloads each URL in parallel parts through the tavre engine.\n"
           "\n"
           "  -d, --dir DIR        download folder (default: the current folder)\n"
           "  -o, --output NAME    file name (one URL only)\n"
           "  --md5 HEX            expected MD5 (one URL only)\n"
           "  -x, --parts N        parts per download (default 10)\n"
           "  -j, --jobs N         downloads at once (default 5); the others wait, shown as queued\n"
           "  -i, --input-file FILE  download the URLs in FILE (\"-\": standard input): one a line, '#'\n"
           "                       comments; out=NAME and md5=HEX lines under a URL name and check it\n"
           "  -c, --continue       accepted for habit: a run always continues what an earlier run of\n"
           "                       the same command left (its control file NAME.tavre)\n"
           "  -s, --session FILE   keep every download's record in FILE instead of control files: load\n"
           "                       it first (resume), save it every second while bytes flow, on Ctrl-C\n"
           "                       or SIGTERM, and at the end (one run at a time)\n"
           "  -q, --quiet          no progress display\n"
           "  --stall-timeout SECONDS  end a download that made no progress for that long (default 600;\n"
           "                       0: never); its session entry is kept for a later resume\n"
           "  --overwrite          replace a file found at a download's name (default: save the\n"
           "                       download as name.1.ext, name.2.ext, ... instead)\n"
           "  --demo               download a generated file from a built-in loopback server (also when\n"
           "                       neither a URL nor a session file is given)\n"
           "  -h, --help, --version\n"
           "\n"
           "exit status: 0 every download complete; 1 a download failed; 2 bad usage;\n"
           "             130 interrupted (session saved)\n";
}

std::string CommandLine::VersionText() { return std::string("tavre-get ") + TAVRE_GET_VERSION + "\n"; }
