// The process's environment variables.
#pragma once
#include <string>

class Environment {
public:
    // Sets name to value unless it is set already.
    static void SetDefault(const std::string& name, const std::string& value);
};
