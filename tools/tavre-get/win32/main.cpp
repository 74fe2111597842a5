// tavre-get for Windows: the arguments arrive in UTF-16 and become the UTF-8 text the
// program works in. See TavreGetApp.
#include "app/TavreGetApp.h"
#include "text/WideText.h"

#include <windows.h>

#include <string>
#include <vector>

namespace {

// The console's output code page for the run, the one it had given back at the end: the
// console outlives the program and its next programs expect their own.
class ConsoleCodePage {
public:
    explicit ConsoleCodePage(UINT nCodePage) : m_nOld(GetConsoleOutputCP()) {
        if (m_nOld != 0 && m_nOld != nCodePage) m_bSet = SetConsoleOutputCP(nCodePage) != 0;
    }
    ~ConsoleCodePage() {
        if (m_bSet) SetConsoleOutputCP(m_nOld);
    }
    ConsoleCodePage(const ConsoleCodePage&) = delete;
    ConsoleCodePage& operator=(const ConsoleCodePage&) = delete;

private:
    UINT m_nOld;
    bool m_bSet = false;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // The program's text is UTF-8: the console shows it as such.
    const ConsoleCodePage utf8(CP_UTF8);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(WideText::ToUtf8(argv[i]));
    return TavreGetApp::Run(args);
}
