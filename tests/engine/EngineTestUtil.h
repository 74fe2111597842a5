// Helpers for the engine tests: a recording host callback and an engine holder.
#pragma once
#include "CZQDownloader/CZQDownloadMgr.h"
#include "support/TestServices.h"
#include "support/TestWait.h"
#include "tavre/tavre.h"
#include "Utils/Logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace enginetest {

// Generous bound for "arrives promptly"; only reached when something is broken.
constexpr std::chrono::milliseconds kWait{10000};

struct Notification {
    uint32_t nEvent = 0;
    uintptr_t nParam1 = 0;
    int64_t nParam2 = 0;
    HRESULT hr = 0;
    std::string strText;  // EVT_STOP_ALL_RESULT: a copy of the list while it was valid
    int nThread = 0;      // kernel id of the thread that sent it
};

inline std::string Describe(const Notification& n) {
    char sz[128];
    std::snprintf(sz, sizeof(sz), "(%u, %llu, %lld, 0x%08x)", n.nEvent, static_cast<unsigned long long>(n.nParam1),
                  static_cast<long long>(n.nParam2), static_cast<unsigned>(n.hr));
    return sz;
}

int CurrentThreadKernelId();

// A host callback that records every notification. The count starts at 1 for the test's
// own reference, so Refs() - 1 is what the engine holds.
class RecordingCallback : public ITAVREngineCallback {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++m_cRef); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--m_cRef); }

    HRESULT STDMETHODCALLTYPE OnNotify(uint32_t nEvent, uintptr_t nParam1, int64_t nParam2,
                                       HRESULT hrResult) override {
        Notification n;
        n.nEvent = nEvent;
        n.nParam1 = nParam1;
        n.nParam2 = nParam2;
        n.hr = hrResult;
        n.nThread = CurrentThreadKernelId();
        if (nEvent == EVT_STOP_ALL_RESULT && nParam1 != 0 && nParam2 > 0)
            n.strText.assign(reinterpret_cast<const char*>(nParam1), static_cast<size_t>(nParam2));
        if (hook) hook(n);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(n);
        }
        m_cv.notify_all();
        return S_OK;
    }

    // Runs inside OnNotify, on the notifying thread, before the event is recorded.
    std::function<void(const Notification&)> hook;

    int32_t Refs() const { return m_cRef.load(); }

    std::vector<Notification> Events() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    std::vector<Notification> EventsOf(uint32_t nEvent) const {
        std::vector<Notification> v;
        for (const Notification& n : Events())
            if (n.nEvent == nEvent) v.push_back(n);
        return v;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.clear();
    }

    // Waits until a recorded notification satisfies pred; returns it (or fails the test).
    bool WaitFor(const std::function<bool(const Notification&)>& pred, Notification* pFound = nullptr,
                 std::chrono::milliseconds timeout = kWait) {
        std::unique_lock<std::mutex> lock(m_mutex);
        bool bFound = m_cv.wait_for(lock, timeout, [&] {
            for (const Notification& n : m_events) {
                if (pred(n)) {
                    if (pFound) *pFound = n;
                    return true;
                }
            }
            return false;
        });
        return bFound;
    }
    bool WaitForEvent(uint32_t nEvent, Notification* pFound = nullptr, std::chrono::milliseconds timeout = kWait) {
        return WaitFor([nEvent](const Notification& n) { return n.nEvent == nEvent; }, pFound, timeout);
    }
    // Waits for a task's final status: 4 Complete or 5 Error.
    bool WaitForEnd(uint32_t nTaskId, Notification* pFound = nullptr,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        return WaitFor([nTaskId](const Notification& n) {
            return n.nEvent == EVT_STATUS_CHANGED && n.nParam1 == nTaskId && n.nParam2 >= TASK_STATUS_COMPLETE;
        }, pFound, timeout);
    }
    bool WaitForTask(uint32_t nEvent, uintptr_t nParam1, Notification* pFound = nullptr,
                      std::chrono::milliseconds timeout = kWait) {
        return WaitFor([=](const Notification& n) { return n.nEvent == nEvent && n.nParam1 == nParam1; }, pFound,
                       timeout);
    }
    // Waits for the count-th notification of the event.
    bool WaitForCount(uint32_t nEvent, size_t count, std::chrono::milliseconds timeout = kWait) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] {
            size_t c = 0;
            for (const Notification& n : m_events) c += (n.nEvent == nEvent);
            return c >= count;
        });
    }

private:
    std::atomic<int32_t> m_cRef{1};
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Notification> m_events;
};

// Holds the host's one reference to an engine made by CZQDownloadMgr::Create.
class EngineRef {
public:
    EngineRef() {
        void* pv = nullptr;
        EXPECT_EQ(S_OK, CZQDownloadMgr::Create(&pv));
        m_p = static_cast<ITAVREngine*>(pv);
    }
    ~EngineRef() { Reset(); }
    EngineRef(const EngineRef&) = delete;
    EngineRef& operator=(const EngineRef&) = delete;

    ULONG Reset() {
        ULONG n = 0;
        if (m_p) n = m_p->Release();
        m_p = nullptr;
        return n;
    }
    ITAVREngine* operator->() const { return m_p; }
    ITAVREngine* get() const { return m_p; }
    // Gives up the reference without releasing it (a test released it some other way).
    ITAVREngine* Detach() {
        ITAVREngine* p = m_p;
        m_p = nullptr;
        return p;
    }

private:
    ITAVREngine* m_p = nullptr;
};

// A text as a JSON string, quotes included: Windows paths hold backslashes.
inline std::string JsonString(const std::string& str) {
    std::string out = "\"";
    for (char c : str) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Loads a task list and waits for the load to be reported; returns the reported count.
inline uintptr_t LoadList(ITAVREngine* pEngine, RecordingCallback& cb, const std::string& strList) {
    size_t nBefore = cb.EventsOf(EVT_LOAD_RESULT).size();
    EXPECT_EQ(S_OK, pEngine->LoadTaskList(strList.c_str(), static_cast<uint32_t>(strList.size() + 1)));
    EXPECT_TRUE(cb.WaitForCount(EVT_LOAD_RESULT, nBefore + 1));
    std::vector<Notification> v = cb.EventsOf(EVT_LOAD_RESULT);
    if (v.size() <= nBefore) return ~uintptr_t(0);
    EXPECT_EQ(S_OK, v[nBefore].hr);
    return v[nBefore].nParam1;
}

inline std::vector<uint32_t> TaskIds(ITAVREngine* pEngine) {
    std::vector<uint32_t> ids;
    uint32_t nCount = 0;
    EXPECT_EQ(S_OK, pEngine->GetTaskCount(&nCount));
    for (uint32_t i = 0; i < nCount; ++i) {
        uint32_t id = 0;
        EXPECT_EQ(S_OK, pEngine->GetTaskIdAt(i, &id));
        ids.push_back(id);
    }
    return ids;
}

inline std::wstring TaskString(ITAVREngine* pEngine, uint32_t nTaskId, uint32_t nPropId) {
    void* pv = nullptr;
    if (pEngine->GetTaskInfo(nTaskId, &pv) != S_OK || pv == nullptr) return L"<no task>";
    auto* pInfo = static_cast<ITAVRETaskInfo*>(pv);
    uint32_t cch = 0;
    std::wstring str;
    if (pInfo->GetPropStringLength(nPropId, &cch) == S_OK && cch > 0) {
        str.resize(cch);
        if (pInfo->GetPropString(nPropId, &str[0], &cch) == S_OK) str.resize(cch);
    }
    pInfo->Release();
    return str;
}

inline uint32_t TaskUInt32(ITAVREngine* pEngine, uint32_t nTaskId, uint32_t nPropId) {
    void* pv = nullptr;
    if (pEngine->GetTaskInfo(nTaskId, &pv) != S_OK || pv == nullptr) return 0xFFFFFFFF;
    auto* pInfo = static_cast<ITAVRETaskInfo*>(pv);
    uint32_t v = 0xFFFFFFFF;
    pInfo->GetPropUInt32(nPropId, &v);
    pInfo->Release();
    return v;
}

// Posts a start of no task and waits for its result: the manager has finished every
// command posted before it and sent their notifications.
inline void Fence(ITAVREngine* pEngine, RecordingCallback& cb) {
    constexpr uint32_t kNoTask = 0xFFFFFFFFu;
    auto answers = [&cb] {
        size_t n = 0;
        for (const Notification& e : cb.EventsOf(EVT_START_RESULT)) n += e.nParam1 == kNoTask;
        return n;
    };
    const size_t nBefore = answers();
    ASSERT_EQ(S_OK, pEngine->StartTask(kNoTask));
    ASSERT_TRUE(WaitUntil([&] { return answers() > nBefore; }, kWait)) << "the manager answers a start of no task";
}

// The manager sends a command's last notification just before it finishes the command;
// Uninit right then counts as "busy" (the quit command is not executed). Tests of the
// idle case wait until the thread that sent the command's last notification (the
// manager) is blocked again, which after that notification is only its command wait.
void LetManagerGoIdle(const Notification& lastOfCommand);

// Threads of this process whose name is the manager thread's.
int CountManagerThreads();

// An engine with fast waits, a folder and a recording callback; the engine is released
// and the logger emptied after each test.
class EngineTest : public ::testing::Test {
protected:
    void TearDown() override {
        engine.Reset();
        ResetLoggerForTest();
    }
    TestServices services;
    TempDir dir;
    RecordingCallback cb;
    EngineRef engine;
};

}  // namespace enginetest
