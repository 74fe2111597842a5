/*
 * Matches the control files found in a folder with the requests of a run, then keeps one locked
 * file per download in step with its task. Prepare runs first: a request whose record is usable
 * becomes text to load or a finished file, and the others go to remaining. Create adds files for
 * new downloads, Save rewrites them from the engine's list, and Remove or ReleaseAll ends them.
 * These share m_files, whose key is the joined folder and target name, so Save finds an entry by
 * rebuilding that key from a task's own fields. A frozen entry is passed over by Save but can
 * still be removed or released.
 */
#include "session/ControlFileSet.h"

#include "os/SessionFile.h"
#include "os/LocalFiles.h"
#include "text/AsciiText.h"
#include "session/TaskListText.h"
#include "cli/UrlCheck.h"

#include <json/json.h>

#include <algorithm>
#include <cstdlib>

namespace {

// A missing key and a value that is not a string both give an empty text. The lookup on a const
// value adds no member to the task.
std::string Text(const Json::Value& task, const char* key) {
    const Json::Value& v = task[key];
    return v.isString() ? v.asString() : std::string();
}

// The control files in folder, by name.
std::vector<std::string> ControlNames(const std::string& folder) {
    std::vector<std::string> names;
    for (const std::string& name : LocalFiles::Names(folder)) {
        if (ControlFile::TargetOf(name).empty()) continue;
        if (LocalFiles::IsRegular(TargetNames::Join(folder, name))) names.push_back(name);
    }
    // A fixed order makes runs repeatable: when two control files match one request, the first by
    // name that is accepted takes it, and the other finds the request already matched.
    std::sort(names.begin(), names.end());
    return names;
}

// The one task of a control file's text, when it is a well-formed file for targetName.
bool ParseTask(const std::string& raw, const std::string& targetName, Json::Value& task, std::string& text) {
    std::string error;
    Json::Value root;
    // text receives the normalised form, not the raw one; the later steps work on it, so a record
    // in an older layout is brought into shape once, here.
    if (!TaskListText::Normalize(raw, text, error) || !TaskListText::Parse(text, root, error)) return false;
    if (!root.isArray() || root.size() != 1) return false;
    task = root[0];
    // The record must name the same target as the control file's own name. A control file copied
    // or renamed by hand therefore matches nothing.
    return Text(task, "FileName") == targetName;
}

// URL and output name must agree to the letter, while the digests are hexadecimal text whose case
// carries no meaning: "AB12" and "ab12" are the same request.
bool SameRequest(const DownloadRequest& a, const DownloadRequest& b) {
    return a.url == b.url && a.output == b.output && AsciiText::EqualIgnoringCase(a.md5, b.md5) &&
           AsciiText::EqualIgnoringCase(a.checksum, b.checksum);
}

// The request of requests that a control file's text was made for, still unmatched.
bool MatchTask(const std::string& raw, const std::string& targetName, const std::vector<DownloadRequest>& requests,
               const std::vector<bool>& matched, std::string& text, DownloadRequest& tagged, size_t& index) {
    // text, tagged and index hold a usable result when this gives true; after a failed search
    // index equals requests.size() and must not be used. A record already marked Complete has
    // nothing left to continue and is turned down.
    Json::Value task;
    if (!ParseTask(raw, targetName, task, text) || !ControlFile::RequestOf(task, tagged) ||
        Text(task, "Status") == "Complete")
        return false;
    for (index = 0; index < requests.size(); ++index) {
        // Requests already matched are passed over, so with the same request given twice and one
        // control file, the first takes the file and the second stays a new download.
        if (!matched[index] && SameRequest(requests[index], tagged)) return true;
    }
    return false;
}

// The control file's download already took its name: the file there is the very one
// the record was marked with just before the rename.
bool AlreadySaved(const std::string& text, const std::string& folder, const std::string& targetPath,
                  int64_t& nSize) {
    Json::Value root;
    std::string error;
    if (!TaskListText::Parse(text, root, error) || !root.isArray() || root.size() != 1 ||
        !SessionTasks::FolderProblem(Text(root[0], "FilePath"), {folder}).empty())
        return false;
    const std::string mark = ControlFile::SavedAs(root[0]);
    // The empty test comes first because Identity can be empty too: an unmarked record would
    // otherwise equal a target that has no identity, and a download would count as saved.
    if (mark.empty() || mark != LocalFiles::Identity(targetPath)) return false;
    nSize = std::strtoll(Text(root[0], "FileSize").c_str(), nullptr, 10);
    return true;
}

// Adds the tasks of one control file's text to the combined list; text that does not parse adds
// nothing.
void Append(Json::Value& list, const std::string& text) {
    Json::Value root;
    std::string error;
    if (!TaskListText::Parse(text, root, error)) return;
    for (const Json::Value& task : root) list.append(task);
}

} // namespace

// Each control file passes the same gates in order: own file, matching request, lock, second match
// under the lock, already saved, and the session checks. A file turned down before its request is
// marked matched leaves that request to be downloaded afresh. Busy and Failed end the whole search
// at once, with error set and out filled just in part.
ControlVerdict ControlFileSet::Prepare(const std::string& folder, const std::vector<DownloadRequest>& requests,
                                       TargetNames& names, ControlResume& out, std::string& error) {
    out = ControlResume();
    std::vector<bool> matched(requests.size(), false);
    Json::Value load(Json::arrayValue);
    for (const std::string& controlName : ControlNames(folder)) {
        const std::string path = TargetNames::Join(folder, controlName);
        const std::string wantedName = ControlFile::TargetOf(controlName);
        std::string raw;
        std::string text;
        std::string why;
        DownloadRequest tagged;
        size_t index = 0;
        // Only the user's own file is read as a request: one another user (or a server,
        // through another program) put there may name any URL. Its name stays taken.
        if (!LockedFile::ReadOwn(path, raw, why)) {
            out.notes.push_back("the control file " + path + " is not used: " + why);
            continue;
        }
        if (!MatchTask(raw, wantedName, requests, matched, text, tagged, index)) continue;

        auto file = std::make_unique<ControlFile>(path);
        bool bBusy = false;
        int nHolder = 0;
        if (!file->Lock(bBusy, nHolder, error)) {
            // A lock that fails for another reason than a holder stops the run instead of being
            // noted and skipped. A holder number of 0 means the process is not known, hence the
            // vaguer wording below.
            if (!bBusy) return ControlVerdict::Failed;
            error = UrlCheck::Masked(tagged.url) + " is being downloaded by " +
                    (nHolder ? "process " + std::to_string(nHolder) : std::string("another process")) +
                    " (control file " + path + ")";
            return ControlVerdict::Busy;
        }
        // What counts is the file the lock holds, which may differ from the one read first.
        if (!file->ReadHeld(raw, why) || !MatchTask(raw, wantedName, requests, matched, text, tagged, index)) {
            file->Release();
            out.notes.push_back("the control file " + path + " changed while it was read; it is not used");
            continue;
        }
        const std::string target = TargetNames::Join(folder, wantedName);
        int64_t nSize = 0;
        // The run that marked the record ended after the rename but before it removed the control
        // file. The request is reported as saved, with its size, and is neither loaded nor added
        // again.
        if (AlreadySaved(text, folder, target, nSize)) {
            file->Remove();
            matched[index] = true;
            out.saved.emplace_back(target, nSize);
            continue;
        }
        SessionPlan plan;
        std::string problem;
        switch (SessionTasks::Prepare(text, {folder}, names, plan, problem)) {
        case SessionVerdict::Refused:
            out.notes.push_back("the control file " + path + " is not used: " + problem);
            continue;
        case SessionVerdict::Failed:
            error = problem;
            return ControlVerdict::Failed;
        case SessionVerdict::Ok:
            break;
        }
        if (plan.nLoad == 0) {
            // Saved before anything was written (a file of 0 bytes): nothing to continue, added afresh.
            file->Remove();
            // matched[index] is still false here, which is what sends the request on to remaining.
            continue;
        }
        matched[index] = true;
        out.notes.insert(out.notes.end(), plan.notes.begin(), plan.notes.end());
        std::string targetName = ControlFile::TargetOf(controlName);
        if (plan.bRenamed) {
            // The target name was taken meanwhile: the control file goes with the temporary file.
            Json::Value root;
            TaskListText::Parse(plan.fileText, root, problem);
            targetName = Text(root[0], "FileName");
            // The new control file is written before the old one is removed, so a failure in
            // between leaves a record on disk rather than none.
            if (!Create(folder, targetName, plan.fileText, error)) return ControlVerdict::Failed;
            file->Remove();
        } else {
            m_files[TargetNames::Join(folder, targetName)].file = std::move(file);
        }
        Append(load, plan.loadText);
    }
    for (size_t i = 0; i < requests.size(); ++i) {
        if (!matched[i]) out.remaining.push_back(requests[i]);
    }
    out.nLoad = load.size();
    if (out.nLoad) out.loadText = TaskListText::ToText(load);
    return ControlVerdict::Ok;
}

bool ControlFileSet::Create(const std::string& folder, const std::string& name, const std::string& list,
                            std::string& error) {
    std::string normal;
    return TaskListText::Normalize(list, normal, error) && CreateNormal(folder, name, normal, error);
}

bool ControlFileSet::Create(const std::string& folder, const std::string& name, const Json::Value& list,
                            std::string& error) {
    return CreateNormal(folder, name, TaskListText::ToText(list), error);
}

bool ControlFileSet::CreateNormal(const std::string& folder, const std::string& name, const std::string& normal,
                                  std::string& error) {
    const std::string key = TargetNames::Join(folder, name);
    const auto known = m_files.find(key);
    // A target already in the set is written through the lock it holds; making a second
    // ControlFile for the same path would try to lock it again.
    if (known != m_files.end()) return known->second.file->Write(normal, error);
    auto file = std::make_unique<ControlFile>(TargetNames::Join(folder, ControlFile::NameFor(name)));
    bool bBusy = false;
    int nHolder = 0;
    if (!file->Lock(bBusy, nHolder, error)) {
        if (bBusy) error = "the control file " + file->Path() + " is in use by process " + std::to_string(nHolder);
        return false;
    }
    if (!file->Write(normal, error)) {
        // The entry joins m_files after its first write has worked, so a failed one must let go of
        // its lock here.
        file->Release();
        return false;
    }
    m_files[key].file = std::move(file);
    return true;
}

// Goes by the tasks in the list, not by the control files: a file whose task is absent stays as it
// is. A list that cannot be normalised or parsed changes nothing and reports nothing.
std::vector<std::string> ControlFileSet::Save(const std::string& list) {
    std::vector<std::string> errors;
    Json::Value root;
    std::string error;
    std::string normal;
    if (m_files.empty() || !TaskListText::Normalize(list, normal, error) || !TaskListText::Parse(normal, root, error))
        return errors;
    for (const Json::Value& task : root) {
        const std::string key = TargetNames::Join(Text(task, "FilePath"), Text(task, "FileName"));
        const auto it = m_files.find(key);
        if (it == m_files.end() || it->second.bFrozen) continue;
        if (Text(task, "Status") == "Complete") {
            Remove(key);
            continue;
        }
        Json::Value one(Json::arrayValue);
        one.append(task);
        if (it->second.file->Write(TaskListText::ToText(one), error)) {
            it->second.bErrorShown = false;
        } else if (!it->second.bErrorShown) {
            // Saves repeat, so a lasting failure is reported once. With the results fail, fail,
            // work, fail, the first and the fourth give a message.
            it->second.bErrorShown = true;
            errors.push_back(error);
        }
    }
    return errors;
}

void ControlFileSet::Remove(const std::string& targetPath) {
    const auto it = m_files.find(targetPath);
    if (it == m_files.end()) return;
    it->second.file->Remove();
    m_files.erase(it);
}

// The flag is set before the write, so later saves leave the entry alone even when the write
// fails. A null list keeps the file's present text.
void ControlFileSet::Freeze(const std::string& targetPath, const Json::Value& list, std::string& error) {
    const auto it = m_files.find(targetPath);
    if (it == m_files.end()) return;
    it->second.bFrozen = true;
    if (!list.isNull()) it->second.file->Write(TaskListText::ToText(list), error);
}

// Records the identity of the finished temporary file, which AlreadySaved compares with the target
// on a later run. It has to be called while the file still has its temporary name. A target
// without a control file has nothing to mark and counts as success.
bool ControlFileSet::MarkSaved(const std::string& targetPath, const std::string& tempPath, std::string& error) {
    const auto it = m_files.find(targetPath);
    if (it == m_files.end()) return true;
    const std::string identity = LocalFiles::Identity(tempPath);
    std::string text;
    Json::Value root;
    if (identity.empty() || !it->second.file->ReadHeld(text, error) || !TaskListText::Parse(text, root, error) ||
        !root.isArray() || root.size() != 1) {
        // An empty identity or a list of the wrong shape sets no error text of its own, so one is
        // supplied here.
        if (error.empty()) error = "the control file " + it->second.file->Path() + " cannot be marked";
        return false;
    }
    ControlFile::MarkSaved(root[0], identity);
    // From here a save of the engine's list, where this task may be Complete, can neither remove
    // the file nor overwrite the mark.
    it->second.bFrozen = true;
    return it->second.file->Write(TaskListText::ToText(root), error);
}

// Lets go of the locks but leaves the files on disk for a later run, and gives their paths. The
// set is empty afterwards.
std::vector<std::string> ControlFileSet::ReleaseAll() {
    std::vector<std::string> kept;
    for (auto& entry : m_files) {
        entry.second.file->Release();
        kept.push_back(entry.second.file->Path());
    }
    m_files.clear();
    return kept;
}
