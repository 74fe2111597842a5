#include "TaskListText.h"

#include <json/json.h>

#include <memory>

namespace {

bool ParseJson(const std::string& text, Json::Value& root, std::string& error) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    return reader->parse(text.data(), text.data() + text.size(), &root, &error);
}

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
        error = "not JSON (" + parseError.substr(0, parseError.find('\n')) + ")";
        return false;
    }
    if (!root.isArray() && !root.isObject() && !root.isNull()) {
        error = "not a task list (the JSON is neither an array nor an object)";
        return false;
    }
    for (Json::Value& task : root) NormalizeTask(task);

    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    out = Json::writeString(writer, root) + "\n";
    return true;
}

size_t TaskListText::CountTasks(const std::string& text) {
    Json::Value root;
    std::string error;
    if (!ParseJson(text, root, error)) return 0;
    return root.isArray() || root.isObject() ? root.size() : 0;
}
