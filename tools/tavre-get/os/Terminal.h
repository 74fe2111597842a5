// What tavre-get asks of the terminal its progress goes to.
#pragma once
#include <cstddef>
#include <cstdio>

class Terminal {
public:
    static bool IsTerminal(std::FILE* stream);
    // The size in character cells; false when stream is no terminal or does not say.
    static bool Size(std::FILE* stream, size_t& nColumns, size_t& nRows);
};
