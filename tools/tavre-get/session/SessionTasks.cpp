/*
 * Turns a saved task list into a plan for continuing it: tasks to load, downloads to add afresh,
 * folders in use and notes. The first pass checks the URL, folder and name of each task and
 * refuses the whole list at the first problem, before a name is claimed. The second claims the
 * names of finished files, then settles a name for each unfinished task that was probed. Prepare
 * uses up the parsed list it is given, because the tasks are moved into the load text.
 */
#include "session/SessionTasks.h"

#include "session/TaskListText.h"
#include "cli/UrlCheck.h"
#include "os/PathForm.h"

#include <json/json.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace {

namespace fs = std::filesystem;

std::string Text(const Json::Value& task, const char* key) {
    const Json::Value& v = task[key];
    return v.isString() ? v.asString() : std::string();
}

// The text values of the task's "Custom" entries (objects of one member each); others are skipped.
CustomValues CustomOf(const Json::Value& task) {
    CustomValues values;
    const Json::Value& custom = task["Custom"];
    if (!custom.isArray()) return values;
    for (const Json::Value& entry : custom) {
        if (!entry.isObject() || entry.size() != 1) continue;
        const std::string key = entry.getMemberNames().front();
        if (entry[key].isString()) values.emplace_back(key, entry[key].asString());
    }
    return values;
}

int64_t Number(const Json::Value& v) {
    if (v.isString()) return std::strtoll(v.asString().c_str(), nullptr, 10);
    if (v.isIntegral()) return v.asInt64();
    return 0;
}

// A task the engine never probed: its add was still being tried when the list was saved.
bool NeverProbed(const Json::Value& task) {
    // Without a file name there is nothing on disk to continue, whatever the status says.
    if (Text(task, "FileName").empty()) return true;
    if (Text(task, "Status") != "Waiting" || Number(task["FileSize"]) != 0 || Number(task["CompleteBytes"]) != 0)
        return false;
    // One part with a write offset other than 0 is enough to count the task as started, even while
    // both totals are still 0.
    for (const Json::Value& offset : task["WriteOffset"]) {
        if (Number(offset) != 0) return false;
    }
    return true;
}

// Walks the elements after the root and refuses ".", ".." and empty ones, so that comparing
// folders as text means something. "/a/b/" passes, since the empty element at the very end is
// allowed; "/a//b" and "/a/../b" do not.
bool IsNormalAbsolute(const std::string& path) {
    const size_t root = PathForm::RootLength(path);
    if (root == 0) return false;
    size_t start = root;
    while (start <= path.size()) {
        size_t end = path.find_first_of(PathForm::Separators(), start);
        if (end == std::string::npos) end = path.size();
        const std::string element = path.substr(start, end - start);
        if (element == "." || element == ".." || (element.empty() && end != path.size())) return false;
        start = end + 1;
    }
    return true;
}

// Stops at the root's length, so a path that is nothing but a root keeps its separator.
std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > PathForm::RootLength(path) && PathForm::IsSeparator(path.back())) path.pop_back();
    return path;
}

std::string Describe(unsigned index, const std::string& url) {
    return "task " + std::to_string(index) + " (" + UrlCheck::Masked(url) + ")";
}

// Pass one: everything that refuses the file, before any file is touched.
bool CheckTask(const Json::Value& task, unsigned index, const std::vector<std::string>& folders,
               std::string& url, std::string& error) {
    // On success url holds the form UrlCheck made of the given one, and the caller stores it in
    // the task. Messages show the masked URL, and index counts from 1.
    const std::string given = Text(task, "DownloadUrl");
    const std::string urlProblem = UrlCheck::Prepare(given, url);
    if (!urlProblem.empty()) {
        error = Describe(index, given) + ": " + urlProblem;
        return false;
    }
    // Text reads a value of the wrong type as empty, so the types are checked first: a number as
    // file name would otherwise pass for a task that has no name yet. Null is allowed for just
    // that case.
    if (!task["FilePath"].isString() || (!task["FileName"].isString() && !task["FileName"].isNull())) {
        error = Describe(index, given) + ": its folder or file name is not a text";
        return false;
    }
    const std::string folderProblem = SessionTasks::FolderProblem(Text(task, "FilePath"), folders);
    if (!folderProblem.empty()) {
        error = Describe(index, given) + " would be saved outside its download folder: " + folderProblem;
        return false;
    }
    const std::string name = Text(task, "FileName");
    const std::string nameProblem = name.empty() ? std::string() : SessionTasks::NameProblem(name);
    if (!nameProblem.empty()) {
        error = Describe(index, given) + " would be saved outside its download folder: " + nameProblem;
        return false;
    }
    return true;
}

} // namespace

// An empty result means the folder is allowed. With no allowed folders, every folder is refused.
std::string SessionTasks::FolderProblem(const std::string& folder, const std::vector<std::string>& folders) {
    if (!IsNormalAbsolute(folder)) return "'" + folder + "' is not a plain absolute folder";
    const std::string wanted = WithoutTrailingSlash(folder);
    for (const std::string& allowed : folders) {
        if (WithoutTrailingSlash(allowed) == wanted) return std::string();
        std::error_code ec;
        // Catches the same folder reached by another spelling, such as a symbolic link. The
        // comparison as text above comes first because this one needs the folder to exist; an
        // error here counts as different.
        if (fs::equivalent(fs::u8path(allowed), fs::u8path(wanted), ec) && !ec) return std::string();
    }
    std::string list;
    for (const std::string& allowed : folders) list += (list.empty() ? "" : " or ") + allowed;
    return "'" + folder + "' is not the download folder (" + list + "; give it with -d to resume there)";
}

std::string SessionTasks::NameProblem(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return "the file name '" + name + "' is not a file name";
    for (char c : name) {
        // Without the cast, the bytes of a UTF-8 name from 0x80 up would be negative where char is
        // signed, and would be refused as control characters.
        const auto u = static_cast<unsigned char>(c);
        // Both separators are refused on every platform, so a list cannot carry a path that means
        // something on another one.
        if (c == '/' || c == '\\') return "the file name '" + name + "' holds a path separator";
        // The name is left out of this message, which keeps its control characters off the screen.
        if (u < 0x20 || u == 0x7F) return "the file name holds a control character";
    }
    return std::string();
}

SessionVerdict SessionTasks::Prepare(const std::string& text, const std::vector<std::string>& folders,
                                     TargetNames& names, SessionPlan& plan, std::string& error) {
    plan = SessionPlan();
    Json::Value root;
    if (!TaskListText::Parse(text, root, error)) return SessionVerdict::Refused;
    return Prepare(root, folders, names, plan, error);
}

SessionVerdict SessionTasks::Prepare(Json::Value& root, const std::vector<std::string>& folders, TargetNames& names,
                                     SessionPlan& plan, std::string& error) {
    plan = SessionPlan();
    std::vector<Json::Value*> tasks;
    // The pointers stay valid because root neither gains nor loses an element below; values are
    // changed in place. This works for a list held as an array or as an object.
    for (Json::Value& task : root) tasks.push_back(&task);

    for (size_t i = 0; i < tasks.size(); ++i) {
        std::string url;
        if (!CheckTask(*tasks[i], static_cast<unsigned>(i + 1), folders, url, error)) return SessionVerdict::Refused;
        (*tasks[i])["DownloadUrl"] = url;
    }

    // Pass two: names. Finished files keep theirs; the others must not land on them.
    for (Json::Value* task : tasks) {
        if (Text(*task, "Status") == "Complete") names.Claim(Text(*task, "FilePath"), Text(*task, "FileName"));
    }
    std::vector<Json::Value*> toLoad;
    for (Json::Value* task : tasks) {
        const std::string folder = Text(*task, "FilePath");
        if (Text(*task, "Status") == "Complete") {
            // Finished tasks are loaded too, in their old order among the others, but their
            // folders do not enter plan.folders.
            toLoad.push_back(task);
            continue;
        }
        plan.folders.insert(folder);
        if (NeverProbed(*task)) {
            // Goes to the caller as a new download instead of into the load text, so a list of
            // such tasks alone ends with nLoad 0.
            plan.adds.push_back({Text(*task, "DownloadUrl"), folder, Text(*task, "FileName"), Text(*task, "MD5"),
                                 CustomOf(*task)});
            continue;
        }
        const std::string name = Text(*task, "FileName");
        std::string note;
        const std::string chosen = names.ForResumed(folder, name, note);
        // An empty name means none could be settled, and note then holds the reason. Otherwise a
        // note is a message for the user, and the name may differ from the saved one.
        if (chosen.empty()) {
            error = note;
            return SessionVerdict::Failed;
        }
        if (!note.empty()) plan.notes.push_back(note);
        if (chosen != name) {
            (*task)["FileName"] = chosen;
            plan.bRenamed = true;
        }
        toLoad.push_back(task);
    }
    // Must come before the moves below, which leave the tasks in root empty. It holds the full
    // list with the new names, including the tasks that went to plan.adds.
    if (plan.bRenamed) plan.fileText = TaskListText::ToText(root);
    // Moved, not copied: a large session is not held twice.
    Json::Value load(Json::arrayValue);
    for (Json::Value* task : toLoad) load.append(std::move(*task));
    plan.nLoad = load.size();
    plan.loadText = plan.nLoad ? TaskListText::ToText(load) : std::string("null\n");
    return SessionVerdict::Ok;
}
