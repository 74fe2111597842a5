// The form of paths in tavre-get: UTF-8, '/' between elements (on Windows '\' too is
// read as one, and paths it makes use '/', which every file call takes).
#pragma once
#include <cstddef>
#include <string>

class PathForm {
public:
    // Every character that separates path elements.
    static const char* Separators();
    static bool IsSeparator(char c);
    // The length of the root a path starts with ("/" on POSIX; "C:/" or "//server/share/"
    // on Windows); 0 for a relative path.
    static size_t RootLength(const std::string& path);
    // The path made absolute against the current folder, without "." or ".." elements
    // and without a separator at the end but the root's. The path itself if that fails.
    static std::string Absolute(const std::string& path);
};
