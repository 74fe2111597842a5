// The smallest host, through the C++ layer: downloads one URL into a folder, checking an
// MD5 when one is given.
//
//   easy_host URL FOLDER [MD5]
//
// Build: g++ -std=c++17 easy_host.cpp $(pkg-config --cflags --libs tavre) -pthread
#include <tavre/tavre.hpp>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: easy_host URL FOLDER [MD5]\n");
        return 2;
    }
    tavre::EventQueue events;  // declared first, so it outlives the engine that fills it
    tavre::Engine engine = tavre::Engine::Create();
    uint32_t id = 0;
    // A cause that waiting cannot mend (a 404, a bad certificate) ends the add at once.
    if (engine) engine.SetOption(OPT_FAIL_PERMANENT_AT_ONCE, 1);
    if (!engine || FAILED(engine.Init(argv[2], events.AsCallback())) ||
        FAILED(engine.AddTask(argv[1], &id, argc > 3 ? argv[3] : ""))) {
        std::fprintf(stderr, "cannot start the engine\n");
        return 1;
    }
    for (tavre::Event e;;) {
        tavre::Task task = engine.GetTask(id);  // empty until the add has run
        if (!events.Wait(e, std::chrono::seconds(1))) {
            if (task) std::printf("  %lld of %lld bytes\n", (long long)task.DownloadedBytes(),
                                  (long long)task.FileSize());
        } else if (e.TaskId() != id || e.IsPartMessage()) {
            continue;
        } else if (e.event == EVT_TASK_READY) {
            engine.StartTask(id);  // the engine never starts a task by itself
        } else if (e.event == EVT_STATUS_CHANGED && e.param2 == TASK_STATUS_COMPLETE) {
            std::printf("saved %s/%s\n", task.FilePath().c_str(), task.FileName().c_str());
            return 0;
        } else if ((e.event == EVT_STATUS_CHANGED && e.param2 == TASK_STATUS_ERROR) ||
                   (e.event == EVT_START_RESULT && FAILED(e.result))) {
            // The event carries the cause (an add that failed has no record afterwards).
            const std::string cause = !e.failure.cause.empty() ? e.failure.cause : task.FailureCause().cause;
            std::fprintf(stderr, "failed: %s%s%s\n", tavre::ResultText(e.result).c_str(), cause.empty() ? "" : ": ",
                         cause.c_str());
            return 1;
        }
    }
}
