// The MD5 of a file, for the checks tavre-get makes itself (a target that was already
// complete before the run, which the engine does not hash again).
#pragma once
#include <string>

class FileMd5 {
public:
    // Lower-case hexadecimal digest; false with error when the file cannot be read.
    static bool Compute(const std::string& path, std::string& hex, std::string& error);
};
