// Facts about a download's target file that the host checks itself.
#pragma once
#include <cstdint>
#include <string>

class TargetFile {
public:
    // The file exists and has exactly nSize bytes.
    static bool HasSize(const std::string& path, int64_t nSize);
    // Creates an empty file (the engine downloads nothing for a file of 0 bytes).
    static bool CreateEmpty(const std::string& path);
    // A file can be created in folder (tried with a file of its own, which is removed);
    // otherwise error is the system's reason (read-only file system, permission).
    static bool CanWriteIn(const std::string& folder, std::string& error);
};
