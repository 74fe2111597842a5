/*
 * Parses the task list into a JSON tree, changes it there and writes it back as one line of text
 * ending in a newline. Normalize rejects unsuitable text with a reason, while WithPending and
 * CountTasks report no error and fall back to the unchanged list or to zero.
 */
#include "TaskListText.h"

#include <json/json.h>

#include <memory>

namespace {

bool ParseJson(const std::string& text, Json::Value& root, std::string& error) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    return reader->parse(text.data(), text.data() + text.size(), &root, &error);
}

// Entries that are not objects are left alone, since looking up a member by name in them would
// fail or turn a null into an object.
void NormalizeTask(Json::Value& task) {
    if (!task.isObject()) return;
    const Json::Value& status = task["Status"];
    if (status.isString() && status.asString() == "Downloading") task["Status"] = "Pause";
}

} // namespace

bool TaskListText::Normalize(const std::string& text, std::string& out, std::string& error) {
    Json::Value root;
    std::string parseError;
    if (!ParseJson(text, root, parseError)) {
        // Only the first line of the parser's message is kept, so the error fits on one line.
        error = "not JSON (" + parseError.substr(0, parseError.find('\n')) + ")";
        return false;
    }
    if (!root.isArray() && !root.isObject() && !root.isNull()) {
        error = "not a task list (the JSON is neither an array nor an object)";
        return false;
    }
    // For an object this visits the member values, and for null it does nothing, so null is
    // written back as null.
    for (Json::Value& task : root) NormalizeTask(task);

    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    out = Json::writeString(writer, root) + "\n";
    return true;
}

std::string TaskListText::WithPending(const std::string& list, const std::vector<PendingTask>& pending,
                                      uint32_t nParts) {
    if (pending.empty()) return list;
    Json::Value root;
    std::string error;
    // Tasks can be appended only to an array, so a list in object form comes back without the
    // pending ones.
    if (!ParseJson(list, root, error) || !(root.isArray() || root.isNull())) return list;
    if (root.isNull()) root = Json::Value(Json::arrayValue);
    for (const PendingTask& p : pending) {
        Json::Value task(Json::objectValue);
        Json::Value zeros(Json::arrayValue);
        // One zero per part, used for both WriteFrom and WriteOffset: nParts 3 gives
        // ["0","0","0"]. Zero parts count as one.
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
        root.append(task);
    }
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    return Json::writeString(writer, root) + "\n";
}

size_t TaskListText::CountTasks(const std::string& text) {
    Json::Value root;
    std::string error;
    if (!ParseJson(text, root, error)) return 0;
    return root.isArray() || root.isObject() ? root.size() : 0;
}
