// Parses tavre-get's arguments. Every mistake a person can make on the command line
// is found here, before the engine is created, and ends the program with status 2.
#pragma once
#include "cli/Options.h"

#include <string>
#include <vector>

enum class CommandLineAction { Run, Help, Version, BadUsage };

class CommandLine {
public:
    static constexpr uint32_t kMaxParts = 100;
    static constexpr uint32_t kMaxJobs = 100;
    static constexpr uint32_t kMaxHttp2Streams = 1000;

    // args excludes the program name. On BadUsage, error says what is wrong.
    static CommandLineAction Parse(const std::vector<std::string>& args, Options& options, std::string& error);
    static std::string HelpText();
    // The short usage shown after a mistake and when no argument is given.
    static std::string UsageText();
    static std::string VersionText();
};
