// tavre-get for Windows: the arguments arrive in UTF-16 and become the UTF-8 text the
// program works in. See TavreGetApp.
#include "app/TavreGetApp.h"
#include "text/WideText.h"

#include <windows.h>

#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
    // The program's text is UTF-8: the console shows it as such.
    SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(WideText::ToUtf8(argv[i]));
    return TavreGetApp::Run(args);
}
