#include "tasks/RequestSources.h"

void RequestSources::Remember(const DownloadRequest& request) {
    if (request.mirrors.empty() && request.digest.empty() && request.pieces.Empty()) return;
    m_requests[Key(request.url, request.output)] = request;
}

TaskSources RequestSources::For(const std::string& url, const std::string& md5, const std::string& fileName) const {
    TaskSources sources;
    sources.url = url;
    sources.md5 = md5;
    sources.fileName = fileName;
    const auto it = m_requests.find(Key(url, fileName));
    if (it == m_requests.end()) return sources;
    const DownloadRequest& r = it->second;
    sources.mirrors = r.mirrors;
    sources.digest = r.digest;
    if (!r.pieces.Empty()) {
        sources.pieceAlgorithm = r.pieces.algorithm;
        sources.u64PieceLength = r.pieces.u64Length;
        sources.pieceHashes = r.pieces.hashes;
    }
    return sources;
}

bool RequestSources::HasMirrors(const std::string& url) const {
    for (const auto& entry : m_requests) {
        if (entry.second.url == url && !entry.second.mirrors.empty()) return true;
    }
    return false;
}

std::string RequestSources::DigestOf(const std::string& url) const {
    for (const auto& entry : m_requests) {
        if (entry.second.url == url && !entry.second.digest.empty()) return entry.second.digest;
    }
    return std::string();
}

void RequestSources::AddKeys(Json::Value& list, const std::string& url, const std::string& fileName) const {
    const auto it = m_requests.find(Key(url, fileName));
    if (it == m_requests.end() || !list.isArray()) return;
    const DownloadRequest& r = it->second;
    for (Json::Value& task : list) {
        if (!task.isObject()) continue;
        if (!r.mirrors.empty()) {
            Json::Value mirrors(Json::arrayValue);
            for (const std::string& mirror : r.mirrors) {
                Json::Value entry(Json::objectValue);
                entry["Url"] = mirror;
                mirrors.append(entry);
            }
            task["Mirrors"] = mirrors;
        }
        if (!r.digest.empty()) task["Digest"] = r.digest;
        if (!r.pieces.Empty()) {
            task["PieceAlgorithm"] = r.pieces.algorithm;
            task["PieceLength"] = std::to_string(r.pieces.u64Length);
            Json::Value hashes(Json::arrayValue);
            for (const std::string& hash : r.pieces.hashes) hashes.append(hash);
            task["PieceHashes"] = hashes;
        }
    }
}

void RequestSources::CopyKeys(const Json::Value& from, Json::Value& list) {
    if (!from.isObject() || !list.isArray()) return;
    for (Json::Value& task : list) {
        if (!task.isObject()) continue;
        for (const char* key : {"Mirrors", "Digest", "PieceAlgorithm", "PieceLength", "PieceHashes"}) {
            if (from.isMember(key)) task[key] = from[key];
        }
    }
}
