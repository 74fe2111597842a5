// The task-object reader: every element of a stored task list becomes a record. Nothing
// in the list may make the reader throw or crash, and what it writes back reads back the
// same (a saved list that changes on every load would drift a little each session).
#include "CZQDownloader/TaskObjectJson.h"
#include "Utils/ComPtr.h"

#include <json/json.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace {

using Record = ComPtr<CZQDownloadTaskInfo>;

Record NewRecord(uint32_t dwPartCount) {
    void* pv = nullptr;
    if (CreateTaskInfo(&pv, 1, dwPartCount) != S_OK) std::abort();
    return Record::Attach(static_cast<CZQDownloadTaskInfo*>(static_cast<ITAVRETaskInfo*>(pv)));
}

// The reader the manager uses; false for text it refuses (deep nesting makes it throw).
bool Parse(const char* pBegin, const char* pEnd, Json::Value* pRoot) {
    try {
        Json::Reader reader;
        return reader.parse(pBegin, pEnd, *pRoot);
    } catch (const std::exception&) {
        return false;
    }
}

std::string Written(CZQDownloadTaskInfo& record) {
    Json::Value value;
    WriteTaskObject(value, record);
    return WriteCompactJson(value);
}

void Check(const Json::Value& element, uint32_t dwPartCount) {
    Record first = NewRecord(dwPartCount);
    ReadTaskObject(element, *first);
    const std::string strFirst = Written(*first);

    Json::Value again;
    if (!Parse(strFirst.data(), strFirst.data() + strFirst.size(), &again)) {
        std::fprintf(stderr, "written task object does not parse: %s", strFirst.c_str());
        std::abort();
    }
    Record second = NewRecord(dwPartCount);
    ReadTaskObject(again, *second);
    const std::string strSecond = Written(*second);
    if (strSecond != strFirst) {
        std::fprintf(stderr, "task object changes when read back:\n%s%s", strFirst.c_str(), strSecond.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData) {
    const char* pBegin = reinterpret_cast<const char*>(pData);
    Json::Value root;
    if (!Parse(pBegin, pBegin + cbData, &root)) return 0;
    // The manager makes records with its part count (10 unless the host set another).
    const uint32_t dwPartCount = cbData % 2 == 0 ? 10 : 0;
    std::vector<const Json::Value*> elements;
    if (root.isArray() || root.isObject()) {
        for (auto it = root.begin(); it != root.end(); ++it) elements.push_back(&*it);
    } else {
        elements.push_back(&root);
    }
    for (const Json::Value* p : elements) Check(*p, dwPartCount);
    return 0;
}
