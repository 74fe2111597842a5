// The control file of one download started without a session file: NAME.tavre beside
// the target NAME, holding that task's record as a task list of one task (mode 0600,
// replaced atomically, locked while a run uses it, see LockedFile). A plain
// re-run of the same command finds it and continues the download; it is removed once
// the file is complete.
//
// The record carries the request it was made for (URL and name as the user gave them,
// in the record's custom values, which the engine keeps): the URL the engine saves is
// the one its redirects ended on, and a control file made for another request is not
// this request's to continue.
#pragma once
#include "types/DownloadRequest.h"
#include "os/LockedFile.h"
#include "run/ControlName.h"

#include <json/value.h>

#include <string>
#include <utility>
#include <vector>

class ControlFile {
public:
    static constexpr const char* kSuffix = ControlName::kSuffix;

    static std::string NameFor(const std::string& targetName) { return ControlName::NameFor(targetName); }
    // The target name of a control file's name; empty when it is not one.
    static std::string TargetOf(const std::string& controlName) { return ControlName::TargetOf(controlName); }

    // The task list (of one task) with request recorded in its custom values.
    // The custom values Tagged records, for a task the engine holds (SetCustomValue).
    static std::vector<std::pair<std::string, std::string>> TagValues(const DownloadRequest& request);
    static std::string Tagged(const std::string& list, const DownloadRequest& request);
    // Tagged on a parsed list.
    static void Tag(Json::Value& root, const DownloadRequest& request);
    // The request a task was tagged with; false when it carries none.
    static bool RequestOf(const Json::Value& task, DownloadRequest& request);
    // The text as a save compares it: without the download clock, which moves while no
    // byte does.
    static std::string Fingerprint(const std::string& list);

    explicit ControlFile(std::string path) : m_file(std::move(path)) {}
    ControlFile(const ControlFile&) = delete;
    ControlFile& operator=(const ControlFile&) = delete;

    const std::string& Path() const { return m_file.Path(); }
    // false when another run holds it (bBusy, nHolder) or the lock cannot be made (error).
    // A file that does not exist yet is locked by its first write.
    bool Lock(bool& bBusy, int& nHolder, std::string& error);
    // The text of the locked file.
    bool ReadHeld(std::string& text, std::string& error) const { return m_file.ReadHeld(text, error); }
    // Writes the list when its fingerprint changed since the last write.
    bool Write(const std::string& list, std::string& error);
    // The file and its lock go.
    void Remove();
    void Release() { m_file.Release(); }

private:
    LockedFile m_file;
    std::string m_lastPrint;
};
