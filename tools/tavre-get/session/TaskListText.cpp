#include "session/TaskListText.h"
#include "text/AsciiText.h"

#include <json/json.h>

#include <memory>

namespace {

// A task list nests a few levels; the reader throws past its stack limit, so deeper
// texts are refused here instead of ending the program.
constexpr int kMaxDepth = 64;

// Made once: a builder's settings are a JSON object of their own, dearer than a small text.
const Json::CharReaderBuilder& ReaderBuilder() {
    static const Json::CharReaderBuilder s_builder = [] {
        Json::CharReaderBuilder builder;
        builder["stackLimit"] = kMaxDepth;
        // Text after the JSON value fails the parse, so "[] x" is refused instead of being read as
        // an empty list.
        builder["failIfExtra"] = true;
        return builder;
    }();
    return s_builder;
}

bool ParseJson(const std::string& text, Json::Value& root, std::string& error) {
    try {
        // The caller owns the reader that newCharReader makes; the unique_ptr frees it even when
        // parse throws.
        std::unique_ptr<Json::CharReader> reader(ReaderBuilder().newCharReader());
        return reader->parse(text.data(), text.data() + text.size(), &root, &error);
    } catch (const std::exception& e) {
        // A throw can come with root half filled, so it is reset to null and the caller sees no
        // partial list.
        root = Json::Value();
        error = std::string("nested too deeply (") + e.what() + ")";
        return false;
    }
}

// A task is an object with a URL to fetch.
bool IsTask(const Json::Value& task) {
    if (!task.isObject()) return false;
    const Json::Value* url = task.find("DownloadUrl", &"DownloadUrl"[11]);
    return url && url->isString() && !url->asString().empty();
}

// Reads a member without adding it: task is const here, and a lookup on a const value gives null
// for a missing key. A missing member, a number and an empty string all come back as "", so
// callers cannot tell them apart.
std::string Text(const Json::Value& task, const char* key) {
    if (!task.isObject()) return std::string();
    const Json::Value& v = task[key];
    return v.isString() ? v.asString() : std::string();
}

std::string Write(const Json::Value& root) {
    static const Json::StreamWriterBuilder s_writer = [] {
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        writer["emitUTF8"] = true;
        return writer;
    }();
    return Json::writeString(s_writer, root) + "\n";
}

Json::Value PendingTaskValue(const PendingTask& p, uint32_t nParts, const CustomValues& values = {}) {
    Json::Value task(Json::objectValue);
    Json::Value zeros(Json::arrayValue);
    for (uint32_t i = 0; i < (nParts ? nParts : 1); ++i) zeros.append("0");
    task["CompleteBytes"] = "0";
    task["CurrPosition"] = "0";
    task["DownloadDuration"] = "00:00:00";
    task["DownloadUrl"] = p.url;
    task["FileName"] = p.fileName;
    task["FilePath"] = p.folder;
    task["FileSize"] = "0";
    task["MD5"] = p.md5;
    task["MD5CheckedSize"] = "0";
    task["SchemaVer"] = "1.0.0.1";
    task["Status"] = "Waiting";
    task["SupportPartial"] = false;
    task["WriteFrom"] = zeros;
    task["WriteOffset"] = zeros;
    if (!values.empty()) {
        Json::Value custom(Json::arrayValue);
        for (const auto& value : values) {
            Json::Value entry(Json::objectValue);
            entry[value.first] = value.second;
            custom.append(entry);
        }
        task["Custom"] = custom;
    }
    return task;
}

void NormalizeTask(Json::Value& task) {
    if (!task.isObject()) return;
    const Json::Value& status = task["Status"];
    if (status.isString() && status.asString() == "Downloading") task["Status"] = "Pause";
}

} // namespace

bool TaskListText::Normalize(const std::string& text, std::string& out, std::string& error) {
    Json::Value root;
    if (!NormalizeValue(text, root, error)) return false;
    out = Write(root);
    return true;
}

bool TaskListText::NormalizeValue(const std::string& text, Json::Value& root, std::string& error) {
    std::string parseError;
    if (!ParseJson(text, root, parseError)) {
        error = "not JSON (" + parseError.substr(0, parseError.find('\n')) + ")";
        return false;
    }
    if (!root.isArray() && !root.isObject() && !root.isNull()) {
        error = "not a task list (the JSON is neither an array nor an object)";
        return false;
    }
    unsigned index = 0;
    for (const Json::Value& task : root) {
        ++index;
        if (!IsTask(task)) {
            error = "not a task list (entry " + std::to_string(index) + " is not a task with a DownloadUrl)";
            return false;
        }
    }
    for (Json::Value& task : root) NormalizeTask(task);
    return true;
}

std::string TaskListText::ToText(const Json::Value& root) { return Write(root); }

bool TaskListText::MovedTask(const std::string& list, const std::string& folder, const std::string& fileName,
                             const std::string& url, const std::string& md5, const std::string& newFolder,
                             const std::string& newName, std::string& out) {
    Json::Value root;
    std::string error;
    if (!ParseJson(list, root, error) || !(root.isArray() || root.isObject())) return false;
    for (const Json::Value& task : root) {
        // All four fields must agree, as folder and name alone could match a task for another URL.
        // The MD5 is a hex digest, so its letter case does not count.
        if (Text(task, "FilePath") != folder || Text(task, "FileName") != fileName ||
            Text(task, "DownloadUrl") != url || !AsciiText::EqualIgnoringCase(Text(task, "MD5"), md5))
            continue;
        // A copy keeps the other members, such as the part positions, so the moved task can resume
        // where it was. The first match ends the search.
        Json::Value moved = task;
        moved["FilePath"] = newFolder;
        moved["FileName"] = newName;
        Json::Value one(Json::arrayValue);
        one.append(moved);
        out = Write(one);
        return true;
    }
    return false;
}

std::string TaskListText::Appended(const std::string& list, const std::vector<std::string>& lists) {
    if (lists.empty()) return list;
    Json::Value root;
    std::string error;
    // Only an array or null can be extended; a list in object form is returned as it came.
    if (!ParseJson(list, root, error) || !(root.isArray() || root.isNull())) return list;
    if (root.isNull()) root = Json::Value(Json::arrayValue);
    for (const std::string& text : lists) {
        Json::Value more;
        // A text that does not parse or is not an array is skipped, "null" included, and the
        // remaining ones are still appended.
        if (!ParseJson(text, more, error) || !more.isArray()) continue;
        for (const Json::Value& task : more) root.append(task);
    }
    return Write(root);
}

bool TaskListText::HasTask(const std::string& list, const std::string& folder, const std::string& fileName) {
    Json::Value root;
    std::string error;
    if (!ParseJson(list, root, error) || !(root.isArray() || root.isObject())) return false;
    for (const Json::Value& task : root) {
        // Both comparisons are exact, letter case included. An entry without these members reads
        // as "" and matches only empty arguments.
        if (Text(task, "FilePath") == folder && Text(task, "FileName") == fileName) return true;
    }
    return false;
}

std::string TaskListText::WithTaskReplaced(const std::string& list, const std::string& folder,
                                           const std::string& fileName, const Json::Value& task) {
    Json::Value root;
    std::string error;
    if (!ParseJson(list, root, error) || !(root.isArray() || root.isObject())) return list;
    for (Json::Value& entry : root) {
        if (Text(entry, "FilePath") == folder && Text(entry, "FileName") == fileName) {
            entry = task;
            return Write(root);
        }
    }
    return list;
}

std::string TaskListText::WithHeldAsPaused(const std::string& list,
                                           const std::function<bool(const std::string&, const std::string&)>& named) {
    Json::Value root;
    std::string error;
    if (!ParseJson(list, root, error) || !(root.isArray() || root.isObject())) return list;
    bool bChanged = false;
    for (Json::Value& task : root) {
        if (!task.isObject() || !task.isMember("HostRenames") || !task["HostRenames"].isBool() ||
            !task["HostRenames"].asBool() ||
            Text(task, "Status") != "Complete")
            continue;
        bChanged = true;
        if (named(Text(task, "FilePath"), Text(task, "FileName")))
            task.removeMember("HostRenames");
        else
            task["Status"] = "Pause";
    }
    return bChanged ? Write(root) : list;
}

std::string TaskListText::WithHostRenames(const std::string& list, const std::function<bool(const Json::Value&)>& held) {
    Json::Value root;
    std::string error;
    if (!ParseJson(list, root, error) || !(root.isArray() || root.isObject())) return list;
    bool bChanged = false;
    for (Json::Value& task : root) {
        if (!task.isObject() || !held(task)) continue;
        task["HostRenames"] = true;
        bChanged = true;
    }
    return bChanged ? Write(root) : list;
}

bool TaskListText::Parse(const std::string& text, Json::Value& root, std::string& error) {
    return ParseJson(text, root, error);
}

std::string TaskListText::WithoutFolder(const std::string& list, const std::string& folder) {
    Json::Value root;
    std::string error;
    if (folder.empty() || !ParseJson(list, root, error) || !root.isArray()) return list;
    Json::Value kept(Json::arrayValue);
    bool bDropped = false;
    for (const Json::Value& task : root) {
        const Json::Value* path = task.isObject() ? task.find("FilePath", &"FilePath"[8]) : nullptr;
        if (path && path->isString() && path->asString() == folder) {
            bDropped = true;
            continue;
        }
        kept.append(task);
    }
    // With nothing dropped the original text is returned without rewriting, so "[]" stays "[]". A
    // list that loses its last task becomes "null\n", the same text Write gives for a null root.
    if (!bDropped) return list;
    return kept.empty() ? std::string("null\n") : Write(kept);
}

std::string TaskListText::WithPending(const std::string& list, const std::vector<PendingTask>& pending,
                                      uint32_t nParts) {
    return WithPending(list, pending, nParts, {});
}

std::string TaskListText::WithPending(const std::string& list, const std::vector<PendingTask>& pending,
                                      uint32_t nParts, const std::vector<CustomValues>& custom) {
    if (pending.empty()) return list;
    Json::Value root;
    std::string error;
    if (!ParseJson(list, root, error) || !(root.isArray() || root.isNull())) return list;
    if (root.isNull()) root = Json::Value(Json::arrayValue);
    for (size_t i = 0; i < pending.size(); ++i)
        root.append(PendingTaskValue(pending[i], nParts, i < custom.size() ? custom[i] : CustomValues()));
    return Write(root);
}

std::string TaskListText::ProbedTask(const PendingTask& task, int64_t nFileSize, bool bSupportPartial,
                                     uint32_t nParts) {
    return Write(ProbedTaskList(task, nFileSize, bSupportPartial, nParts));
}

Json::Value TaskListText::ProbedTaskList(const PendingTask& task, int64_t nFileSize, bool bSupportPartial,
                                         uint32_t nParts) {
    Json::Value root(Json::arrayValue);
    // append returns a reference to the element inside root, so the two assignments below change
    // the list itself.
    Json::Value& one = root.append(PendingTaskValue(task, nParts));
    one["FileSize"] = std::to_string(nFileSize);
    one["SupportPartial"] = bSupportPartial;
    return root;
}

size_t TaskListText::CountTasks(const std::string& text) {
    Json::Value root;
    std::string error;
    if (!ParseJson(text, root, error)) return 0;
    return root.isArray() || root.isObject() ? root.size() : 0;
}
