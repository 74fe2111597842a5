// A host that loads libtavre with dlopen and knows the engine only by its slot tables
// (its own declarations below, not the library's headers), driving one complete
// download from the loopback test server.
//
// Usage: tavre_host_tests PATH_TO_LIBTAVRE [gtest options]
#include "support/TestHttpServer.h"
#include "support/TestServices.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace host {

using Result = int32_t;

// The members add up to 16 bytes without padding, so memcmp can compare two of them whole.
struct Guid {
    uint32_t a;
    uint16_t b, c;
    uint8_t d[8];
};
const Guid kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
[[maybe_unused]] const Guid kIidEngine = {0x05481996, 0x6B02, 0x425A, {0x8C, 0xAF, 0xAD, 0xBA, 0x8D, 0x09, 0x9D, 0xD4}};
[[maybe_unused]] const Guid kIidTaskInfo = {0xD0C58039, 0xE6F6, 0x4CAE, {0x89, 0xF3, 0x50, 0xF8, 0xDD, 0x5F, 0xED, 0xD2}};

constexpr Result kOk = 0;
constexpr Result kInvalidArg = static_cast<Result>(0x80070057);
// Event numbers as they arrive in OnNotify's first argument. They are written out because this
// host shares no header with the library.
constexpr uint32_t kTaskReady = 1, kStartResult = 2, kStatusChanged = 0, kProgress = 6, kMd5Begin = 7, kMd5End = 9,
                   kStopAllResult = 11;

// Slot tables, in order. No virtual destructors, so the tables are COM's.
struct Unknown {
    // With the platform's C++ ABI, virtual methods take slots in declaration order. A virtual
    // destructor would add two entries and shift the methods declared after it.
    virtual Result QueryInterface(const Guid& riid, void** ppv) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
};

// Single inheritance extends the base table, so OnNotify is slot 3. The engine calls this table,
// so its order matters as much as that of the tables the host calls.
struct Callback : Unknown {
    virtual Result OnNotify(uint32_t nEvent, uintptr_t nParam1, int64_t nParam2, Result hr) = 0;
};

struct TaskInfo : Unknown {
    virtual Result GetPropBool(uint32_t nPropId, int32_t* pb) = 0;
    virtual Result GetPropUInt32(uint32_t nPropId, uint32_t* pdw) = 0;
    // Never called here, but it has to stay: it holds slot 5, which keeps GetPropInt64Array at 6.
    // Reserved2 does the same for slot 9 and GetPropString at 10.
    virtual Result Reserved1(uint32_t, void*) = 0;
    virtual Result GetPropInt64Array(uint32_t nPropId, unsigned char* pBuffer, uint32_t* pnCount) = 0;
    virtual Result GetPropInt64ArrayCount(uint32_t nPropId, uint32_t* pnCount) = 0;
    virtual Result GetPropInt64(uint32_t nPropId, int64_t* pi64) = 0;
    virtual Result Reserved2(uint32_t, void*) = 0;
    virtual Result GetPropString(uint32_t nPropId, wchar_t* psz, uint32_t* pcch) = 0;
    virtual Result GetPropStringLength(uint32_t nPropId, uint32_t* pcch) = 0;
    virtual Result GetPropType(uint32_t nPropId, uint32_t* pnType) = 0;
    virtual Result SetCustomValue(const wchar_t* pszKey, const wchar_t* pszValue) = 0;
    virtual Result GetCustomValue(const wchar_t* pszKey, wchar_t* psz, uint32_t* pcch) = 0;
    virtual Result GetCustomValueLength(const wchar_t* pszKey, uint32_t* pcch) = 0;
};

// Init is slot 3 and GetTaskList slot 17. Nothing checks this order at compile time; a wrong one
// calls another method with the wrong arguments.
struct Engine : Unknown {
    virtual Result Init(const wchar_t* pszFolder, Callback* pCallback) = 0;
    virtual Result Uninit() = 0;
    virtual Result StartAllTasks() = 0;
    virtual Result PauseAllTasks() = 0;
    virtual Result StopAllTasks(bool bReturnList) = 0;
    virtual Result LoadTaskList(const char* pszText, uint32_t cbText) = 0;
    virtual Result AddTask(const wchar_t* pszUrl, const wchar_t* pszMD5, const wchar_t* pszFileName,
                           uint32_t* pnTaskId) = 0;
    virtual Result StartTask(uint32_t nTaskId) = 0;
    virtual Result RemoveTask(uint32_t nTaskId) = 0;
    virtual Result PauseTask(uint32_t nTaskId) = 0;
    virtual Result GetTaskCount(uint32_t* pnCount) = 0;
    virtual Result GetTaskIdAt(uint32_t nIndex, uint32_t* pnTaskId) = 0;
    virtual Result GetTaskInfo(uint32_t nTaskId, void** ppTaskInfo) = 0;
    virtual Result SetOption(int32_t nOption, uintptr_t value) = 0;
    virtual Result GetTaskList(uint32_t nFormat, unsigned char* pBuffer, uint32_t* pcbBuffer) = 0;
};

// strText is a copy of the list text that comes with a stop-all result and stays empty for other
// events.
struct Event {
    uint32_t nEvent;
    uintptr_t nParam1;
    int64_t nParam2;
    Result hr;
    std::string strText;
};

// Stores each notification for the test to search later. The object lives on the test's stack, so
// Release only counts and never deletes.
class RecordingCallback final : public Callback {
public:
    Result QueryInterface(const Guid& riid, void** ppv) override {
        if (ppv == nullptr) return static_cast<Result>(0x80004003);
        // Only IUnknown is answered. Any other id gets a null pointer and E_NOINTERFACE.
        if (std::memcmp(&riid, &kIidUnknown, sizeof(Guid)) == 0) {
            *ppv = static_cast<Unknown*>(this);
            AddRef();
            return kOk;
        }
        *ppv = nullptr;
        return static_cast<Result>(0x80004002);
    }
    uint32_t AddRef() override { return static_cast<uint32_t>(++m_cRef); }
    uint32_t Release() override { return static_cast<uint32_t>(--m_cRef); }
    Result OnNotify(uint32_t nEvent, uintptr_t nParam1, int64_t nParam2, Result hr) override {
        Event e{nEvent, nParam1, nParam2, hr, {}};
        // For this event nParam1 is the address of the text and nParam2 its length in bytes. The
        // text is copied during the call, so the test does not depend on how long the engine keeps
        // it.
        if (nEvent == kStopAllResult && nParam1 && nParam2 > 0)
            e.strText.assign(reinterpret_cast<const char*>(nParam1), static_cast<size_t>(nParam2));
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(std::move(e));
        }
        // Signalled after the lock is released, so a woken waiter does not run straight into it.
        m_cv.notify_all();
        return kOk;
    }

    // nParam1 or nParam2 below 0: any value.
    bool WaitFor(uint32_t nEvent, int64_t nParam1OrAny, int64_t nParam2OrAny, Event* pFound) {
        // Searches the events from the first one on and removes none. An event that came before
        // the call is therefore found, and a repeated wait gives the same first match again. To
        // wait for a later event, the caller needs a parameter that no earlier one had, as the
        // start of task 12345 does.
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(60), [&] {
            for (const Event& e : m_events) {
                // Because a negative argument matches anything, a negative nParam2 can't be asked
                // for; take the event through pFound and look at it.
                if (e.nEvent == nEvent && (nParam1OrAny < 0 || e.nParam1 == static_cast<uintptr_t>(nParam1OrAny)) &&
                    (nParam2OrAny < 0 || e.nParam2 == nParam2OrAny)) {
                    if (pFound) *pFound = e;
                    return true;
                }
            }
            return false;
        });
    }
    // Returns a copy, so the test can go through it without the lock while more events arrive.
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    int32_t Refs() const { return m_cRef.load(); }

private:
    // Starts at 1 for the test's own reference. A count of 1 after Uninit thus means that the
    // engine has given back what it took.
    std::atomic<int32_t> m_cRef{1};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Event> m_events;
};

}  // namespace host

namespace {

// Set by main before the tests run and read by SetUp.
std::string g_strLibrary;

// Asks for the size with a null buffer, then fetches the text. The list must not grow between the
// two calls, as the buffer has the first size.
std::string TaskListText(host::Engine* pEngine) {
    uint32_t cb = 0;
    EXPECT_EQ(host::kOk, pEngine->GetTaskList(1000, nullptr, &cb));
    std::string str(cb, '\0');
    EXPECT_EQ(host::kOk, pEngine->GetTaskList(1000, reinterpret_cast<unsigned char*>(&str[0]), &cb));
    // The second call writes back the length into cb, and the string is cut to that.
    str.resize(cb);
    return str;
}

class HostEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_LOCAL keeps the library's symbols out of the global scope, so the test gets at the
        // engine only through dlsym.
        m_hLib = dlopen(g_strLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, m_hLib) << dlerror();
        void* pSym = dlsym(m_hLib, "CreateTAVRE");
        // A fatal failure in SetUp keeps the test body from running, so the bodies use m_pfnCreate
        // without a check.
        ASSERT_NE(nullptr, pSym);
        std::memcpy(&m_pfnCreate, &pSym, sizeof(m_pfnCreate));
    }
    void TearDown() override {
        // The engine's code and tables go with the library, so no interface pointer may be used
        // after this.
        if (m_hLib) dlclose(m_hLib);
    }
    void* m_hLib = nullptr;
    host::Result (*m_pfnCreate)(void**) = nullptr;
};

TEST_F(HostEndToEnd, DownloadsVerifiesReportsAndHandsBackTheList) {
    constexpr uint64_t kSize = 9 * 1024 * 1024 + 12345;  // three blocks
    TestHttpServer server;
    server.AddFile("/files/data.bin", kSize, 7);
    // The seed 7 ties together the served file, this sum and the byte comparison at the end;
    // change it in all three places.
    const std::string strMd5 = ContentMd5(7, kSize);
    // Widens byte by byte, which is right only for ASCII text such as this URL.
    const std::wstring wstrUrl = [&] {
        std::string s = server.Url("/files/data.bin");
        return std::wstring(s.begin(), s.end());
    }();
    const std::wstring wstrMd5(strMd5.begin(), strMd5.end());
    TempDir dir;

    host::Engine* pEngine = nullptr;
    ASSERT_EQ(host::kOk, m_pfnCreate(reinterpret_cast<void**>(&pEngine)));
    ASSERT_NE(nullptr, pEngine);
    host::RecordingCallback cb;

    ASSERT_EQ(host::kOk, pEngine->Init(dir.wpath().c_str(), &cb));
    ASSERT_EQ(host::kOk, pEngine->SetOption(0, 4));
    // A value the engine would not give to a first task, so the check for 0 proves that the id was
    // written.
    uint32_t id = 99;
    ASSERT_EQ(host::kOk, pEngine->AddTask(wstrUrl.c_str(), wstrMd5.c_str(), L"data.bin", &id));
    EXPECT_EQ(0u, id);
    // Given straight after the add, without waiting for its ready event. That is why the order of
    // events is worth checking below.
    ASSERT_EQ(host::kOk, pEngine->StartTask(id));

    host::Event e;
    // Takes the first status change of the task, whatever its value. The next line therefore also
    // fails if another status was reported before completion.
    ASSERT_TRUE(cb.WaitFor(host::kStatusChanged, id, -1, &e));
    ASSERT_EQ(4, e.nParam2) << "the task completes; result 0x" << std::hex << e.hr;
    EXPECT_EQ(host::kOk, e.hr);
    ASSERT_TRUE(cb.WaitFor(host::kStartResult, id, -1, &e));
    EXPECT_EQ(host::kOk, e.hr);

    // Taken after the completion and the start result have both arrived, so the download's events
    // are in it.
    std::vector<host::Event> events = cb.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(host::kTaskReady, events[0].nEvent) << "ready comes before anything of the download";
    int64_t nProgress = 0;
    bool bMd5Begin = false, bMd5End = false;
    for (const host::Event& ev : events) {
        if (ev.nEvent == host::kProgress && ev.nParam1 == id) nProgress += ev.nParam2;
        if (ev.nEvent == host::kMd5Begin) bMd5Begin = true;
        if (ev.nEvent == host::kMd5End) {
            bMd5End = true;
            EXPECT_EQ(host::kOk, ev.hr);
        }
    }
    // 9 x 1048576 + 12345 = 9449529. The progress events carry increments, not totals, and must
    // add up to exactly the file size.
    EXPECT_EQ(static_cast<int64_t>(kSize), nProgress);
    EXPECT_TRUE(bMd5Begin);
    EXPECT_TRUE(bMd5End);
    EXPECT_EQ(ContentBytes(7, 0, kSize), ReadFileBytes(dir.path() + "/data.bin")) << "byte-exact";

    // The record, read through its own table.
    void* pv = nullptr;
    ASSERT_EQ(host::kOk, pEngine->GetTaskInfo(id, &pv));
    // The cast from void* adjusts nothing, so it relies on GetTaskInfo giving the address of the
    // interface whose table is declared above.
    auto* pInfo = static_cast<host::TaskInfo*>(pv);
    uint32_t nStatus = 0;
    EXPECT_EQ(host::kOk, pInfo->GetPropUInt32(1, &nStatus));
    // The same value as in the status event, read here as property 1.
    EXPECT_EQ(4u, nStatus);
    int64_t nFileSize = 0;
    EXPECT_EQ(host::kOk, pInfo->GetPropInt64(4, &nFileSize));
    EXPECT_EQ(static_cast<int64_t>(kSize), nFileSize);
    uint32_t cch = 0;
    // Length first, then the text into a buffer of that size; the final length is what the second
    // call writes to cch.
    ASSERT_EQ(host::kOk, pInfo->GetPropStringLength(6, &cch));
    std::wstring strName(cch, L'\0');
    ASSERT_EQ(host::kOk, pInfo->GetPropString(6, &strName[0], &cch));
    strName.resize(cch);
    EXPECT_EQ(L"data.bin", strName);
    // Set through the record and looked for in the engine's list below, which shows that the
    // record writes to the task itself.
    EXPECT_EQ(host::kOk, pInfo->SetCustomValue(L"category", L"video"));
    pInfo->Release();

    std::string strList = TaskListText(pEngine);
    EXPECT_NE(std::string::npos, strList.find("\"SchemaVer\":\"1.0.0.1\"")) << strList;
    EXPECT_NE(std::string::npos, strList.find("\"Status\":\"Complete\"")) << strList;
    EXPECT_NE(std::string::npos, strList.find("{\"category\":\"video\"}")) << strList;

    // An unknown id is not refused by the call, which returns success. The error arrives as the
    // start result for that id.
    ASSERT_EQ(host::kOk, pEngine->StartTask(12345));
    ASSERT_TRUE(cb.WaitFor(host::kStartResult, 12345, -1, &e));
    EXPECT_EQ(host::kInvalidArg, e.hr);

    ASSERT_EQ(host::kOk, pEngine->StopAllTasks(true));
    // Both parameters are left open: one is an address and the other a length that the test can't
    // know beforehand.
    ASSERT_TRUE(cb.WaitFor(host::kStopAllResult, -1, -1, &e));
    EXPECT_EQ(host::kOk, e.hr);
    // Also fails if a length came without a text, since the copy would then be empty.
    EXPECT_EQ(static_cast<int64_t>(e.strText.size()), e.nParam2);
    EXPECT_NE(std::string::npos, e.strText.find("{\"category\":\"video\"}")) << e.strText;
    EXPECT_NE(std::string::npos, e.strText.find("\"Status\":\"Complete\"")) << e.strText;
    uint32_t nCount = 0;
    EXPECT_EQ(host::kOk, pEngine->GetTaskCount(&nCount));
    EXPECT_EQ(1u, nCount) << "stop-all keeps the task";

    EXPECT_EQ(host::kOk, pEngine->Uninit());
    EXPECT_EQ(1, cb.Refs()) << "Uninit released the callback";
    // A count of 0 shows that the task record and the session kept no reference to the engine.
    EXPECT_EQ(0u, pEngine->Release());
}

// Why an add failed, read through the record's own table (options and properties of
// the extensions, by number).
TEST_F(HostEndToEnd, ReadsTheCauseOfAFailedAdd) {
    constexpr int32_t kOptAddAttempts = 120, kOptKeepFailedAdds = 128;
    constexpr uint32_t kPropLastHttpStatus = 120, kPropFailureCause = 122;
    TestHttpServer server;
    // No file is added to the server for this path, so the request is answered with 404.
    const std::string strUrl = server.Url("/missing.bin");
    const std::wstring wstrUrl(strUrl.begin(), strUrl.end());
    TempDir dir;

    host::Engine* pEngine = nullptr;
    ASSERT_EQ(host::kOk, m_pfnCreate(reinterpret_cast<void**>(&pEngine)));
    host::RecordingCallback cb;
    ASSERT_EQ(host::kOk, pEngine->Init(dir.wpath().c_str(), &cb));
    ASSERT_EQ(host::kOk, pEngine->SetOption(kOptAddAttempts, 1));
    // The record is read after the add has failed, so the task has to outlast its failure. Both
    // options are set before the add they are meant for.
    ASSERT_EQ(host::kOk, pEngine->SetOption(kOptKeepFailedAdds, 1));
    uint32_t id = 99;
    ASSERT_EQ(host::kOk, pEngine->AddTask(wstrUrl.c_str(), L"", L"", &id));
    host::Event e;
    ASSERT_TRUE(cb.WaitFor(host::kStatusChanged, id, -1, &e));
    // Status 5 is the failed end, against 4 for the completed download in the test above.
    EXPECT_EQ(5, e.nParam2);

    void* pv = nullptr;
    ASSERT_EQ(host::kOk, pEngine->GetTaskInfo(id, &pv));
    auto* pInfo = static_cast<host::TaskInfo*>(pv);
    uint32_t nStatus = 0;
    EXPECT_EQ(host::kOk, pInfo->GetPropUInt32(kPropLastHttpStatus, &nStatus));
    EXPECT_EQ(404u, nStatus);
    uint32_t cch = 0;
    ASSERT_EQ(host::kOk, pInfo->GetPropStringLength(kPropFailureCause, &cch));
    std::wstring strCause(cch, L'\0');
    ASSERT_EQ(host::kOk, pInfo->GetPropString(kPropFailureCause, &strCause[0], &cch));
    strCause.resize(cch);
    // The cause holds the status code and its reason phrase as text, while the property read
    // before gives the bare number.
    EXPECT_EQ(L"HTTP 404 Not Found", strCause);
    pInfo->Release();

    EXPECT_EQ(host::kOk, pEngine->Uninit());
    EXPECT_EQ(0u, pEngine->Release());
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Checked after InitGoogleTest, which takes its own options out of argv. With a path and one
    // gtest filter, argc falls from 3 to 2 and argv[1] is the path, even if the filter came first.
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH_TO_LIBTAVRE [gtest options]\n", argv[0]);
        return 2;
    }
    // Has to be set before RUN_ALL_TESTS, because the fixture loads the library from it for each
    // test.
    g_strLibrary = argv[1];
    return RUN_ALL_TESTS();
}
