// The JSON task list as the session file keeps it.
//
// A task saved while it was running carries the status "Downloading", and the engine
// starts a task in that state as if it were already running (it does nothing). Lists
// are therefore normalised before they are saved and again before they are loaded:
// "Downloading" becomes "Pause", which resumes from the saved part positions.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// A task the host asked for that the engine has not created yet (its add is still
// being tried when the run ends).
struct PendingTask {
    std::string url;
    std::string folder;
    std::string fileName;  // empty: from the URL
    std::string md5;
};

class TaskListText {
public:
    // Checks that text is a task list (a JSON array, an object of tasks, or null) and
    // gives the normalised text in out; false with error otherwise.
    static bool Normalize(const std::string& text, std::string& out, std::string& error);
    // The list with a fresh task object appended for each pending task, so a resumed
    // session creates it (nParts parts, nothing written yet).
    static std::string WithPending(const std::string& list, const std::vector<PendingTask>& pending, uint32_t nParts);
    // The number of task objects in a list that Normalize accepted.
    static size_t CountTasks(const std::string& text);
};
