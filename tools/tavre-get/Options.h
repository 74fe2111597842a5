// What the command line asked for, after parsing and checking.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct Options {
    std::string dir;              // download folder; empty: the current folder
    std::string output;           // file name for the one URL; empty: from the URL
    std::string md5;              // expected MD5 for the one URL, 32 hex digits, or empty
    uint32_t parts = 10;          // parts per download
    std::string session;          // session file, or empty
    bool quiet = false;           // no progress display
    uint32_t stallSeconds = 600;  // no progress that long fails a download; 0: never
    bool demo = false;            // built-in loopback server instead of URLs
    bool overwrite = false;       // replace files found at a download's names
    uint32_t jobs = 5;            // downloads at once; the others wait
    std::string inputFile;        // -i: a file of URLs ("-": standard input), or empty
    std::vector<std::string> urls;
};
