// The C++ layer (tavre.hpp) over the linked library: texts, result codes, references, the
// callback's lifetime, and a full download through it; then the host guide's example
// built on it, run as its own process against the loopback test server.
#include <tavre/tavre.hpp>

#include "support/TestHttpServer.h"
#include "support/TestServices.h"

#include <gtest/gtest.h>

#include <chrono>

#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// A ceiling for one wait, not a delay: WaitFor returns as soon as its event arrives.
constexpr auto kWait = std::chrono::seconds(60);

// The next event of a kind for one task (or any task when taskId is UINT32_MAX).
bool WaitFor(tavre::EventQueue& queue, uint32_t event, uint32_t taskId, tavre::Event* found) {
    // Events that don't match are taken off the queue and lost, so a test must wait for its events
    // in the order they arrive. The 200 ms slices let the loop look at the deadline again while
    // the queue is quiet; on a timeout *found is left as it was.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    tavre::Event e;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!queue.Wait(e, std::chrono::milliseconds(200))) continue;
        if (e.event == event && (taskId == UINT32_MAX || e.TaskId() == taskId) && !e.IsPartMessage()) {
            *found = e;
            return true;
        }
    }
    return false;
}

TEST(HppText, Utf8AndWideTextsRoundTrip) {
    // The last literal is split because a hex escape takes in as many hex digits as follow:
    // "\x7Fb" would be read as one character.
    const std::string cases[] = {"", "plain.bin", "données", "日本語.iso", "\xF0\x9F\x93\xA6 box", "a\x7F" "b"};
    for (const std::string& utf8 : cases) {
        SCOPED_TRACE(utf8);
        EXPECT_EQ(utf8, tavre::Narrow(tavre::Widen(utf8)));
    }
    // Fixed texts on both sides, since a round trip alone would also pass if Widen and Narrow made
    // matching mistakes.
    EXPECT_EQ(std::wstring(L"d\u00E9j\u00E0"), tavre::Widen("d\xC3\xA9j\xC3\xA0"));
    EXPECT_EQ("\xC3\xA9", tavre::Narrow(L"\u00E9"));  // up to the zero
}

TEST(HppText, MalformedInputBecomesReplacementCharacters) {
    struct Case {
        const char* what;
        std::string utf8;
        std::wstring wide;
    };
    // The rule behind the expected texts is one U+FFFD for each byte that can't be decoded, not
    // one for each broken sequence. So E2 82 followed by z gives two replacements, and the z
    // survives because decoding starts again at the next byte.
    const Case cases[] = {
        {"lone continuation byte", "a\x80z", L"a\uFFFDz"},
        {"overlong encoding of /", "\xC0\xAF", L"\uFFFD\uFFFD"},
        {"truncated sequence at the end", "ok\xE2\x82", L"ok\uFFFD\uFFFD"},
        {"sequence cut by ASCII", "\xE2\x82z", L"\uFFFD\uFFFDz"},
        {"surrogate encoded in UTF-8", "\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"invalid lead byte", "\xFF", L"\uFFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.wide, tavre::Widen(c.utf8));
    }
    // 0x110000 fits only in a four-byte wchar_t. The array ends in 0 because Narrow reads a plain
    // pointer up to the terminator.
    if (sizeof(wchar_t) == 4) {
        const wchar_t bad[] = {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000), L'x', 0};
        EXPECT_EQ("\xEF\xBF\xBD\xEF\xBF\xBDx", tavre::Narrow(bad));
    }
}

// Every result code the public headers define, read from the headers themselves, so a
// code added there without a text here fails.
std::vector<std::pair<std::string, HRESULT>> HeaderResultCodes() {
    std::vector<std::pair<std::string, HRESULT>> codes;
    // Matches a define only in this exact form: single spaces, an HRESULT cast and eight hex
    // digits. A new code has to be written the same way to be picked up by the test.
    const std::regex define(R"(#define ([SE]_[A-Z0-9_]+) \(\(HRESULT\)0x([0-9A-Fa-f]{8})\))");
    for (const char* header : {"tavre.h", "tavre_com.h"}) {
        const std::string text = ReadFileBytes(std::string(TAVRE_INCLUDE_DIR) + "/tavre/" + header);
        for (std::sregex_iterator it(text.begin(), text.end(), define), end; it != end; ++it) {
            if ((*it)[1] == "E_MBD_HTTP_STATUS_BASE") continue;  // a base, not a code
            // Failure codes have the top bit set and don't fit a 32-bit signed int, so the digits
            // are parsed as unsigned and then cast.
            codes.emplace_back((*it)[1], static_cast<HRESULT>(std::stoul((*it)[2], nullptr, 16)));
        }
    }
    return codes;
}

TEST(HppResultText, EveryCodeHasItsNameAndOwnText) {
    const auto codes = HeaderResultCodes();
    // A floor on the count, so that a pattern that stops matching the headers fails here instead
    // of leaving the loop with nothing to check.
    ASSERT_GE(codes.size(), 21u);
    std::set<std::string> texts;
    for (const auto& [name, hr] : codes) {
        SCOPED_TRACE(name);
        ASSERT_NE(nullptr, tavre::ResultName(hr)) << "tavre.hpp has no name for it";
        EXPECT_EQ(name, tavre::ResultName(hr));
        const std::string text = tavre::ResultText(hr);
        // rfind with position 0 returns 0 only when the text starts with the phrase, which is the
        // fallback for a code without its own text.
        EXPECT_NE(0u, text.rfind("unknown failure", 0)) << text;
        texts.insert(text);
    }
    // The two disk-space codes differ only in where they are reported.
    EXPECT_EQ(codes.size() - 1, texts.size());
    EXPECT_STREQ("E_MBD_MD5_MISMATCH", tavre::ResultName(E_MBD_MD5_MISMATCH));

    // Codes built from a number rather than defined by name: the text carries the number, as in
    // base + 404 giving "HTTP status 404", while ResultName has nothing to return and gives null.
    EXPECT_EQ("HTTP status 404", tavre::ResultText(E_MBD_HTTP_STATUS_BASE + 404));
    EXPECT_EQ("system error 2", tavre::ResultText(HRESULT_FROM_WIN32(2)));
    EXPECT_EQ("unknown failure 0x80991234", tavre::ResultText(static_cast<HRESULT>(0x80991234u)));
    EXPECT_EQ(nullptr, tavre::ResultName(E_MBD_HTTP_STATUS_BASE + 404));
}

// An object that counts its references, to watch Ref.
class Counted final : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    // Starts at 1 for the creator's own reference, as COM objects do. Release counts down without
    // deleting, so the object can live on the stack and be looked at after its last release.
    ULONG refs = 1;
};

TEST(HppRef, CopiesAddAndDestructionReleases) {
    Counted obj;
    {
        // Adopt takes over the reference that already exists, so the count stays 1; Share, further
        // down, adds one of its own.
        auto a = tavre::Ref<Counted>::Adopt(&obj);
        EXPECT_EQ(1u, obj.refs);
        tavre::Ref<Counted> b = a;
        EXPECT_EQ(2u, obj.refs);
        tavre::Ref<Counted> c = std::move(b);
        EXPECT_FALSE(b);
        EXPECT_EQ(2u, obj.refs);
        // The assignment adds a reference for the new value and releases the one c held. Both are
        // the same object, so the count ends where it began.
        c = a;  // the same object: still two
        EXPECT_EQ(2u, obj.refs);
        c.reset();
        EXPECT_EQ(1u, obj.refs);
        auto d = tavre::Ref<Counted>::Share(&obj);
        EXPECT_EQ(2u, obj.refs);
    }
    // a took over the first reference and d added the second; leaving the block releases both, 2
    // to 0.
    EXPECT_EQ(0u, obj.refs);
}

TEST(HppEngine, EmptyHandlesRefuseWithoutCrashing) {
    // A default-made Engine holds no object. Its calls must answer E_POINTER, or an empty value
    // where there is no result code, instead of going through a null pointer.
    tavre::Engine none;
    EXPECT_FALSE(none);
    uint32_t id = 0;
    EXPECT_EQ(E_POINTER, none.Init("/nowhere", nullptr));
    EXPECT_EQ(E_POINTER, none.AddTask("http://127.0.0.1/", &id));
    EXPECT_EQ(E_POINTER, none.StartTask(0));
    std::string list;
    EXPECT_EQ(E_POINTER, none.GetTaskList(&list));
    EXPECT_TRUE(none.TaskIds().empty());
    EXPECT_FALSE(none.GetTask(0));

    HRESULT hr = S_OK;
    // The factory function itself is null here, so Create returns an empty handle and gives the
    // reason through hr.
    EXPECT_FALSE(tavre::Engine::Create(nullptr, &hr));
    EXPECT_EQ(E_POINTER, hr);

    // An empty Task has no way to report an error, so its getters return fallback values.
    tavre::Task empty;
    EXPECT_EQ("", empty.FileName());
    EXPECT_EQ(TASK_STATUS_UNKNOWN, empty.Status());
    EXPECT_TRUE(empty.FailureCause().empty());
}

// A record that serves only the failure-cause ids, each through its own getter.
class FailedRecord final : public ITAVRETaskInfo {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE GetPropBool(uint32_t id, BOOL* p) override {
        // Asking for an id through the wrong getter fails, so if FailureCause read a property with
        // another type's getter, the test would see the fallback instead of the value.
        if (id != tavre::kPropFailurePermanent) return E_INVALIDARG;
        *p = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetPropUInt32(uint32_t id, uint32_t* p) override {
        if (id != tavre::kPropLastHttpStatus) return E_INVALIDARG;
        *p = 404;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reserved1(uint32_t, void*) override { return E_INVALIDARG; }
    HRESULT STDMETHODCALLTYPE GetPropInt64Array(uint32_t, unsigned char*, uint32_t*) override { return E_INVALIDARG; }
    HRESULT STDMETHODCALLTYPE GetPropInt64ArrayCount(uint32_t, uint32_t*) override { return E_INVALIDARG; }
    HRESULT STDMETHODCALLTYPE GetPropInt64(uint32_t, int64_t*) override { return E_INVALIDARG; }
    HRESULT STDMETHODCALLTYPE Reserved2(uint32_t, void*) override { return E_INVALIDARG; }
    HRESULT STDMETHODCALLTYPE GetPropString(uint32_t id, wchar_t* buf, uint32_t* cch) override {
        const wchar_t* text = Text(id);
        if (text == nullptr) return E_INVALIDARG;
        // On entry *cch is the room in the buffer and must include the terminator; on return it is
        // the length without it. "Not Found" has 9 characters, so it needs a *cch of at least 10
        // and returns 9.
        if (*cch <= wcslen(text)) return E_INVALIDARG;
        wcscpy(buf, text);
        *cch = static_cast<uint32_t>(wcslen(text));
        return S_OK;
    }
    // Counts the terminator, so a buffer of exactly this size passes the check in GetPropString.
    HRESULT STDMETHODCALLTYPE GetPropStringLength(uint32_t id, uint32_t* cch) override {
        if (Text(id) == nullptr) return E_INVALIDARG;
        *cch = static_cast<uint32_t>(wcslen(Text(id)) + 1);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetPropType(uint32_t, uint32_t*) override { return E_INVALIDARG; }
    HRESULT STDMETHODCALLTYPE SetCustomValue(const wchar_t*, const wchar_t*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCustomValue(const wchar_t*, wchar_t*, uint32_t*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE GetCustomValueLength(const wchar_t*, uint32_t*) override { return E_FAIL; }
    ULONG refs = 1;

private:
    static const wchar_t* Text(uint32_t id) {
        if (id == tavre::kPropLastHttpReason) return L"Not Found";
        if (id == tavre::kPropFailureCause) return L"HTTP 404 Not Found";
        return nullptr;
    }
};

TEST(HppTask, FailureCauseReadsEachPropertyWithItsGetter) {
    FailedRecord record;
    {
        // Share brings the count to 2, and the Task's end must bring it back to 1. The record is
        // on the stack, so the inner block has to end before the count is checked.
        tavre::Task task(tavre::Ref<ITAVRETaskInfo>::Share(&record));
        const tavre::TaskFailure failure = task.FailureCause();
        EXPECT_FALSE(failure.empty());
        EXPECT_EQ(404u, failure.httpStatus);
        EXPECT_EQ("Not Found", failure.httpReason);
        EXPECT_EQ("HTTP 404 Not Found", failure.cause);
        EXPECT_TRUE(failure.permanent);
        EXPECT_EQ(0, task.FileSize()) << "ids the record does not serve give the fallback";
    }
    EXPECT_EQ(1u, record.refs);
}

TEST(HppEngine, CallbackExceptionsStopAtTheBoundaryAndUninitFreesTheFunction) {
    // Thrown on the engine's own thread, the exception must not unwind into it.
    auto* adapter =
        new tavre::detail::CallbackAdapter([](const tavre::Event&) { throw std::runtime_error("host bug"); });
    // Called directly on the test's thread: the adapter has to catch the exception and turn it
    // into E_FAIL.
    EXPECT_EQ(E_FAIL, adapter->OnNotify(EVT_TASK_READY, 0, 0, S_OK));
    // Gives up the reference that came with new; the adapter is reference-counted, so it is not
    // deleted by hand.
    adapter->Release();

    TempDir dir;
    // A probe for the function's lifetime. The lambda holds a copy, so use_count is 1 for the test
    // plus 1 for each living copy of the function.
    auto alive = std::make_shared<int>(0);
    // Declared before the engine and so destroyed after it, because the callback holds a reference
    // to the queue.
    tavre::EventQueue queue;
    {
        tavre::Engine engine = tavre::Engine::Create();
        ASSERT_TRUE(engine);
        ASSERT_EQ(S_OK, engine.Init(dir.path(), [alive, &queue](const tavre::Event& e) {
            // Pushed before the throw; otherwise the test would not see the event that made the
            // callback fail.
            queue.Push(e);
            if (e.event == EVT_START_RESULT) throw std::runtime_error("host bug");
        }));
        EXPECT_EQ(2, alive.use_count()) << "the engine keeps the function";
        // S_OK means only that the command was accepted. The verdict on the unknown id comes
        // later, as an EVT_START_RESULT carrying E_INVALIDARG.
        ASSERT_EQ(S_OK, engine.StartTask(12345));  // not in the table
        tavre::Event e;
        ASSERT_TRUE(WaitFor(queue, EVT_START_RESULT, 12345, &e));
        EXPECT_EQ(E_INVALIDARG, e.result);
        ASSERT_EQ(S_OK, engine.StartTask(12346));  // the manager still runs
        ASSERT_TRUE(WaitFor(queue, EVT_START_RESULT, 12346, &e));
        // Checked while the engine is still in scope, so it is Uninit that lets the function go,
        // not the destructor.
        EXPECT_EQ(S_OK, engine.Uninit());
        EXPECT_EQ(1, alive.use_count()) << "Uninit released the callback and its function";
    }
}

TEST(HppEngine, DownloadsWithUtf8NamesAndReadsTheRecord) {
    constexpr uint64_t kSize = 5 * 1024 * 1024 + 777;  // two blocks
    TestHttpServer server;
    server.AddFile("/files/data.bin", kSize, 11);
    TempDir dir;
    // Split after \xA9 because the following e is a hex digit and would be taken into the escape.
    const std::string name = "donn\xC3\xA9" "es-\xE2\x98\x83.bin";

    // Atomic because the parts' threads can add to it at the same time.
    std::atomic<int64_t> progress{0};
    tavre::EventQueue queue;
    tavre::Engine engine = tavre::Engine::Create();
    ASSERT_TRUE(engine);
    // Three parts, which is why the finished record must show three write offsets.
    ASSERT_EQ(S_OK, engine.SetOption(OPT_PART_COUNT, 3));
    ASSERT_EQ(S_OK, engine.Init(dir.path(), [&](const tavre::Event& e) {
        // param2 is the number of bytes added since the last report, not a running total, so the
        // sum must come to exactly kSize. Progress is kept out of the queue, which is left to the
        // events the test waits for.
        if (e.event == EVT_PROGRESS) progress += e.param2;  // from every part's thread
        else queue.Push(e);
    }));

    // Starts at a value the engine should not give, so the check for 0 proves that AddTask wrote
    // the id.
    uint32_t id = 99;
    ASSERT_EQ(S_OK, engine.AddTask(server.Url("/files/data.bin"), &id, ContentMd5(11, kSize), name));
    EXPECT_EQ(0u, id);
    tavre::Event e;
    ASSERT_TRUE(WaitFor(queue, EVT_TASK_READY, id, &e));
    ASSERT_EQ(S_OK, engine.StartTask(id));
    // Takes the first status change reported for the task, so a change to some other status before
    // completion would fail the next check.
    ASSERT_TRUE(WaitFor(queue, EVT_STATUS_CHANGED, id, &e));
    ASSERT_EQ(TASK_STATUS_COMPLETE, e.param2) << tavre::ResultText(e.result);
    EXPECT_EQ(static_cast<int64_t>(kSize), progress.load()) << "every part's progress reached the function";
    EXPECT_EQ(ContentBytes(11, 0, kSize), ReadFileBytes(dir.path() + "/" + name)) << "byte-exact, UTF-8 name";

    tavre::Task task = engine.GetTask(id);
    ASSERT_TRUE(task);
    EXPECT_EQ(id, task.Id());
    EXPECT_EQ(TASK_STATUS_COMPLETE, task.Status());
    EXPECT_EQ(name, task.FileName());
    EXPECT_EQ(server.Url("/files/data.bin"), task.Url());
    EXPECT_EQ(static_cast<int64_t>(kSize), task.FileSize());
    EXPECT_EQ(static_cast<int64_t>(kSize), task.DownloadedBytes());
    EXPECT_TRUE(task.SupportsPartial());
    EXPECT_EQ(3u, task.WriteOffsets().size());
    EXPECT_NE(std::string::npos, task.FilePath().find(dir.path())) << task.FilePath();
    EXPECT_TRUE(task.FailureCause().empty());
    EXPECT_EQ(name, task.RequestedFileName());
    EXPECT_EQ(0u, task.RetryAttempt());
    EXPECT_FALSE(task.HostRenames());

    EXPECT_EQ(S_OK, task.SetCustomValue("cat\xC3\xA9gorie", "vid\xC3\xA9o"));
    EXPECT_EQ("vid\xC3\xA9o", task.CustomValue("cat\xC3\xA9gorie"));
    EXPECT_EQ("", task.CustomValue("missing"));
    EXPECT_EQ(std::vector<uint32_t>{id}, engine.TaskIds());
    // An id that is not in the table gives an empty handle, not a failure code.
    EXPECT_FALSE(engine.GetTask(id + 1));

    std::string list;
    ASSERT_EQ(S_OK, engine.GetTaskList(&list));
    EXPECT_NE(std::string::npos, list.find("vid\xC3\xA9o")) << list;

    // The result event must carry the same list as the one just read, so nothing may change the
    // task between the two calls.
    ASSERT_EQ(S_OK, engine.StopAllTasks());
    ASSERT_TRUE(WaitFor(queue, EVT_STOP_ALL_RESULT, UINT32_MAX, &e));
    EXPECT_EQ(list, e.text) << "the list arrives copied in the event";

    // Handed back to a fresh engine, the list restores the task under a new id.
    engine = tavre::Engine();
    tavre::EventQueue queue2;
    tavre::Engine again = tavre::Engine::Create();
    ASSERT_EQ(S_OK, again.Init(dir.path(), queue2.AsCallback()));
    ASSERT_EQ(S_OK, again.LoadTaskList(list));
    ASSERT_TRUE(WaitFor(queue2, EVT_LOAD_RESULT, UINT32_MAX, &e));
    EXPECT_EQ(S_OK, e.result);
    ASSERT_EQ(1u, again.TaskIds().size());
    // The id is read back from TaskIds because the one from the first engine need not hold here.
    EXPECT_EQ(name, again.GetTask(again.TaskIds()[0]).FileName());
}

TEST(HppEventQueue, WaitAllTakesEveryWaitingEventInOrderAndWakeEndsAnEmptyWait) {
    tavre::EventQueue queue;
    const tavre::Callback callback = queue.AsCallback();
    // The callback runs on this thread, so the three events are already waiting when WaitAll is
    // called, and it must return them together in the order 1, 2, 3.
    for (uint32_t id = 1; id <= 3; ++id) callback(tavre::detail::MakeEvent(EVT_TASK_READY, id, 0, S_OK));
    callback(tavre::detail::MakeEvent(EVT_PROGRESS, 1, 10, S_OK));  // dropped
    const std::vector<tavre::Event> events = queue.WaitAll(std::chrono::seconds(5));
    ASSERT_EQ(3u, events.size());
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(i + 1, events[i].TaskId());

    const auto start = std::chrono::steady_clock::now();
    std::thread waker([&] {
        // Gives WaitAll time to block on the empty queue before Wake is called.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        queue.Wake();
    });
    EXPECT_TRUE(queue.WaitAll(std::chrono::seconds(30)).empty());
    waker.join();
    // Wake and a timeout both give an empty result, so the time tells them apart: a timeout takes
    // 30 seconds, and the limit is 20.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "Wake ended the wait";
}

// The host guide's example, as its own process: a good MD5 saves the file, a wrong one
// fails with the cause in words, and so does a missing file (at once, with its status).
TEST(HppExample, EasyHostDownloadsAFileOrSaysWhyNot) {
    constexpr uint64_t kSize = 3 * 1024 * 1024 + 5;
    TestHttpServer server;
    server.AddFile("/pub/file.iso", kSize, 21);
    struct Case {
        std::string md5;
        int exit;
        const char* says;
        const char* path;
    };
    const Case cases[] = {{ContentMd5(21, kSize), 0, "saved ", "/pub/file.iso"},
                          {"00112233445566778899aabbccddeeff", 1, "MD5 is not the expected one", "/pub/file.iso"},
                          {"", 1, "HTTP 404 Not Found", "/pub/missing.iso"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + c.md5);
        const auto started = std::chrono::steady_clock::now();
        // A new folder for each case, so the file saved by the first can't influence the next.
        TempDir dir;
#ifdef _WIN32
        // cmd.exe quotes with double quotes and drops the outermost pair; the example sits
        // next to this program.
        const std::string command = std::string("\"\"") + TAVRE_EASY_HOST_PATH + "\" \"" + server.Url(c.path) +
                                    "\" \"" + dir.path() + "/out\" " + c.md5 + " 2>&1\"";
        FILE* pipe = _popen(command.c_str(), "r");
#else
        // The MD5 is left without quotes on purpose: when it is empty, as in the last case, the
        // shell passes no argument at all rather than an empty one. 2>&1 puts the error text into
        // the same pipe as the output.
        const std::string command = std::string("'") + TAVRE_EASY_HOST_PATH + "' '" + server.Url(c.path) +
                                    "' '" + dir.path() + "/out' " + c.md5 + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
#endif
        ASSERT_NE(nullptr, pipe);
        std::string output;
        char buf[256];
        while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
#ifdef _WIN32
        const int status = _pclose(pipe);
#else
        const int status = pclose(pipe);
#endif
        // pclose returns a wait status, not an exit code, so it must be tested and unpacked before
        // the comparison.
        ASSERT_TRUE(WIFEXITED(status)) << output;
        EXPECT_EQ(c.exit, WEXITSTATUS(status)) << output;
        EXPECT_NE(std::string::npos, output.find(c.says)) << output;
        // Holds for the failures too: a wrong MD5 or a 404 must end the run quickly, not after a
        // long series of retries.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        if (c.exit == 0) {
            // The test does not create the out folder, and it names no file, so the example has to
            // make the one and take the other from the URL.
            EXPECT_EQ(ContentBytes(21, 0, kSize), ReadFileBytes(dir.path() + "/out/file.iso"));
        }
    }
}

}  // namespace
