#include "os/Terminal.h"

#include <windows.h>

#include <io.h>

namespace {

HANDLE HandleOf(std::FILE* stream) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))); }

}  // namespace

// A console that takes the terminal sequences the live display writes; an older console
// that does not gets the plain lines, as a file or a pipe does.
bool Terminal::IsTerminal(std::FILE* stream) {
    const HANDLE h = HandleOf(stream);
    DWORD mode = 0;
    if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return false;
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
    return SetConsoleMode(h, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

bool Terminal::Size(std::FILE* stream, size_t& nColumns, size_t& nRows) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(HandleOf(stream), &info)) return false;
    nColumns = static_cast<size_t>(info.srWindow.Right - info.srWindow.Left + 1);
    nRows = static_cast<size_t>(info.srWindow.Bottom - info.srWindow.Top + 1);
    return true;
}
