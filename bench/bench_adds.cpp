// Adds several URLs to one engine, starts each as soon as it is ready, and prints the
// seconds until every URL that can be fetched is complete. A first URL that nothing
// answers shows whether its retries hold up the others.
//
//   bench_adds PARALLEL FOLDER URL...
//
// PARALLEL is OPT_PARALLEL_ADDS (0: one add at a time). A URL "-" stands for one whose
// port refuses every connection; it is not waited for.
#include <tavre/tavre.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

class Callback final : public ITAVREngineCallback {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = riid == IID_IUnknown ? this : nullptr;
        if (!*ppv) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE OnNotify(uint32_t nEvent, uintptr_t nParam1, int64_t nParam2, HRESULT) override {
        const auto id = static_cast<uint32_t>(nParam1);
        if (nEvent == EVT_TASK_READY && pEngine) pEngine->StartTask(id);  // posts only
        if (nEvent == EVT_STATUS_CHANGED && nParam2 >= TASK_STATUS_COMPLETE) {
            std::lock_guard<std::mutex> lock(mutex);
            (nParam2 == TASK_STATUS_COMPLETE ? done : failed).insert(id);
            cv.notify_all();
        }
        return S_OK;
    }
    ITAVREngine* pEngine = nullptr;
    std::mutex mutex;
    std::condition_variable cv;
    std::set<uint32_t> done, failed;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_adds PARALLEL FOLDER URL...\n");
        return 2;
    }
    const uintptr_t nParallel = std::strtoul(argv[1], nullptr, 10);
    const std::string folder = argv[2];
    void* pv = nullptr;
    if (FAILED(CreateTAVRE(&pv))) return 1;
    auto* pEngine = static_cast<ITAVREngine*>(pv);
    Callback cb;
    cb.pEngine = pEngine;
    pEngine->SetOption(OPT_PARALLEL_ADDS, nParallel);
    pEngine->SetOption(OPT_CONNECTIONS_PER_DOWNLOAD, 1);
    if (FAILED(pEngine->Init(std::wstring(folder.begin(), folder.end()).c_str(), &cb))) return 1;

    const auto started = Clock::now();
    std::set<uint32_t> wanted;
    for (int i = 3; i < argc; ++i) {
        std::string url = argv[i];
        const bool bUnreachable = url == "-";
        if (bUnreachable) url = "http://127.0.0.1:1/unreachable.bin";
        uint32_t id = 0;
        pEngine->AddTask(std::wstring(url.begin(), url.end()).c_str(), L"", L"", &id);
        if (!bUnreachable) wanted.insert(id);
    }
    bool bAll = true;
    {
        std::unique_lock<std::mutex> lock(cb.mutex);
        cb.cv.wait_for(lock, std::chrono::minutes(5), [&] {
            for (uint32_t id : wanted)
                if (!cb.done.count(id) && !cb.failed.count(id)) return false;
            return true;
        });
        for (uint32_t id : wanted) bAll = bAll && cb.done.count(id) != 0;
    }
    const double dSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    pEngine->Uninit();
    pEngine->Release();
    if (!bAll) {
        std::fprintf(stderr, "bench_adds: not every download completed\n");
        return 1;
    }
    std::printf("%.3f\n", dSeconds);
    return 0;
}
