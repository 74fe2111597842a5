// Metalink documents come from anyone (a file the user was sent, a server's answer). Any
// text is refused or becomes downloads that are safe to add: plain names in the download
// folder, http or https URLs, piece digests that cover exactly the file's size.
#include "metalink/MetalinkReader.h"
#include "metalink/MetalinkRequests.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void Require(bool bCondition) {
    if (!bCondition) std::abort();
}

// The scheme in any case, as the engine takes it.
bool StartsWith(const std::string& text, const char* prefix) {
    std::string lower = text.substr(0, std::string(prefix).size());
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == prefix;
}

void CheckRequest(const DownloadRequest& r) {
    Require(!r.output.empty() && r.output != "." && r.output != ".." && r.output.size() <= 255);
    for (size_t i = 0; i < r.output.size(); ++i) {
        const auto u = static_cast<unsigned char>(r.output[i]);
        Require(u != '/' && u != '\\' && u >= 0x20 && u != 0x7f);
        if (u == 0xC2 && i + 1 < r.output.size()) Require((static_cast<unsigned char>(r.output[i + 1]) & 0xE0) != 0x80);
    }
    Require(StartsWith(r.url, "http://") || StartsWith(r.url, "https://"));
    for (const std::string& mirror : r.mirrors) {
        Require(StartsWith(mirror, "http://") || StartsWith(mirror, "https://"));
        Require(mirror != r.url);
    }
    if (r.pieces.Empty()) return;
    Require(r.nSize >= 0 && r.pieces.u64Length >= (16u << 10));
    const auto u64Size = static_cast<uint64_t>(r.nSize);
    const uint64_t u64Count = u64Size / r.pieces.u64Length + (u64Size % r.pieces.u64Length ? 1 : 0);
    Require(u64Count == r.pieces.hashes.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData) {
    const std::string text(reinterpret_cast<const char*>(pData), cbData);
    std::vector<MetalinkFile> files;
    std::string error;
    if (!MetalinkReader::Parse(text, "input", files, error)) {
        Require(!error.empty() && files.empty());
        return 0;
    }
    Require(!files.empty() && files.size() <= MetalinkReader::kMaxFiles);
    std::vector<DownloadRequest> requests;
    if (!MetalinkRequests::From(files, "input", requests, error)) {
        Require(!error.empty() && requests.empty());
        return 0;
    }
    Require(requests.size() == files.size());
    for (const DownloadRequest& r : requests) CheckRequest(r);
    return 0;
}
