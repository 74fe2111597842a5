// The process-wide diagnostic logger. Every line is "[TAVRE][file][function]:message\n",
// written to the debug channel when the filter finds a match anywhere in it.
//
// Threads: any thread logs at any time, also under any engine lock and from inside a
// notification. The logger and its filter sit in two slots under one lock that is held
// only to copy or swap the pointers (never while formatting, matching or writing), so a
// line still being written keeps the logger it started with. InitLogger and
// ResetLoggerForTest may run while other threads log.
#pragma once
#include <memory>
#include <string>

class ZQLogger {
public:
    virtual void LogA(const wchar_t* pszSource, const wchar_t* pszFunction, const std::string& strMessage) = 0;
    // Replaces strMessage with the composed line.
    virtual void LogW(const wchar_t* pszSource, const wchar_t* pszFunction, std::wstring& strMessage) = 0;

    // printf-style, with the Windows C runtime's rules: "%I64d"/"%I64u" take 64-bit
    // integers, and in a wide format "%s" takes a wide text. Trailing line feeds of the
    // output collapse into exactly one.
    static std::string FormatA(const char* pszFormat, ...);
    static std::wstring FormatW(const wchar_t* pszFormat, ...);

protected:
    ~ZQLogger() = default;
};

class OutputDebugTypeLogger final : public ZQLogger {
public:
    void LogA(const wchar_t* pszSource, const wchar_t* pszFunction, const std::string& strMessage) override;
    void LogW(const wchar_t* pszSource, const wchar_t* pszFunction, std::wstring& strMessage) override;
};

// Installs a new logger and filter (an ECMAScript regular expression; empty means ".*").
// An invalid expression installs ".*".
void InitLogger(std::wstring strFilter);
// The installed logger, or an empty pointer.
std::shared_ptr<ZQLogger> GetLogger();
// The installed logger when its lines can reach an output, else an empty pointer: the
// call-site forms format nothing while nobody listens.
std::shared_ptr<ZQLogger> GetHeardLogger();
// Test-only: empties both slots, as at process start.
void ResetLoggerForTest();

// Translates a Windows-runtime format to this C library's; exposed for tests.
std::string TranslateFormatA(const char* pszFormat);
std::wstring TranslateFormatW(const wchar_t* pszFormat);

// The narrow form of an ASCII source name, for the FAILED trace.
std::string SourceNameA(const wchar_t* pszSource);

// Call-site forms: nothing is formatted when no logger is installed or nobody listens.
#define TAVRE_LOGA(source, function, ...)                                      \
    do {                                                                       \
        if (std::shared_ptr<ZQLogger> spLog_ = GetHeardLogger()) {                  \
            spLog_->LogA((source), (function), spLog_->FormatA(__VA_ARGS__));  \
        }                                                                      \
    } while (0)

#define TAVRE_LOGW(source, function, ...)                                      \
    do {                                                                       \
        if (std::shared_ptr<ZQLogger> spLog_ = GetHeardLogger()) {                  \
            std::wstring strMsg_ = spLog_->FormatW(__VA_ARGS__);               \
            spLog_->LogW((source), (function), strMsg_);                       \
        }                                                                      \
    } while (0)

// "FAILED: 0x%08x @ source:line <expression>\n"
#define TAVRE_FAILED_TRACE(source, function, hr, expressionText)                                        \
    do {                                                                                                 \
        if (std::shared_ptr<ZQLogger> spLog_ = GetHeardLogger()) {                                            \
            spLog_->LogA((source), (function),                                                           \
                         spLog_->FormatA("FAILED: 0x%08x @ %s:%d " expressionText "\n",                  \
                                         static_cast<unsigned>(hr), SourceNameA(source).c_str(), __LINE__)); \
        }                                                                                                \
    } while (0)
