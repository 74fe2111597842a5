// The file system calls tavre-get makes outside its session and target files. Paths are
// UTF-8; a call that fails leaves things as they were.
#pragma once
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class LocalFiles {
public:
    struct FileCloser {
        void operator()(std::FILE* p) const { std::fclose(p); }
    };
    using ReadHandle = std::unique_ptr<std::FILE, FileCloser>;

    // The file opened for reading its bytes; empty with error (the system's reason).
    static ReadHandle OpenRead(const std::string& path, std::string& error);
    // Something is at path; a dangling link is something too.
    static bool Exists(const std::string& path);
    // A file, not a link to one, nor a folder.
    static bool IsRegular(const std::string& path);
    // A file or a link (anything a download may replace); not a folder.
    static bool IsFileOrLink(const std::string& path);
    // What tells one regular file from another at the same name: its volume, its number there,
    // its size and its last write time, all of which a rename keeps. Empty for anything else.
    static std::string Identity(const std::string& path);
    static bool Remove(const std::string& path);
    // Moves from to a free name to, never over something at to; error is the system's reason.
    static bool Rename(const std::string& from, const std::string& to, std::string& error);
    // The file can be opened for reading; error is the system's reason.
    static bool CanRead(const std::string& path, std::string& error);
    // The names in folder (not "." and ".."), in no order; none when it cannot be read.
    static std::vector<std::string> Names(const std::string& folder);
    // A new empty folder "PREFIX-XXXXXX" in the system's temporary folder.
    static bool MakeTempFolder(const std::string& prefix, std::string& path, std::string& error);
    // Removes a folder when it is empty; one that is not stays.
    static void RemoveEmptyFolder(const std::string& path);
};
