// What a run does with the tasks of a session file before the engine sees them. A
// session file can be old, damaged or edited by hand, so nothing in it is trusted:
// every task must be saved inside a download folder of the run under a plain file
// name, and its URL must be one the engine can take (else the whole file is refused and
// left as it is). A task whose file name is taken by a file it did not write moves to
// a free name. A task the engine never created (its add was still being tried when the
// session was saved) is added again instead of loaded.
#pragma once
#include "run/TargetNames.h"
#include "session/TaskListText.h"

#include <json/value.h>

#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

// A task to add through AddTask, saved into its own folder.
struct SessionAdd {
    std::string url;
    std::string folder;
    std::string fileName;  // empty: from the URL
    std::string md5;
    CustomValues custom;   // the host's values it carried
};

struct SessionPlan {
    std::string loadText;            // the tasks to load; "null" when none
    size_t nLoad = 0;
    std::vector<SessionAdd> adds;    // tasks to add again
    std::vector<std::string> notes;  // what was renamed, for the screen
    std::set<std::string> folders;   // folders of the tasks still to download
    std::string fileText;            // the whole session after the renames (only when bRenamed)
    bool bRenamed = false;           // a task moved: fileText must be saved before the load
};

enum class SessionVerdict { Ok, Refused, Failed };

class SessionTasks {
public:
    // text: a list TaskListText::Normalize accepted. folders: where tasks may be saved.
    // Refused: the file is unusable (error says which task and why), nothing was
    // touched. Failed: a file could not be renamed (error says which).
    static SessionVerdict Prepare(const std::string& text, const std::vector<std::string>& folders,
                                  TargetNames& names, SessionPlan& plan, std::string& error);
    // The same for the list TaskListText::NormalizeValue made; root is changed.
    static SessionVerdict Prepare(Json::Value& root, const std::vector<std::string>& folders, TargetNames& names,
                                  SessionPlan& plan, std::string& error);
    // Empty when folder is one of folders; otherwise the reason.
    static std::string FolderProblem(const std::string& folder, const std::vector<std::string>& folders);
    // Empty when name is a plain file name; otherwise the reason.
    static std::string NameProblem(const std::string& name);
};
