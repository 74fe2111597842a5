#include "os/Environment.h"

#include "win32/Win32Util.h"

#include <cstdlib>

void Environment::SetDefault(const std::string& name, const std::string& value) {
    const std::wstring wideName = win32::Wide(name);
    if (_wgetenv(wideName.c_str())) return;
    // The C runtime's copy (which getenv reads, in tavre.dll too) and the process's block.
    _wputenv_s(wideName.c_str(), win32::Wide(value).c_str());
}
