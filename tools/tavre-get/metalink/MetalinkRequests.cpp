/*
 * Turns parsed Metalink files into download requests. For each file, From checks the name, then
 * lets Urls, WholeFileDigest and PieceDigests fill in one request; each of them reports a problem
 * as a short phrase, to which From adds the document, the file's number and its name. One unusable
 * file fails the whole document: requests collect in a local list and reach the caller's only
 * after the last file has passed.
 */
#include "metalink/MetalinkRequests.h"

#include "run/UrlCheck.h"
#include "metalink/MetalinkReader.h"
#include "run/Checksum.h"
#include "run/TargetNames.h"
#include "text/Printable.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace {

// Strongest first.
const char* const kStrength[] = {"sha-256", "sha-512", "sha-1", "md5"};

// A lower rank is stronger. An unknown algorithm gives -1, which would beat them all in a
// comparison, so callers drop unknown ones first.
int Rank(const std::string& algorithm) {
    for (size_t i = 0; i < sizeof kStrength / sizeof kStrength[0]; ++i) {
        if (algorithm == kStrength[i]) return static_cast<int>(i);
    }
    return -1;
}

// A name a server could have chosen for a file in the download folder itself.
std::string NameProblem(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return "not a file name";
    if (name.size() > 255) return "longer than 255 bytes";
    for (size_t i = 0; i < name.size(); ++i) {
        const auto u = static_cast<unsigned char>(name[i]);
        if (name[i] == '/' || name[i] == '\\') return "a path, not a plain file name";
        // C0, DEL, and C1 (U+0080 to U+009F, 0xC2 0x80-0x9F in UTF-8).
        const bool bC1 = u == 0xC2 && i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xE0) == 0x80;
        if (u < 0x20 || u == 0x7f || bC1) return "a control character in it";
    }
    // Catches a drive prefix such as "C:file", which has no slash; a colon further on, as in
    // "ab:c", is let through.
    if (name.find(':') != std::string::npos && name.size() > 1 && name[1] == ':') return "a path, not a plain file name";
    return std::string();
}

std::string Lower(const std::string& text) {
    std::string out = text;
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "SHA256", "sha-256", "sha_256" -> "sha-256"; empty for an algorithm not known here.
std::string Algorithm(const std::string& type) {
    // Dropping the separators first makes the spellings equal: "SHA_512" becomes "sha512", then
    // "sha-512". "sha-384" comes out well formed but has no rank, so the result is empty.
    std::string letters;
    for (char c : Lower(type)) {
        if (c != '-' && c != '_') letters += c;
    }
    if (letters.compare(0, 3, "sha") == 0 && letters.size() > 3) letters = "sha-" + letters.substr(3);
    return Rank(letters) < 0 ? std::string() : letters;
}

// false with problem when the digits do not fit the (known) algorithm.
bool Digest(const std::string& algorithm, const std::string& hex, ChecksumSpec& out, std::string& problem) {
    if (Checksum::Parse(algorithm + "=" + hex, out).empty()) return true;
    problem = "a " + algorithm + " digest that is not one in hexadecimal: '" + Printable::Of(hex.substr(0, 140)) + "'";
    return false;
}

bool WholeFileDigest(const MetalinkFile& file, DownloadRequest& request, std::string& problem) {
    ChecksumSpec best;
    // Unknown algorithms are skipped, but a malformed digest of a known one fails the file even
    // when a stronger digest is good. Among equals the first stays.
    for (const MetalinkHash& hash : file.hashes) {
        const std::string algorithm = Algorithm(hash.type);
        if (algorithm.empty()) continue;
        ChecksumSpec spec;
        if (!Digest(algorithm, hash.hex, spec, problem)) return false;
        if (best.Empty() || Rank(spec.algorithm) < Rank(best.algorithm)) best = spec;
    }
    // MD5 has its own field in the request and goes there as bare hex; the others go into digest
    // in their text form. Without a usable digest both stay unset.
    if (best.IsMd5())
        request.md5 = best.hex;
    else if (!best.Empty())
        request.digest = best.Text();
    return true;
}

// The pieces the engine checks: SHA-256, SHA-1 or MD5, of a power of two from 16 KiB to
// 1 GiB. Others are left out; the whole-file digest still checks the file.
bool PieceCheckable(const std::string& algorithm, uint64_t u64Length) {
    if (algorithm.empty() || algorithm == "sha-512") return false;
    // A power of two shares no bit with the number below it: 262144 & 262143 is 0, while 300000 &
    // 299999 is not.
    return u64Length >= (16u << 10) && u64Length <= (1u << 30) && (u64Length & (u64Length - 1)) == 0;
}

bool PieceDigests(const MetalinkFile& file, DownloadRequest& request, std::string& problem) {
    // Points into file.pieces, which is not changed here. Sets compete by algorithm alone; their
    // piece length plays no part once it is acceptable.
    const MetalinkPieces* best = nullptr;
    std::string bestAlgorithm;
    for (const MetalinkPieces& pieces : file.pieces) {
        const std::string algorithm = Algorithm(pieces.type);
        if (!PieceCheckable(algorithm, pieces.u64Length)) continue;
        if (!best || Rank(algorithm) < Rank(bestAlgorithm)) {
            best = &pieces;
            bestAlgorithm = algorithm;
        }
    }
    if (!best) return true;
    if (file.nSize < 0) {
        problem = "piece digests without the file's size";
        return false;
    }
    const uint64_t u64Size = static_cast<uint64_t>(file.nSize);
    // Rounds up for a shorter last piece: 1000000 bytes in pieces of 262144 make 3 full ones and a
    // rest of 213568, so 4 digests are needed. An empty file needs none.
    const uint64_t u64Count = u64Size / best->u64Length + (u64Size % best->u64Length ? 1 : 0);
    if (u64Count != best->hashes.size()) {
        problem = std::to_string(best->hashes.size()) + " piece digests of " + std::to_string(best->u64Length) +
                  " bytes for a file of " + std::to_string(u64Size) + " bytes (it needs " + std::to_string(u64Count) + ")";
        return false;
    }
    request.pieces.algorithm = bestAlgorithm;
    request.pieces.u64Length = best->u64Length;
    for (const std::string& hex : best->hashes) {
        ChecksumSpec spec;
        if (!Digest(bestAlgorithm, hex, spec, problem)) {
            // Drops the digests already added, so a failed request holds no partial list.
            request.pieces = PieceHashes();
            return false;
        }
        request.pieces.hashes.push_back(spec.hex);
    }
    return true;
}

bool Urls(const MetalinkFile& file, DownloadRequest& request, std::string& problem) {
    // Sorts a copy, as the file is const. The sort is stable, so URLs of equal priority, such as
    // those without one, keep the document's order.
    std::vector<MetalinkUrl> urls = file.urls;
    std::stable_sort(urls.begin(), urls.end(),
                     [](const MetalinkUrl& a, const MetalinkUrl& b) { return a.nPriority < b.nPriority; });
    std::set<std::string> seen;
    for (const MetalinkUrl& url : urls) {
        std::string prepared;
        // Other schemes (ftp, torrents) and URLs the engine cannot take are left out.
        if (!UrlCheck::Prepare(url.url, prepared).empty() || !seen.insert(prepared).second) continue;
        // The best URL that is left becomes the main one and later ones its mirrors. Duplicates
        // are found by their prepared form, not as written.
        if (request.url.empty())
            request.url = prepared;
        else
            request.mirrors.push_back(prepared);
    }
    // The result is read from problem, so it must be empty on entry; From makes sure of that with
    // its name check.
    if (request.url.empty()) problem = "no http or https URL";
    return problem.empty();
}

} // namespace

bool MetalinkRequests::From(const std::vector<MetalinkFile>& files, const std::string& name,
                            std::vector<DownloadRequest>& out, std::string& error) {
    std::set<std::string> names;
    std::vector<DownloadRequest> requests;
    for (size_t i = 0; i < files.size(); ++i) {
        const MetalinkFile& file = files[i];
        // The name is the document's: shown with its control characters escaped.
        const std::string where =
            name + ", file " + std::to_string(i + 1) + " ('" + Printable::Of(file.name.substr(0, 80)) + "'): ";
        std::string problem = NameProblem(file.name);
        if (!problem.empty()) {
            error = where + "its name is " + problem;
            return false;
        }
        DownloadRequest request;
        // A reserved name is changed before the duplicate test, so that test sees the names the
        // downloads will really use. It ignores ASCII case: "A.iso" and "a.iso" clash.
        request.output = TargetNames::IsReserved(file.name, "") ? TargetNames::Unreserved(file.name) : file.name;
        if (!names.insert(Lower(request.output)).second) {
            error = where + "a second file of that name";
            return false;
        }
        request.nSize = file.nSize;
        if (!Urls(file, request, problem) || !WholeFileDigest(file, request, problem) ||
            !PieceDigests(file, request, problem)) {
            error = where + problem;
            return false;
        }
        requests.push_back(request);
    }
    out.insert(out.end(), requests.begin(), requests.end());
    return true;
}

bool MetalinkRequests::Read(const std::string& path, std::vector<DownloadRequest>& out, std::string& error) {
    std::vector<MetalinkFile> files;
    // From runs only after a successful read, and path serves as the document's name in its
    // messages.
    return MetalinkReader::Read(path, files, error) && From(files, path, out, error);
}

bool MetalinkRequests::IsMetalinkName(const std::string& path) {
    const std::string lower = Lower(path);
    for (const std::string suffix : {".meta4", ".metalink"}) {
        // The name must be longer than the suffix, so a file called just ".meta4" does not count.
        if (lower.size() > suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    }
    return false;
}
