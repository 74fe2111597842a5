// The options of --daemon (--rpc-*), read apart from the rest of the command line.
#pragma once
#include "cli/Options.h"

#include <string>

class DaemonOptions {
public:
    // The long names this class reads, without "--"; takesValue tells which take one.
    struct Name {
        const char* longName;
        bool takesValue;
    };
    static const Name kNames[];
    static const size_t kCount;

    // Applies one of them; false with error when the value is unusable.
    static bool Apply(const std::string& name, const std::string& value, Options& options, std::string& error);
    // The checks of the whole command line that concern the daemon.
    static bool Check(Options& options, std::string& error);
};
