#include "TaskObjectJson.h"

#include "TaskSourcesJson.h"
#include "Platform/Inet.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// As many parts as a host can ask for on tavre-get's command line.
constexpr size_t kMaxLoadedParts = 100;
// Sizes beyond 2^62 bytes are no file's (the probe refuses them too).
constexpr int64_t kMaxLoadedSize = int64_t(1) << 62;


const char kSchemaVer[] = "1.0.0.1";

const char* const kStatusTexts[] = {"Unknown", "Waiting", "Downloading", "Pause", "Complete", "Error"};

const char* StatusText(uint32_t dwStatus) {
    return dwStatus >= TASK_STATUS_WAITING && dwStatus <= TASK_STATUS_ERROR ? kStatusTexts[dwStatus] : kStatusTexts[0];
}

uint32_t StatusFromText(const std::string& strText) {
    for (uint32_t i = TASK_STATUS_WAITING; i <= TASK_STATUS_ERROR; ++i) {
        if (strText == kStatusTexts[i]) return i;
    }
    return TASK_STATUS_UNKNOWN;
}

// A member of an object; null for anything that is not an object (jsoncpp throws when
// a member of an array or a scalar is asked for).
const Json::Value& Member(const Json::Value& value, const char* pszKey) {
    static const Json::Value s_null;
    if (!value.isObject()) return s_null;
    const Json::Value* p = value.find(pszKey, pszKey + std::char_traits<char>::length(pszKey));
    return p ? *p : s_null;
}

std::string WholePartText(double d) {
    if (std::isnan(d)) return "0";
    if (d >= 9223372036854775807.0) return std::to_string(std::numeric_limits<int64_t>::max());
    if (d <= -9223372036854775808.0) return std::to_string(std::numeric_limits<int64_t>::min());
    return std::to_string(static_cast<int64_t>(d));
}

// The value read as text: strings as they are, null as "", booleans as "true"/"false",
// numbers as decimal text; arrays and objects have no text.
std::string TextOf(const Json::Value& value) {
    switch (value.type()) {
        case Json::stringValue: {
            const char* pBegin = nullptr;
            const char* pEnd = nullptr;
            if (!value.getString(&pBegin, &pEnd)) return std::string();
            return std::string(pBegin, pEnd);
        }
        case Json::booleanValue: return value.asBool() ? "true" : "false";
        case Json::intValue: return std::to_string(value.asInt64());
        case Json::uintValue: return std::to_string(value.asUInt64());
        case Json::realValue: return WholePartText(value.asDouble());
        default: return std::string();
    }
}

std::wstring WideTextOf(const Json::Value& value) { return Utf8ToUtf16(TextOf(value)); }

int64_t NumberOf(const Json::Value& value) { return AtoI64(TextOf(value)); }

bool BoolOf(const Json::Value& value) {
    switch (value.type()) {
        case Json::booleanValue: return value.asBool();
        case Json::intValue: return value.asInt64() != 0;
        case Json::uintValue: return value.asUInt64() != 0;
        case Json::realValue: return value.asDouble() != 0.0 && !std::isnan(value.asDouble());
        case Json::stringValue: return !TextOf(value).empty();
        case Json::arrayValue:
        case Json::objectValue: return value.size() != 0;
        default: return false;
    }
}

// The numbers of an array (index order) or of an object's members (name order).
std::vector<int64_t> NumberList(const Json::Value& value) {
    std::vector<int64_t> vec;
    if (!value.isArray() && !value.isObject()) return vec;
    for (auto it = value.begin(); it != value.end(); ++it) vec.push_back(NumberOf(*it));
    return vec;
}

Json::Value NumberArray(const std::vector<int64_t>& vec) {
    Json::Value array;  // stays null when the list is empty
    for (int64_t v : vec) array.append(std::to_string(v));
    return array;
}

void ReadCustom(const Json::Value& value, CZQDownloadTaskInfo& record) {
    if (!value.isArray() && !value.isObject()) return;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const Json::Value& element = *it;
        // Only objects carry a pair; null, scalars and arrays add nothing.
        if (!element.isObject() || element.empty()) continue;
        auto first = element.begin();
        record.InsertCustomIfAbsent(Utf8ToUtf16(first.name()), WideTextOf(*first));
    }
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

bool HasNegative(const std::vector<int64_t>& vec) {
    for (int64_t v : vec) {
        if (v < 0) return true;
    }
    return false;
}

}  // namespace

void WriteTaskObject(Json::Value& value, CZQDownloadTaskInfo& record) { WriteTaskObject(value, record.TakeSnapshot()); }

void WriteTaskObject(Json::Value& value, const CZQDownloadTaskInfo::Snapshot& snap) {
    value = Json::Value(Json::objectValue);
    value["CompleteBytes"] = std::to_string(snap.CompleteBytes);
    value["CurrPosition"] = std::to_string(snap.CurrPosition);
    Json::Value custom;
    for (const auto& pair : snap.Custom) {
        Json::Value entry(Json::objectValue);
        entry[Utf16ToUtf8(pair.first)] = Utf16ToUtf8(pair.second);
        custom.append(entry);
    }
    value["Custom"] = custom;
    value["DownloadDuration"] = Utf16ToUtf8(FormatDuration(snap.DownloadDuration));
    value["DownloadUrl"] = Utf16ToUtf8(snap.DownloadUrl);
    value["FileName"] = Utf16ToUtf8(snap.FileName);
    value["FilePath"] = Utf16ToUtf8(snap.FilePath);
    value["FileSize"] = std::to_string(snap.FileSize);
    value["MD5"] = Utf16ToUtf8(snap.MD5);
    value["MD5CheckedSize"] = std::to_string(snap.MD5CheckedSize);
    value["SchemaVer"] = kSchemaVer;
    value["StartTime"] = Utf16ToUtf8(FormatDateTime(snap.StartTime));
    value["Status"] = StatusText(snap.Status);
    value["SupportPartial"] = snap.SupportPartial;
    value["WriteFrom"] = NumberArray(snap.WriteFrom);
    value["WriteOffset"] = NumberArray(snap.WriteOffset);
    // Written only when known, so a task without them keeps its original members.
    if (!snap.ETag.empty()) value["ETag"] = Utf16ToUtf8(snap.ETag);
    if (!snap.LastModified.empty()) value["LastModified"] = Utf16ToUtf8(snap.LastModified);
    // Only where a redirect took the task's URL elsewhere.
    Platform::UrlComponents url;
    if (!snap.HeaderOrigin.empty() && (!Platform::InetCrackUrl(snap.DownloadUrl, &url) || Platform::InetUrlOrigin(url) != snap.HeaderOrigin)) {
        value["HeaderOrigin"] = Utf16ToUtf8(snap.HeaderOrigin);
    }
    if (!snap.TempName.empty()) value["TempName"] = Utf16ToUtf8(snap.TempName);
    if (snap.RestartCount != 0) value["RestartCount"] = std::to_string(snap.RestartCount);
    if (snap.SizeUnknown) value["SizeUnknown"] = true;
    if (snap.HostRenames) value["HostRenames"] = true;
    // Only a layout that a takeover shortened has ends of its own; any other follows the 4 MiB rule.
    const bool bShortened = std::any_of(snap.WriteTo.begin(), snap.WriteTo.end(),
                                        [](int64_t v) { return v != BLOCK_END_BY_RULE; });
    if (bShortened) value["WriteTo"] = NumberArray(snap.WriteTo);
    WriteSourcesJson(value, snap.Sources);
}

void ReadTaskObject(const Json::Value& value, CZQDownloadTaskInfo& record) {
    const size_t cConstructedParts = record.WriteFromList().size();

    record.SetDownloadUrl(WideTextOf(Member(value, "DownloadUrl")));
    record.SetFilePath(WideTextOf(Member(value, "FilePath")));
    record.SetFileName(WideTextOf(Member(value, "FileName")));
    record.SetExpectedMD5(WideTextOf(Member(value, "MD5")));
    record.SetValidators(WideTextOf(Member(value, "ETag")), WideTextOf(Member(value, "LastModified")));
    record.SetHeaderOrigin(WideTextOf(Member(value, "HeaderOrigin")));
    record.SetTempName(WideTextOf(Member(value, "TempName")));
    ReadSourcesJson(value, record.Sources());
    const int64_t i64Restarts = NumberOf(Member(value, "RestartCount"));
    record.SetRestartCount(
        static_cast<uint32_t>(std::clamp<int64_t>(i64Restarts, 0, std::numeric_limits<uint32_t>::max())));
    record.SetStatus(StatusFromText(TextOf(Member(value, "Status"))));

    std::vector<int64_t> vecWriteOffset = NumberList(Member(value, "WriteOffset"));
    std::vector<int64_t> vecWriteFrom = NumberList(Member(value, "WriteFrom"));
    int64_t i64Written = 0;
    for (int64_t v : vecWriteOffset) i64Written = SaturatingAdd(i64Written, v);

    ReadCustom(Member(value, "Custom"), record);

    record.SetMD5CheckedSize(NumberOf(Member(value, "MD5CheckedSize")));
    // A size no file has would overflow the plan's sums: the size is probed again.
    int64_t i64FileSize = NumberOf(Member(value, "FileSize"));
    if (i64FileSize < 0 || i64FileSize > kMaxLoadedSize) i64FileSize = 0;
    record.SetFileSize(i64FileSize);
    const int64_t i64Complete = NumberOf(Member(value, "CompleteBytes"));
    int64_t i64CurrPosition = NumberOf(Member(value, "CurrPosition"));
    int64_t i64CompleteBytes = i64Complete;
    if (i64Complete > 0 && (cConstructedParts > 0 || !vecWriteFrom.empty())) i64Written = i64Complete;

    record.SetSupportPartial(BoolOf(Member(value, "SupportPartial")));
    record.SetSizeUnknown(BoolOf(Member(value, "SizeUnknown")));
    // Kept only when the load asks for it (OPT_HOST_RENAMES); the engine clears it otherwise.
    record.SetHostRenames(BoolOf(Member(value, "HostRenames")));
    const std::string strStartTime = TextOf(Member(value, "StartTime"));
    record.SetTime(TIME_START, strStartTime.empty() ? Platform::FileTimeZero() : ParseDateTime(strStartTime));
    record.SetDuration(ParseDuration(TextOf(Member(value, "DownloadDuration"))));

    // Without a schema version the positions were never valid. With one, the resumed plan
    // reads one WriteFrom entry per part and trusts every position; lists that do not pair
    // up, or negative positions, cannot say where a part's bytes belong. In both cases the
    // whole plan starts over (blocks handed out and finished bytes too), so no part writes
    // at a guessed offset and no block is taken as done without being fetched.
    const bool bNoSchema = TextOf(Member(value, "SchemaVer")).empty();
    // More parts than the engine ever plans would each get a thread: such a plan starts
    // over with the engine's part count.
    const bool bTooManyParts = vecWriteOffset.size() > kMaxLoadedParts;
    const bool bBadPlan = bTooManyParts || vecWriteFrom.size() != vecWriteOffset.size() || HasNegative(vecWriteOffset) ||
                          HasNegative(vecWriteFrom) || i64CurrPosition < 0 || i64CompleteBytes < 0;
    if (bNoSchema || bBadPlan) {
        const size_t cParts = bTooManyParts ? std::clamp<size_t>(cConstructedParts, 1, kMaxLoadedParts) : vecWriteOffset.size();
        vecWriteOffset.assign(cParts, 0);
        vecWriteFrom.assign(vecWriteOffset.size(), 0);
        i64Written = 0;
        i64CurrPosition = 0;
        i64CompleteBytes = 0;
    }

    record.SetPartLists(vecWriteOffset, vecWriteFrom);
    // Block ends pair with the starts or are not used (the plan then follows the 4 MiB rule).
    const std::vector<int64_t> vecWriteTo = NumberList(Member(value, "WriteTo"));
    if (!bNoSchema && !bBadPlan && vecWriteTo.size() == vecWriteFrom.size()) record.SetBlockEnds(vecWriteTo);
    record.SetPartCount(static_cast<uint32_t>(vecWriteOffset.size()));
    record.SetDownloadedBytes(i64Written);
    record.SetCompleteBytes(i64CompleteBytes);
    record.SetCurrPosition(i64CurrPosition);
}

std::string WriteCompactJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value) + "\n";
}
