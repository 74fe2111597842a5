// The control files of a run without a session file, one per download placed in its
// folder (see ControlFile). At the start it finds the control files of the requests
// and turns them into tasks to load; while the run goes it keeps each file in step
// with its task's record; a task that is complete takes its file along.
#pragma once
#include "session/ControlFile.h"
#include "types/DownloadRequest.h"
#include "session/SessionTasks.h"
#include "run/TargetNames.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

// What the control files found at the start give the run.
struct ControlResume {
    std::string loadText = "null\n";           // the tasks to load
    size_t nLoad = 0;
    std::vector<DownloadRequest> remaining;    // requests without a control file
    std::vector<std::string> notes;            // for the screen
};

enum class ControlVerdict { Ok, Busy, Failed };

class ControlFileSet {
public:
    // Looks in folder for the control file of each request. A file made for another
    // request (URL, name or MD5), for another name, or that cannot be used is not
    // taken (its name stays taken for new downloads). Busy: another run holds one;
    // Failed: a file could not be moved. error says which.
    ControlVerdict Prepare(const std::string& folder, const std::vector<DownloadRequest>& requests,
                           TargetNames& names, ControlResume& out, std::string& error);
    // A download placed at folder/name: its control file, locked and written now so
    // that its temporary file never exists without it.
    bool Create(const std::string& folder, const std::string& name, const std::string& list, std::string& error);
    // The same for a list built here, whose text needs no normalising.
    bool Create(const std::string& folder, const std::string& name, const Json::Value& list, std::string& error);
    // Writes each control file whose task changed in the engine's list; removes the
    // files of complete tasks. Gives the errors to show (each once until a write works).
    std::vector<std::string> Save(const std::string& list);
    // The task saved as path is complete.
    void Remove(const std::string& targetPath);
    // The task saved as targetPath is being checked, or failed its check: its control file
    // keeps what it holds (list, when not empty, replaces it), and saves of the engine's
    // list, in which the task is complete, no longer touch it.
    void Freeze(const std::string& targetPath, const Json::Value& list, std::string& error);
    // The control files still there, their locks let go.
    std::vector<std::string> ReleaseAll();
    bool Empty() const { return m_files.empty(); }

private:
    bool CreateNormal(const std::string& folder, const std::string& name, const std::string& normal,
                      std::string& error);
    struct Kept {
        std::unique_ptr<ControlFile> file;
        bool bErrorShown = false;
        bool bFrozen = false;
    };

    std::map<std::string, Kept> m_files;  // by target path
};
