/*
 * Keeps the request behind a download in the JSON task list and writes that list to a lockable
 * file. Tag puts URL, output and checksum into a task's Custom array, and RequestOf reads them
 * back. Write passes over a list whose Fingerprint equals that of the last one written while the
 * file is held, so m_lastPrint must follow what was written.
 */
#include "session/ControlFile.h"

#include "os/LocalFiles.h"
#include "session/TaskListText.h"

#include <json/json.h>

#include <cstring>

namespace {

// These keys are stored in the lists: with a changed key, tags already saved would be neither
// found by RequestOf nor replaced by Tag.
constexpr const char* kUrlKey = "tavre-get-url";
constexpr const char* kOutputKey = "tavre-get-out";
constexpr const char* kChecksumKey = "tavre-get-checksum";

bool IsOurs(const Json::Value& entry) {
    return entry.isObject() && (entry.isMember(kUrlKey) || entry.isMember(kOutputKey) || entry.isMember(kChecksumKey));
}

} // namespace

std::vector<std::pair<std::string, std::string>> ControlFile::TagValues(const DownloadRequest& request) {
    return {{kUrlKey, request.url}, {kOutputKey, request.output}, {kChecksumKey, request.checksum}};
}

std::string ControlFile::Tagged(const std::string& list, const DownloadRequest& request) {
    Json::Value root;
    std::string error;
    // Text that is no JSON array comes back unchanged and untagged.
    if (!TaskListText::Parse(list, root, error) || !root.isArray()) return list;
    Tag(root, request);
    return TaskListText::ToText(root);
}

void ControlFile::Tag(Json::Value& root, const DownloadRequest& request) {
    if (!root.isArray()) return;
    for (Json::Value& task : root) {
        if (!task.isObject()) continue;
        Json::Value custom(Json::arrayValue);
        for (const Json::Value& entry : task["Custom"]) {
            // Entries of others keep their order; dropping our own before the new ones are
            // appended lets a list be tagged repeatedly without growing.
            if (!IsOurs(entry)) custom.append(entry);
        }
        Json::Value url(Json::objectValue);
        url[kUrlKey] = request.url;
        custom.append(url);
        Json::Value output(Json::objectValue);
        output[kOutputKey] = request.output;
        custom.append(output);
        Json::Value checksum(Json::objectValue);
        checksum[kChecksumKey] = request.checksum;
        custom.append(checksum);
        task["Custom"] = custom;
    }
}

bool ControlFile::RequestOf(const Json::Value& task, DownloadRequest& request) {
    bool bUrl = false;
    // Cleared first, so values of an earlier task do not stay behind. After a false result it may
    // still hold an output or checksum that was found without a URL.
    request = DownloadRequest();
    if (!task.isObject() || !task["Custom"].isArray()) return false;
    for (const Json::Value& entry : task["Custom"]) {
        if (!entry.isObject()) continue;
        if (entry[kUrlKey].isString()) {
            request.url = entry[kUrlKey].asString();
            bUrl = true;
        }
        if (entry[kOutputKey].isString()) request.output = entry[kOutputKey].asString();
        if (entry[kChecksumKey].isString()) request.checksum = entry[kChecksumKey].asString();
    }
    if (task["MD5"].isString()) request.md5 = task["MD5"].asString();
    return bUrl && !request.url.empty();
}

std::string ControlFile::Fingerprint(const std::string& list) {
    static const std::string kClock = "\"DownloadDuration\":\"";
    // Copied piece by piece: erasing in place would move the rest of a large session once
    // per task.
    std::string print;
    print.reserve(list.size());
    size_t from = 0;
    // A new duration alone must not make a list look changed. {"DownloadDuration":"12","A":1}
    // becomes {,"A":1} whatever the number; the result is no longer JSON and serves for comparison
    // only. The key is matched without blanks around the colon.
    for (size_t at = list.find(kClock); at != std::string::npos; at = list.find(kClock, from)) {
        const size_t end = list.find('"', at + kClock.size());
        if (end == std::string::npos) break;
        print.append(list, from, at - from);
        from = end + 1;
    }
    print.append(list, from, std::string::npos);
    return print;
}

bool ControlFile::Lock(bool& bBusy, int& nHolder, std::string& error) {
    bBusy = false;
    nHolder = 0;
    // A lock already held is kept, and without a file there is nothing to lock yet; both count as
    // success with bBusy false.
    if (m_file.Held() || !LocalFiles::Exists(m_file.Path())) return true;
    return m_file.LockExisting(bBusy, nHolder, error);
}

bool ControlFile::Write(const std::string& list, std::string& error) {
    const std::string print = Fingerprint(list);
    if (print == m_lastPrint && m_file.Held()) return true;
    // Not flushed to disk: it describes a temporary file whose bytes are not flushed either,
    // and the end it must survive is the process's (a kill, a crash), which the rename covers.
    if (!m_file.Write(list, error)) return false;
    // Recorded only after a successful write, so the same list is tried again after a failure.
    m_lastPrint = print;
    return true;
}

void ControlFile::Remove() {
    m_file.Remove();
    // Forgotten with the file, so that an equal list is written again.
    m_lastPrint.clear();
}
