// The task list a host hands back to the engine (LoadTaskList): any text must end in one
// load result, never a hang or a crash, and the list the engine writes back loads into
// the same list again.
#include "CZQDownloader/CZQDownloadMgr.h"
#include "tavre/tavre.h"

#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Long enough for any load; a missing result is reported as a hang.
constexpr std::chrono::seconds kWait{10};

class LoadWaiter final : public ITAVREngineCallback {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown) return E_NOINTERFACE;
        *ppv = static_cast<IUnknown*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }  // lives as long as the process
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE OnNotify(uint32_t nEvent, uintptr_t nParam1, int64_t, HRESULT hrResult) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (nEvent == EVT_START_RESULT) {
            ++m_nFences;
            m_cv.notify_all();
            return S_OK;
        }
        if (nEvent != EVT_LOAD_RESULT) return S_OK;
        ++m_nResults;
        m_nCount = nParam1;
        m_hr = hrResult;
        m_cv.notify_all();
        return S_OK;
    }

    // The result of the load posted after nBefore results had arrived.
    bool Wait(int nBefore, HRESULT* phr, uintptr_t* pnCount) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(lock, kWait, [&] { return m_nResults > nBefore; })) return false;
        *phr = m_hr;
        *pnCount = m_nCount;
        return true;
    }
    int Results() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nResults;
    }
    // The result of a start posted after nBefore of them: the commands before it are done.
    bool WaitFence(int nBefore) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, kWait, [&] { return m_nFences > nBefore; });
    }
    int Fences() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nFences;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_nResults = 0;
    int m_nFences = 0;
    uintptr_t m_nCount = 0;
    HRESULT m_hr = S_OK;
};

struct Engine {
    ITAVREngine* pEngine = nullptr;
    LoadWaiter callback;
    std::wstring strFolder;
};

Engine& TheEngine() {
    static Engine* s_pEngine = [] {
        auto* p = new Engine;
        void* pv = nullptr;
        if (FAILED(CZQDownloadMgr::Create(&pv))) std::abort();
        p->pEngine = static_cast<ITAVREngine*>(pv);
        // Loading touches no file; Init only needs a folder that exists.
        const char* pszTmp = std::getenv("TMPDIR");
        std::string strTemplate = std::string(pszTmp && *pszTmp ? pszTmp : "/tmp") + "/tavre-fuzz-XXXXXX";
        if (mkdtemp(&strTemplate[0]) == nullptr) std::abort();
        for (char c : strTemplate) p->strFolder.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
        return p;
    }();
    return *s_pEngine;
}

// Loads the text (passed with its terminator, as hosts do) and returns the result.
HRESULT Load(Engine& e, const std::string& strText, uintptr_t* pnCount) {
    const int nBefore = e.callback.Results();
    if (FAILED(e.pEngine->LoadTaskList(strText.c_str(), static_cast<uint32_t>(strText.size() + 1)))) std::abort();
    HRESULT hr = S_OK;
    if (!e.callback.Wait(nBefore, &hr, pnCount)) {
        std::fprintf(stderr, "LoadTaskList sent no result within %lld s\n", static_cast<long long>(kWait.count()));
        std::abort();
    }
    // The load has notified but may still be freeing what it read: a start of no task, which
    // runs after it, tells when it is over, so the leak check never sees it half done.
    const int nFences = e.callback.Fences();
    if (FAILED(e.pEngine->StartTask(0xFFFFFFFFu)) || !e.callback.WaitFence(nFences)) std::abort();
    return hr;
}

std::string TaskListText(Engine& e) {
    uint32_t cb = 0;
    if (e.pEngine->GetTaskList(LIST_FORMAT_JSON, nullptr, &cb) != S_OK) std::abort();
    std::vector<unsigned char> buffer(cb);
    if (e.pEngine->GetTaskList(LIST_FORMAT_JSON, buffer.data(), &cb) != S_OK) std::abort();
    return std::string(buffer.begin(), buffer.begin() + cb);
}

uint32_t TaskCount(Engine& e) {
    uint32_t n = 0;
    if (e.pEngine->GetTaskCount(&n) != S_OK) std::abort();
    return n;
}

void Restart(Engine& e) {
    e.pEngine->Uninit();
    if (e.pEngine->Init(e.strFolder.c_str(), &e.callback) != S_OK) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData) {
    Engine& e = TheEngine();
    Restart(e);
    // The engine reads up to the first zero byte.
    const std::string strText(reinterpret_cast<const char*>(pData), cbData);
    uintptr_t nCount = 0;
    if (FAILED(Load(e, strText.c_str(), &nCount))) {
        if (TaskCount(e) != 0) std::abort();  // a refused list adds no task
        return 0;
    }
    if (nCount != TaskCount(e)) std::abort();
    const std::string strSaved = TaskListText(e);

    Restart(e);
    uintptr_t nAgain = 0;
    if (Load(e, strSaved, &nAgain) != S_OK || nAgain != nCount) {
        std::fprintf(stderr, "the engine's own list loads as %lu tasks instead of %lu:\n%s", nAgain, nCount,
                     strSaved.c_str());
        std::abort();
    }
    if (TaskListText(e) != strSaved) {
        std::fprintf(stderr, "the engine's own list changes when loaded again:\n%s%s", strSaved.c_str(),
                     TaskListText(e).c_str());
        std::abort();
    }
    return 0;
}
