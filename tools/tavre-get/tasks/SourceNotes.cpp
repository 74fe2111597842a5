#include "tasks/SourceNotes.h"

#include "cli/UrlCheck.h"

#include <cctype>

namespace {

std::string Upper(const std::string& text) {
    std::string out = text;
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

std::string SourceNotes::DigestName(const TaskSnapshot& s, bool bMd5Verified) {
    if (s.verifiedDigest.empty()) return bMd5Verified ? "MD5" : std::string();
    return Upper(s.verifiedDigest);
}

std::string SourceNotes::ServerSuffix(const TaskSnapshot& s) {
    return !s.verifiedDigest.empty() && !s.digestSource.empty() && s.digestSource != "host" ? " (server digest)"
                                                                                           : std::string();
}

std::string SourceNotes::Refetched(const TaskSnapshot& s) {
    if (s.nPiecesRefetched == 0) return std::string();
    return "; " + std::to_string(s.nPiecesRefetched) + (s.nPiecesRefetched == 1 ? " bad piece" : " bad pieces") +
           " fetched again";
}

bool SourceNotes::SplitDropped(const std::string& text, std::string& url, std::string& reason) {
    // The URL has no blank: the first ": " after its scheme ends it.
    const size_t scheme = text.find("://");
    const size_t colon = text.find(": ", scheme == std::string::npos ? 0 : scheme + 3);
    if (colon == std::string::npos) return false;
    url = text.substr(0, colon);
    reason = text.substr(colon + 2);
    return true;
}

std::string SourceNotes::DroppedLine(const std::string& name, const std::string& text) {
    std::string url;
    std::string reason;
    if (!SplitDropped(text, url, reason)) return "tavre-get: " + name + ": a mirror was dropped: " + text;
    return "tavre-get: " + name + ": mirror " + UrlCheck::Masked(url) + " dropped: " + reason;
}

std::string SourceNotes::RefetchLine(const std::string& name, uint64_t u64Piece) {
    return "tavre-get: " + name + ": piece " + std::to_string(u64Piece) +
           " did not match its digest; fetching it again";
}
