// For --version: what tavre-get runs on besides the engine.
#pragma once
#include <string>

class SystemVersions {
public:
    // One line each, every line ended by '\n'.
    static std::string Text();
};
