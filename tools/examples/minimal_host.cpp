// A complete small host of the tavre engine: downloads one URL into a folder,
// optionally checking an MD5, and saves the task list next to the file.
//
//   minimal_host URL FOLDER [MD5]
//
// Build: g++ -std=c++17 minimal_host.cpp $(pkg-config --cflags --libs tavre) -pthread
#include <tavre/tavre.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>

namespace {

struct Event {
    uint32_t nEvent;
    uintptr_t nParam1;
    int64_t nParam2;
    HRESULT hr;
    std::string list;  // EVT_STOP_ALL_RESULT: the task list, copied
};

// OnNotify runs on the engine's threads, several at once: it only queues the event.
class Callback final : public ITAVREngineCallback {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = riid == IID_IUnknown ? this : nullptr;
        if (!*ppv) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = --m_refs;
        if (n == 0) delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE OnNotify(uint32_t nEvent, uintptr_t nParam1, int64_t nParam2, HRESULT hr) override {
        if (nEvent == EVT_PROGRESS || nEvent == EVT_MD5_PROGRESS) return S_OK;  // read the record instead
        Event e{nEvent, nParam1, nParam2, hr, std::string()};
        if (nEvent == EVT_STOP_ALL_RESULT && nParam1 != 0)  // the text lives only during this call
            e.list.assign(reinterpret_cast<const char*>(nParam1), static_cast<size_t>(nParam2));
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(std::move(e));
        m_cv.notify_one();
        return S_OK;
    }
    // The next event, or false after a second without one.
    bool Next(Event& e) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(lock, std::chrono::seconds(1), [this] { return !m_events.empty(); })) return false;
        e = std::move(m_events.front());
        m_events.pop_front();
        return true;
    }

private:
    ~Callback() = default;
    std::atomic<ULONG> m_refs{1};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Event> m_events;
};

std::wstring Wide(const char* text) {
    std::wstring out(std::mbstowcs(nullptr, text, 0) + 1, L'\0');
    out.resize(std::mbstowcs(&out[0], text, out.size()));
    return out;
}

void PrintProgress(ITAVREngine* engine, uint32_t id) {
    void* pv = nullptr;
    if (FAILED(engine->GetTaskInfo(id, &pv))) return;  // not in the table (yet)
    auto* info = static_cast<ITAVRETaskInfo*>(pv);
    int64_t done = 0, size = 0;
    info->GetPropInt64(PROP_DOWNLOADED_BYTES, &done);
    info->GetPropInt64(PROP_FILE_SIZE, &size);
    info->Release();
    if (size > 0) std::printf("  %lld of %lld bytes\n", static_cast<long long>(done), static_cast<long long>(size));
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: minimal_host URL FOLDER [MD5]\n");
        return 2;
    }
    std::setlocale(LC_ALL, "");  // for mbstowcs: the engine's wide texts hold code points
    const std::wstring url = Wide(argv[1]), folder = Wide(argv[2]), md5 = Wide(argc > 3 ? argv[3] : "");

    void* pv = nullptr;
    if (FAILED(CreateTAVRE(&pv))) return 1;
    ITAVREngine* engine = static_cast<ITAVREngine*>(pv);
    Callback* callback = new Callback;  // our reference; Init takes one of its own

    engine->SetOption(OPT_PART_COUNT, 4);
    // A cause that waiting cannot mend (a 404, a bad certificate) ends the add at once.
    engine->SetOption(OPT_FAIL_PERMANENT_AT_ONCE, 1);
    if (FAILED(engine->Init(folder.c_str(), callback))) {
        std::fprintf(stderr, "Init failed\n");
        return 1;
    }
    uint32_t id = 0;
    engine->AddTask(url.c_str(), md5.c_str(), L"", &id);  // returns at once; the outcome is notified

    int status = -1;
    while (status < 0) {
        Event e{};
        if (!callback->Next(e)) {
            PrintProgress(engine, id);
            continue;
        }
        if (e.nParam1 != id && e.nEvent != EVT_STOP_ALL_RESULT) continue;
        switch (e.nEvent) {
        case EVT_TASK_READY:  // created (probed, name known): start it
            engine->StartTask(id);
            break;
        case EVT_START_RESULT:  // a part's message carries a text address in nParam2
            if (e.nParam2 == 0 && FAILED(e.hr)) {
                std::fprintf(stderr, "start failed: 0x%08X\n", static_cast<unsigned>(e.hr));
                status = 1;
            }
            break;
        case EVT_MD5_BEGIN:
            std::printf("checking MD5...\n");
            break;
        case EVT_STATUS_CHANGED:
            if (e.nParam2 == TASK_STATUS_COMPLETE) {
                std::printf("complete\n");
                status = 0;
            } else if (e.nParam2 == TASK_STATUS_ERROR) {
                std::fprintf(stderr, "failed: 0x%08X\n", static_cast<unsigned>(e.hr));
                status = 1;
            }
            break;
        }
    }

    // Stop everything and keep the task list: LoadTaskList resumes from it later.
    engine->StopAllTasks(true);
    for (int idle = 0; idle < 60;) {
        Event e{};
        if (!callback->Next(e)) {
            ++idle;
            continue;
        }
        if (e.nEvent != EVT_STOP_ALL_RESULT) continue;
        const std::string path = std::string(argv[2]) + "/tasks.json";
        if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fwrite(e.list.data(), 1, e.list.size(), f);
            std::fclose(f);
        }
        break;
    }
    engine->Uninit();  // waits for the manager thread; never call it from OnNotify
    engine->Release();
    callback->Release();
    return status;
}
