/*
 * Formats messages and sends those that match a filter to the platform's debug output.
 * Printf-style formats are first translated from Windows conventions to standard ones, then
 * expanded into text that ends in one line feed. LogA widens its text and passes it to LogW, which
 * escapes control characters, adds a prefix with source and function, and applies the filter. The
 * logger, the filter and its match-all flag are globals under one mutex, published together by
 * InitLogger; until it has run, GetLogger returns null and LogW outputs nothing.
 */
#include "Logger.h"

#include "Platform/Services.h"
#include "Utils/Mutex.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <regex>
#include <vector>

namespace {

// Held only to copy or swap the slots; nothing is taken under it.
Mutex g_csLoggerSlots;
std::shared_ptr<ZQLogger> g_spLogger GUARDED_BY(g_csLoggerSlots);
std::shared_ptr<std::wregex> g_spLogFilter GUARDED_BY(g_csLoggerSlots);
// The filter is ".*": every line matches, no search needed.
bool g_bFilterMatchesAll GUARDED_BY(g_csLoggerSlots) = false;

// Filter and flag are read under one lock, so they belong to the same InitLogger call. The shared
// pointer keeps the regex alive for the caller even if another thread replaces it.
std::shared_ptr<std::wregex> GetLogFilter(bool* pbMatchesAll) {
    MutexLock lock(g_csLoggerSlots);
    *pbMatchesAll = g_bFilterMatchesAll;
    return g_spLogFilter;
}

// Rewrites one conversion's length and type; bWide: the format is a wide one.
template <typename Char>
std::basic_string<Char> Translate(const Char* pszFormat, bool bWide) {
    std::basic_string<Char> out;
    if (pszFormat == nullptr) return out;
    for (const Char* p = pszFormat; *p;) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        out += *p++;
        if (*p == '%') {
            out += *p++;
            continue;
        }
        // flags, width, precision
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') out += *p++;
        while (*p == '*' || (*p >= '0' && *p <= '9')) out += *p++;
        if (*p == '.') {
            out += *p++;
            while (*p == '*' || (*p >= '0' && *p <= '9')) out += *p++;
        }
        // Windows-only length: I64, I32, I
        bool bLengthGiven = false;
        // "%I64d" becomes "%lld", "%I32d" becomes "%d" and "%Iu" becomes "%zu".
        if (*p == 'I') {
            if (p[1] == '6' && p[2] == '4') {
                out += 'l';
                out += 'l';
                p += 3;
            } else if (p[1] == '3' && p[2] == '2') {
                p += 3;
            } else {
                out += 'z';
                ++p;
            }
            bLengthGiven = true;
        }
        while (*p == 'h' || *p == 'l' || *p == 'L' || *p == 'j' || *p == 'z' || *p == 't' || *p == 'q') {
            out += *p++;
            bLengthGiven = true;
        }
        // The format ended inside a conversion; what was copied so far is returned.
        if (!*p) break;
        Char type = *p++;
        // Windows reads %s in a wide format as wide text, the standard as narrow. So "%s" becomes
        // "%ls" and "%S" becomes "%s", while an explicit length, as in "%hs" or "%ls", is kept.
        if (bWide && !bLengthGiven) {
            if (type == 's' || type == 'c') {
                out += 'l';  // wide text in a wide format
            } else if (type == 'S' || type == 'C') {
                type = static_cast<Char>(type == 'S' ? 's' : 'c');  // narrow text in a wide format
            }
        }
        out += type;
    }
    return out;
}

// Leaves exactly one line feed at the end: "abc\n\n" gives "abc\n", and an empty string gives
// "\n".
template <typename Str>
void CollapseTrailingLineFeeds(Str& str) {
    while (!str.empty() && (str.back() == '\n' || str.back() == '\0')) str.pop_back();
    str.push_back('\n');
}

std::string VFormatA(const char* pszFormat, va_list args) {
    const std::string strFormat = Translate<char>(pszFormat, false);
    va_list copy;
    // The arguments are walked twice, to measure and to write, and a va_list cannot be reused
    // after the first walk.
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, strFormat.c_str(), copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        // One extra character for the terminator vsnprintf writes; CollapseTrailingLineFeeds
        // strips it again.
        out.assign(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(&out[0], out.size(), strFormat.c_str(), args);
    }
    CollapseTrailingLineFeeds(out);
    return out;
}

std::wstring VFormatW(const wchar_t* pszFormat, va_list args) {
    const std::wstring strFormat = Translate<wchar_t>(pszFormat, true);
    std::vector<wchar_t> buffer(256);
    for (;;) {
        va_list copy;
        va_copy(copy, args);
        int n = std::vswprintf(buffer.data(), buffer.size(), strFormat.c_str(), copy);
        va_end(copy);
        if (n >= 0 && static_cast<size_t>(n) < buffer.size()) {
            std::wstring out(buffer.data(), static_cast<size_t>(n));
            CollapseTrailingLineFeeds(out);
            return out;
        }
        // vswprintf gives no count (and fails the same way on an encoding error): grow until
        // it fits, up to a bound far above any message the engine writes.
        if (buffer.size() >= (1u << 20)) {
            std::wstring out;
            CollapseTrailingLineFeeds(out);
            return out;
        }
        buffer.resize(buffer.size() * 4);
    }
}

// The file-name part: no folders (either separator), no extension.
std::wstring FileNamePart(const wchar_t* pszSource) {
    // "C:\src\Foo.cpp" gives "Foo", and "a.b.cpp" gives "a.b" because only the last extension
    // goes. Null gives an empty name.
    std::wstring str = pszSource ? pszSource : L"";
    size_t slash = str.find_last_of(L"\\/:");
    if (slash != std::wstring::npos) str.erase(0, slash + 1);
    size_t dot = str.find_last_of(L'.');
    if (dot != std::wstring::npos) str.erase(dot);
    if (str.size() > 259) str.resize(259);
    return str;
}

}  // namespace

std::string ZQLogger::FormatA(const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    std::string out = VFormatA(pszFormat, args);
    va_end(args);
    return out;
}

std::wstring ZQLogger::FormatW(const wchar_t* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    std::wstring out = VFormatW(pszFormat, args);
    va_end(args);
    return out;
}

void OutputDebugTypeLogger::LogA(const wchar_t* pszSource, const wchar_t* pszFunction, const std::string& strMessage) {
    // Narrow messages are ASCII: widen byte by byte.
    std::wstring strWide;
    strWide.reserve(strMessage.size());
    // Going through unsigned char keeps a byte such as 0xE9 at 0x00E9 where char is signed,
    // instead of sign-extending it.
    for (char c : strMessage) strWide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    LogW(pszSource, pszFunction, strWide);
}

namespace {

// Messages carry text of servers (reason phrases, names, header values): a control
// character goes out as \xNN, so a line stays one line and no terminal obeys it.
std::wstring EscapeControls(const std::wstring& str) {
    // Trailing line feeds are cut before escaping, or each message's own ending would show up as
    // "\x0a".
    size_t nEnd = str.size();
    while (nEnd > 0 && (str[nEnd - 1] == L'\n' || str[nEnd - 1] == L'\0')) --nEnd;
    std::wstring out;
    out.reserve(nEnd);
    static const wchar_t kHex[] = L"0123456789abcdef";
    for (size_t i = 0; i < nEnd; ++i) {
        const wchar_t c = str[i];
        // Covers the C0 controls, DEL and the C1 range; 0x1B comes out as "\x1b". An embedded NUL
        // becomes "\x00", so it cannot end the %ls text early in LogW.
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
            out += L"\\x";
            out += kHex[(c >> 4) & 15];
            out += kHex[c & 15];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

// Rewrites the caller's string into the finished line, even when the filter then rejects it.
void OutputDebugTypeLogger::LogW(const wchar_t* pszSource, const wchar_t* pszFunction, std::wstring& strMessage) {
    const std::wstring strName = FileNamePart(pszSource);
    strMessage = FormatW(L"[TAVRE][%ls][%ls]:%ls\n", strName.c_str(), pszFunction ? pszFunction : L"",
                         EscapeControls(strMessage).c_str());
    bool bMatchesAll = false;
    std::shared_ptr<std::wregex> spFilter = GetLogFilter(&bMatchesAll);
    if (!spFilter) return;
    // The search runs over the whole line, prefix included, so a filter can also select by source
    // name or function.
    if (bMatchesAll || std::regex_search(strMessage, *spFilter)) Platform::DebugOutput(strMessage);
}

void InitLogger(std::wstring strFilter) {
    std::shared_ptr<ZQLogger> spOld;
    {
        MutexLock lock(g_csLoggerSlots);
        spOld.swap(g_spLogger);
    }
    // The old logger is released outside the lock, so if this was the last reference its
    // destructor does not run with the mutex held.
    spOld.reset();
    if (strFilter.empty()) strFilter = L".*";
    std::shared_ptr<std::wregex> spFilter;
    bool bMatchesAll = strFilter == L".*";
    // The regex is compiled before the lock is taken. An invalid pattern throws and is replaced by
    // one that matches every line, so a mistyped filter shows too much, not nothing.
    try {
        spFilter = std::make_shared<std::wregex>(strFilter, std::regex::ECMAScript);
    } catch (const std::exception&) {
        spFilter = std::make_shared<std::wregex>(L".*", std::regex::ECMAScript);
        bMatchesAll = true;
    }
    std::shared_ptr<ZQLogger> spLogger = std::make_shared<OutputDebugTypeLogger>();
    MutexLock lock(g_csLoggerSlots);
    g_spLogFilter = std::move(spFilter);
    g_bFilterMatchesAll = bMatchesAll;
    g_spLogger = std::move(spLogger);
}

std::shared_ptr<ZQLogger> GetLogger() {
    MutexLock lock(g_csLoggerSlots);
    return g_spLogger;
}

// Null when debug output is not wanted, and also while no logger is set, so the result must be
// tested before use.
std::shared_ptr<ZQLogger> GetHeardLogger() {
    if (!Platform::DebugOutputWanted()) return nullptr;
    return GetLogger();
}

void ResetLoggerForTest() {
    MutexLock lock(g_csLoggerSlots);
    g_spLogger.reset();
    g_spLogFilter.reset();
    g_bFilterMatchesAll = false;
}

std::string TranslateFormatA(const char* pszFormat) { return Translate<char>(pszFormat, false); }
std::wstring TranslateFormatW(const wchar_t* pszFormat) { return Translate<wchar_t>(pszFormat, true); }

std::string SourceNameA(const wchar_t* pszSource) {
    std::string out;
    // Each unit outside ASCII becomes "?", and a null source gives an empty string.
    for (const wchar_t* p = pszSource; p && *p; ++p) out.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
    return out;
}
