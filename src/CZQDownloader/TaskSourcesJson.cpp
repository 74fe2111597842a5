/*
 * Converts a task's mirrors, digests, piece hashes and refetch count to and from members of its
 * JSON object. The writer leaves out what is empty or zero, and stores numbers as decimal strings
 * because the reader accepts strings only. The reader puts stored text through the same parsers
 * that check a host's input, collects the results in a local Data, and hands that over in one Set.
 */
#include "TaskSourcesJson.h"

#include "Utils/TextUtils.h"

#include <string>

namespace {

// The shared null is static, so the returned reference stays valid after the call and lookups can
// be chained without checks.
const Json::Value& Member(const Json::Value& value, const char* pszKey) {
    static const Json::Value s_null;
    if (!value.isObject()) return s_null;
    const Json::Value* p = value.find(pszKey, pszKey + std::char_traits<char>::length(pszKey));
    return p ? *p : s_null;
}

// Strings only: anything else reads as empty.
std::wstring WideString(const Json::Value& value) {
    if (!value.isString()) return std::wstring();
    const char* pBegin = nullptr;
    const char* pEnd = nullptr;
    if (!value.getString(&pBegin, &pEnd)) return std::wstring();
    return Utf8ToUtf16(std::string(pBegin, pEnd));
}

void ReadMirrors(const Json::Value& list, TaskSources::Data& data) {
    if (!list.isArray()) return;
    // The cap counts accepted mirrors, so skipped entries do not use up places.
    for (Json::ArrayIndex i = 0; i < list.size() && data.vecMirrors.size() < kMaxMirrors; ++i) {
        const Json::Value& entry = list[i];
        MirrorSource mirror;
        mirror.strUrl = WideString(Member(entry, "Url"));
        std::vector<std::wstring> checked;
        // ParseMirrorList splits at LF, so a stored string holding two URLs yields two entries and
        // is skipped here.
        if (mirror.strUrl.empty() || !ParseMirrorList(mirror.strUrl, &checked) || checked.size() != 1) continue;
        mirror.strETag = WideString(Member(entry, "ETag"));
        mirror.strLastModified = WideString(Member(entry, "LastModified"));
        data.vecMirrors.push_back(std::move(mirror));
    }
}

void ReadPieces(const Json::Value& value, TaskSources::Data& data) {
    const Json::Value& list = Member(value, "PieceHashes");
    if (!list.isArray()) return;
    std::wstring strHashes;
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        // One element that is not a string discards the whole set; skipping just that one would
        // shift every later hash to the wrong piece.
        if (!list[i].isString()) return;
        strHashes += WideString(list[i]) + L"\n";
    }
    const int64_t i64Length = AtoI64(Utf16ToUtf8(WideString(Member(value, "PieceLength"))));
    // Refused before the cast below, where a negative length would become a huge unsigned one.
    if (i64Length <= 0) return;
    PieceHashes pieces;
    if (ParsePieceHashes(WideString(Member(value, "PieceAlgorithm")), static_cast<uint64_t>(i64Length), strHashes,
                         &pieces)) {
        data.pieces = pieces;
    }
}

}  // namespace

void WriteSourcesJson(Json::Value& value, const TaskSources::Data& data) {
    if (!data.vecMirrors.empty()) {
        Json::Value list(Json::arrayValue);
        for (const MirrorSource& mirror : data.vecMirrors) {
            Json::Value entry(Json::objectValue);
            entry["Url"] = Utf16ToUtf8(mirror.strUrl);
            if (!mirror.strETag.empty()) entry["ETag"] = Utf16ToUtf8(mirror.strETag);
            if (!mirror.strLastModified.empty()) entry["LastModified"] = Utf16ToUtf8(mirror.strLastModified);
            list.append(entry);
        }
        value["Mirrors"] = list;
    }
    if (!data.hostDigest.empty()) value["Digest"] = Utf16ToUtf8(data.hostDigest.Text());
    if (!data.serverDigest.empty()) {
        value["ServerDigest"] = Utf16ToUtf8(data.serverDigest.Text());
        // The source goes along with the digest because ReadSourcesJson ignores a server digest
        // whose source it does not recognise.
        value["ServerDigestSource"] = Utf16ToUtf8(data.serverDigest.strSource);
    }
    if (!data.pieces.empty()) {
        value["PieceAlgorithm"] = data.pieces.strAlgorithm;
        value["PieceLength"] = std::to_string(data.pieces.i64Length);
        Json::Value list(Json::arrayValue);
        for (const std::string& strHex : data.pieces.vecHex) list.append(strHex);
        value["PieceHashes"] = list;
    }
    if (data.nPiecesRefetched != 0) value["PiecesRefetched"] = std::to_string(data.nPiecesRefetched);
}

void ReadSourcesJson(const Json::Value& value, TaskSources& sources) {
    // Starts empty, so a member that is absent or malformed resets its field instead of keeping
    // the earlier value.
    TaskSources::Data data;
    ReadMirrors(Member(value, "Mirrors"), data);
    StatedDigest digest;
    if (ParseHostDigest(WideString(Member(value, "Digest")), &digest)) data.hostDigest = digest;
    const std::wstring strServerSource = WideString(Member(value, "ServerDigestSource"));
    if ((strServerSource == L"Repr-Digest" || strServerSource == L"Content-Digest" || strServerSource == L"Digest") &&
        ParseHostDigest(WideString(Member(value, "ServerDigest")), &digest)) {
        // The digest was parsed in the host's format, so its source is set here to the stored
        // field name.
        digest.strSource = strServerSource;
        data.serverDigest = digest;
    }
    ReadPieces(value, data);
    const int64_t i64Refetched = AtoI64(Utf16ToUtf8(WideString(Member(value, "PiecesRefetched"))));
    // Zero, negative or larger values leave the count at 0; the limit, 268435455, fits the 32-bit
    // cast.
    if (i64Refetched > 0 && i64Refetched <= 0xFFFFFFF) data.nPiecesRefetched = static_cast<uint32_t>(i64Refetched);
    sources.Set(data);
}
