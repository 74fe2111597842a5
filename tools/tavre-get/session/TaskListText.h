// The JSON task list as the session file keeps it.
//
// A task saved while it was running carries the status "Downloading", and the engine
// starts a task in that state as if it were already running (it does nothing). Lists
// are therefore normalised before they are saved and again before they are loaded:
// "Downloading" becomes "Pause", which resumes from the saved part positions.
#pragma once
#include <json/value.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// A task the host asked for that the engine has not created yet (its add is still
// being tried when the run ends).
struct PendingTask {
    std::string url;
    std::string folder;
    std::string fileName;  // empty: from the URL
    std::string md5;
};

// The host's values a task carries in the list ("Custom"), as key and value.
using CustomValues = std::vector<std::pair<std::string, std::string>>;

class TaskListText {
public:
    // Checks that text is a task list (a JSON array or an object of task objects, each
    // with a DownloadUrl, or null) and gives the normalised text in out; false with error
    // otherwise. Never throws, whatever the text (deep nesting included).
    static bool Normalize(const std::string& text, std::string& out, std::string& error);
    // The same, the list left parsed (a large session is not written and read again).
    static bool NormalizeValue(const std::string& text, Json::Value& root, std::string& error);
    // The JSON parse behind Normalize, for texts Normalize accepted.
    static bool Parse(const std::string& text, Json::Value& root, std::string& error);
    static std::string ToText(const Json::Value& root);
    // The list without the tasks whose FilePath is folder.
    static std::string WithoutFolder(const std::string& list, const std::string& folder);
    // The list with a fresh task object appended for each pending task, so a resumed
    // session creates it (nParts parts, nothing written yet).
    static std::string WithPending(const std::string& list, const std::vector<PendingTask>& pending, uint32_t nParts);
    // The same, pending[i] carrying custom[i] (none where custom is shorter).
    static std::string WithPending(const std::string& list, const std::vector<PendingTask>& pending, uint32_t nParts,
                                   const std::vector<CustomValues>& custom);
    // The one task in list saved as folder/fileName from url with md5, moved to
    // newFolder/newName, as a list of its own; false when the list has no such task.
    static bool MovedTask(const std::string& list, const std::string& folder, const std::string& fileName,
                          const std::string& url, const std::string& md5, const std::string& newFolder,
                          const std::string& newName, std::string& out);
    // A list of one probed task that has written nothing yet: a resume loads it (and finds
    // its temporary file its own) instead of adding it afresh.
    static std::string ProbedTask(const PendingTask& task, int64_t nFileSize, bool bSupportPartial, uint32_t nParts);
    // The same list before it becomes text; its text is already normal.
    static Json::Value ProbedTaskList(const PendingTask& task, int64_t nFileSize, bool bSupportPartial,
                                      uint32_t nParts);
    // The list with the tasks of each list in lists appended.
    static std::string Appended(const std::string& list, const std::vector<std::string>& lists);
    // The list holds a task saved as folder/fileName.
    static bool HasTask(const std::string& list, const std::string& folder, const std::string& fileName);
    // The list with the task saved at folder/fileName replaced by task; as it was without one.
    static std::string WithTaskReplaced(const std::string& list, const std::string& folder,
                                        const std::string& fileName, const Json::Value& task);
    // Tasks the engine leaves complete under their temporary name ("HostRenames", see
    // OPT_HOST_RENAMES) until tavre-get has checked and named the file. Such a task is
    // saved as paused, so that a resume checks and names it; once named(folder, name) it
    // is saved as a plain complete task.
    static std::string WithHeldAsPaused(const std::string& list,
                                        const std::function<bool(const std::string&, const std::string&)>& named);
    // The list with the tasks for which held(task) is true marked "HostRenames".
    static std::string WithHostRenames(const std::string& list, const std::function<bool(const Json::Value&)>& held);
    // The number of task objects in a list that Normalize accepted.
    static size_t CountTasks(const std::string& text);
};
