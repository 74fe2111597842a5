// Downloads one file from its URL and mirrors through the engine's interface and prints
// the wall time (from the start to the complete status) and the sources' fate.
//
//   bench_mirrors FOLDER PARTS CAP URL [MIRROR...]
#include "tavre/tavre.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

// Runs one task in two waits on a shared condition variable. The engine's callback records
// readiness and the final status under the mutex; main waits for ready, starts the clock and the
// task, then waits for the end. The time spent adding the task is thus left out of the result.
int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s FOLDER PARTS CAP URL [MIRROR...]\n", argv[0]);
        return 2;
    }
    // The callback holds references to these locals; declared before the engine, they are
    // destroyed after it.
    std::mutex mutex;
    std::condition_variable cv;
    bool bReady = false, bDone = false;
    HRESULT hrEnd = S_OK;
    int64_t nStatus = 0;
    tavre::Engine engine = tavre::Engine::Create();
    if (!engine) return 1;
    engine.SetOption(OPT_PART_COUNT, static_cast<uintptr_t>(std::strtoul(argv[2], nullptr, 10)));
    engine.SetOption(OPT_MIRROR_PARTS, static_cast<uintptr_t>(std::strtoul(argv[3], nullptr, 10)));
    engine.SetOption(OPT_REACHABILITY_PINGS, 0);
    // As tavre-get runs the engine: idle parts take over tails.
    engine.SetOption(OPT_TAIL_TAKEOVER, 1);
    const HRESULT hrInit = engine.Init(argv[1], [&](const tavre::Event& e) {
        std::lock_guard<std::mutex> lock(mutex);
        if (e.event == EVT_TASK_READY) bReady = true;
        if (e.event == EVT_SOURCE_DROPPED) std::fprintf(stderr, "dropped: %s\n", e.text.c_str());
        // A status at or above TASK_STATUS_COMPLETE ends the run, failures included; nStatus tells
        // them apart after the wait.
        if (e.event == EVT_STATUS_CHANGED && e.param2 >= TASK_STATUS_COMPLETE) {
            bDone = true;
            nStatus = e.param2;
            hrEnd = e.result;
        }
        cv.notify_all();
    });
    if (FAILED(hrInit)) return 1;
    tavre::Engine::Sources sources;
    sources.url = argv[4];
    // With only FOLDER PARTS CAP URL given, argc is 5 and the mirror list stays empty.
    for (int i = 5; i < argc; ++i) sources.mirrors.push_back(argv[i]);
    uint32_t id = 0;
    if (FAILED(engine.AddTask(sources, &id))) return 1;
    {
        std::unique_lock<std::mutex> lock(mutex);
        // bDone ends this wait too: a task that fails while being added may never become ready,
        // and main would block here forever.
        cv.wait(lock, [&] { return bReady || bDone; });
        if (bDone) {
            std::fprintf(stderr, "add failed: 0x%08X\n", static_cast<unsigned>(hrEnd));
            return 1;
        }
    }
    const auto t0 = std::chrono::steady_clock::now();
    engine.StartTask(id);
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The flag is tested before sleeping, so an end reported between StartTask and this lock
        // is not missed.
        cv.wait(lock, [&] { return bDone; });
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    tavre::Task task = engine.GetTask(id);
    if (nStatus != TASK_STATUS_COMPLETE) {
        std::fprintf(stderr, "download ended with status %lld, 0x%08X\n", static_cast<long long>(nStatus),
                     static_cast<unsigned>(hrEnd));
        return 1;
    }
    std::printf("bytes=%lld wall_s=%.3f sources=%u\n", static_cast<long long>(task.FileSize()), wall,
                task.SourceCount());
    return 0;
}
