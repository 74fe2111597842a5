/*
 * Tests the logger from the formatted text to the line a listener receives. The LoggerFormat tests
 * call the formatters directly and need no logger. The LoggerTest fixture installs a logger that
 * lets every line through and reads what was written from a DebugCapture, while the LoggerSlots
 * tests install, replace and remove the logger themselves. The logger is shared by the whole
 * process, so tests that install one reset it at the end.
 */
#include "Utils/Logger.h"

#include "Platform/Services.h"
#include "support/TestServices.h"
#include "tavre/tavre_com.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cwchar>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

// Just the part after the backslash shows in a line, as [LoggerTest].
const wchar_t kSource[] = L"Utils\\LoggerTest";

class LoggerTest : public testing::Test {
protected:
    // Tests that need another filter call InitLogger again, which replaces this one.
    void SetUp() override { InitLogger(L".*"); }
    void TearDown() override { ResetLoggerForTest(); }

    // Logs one wide message through the call-site form and returns the captured lines.
    std::vector<std::wstring> LogOne(const wchar_t* pszSource, const wchar_t* pszFunction, const wchar_t* pszMessage) {
        // Drops earlier lines, so the result belongs to this one call.
        capture.Clear();
        // The message goes in as an argument, so percent signs in it are not read as conversions.
        TAVRE_LOGW(pszSource, pszFunction, L"%s", pszMessage);
        return capture.Lines();
    }

    // Also serves as the listener: without one the macros may skip formatting altogether.
    DebugCapture capture;
};

// Counts how often a macro evaluated its arguments. CountFormatting stands as an argument in the
// LoggerSlots tests, so an unchanged count shows that the call stopped before formatting.
int g_formatted = 0;
int CountFormatting() { return ++g_formatted; }

// ---- Formatting ----

TEST(LoggerFormat, TrailingLineFeedsCollapseIntoOne) {
    // The result ends in exactly one line feed, added when missing, even for an empty text. Line
    // feeds inside the text and a carriage return before the end stay.
    struct Case {
        const char* format;
        const char* expected;
    } cases[] = {
        {"abc\n\n\n", "abc\n"}, {"abc", "abc\n"},        {"a\nb", "a\nb\n"}, {"a\r\n", "a\r\n"},
        {"", "\n"},             {"\n\n", "\n"},           {"\na", "\na\n"},   {"100%%\n", "100%\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(ZQLogger::FormatA(c.format), c.expected);
        // Copying char by char is enough to widen these texts, since they are plain ASCII.
        const std::wstring wideFormat(c.format, c.format + std::char_traits<char>::length(c.format));
        const std::wstring wideExpected(c.expected, c.expected + std::char_traits<char>::length(c.expected));
        EXPECT_EQ(ZQLogger::FormatW(wideFormat.c_str()), wideExpected);
    }
    // Line feeds that come from an argument collapse as well.
    EXPECT_EQ(ZQLogger::FormatA("%s", "x\n\n"), "x\n");
    EXPECT_EQ(ZQLogger::FormatW(L"%s", L"x\n\n"), L"x\n");
}

TEST(LoggerFormat, FailedTraceFormat) {
    EXPECT_EQ(ZQLogger::FormatA("FAILED: 0x%08x @ %s:%d hr\n", 0x80004002u, "CZQDownloader\\CZQDownloadMgr", 88),
              "FAILED: 0x80004002 @ CZQDownloader\\CZQDownloadMgr:88 hr\n");
    EXPECT_EQ(ZQLogger::FormatA("FAILED: 0x%08x @ %s:%d hr\n", 5u, "x", 1), "FAILED: 0x00000005 @ x:1 hr\n");
}

TEST(LoggerFormat, WindowsRuntimeConversions) {
    // The two extremes need all 64 bits, so a conversion that read 32 would print something else.
    const int64_t kMin = std::numeric_limits<int64_t>::min();
    const uint64_t kMaxU = std::numeric_limits<uint64_t>::max();
    EXPECT_EQ(ZQLogger::FormatA("%I64d|%I64u", kMin, kMaxU), "-9223372036854775808|18446744073709551615\n");
    // A 64-bit conversion must consume exactly its argument, or the next ones shift.
    EXPECT_EQ(ZQLogger::FormatA("%I64d %s %d", int64_t{1} << 40, "mid", 7), "1099511627776 mid 7\n");
    EXPECT_EQ(ZQLogger::FormatA("%.8X", 0xABCu), "00000ABC\n");
    EXPECT_EQ(ZQLogger::FormatA("%I32d", -3), "-3\n");
    EXPECT_EQ(ZQLogger::FormatW(L"%I64d of %I64u", int64_t{-1}, uint64_t{1} << 63),
              L"-1 of 9223372036854775808\n");
    // In a wide format "%s" takes a wide text; "%ls" too; "%S" takes a narrow one.
    EXPECT_EQ(ZQLogger::FormatW(L"[%s][%ls][%S][%c]", L"w\u00fc\U0001F600", L"l", "n", L'c'),
              L"[w\u00fc\U0001F600][l][n][c]\n");
    // Flags and widths must survive the change of "%s": "ab" is padded on the right to 4, "cd" on
    // the left to 5.
    EXPECT_EQ(ZQLogger::FormatW(L"%-4s|%5s", L"ab", L"cd"), L"ab  |   cd\n");
    EXPECT_EQ(ZQLogger::FormatW(L"Free %I64u, Request %I64u", uint64_t{10}, uint64_t{20}), L"Free 10, Request 20\n");
}

TEST(LoggerFormat, LongOutputIsComplete) {
    // Long enough to overrun a modest fixed buffer; the closing ">" shows that the end of the text
    // arrived.
    const std::wstring wide(5000, L'w');
    const std::string narrow(70000, 'n');
    EXPECT_EQ(ZQLogger::FormatW(L"<%s>", wide.c_str()), L"<" + wide + L">\n");
    EXPECT_EQ(ZQLogger::FormatA("<%s>", narrow.c_str()), "<" + narrow + ">\n");
}

TEST(LoggerFormat, TranslatesOnlyWindowsForms) {
    // "%%I64d" is an escaped percent sign followed by plain text, so it must stay as it is.
    EXPECT_EQ(TranslateFormatA("%I64d %I64u %I64x %d %s %%I64d"), "%lld %llu %llx %d %s %%I64d");
    // Standard wide formats read "%s" as narrow text, so "%s" becomes "%ls" and "%S" becomes "%s".
    // Flags, width and precision are kept: "%-10.3s" turns into "%-10.3ls".
    EXPECT_EQ(TranslateFormatW(L"%s %ls %S %c %08x %-10.3s"), L"%ls %ls %s %lc %08x %-10.3ls");
}

// ---- The written line ----

TEST_F(LoggerTest, LineHasFileNameFunctionAndMessage) {
    // The name in the second brackets is the source without folders and extension, with either
    // slash as separator. A control character inside the message becomes \x and two hex digits, so
    // "a\nb\n\n" is written as a\x0ab and one line feed.
    struct Case {
        const wchar_t* source;
        const wchar_t* function;
        const wchar_t* message;
        const wchar_t* line;
    } cases[] = {
        {L"CZQDownloader\\CZQDownloadMgr", L"CZQDownloadMgr::~CZQDownloadMgr", L"~CZQDownloadMgr\n",
         L"[TAVRE][CZQDownloadMgr][CZQDownloadMgr::~CZQDownloadMgr]:~CZQDownloadMgr\n"},
        {L"C:\\src\\CZQDownloader\\MultiBlockDownloader.cpp", L"MultiBlockDownloader::Start", L"go",
         L"[TAVRE][MultiBlockDownloader][MultiBlockDownloader::Start]:go\n"},
        // A line stays one line, and no control character (a server's reason phrase may
        // carry ESC sequences) reaches a terminal.
        {L"src/Utils/WorkerThread.cpp", L"WorkerThread::Run", L"a\nb\n\n", L"[TAVRE][WorkerThread][WorkerThread::Run]:a\\x0ab\n"},
        {L"X", L"F", L"OK\x1b]0;pwned\x07\r\x9b", L"[TAVRE][X][F]:OK\\x1b]0;pwned\\x07\\x0d\\x9b\n"},
        {L"Plain", L"F", L"", L"[TAVRE][Plain][F]:\n"},
        {L"X", L"F", L"100% done %s\n", L"[TAVRE][X][F]:100% done %s\n"},  // the message is not a format
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Comparing the whole list also proves that one call writes one line, not several.
        EXPECT_EQ(LogOne(c.source, c.function, c.message), std::vector<std::wstring>{c.line});
    }
}

TEST_F(LoggerTest, LogWReplacesTheMessageWithTheLine) {
    std::shared_ptr<ZQLogger> spLog = GetLogger();
    // Has to stop the test here, as the pointer is used right after.
    ASSERT_TRUE(spLog);
    std::wstring strMessage = L"text\n\n";
    // LogW takes the string by reference and leaves the composed line in it, so the caller's text
    // is changed.
    spLog->LogW(L"Dir\\Name", L"C::F", strMessage);
    EXPECT_EQ(strMessage, L"[TAVRE][Name][C::F]:text\n");
    EXPECT_EQ(capture.Lines(), std::vector<std::wstring>{strMessage});
}

TEST_F(LoggerTest, NarrowMessageIsWidenedByteByByte) {
    TAVRE_LOGA(kSource, L"T::Narrow", "ASCII text %d\n", 42);
    std::shared_ptr<ZQLogger> spLog = GetLogger();
    // Byte 0xE9 must become U+00E9. Widened as a signed char it would turn negative and give
    // another character.
    spLog->LogA(kSource, L"T::Narrow", std::string("caf\xE9\n"));  // no code-page conversion
    EXPECT_EQ(capture.Lines(), (std::vector<std::wstring>{L"[TAVRE][LoggerTest][T::Narrow]:ASCII text 42\n",
                                                          L"[TAVRE][LoggerTest][T::Narrow]:caf\u00e9\n"}));
}

TEST_F(LoggerTest, FailedTraceLine) {
    const HRESULT hr = static_cast<HRESULT>(0x80004002);
    // Names the line of the macro call right below, so the two must stay adjacent.
    const int line = __LINE__ + 1;
    TAVRE_FAILED_TRACE(L"CZQDownloader\\CZQDownloadTaskInfo", L"CZQDownloadTaskInfo::NonDelegatingQueryInterface", hr, "hr");
    // The file name alone stands in the brackets, but the trace text repeats the source with its
    // folder.
    const std::wstring expected = L"[TAVRE][CZQDownloadTaskInfo][CZQDownloadTaskInfo::NonDelegatingQueryInterface]:"
                                  L"FAILED: 0x80004002 @ CZQDownloader\\CZQDownloadTaskInfo:" +
                                  std::to_wstring(line) + L" hr\n";
    EXPECT_EQ(capture.Lines(), std::vector<std::wstring>{expected});
}

// ---- The filter ----

TEST_F(LoggerTest, FilterSearchesTheWholeComposedLine) {
    // Replaces the ".*" filter from SetUp for this test.
    InitLogger(L"MultiBlockDownloader");
    struct Case {
        const wchar_t* source;
        const wchar_t* function;
        const wchar_t* message;
        bool written;
    } cases[] = {
        {L"CZQDownloader\\MultiBlockDownloader", L"X::Y", L"m", true},   // source name
        {L"CZQDownloader\\Other", L"MultiBlockDownloader::Start", L"m", true},
        {L"CZQDownloader\\Other", L"X::Y", L"see MultiBlockDownloader here", true},
        {L"CZQDownloader\\Other", L"X::Y", L"multiblockdownloader", false},  // case-sensitive
        {L"CZQDownloader\\Other", L"X::Y", L"unrelated", false},
        // Only the file name is part of the line; a folder of that name does not count.
        {L"MultiBlockDownloader\\Other", L"X::Y", L"m", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(LogOne(c.source, c.function, c.message).size(), c.written ? 1u : 0u);
    }
}

TEST_F(LoggerTest, FilterPatternsAreEcmaScriptSearches) {
    // Each filter meets two lines, "[TAVRE][Src][F]:message" and the same without the message.
    // "^Src" finds neither, since a line starts with "[TAVRE]"; "m(e|a)ss?age" finds the first,
    // because the word occurs nowhere else in it.
    struct Case {
        const wchar_t* filter;
        bool bMessageWritten;
        bool bEmptyWritten;  // the same line with an empty message
    } cases[] = {
        {L"", true, true},  // empty means ".*"
        {L".*", true, true},
        {L"^\\[TAVRE\\]\\[Src\\]", true, true},
        {L"^Src", false, false},  // a search, but anchors still hold
        {L"m(e|a)ss?age", true, false},
        {L"[", true, true},  // not an expression: everything is written
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "filter " << std::string(c.filter, c.filter + std::wcslen(c.filter)));
        InitLogger(c.filter);
        EXPECT_EQ(LogOne(L"Dir\\Src", L"F", L"message").size(), c.bMessageWritten ? 1u : 0u);
        EXPECT_EQ(LogOne(L"Dir\\Src", L"F", L"").size(), c.bEmptyWritten ? 1u : 0u) << "empty message";
    }
}

// ---- No logger ----

TEST(LoggerSlots, NothingIsFormattedOrWrittenWithoutALogger) {
    // A listener is present from the start, so the silence below can come from the missing logger
    // alone.
    DebugCapture capture;
    ResetLoggerForTest();
    EXPECT_FALSE(GetLogger());
    g_formatted = 0;
    TAVRE_LOGA(kSource, L"T::F", "%d\n", CountFormatting());
    TAVRE_LOGW(kSource, L"T::F", L"%d\n", CountFormatting());
    TAVRE_FAILED_TRACE(kSource, L"T::F", static_cast<HRESULT>(CountFormatting()), "hr");
    // Still 0 after three calls: the macros did not even evaluate their arguments.
    EXPECT_EQ(g_formatted, 0);
    EXPECT_TRUE(capture.Lines().empty());

    // The counterpart: with a logger the same call counts and writes, so the zero above means
    // something.
    InitLogger(L".*");
    TAVRE_LOGA(kSource, L"T::F", "%d\n", CountFormatting());
    EXPECT_EQ(g_formatted, 1);
    EXPECT_EQ(capture.Lines().size(), 1u);
    ResetLoggerForTest();
}

TEST(LoggerSlots, NothingIsFormattedWhileNobodyListens) {
    InitLogger(L".*");
    g_formatted = 0;
    {
        // Listens until the end of this block; the calls after it have no capture.
        DebugCapture capture;
        TAVRE_LOGA(kSource, L"T::F", "%d\n", CountFormatting());
        EXPECT_EQ(g_formatted, 1);
    }
    // No sink, no test services: unless the run writes a debug log, nobody hears a line.
    if (!Platform::DebugOutputWanted()) {
        // The logger is still installed, so the missing listener is what stops the next two calls.
        EXPECT_TRUE(GetLogger());
        TAVRE_LOGA(kSource, L"T::F", "%d\n", CountFormatting());
        TAVRE_LOGW(kSource, L"T::F", L"%d\n", CountFormatting());
        // Still the 1 from the block above.
        EXPECT_EQ(g_formatted, 1);
    }
    ResetLoggerForTest();
}

TEST(LoggerSlots, HeldLoggerWritesNothingOnceTheFilterIsGone) {
    DebugCapture capture;
    InitLogger(L".*");
    // This reference keeps the object alive through the reset; without the filter it has to stay
    // silent.
    std::shared_ptr<ZQLogger> spHeld = GetLogger();
    ResetLoggerForTest();
    std::wstring strMessage = L"late\n";
    spHeld->LogW(kSource, L"T::F", strMessage);  // must not crash or write
    EXPECT_TRUE(capture.Lines().empty());
}

TEST(LoggerSlots, ReplacingTheLoggerWhileOthersLog) {
    DebugCapture capture;
    InitLogger(L".*");
    std::atomic<bool> bStop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&bStop, t] {
            // Runs on until bStop is set and at least 200 rounds are done, so a thread that starts
            // late logs as well.
            for (int i = 0; !bStop.load() || i < 200; ++i) {
                TAVRE_LOGW(kSource, L"Worker::Run", L"tick %d %I64d\n", t, static_cast<int64_t>(i));
                TAVRE_LOGA(kSource, L"Worker::Run", "tock %d %I64d\n", t, static_cast<int64_t>(i));
            }
        });
    }
    // Swaps the filter under the running threads. "tick" lines match both filters, "tock" lines
    // just ".*"; the last round, k = 1999, leaves "tick" in place.
    for (int k = 0; k < 2000; ++k) InitLogger(k % 2 ? L"tick" : L".*");
    bStop = true;
    // The threads use bStop by reference, and the lines are read below, so all of them must have
    // ended first.
    for (auto& th : threads) th.join();

    const std::wstring kPrefix = L"[TAVRE][LoggerTest][Worker::Run]:";
    const std::vector<std::wstring> lines = capture.Lines();
    EXPECT_FALSE(lines.empty());
    for (const std::wstring& line : lines) {
        // Whole lines only: the prefix once, one line feed at the end.
        ASSERT_EQ(line.compare(0, kPrefix.size(), kPrefix), 0) << std::string(line.begin(), line.end());
        // The first line feed is the last character, so no two lines ran together.
        ASSERT_EQ(line.find(L'\n'), line.size() - 1);
        ASSERT_EQ(line.find(L"[TAVRE]", 1), std::wstring::npos);
    }

    // After all the swaps a new filter must still take effect: "after" occurs in neither the
    // prefix nor the first message, so one line remains.
    capture.Clear();
    InitLogger(L"after");
    TAVRE_LOGW(kSource, L"Worker::Run", L"before\n");
    TAVRE_LOGW(kSource, L"Worker::Run", L"after\n");
    EXPECT_EQ(capture.Lines(), std::vector<std::wstring>{kPrefix + L"after\n"});
    ResetLoggerForTest();
}

}  // namespace
