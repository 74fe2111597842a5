// Times what tavre-get does with a session file of N tasks before the engine sees it:
// the parse and checks of every task, the choice of names, the list it loads.
//
//   bench_session_load FOLDER N...
//
// FOLDER must exist (the names are looked up there); prints one line per N.
#include "session/SessionTasks.h"
#include "session/TaskListText.h"

#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string SessionOf(const std::string& folder, unsigned n) {
    Json::Value all(Json::arrayValue);
    for (unsigned i = 0; i < n; ++i) {
        const std::string name = "file-" + std::to_string(i) + ".bin";
        Json::Value one =
            TaskListText::ProbedTaskList({"http://127.0.0.1:9/" + name, folder, name, ""}, 100000000, true, 10);
        all.append(one[0]);
    }
    return TaskListText::ToText(all);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_session_load FOLDER N...\n");
        return 2;
    }
    const std::string folder = argv[1];
    for (int i = 2; i < argc; ++i) {
        const auto n = static_cast<unsigned>(std::strtoul(argv[i], nullptr, 10));
        const std::string text = SessionOf(folder, n);
        const auto start = std::chrono::steady_clock::now();
        Json::Value root;
        std::string error;
        TargetNames names(false);
        SessionPlan plan;
        if (!TaskListText::NormalizeValue(text, root, error) ||
            SessionTasks::Prepare(root, {folder}, names, plan, error) != SessionVerdict::Ok) {
            std::fprintf(stderr, "refused: %s\n", error.c_str());
            return 1;
        }
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::printf("%u tasks (%zu bytes): %.0f ms, %.1f us per task, %zu to load\n", n, text.size(), ms,
                    1000.0 * ms / n, plan.nLoad);
    }
    return 0;
}
