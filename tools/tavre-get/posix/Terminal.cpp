/*
 * Queries the terminal behind a stdio stream; when the size query fails, the caller's columns and
 * rows stay untouched.
 */
#include "os/Terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

bool Terminal::IsTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) != 0; }

bool Terminal::Size(std::FILE* stream, size_t& nColumns, size_t& nRows) {
    winsize ws{};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &ws) != 0) return false;
    nColumns = ws.ws_col;
    nRows = ws.ws_row;
    return true;
}
