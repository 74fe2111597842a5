/*
 * Reads an expected digest from ALGO=HEX text and computes the digest of a file. Parse brings the
 * algorithm's name into the spelling of kAlgorithms, and OfFile looks up that same spelling.
 * OfFile opens the file and starts an empty digest, then leaves the reading to OfRest, which a
 * caller with a partly filled digest can use directly. Problems come back as text for the user.
 */
#include "run/Checksum.h"

#include "os/Digest.h"
#include "os/LocalFiles.h"

#include <cctype>
#include <cstdio>
#include <vector>

namespace {

struct Algorithm {
    const char* name;
    size_t nHexDigits;
};

// Find compares these names exactly, so each must be spelled as NormalName returns it. The digit
// count is two per digest byte: 32 for the 16 bytes of MD5.
const Algorithm kAlgorithms[] = {
    {"md5", 32},
    {"sha-1", 40},
    {"sha-256", 64},
    {"sha-512", 128},
};

const Algorithm* Find(const std::string& name) {
    for (const Algorithm& a : kAlgorithms) {
        if (name == a.name) return &a;
    }
    return nullptr;
}

// "SHA256", "sha-256", "Sha_256" -> "sha-256".
std::string NormalName(const std::string& text) {
    std::string letters;
    for (char c : text) {
        if (c == '-' || c == '_') continue;
        letters += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Separators are gone by now, so one dash is put back: "sha1" becomes "sha-1". A bare "sha"
    // stays as it is and matches no entry.
    if (letters.compare(0, 3, "sha") == 0 && letters.size() > 3) return "sha-" + letters.substr(3);
    return letters;
}

} // namespace

std::string ChecksumSpec::DisplayName() const {
    std::string s;
    for (char c : algorithm) s += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string Checksum::Algorithms() {
    std::string s;
    for (const Algorithm& a : kAlgorithms) s += std::string(s.empty() ? "" : ", ") + a.name;
    return s;
}

std::string Checksum::Parse(const std::string& text, ChecksumSpec& out) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos) return "--checksum takes ALGO=HEX (ALGO one of " + Algorithms() + "): '" + text + "'";
    const std::string name = NormalName(text.substr(0, eq));
    const Algorithm* algorithm = Find(name);
    if (!algorithm) return "--checksum knows " + Algorithms() + ", not '" + text.substr(0, eq) + "'";
    std::string hex = text.substr(eq + 1);
    // Starts as the length test and can only turn false in the loop, so 63 digits for sha-256 fail
    // whatever they are.
    bool bHex = hex.size() == algorithm->nHexDigits;
    for (char& c : hex) {
        bHex = bHex && std::isxdigit(static_cast<unsigned char>(c));
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (!bHex)
        return "--checksum " + std::string(algorithm->name) + " takes " + std::to_string(algorithm->nHexDigits) +
               " hexadecimal digits: '" + text.substr(eq + 1) + "'";
    // Written only once everything has passed, so a failed parse leaves out unchanged.
    out.algorithm = algorithm->name;
    out.hex = hex;
    return std::string();
}

bool Checksum::OfFile(const std::string& path, const std::string& algorithm, std::string& hex, std::string& error,
                      std::atomic<int64_t>* progress, const std::atomic<bool>* cancel) {
    // No normalizing here: "SHA256" is unknown, "sha-256" is found.
    const Algorithm* a = Find(algorithm);
    if (!a) {
        error = "unknown checksum " + algorithm;
        return false;
    }
    std::string reason;
    LocalFiles::ReadHandle file = LocalFiles::OpenRead(path, reason);
    if (!file) {
        error = "cannot open " + path + ": " + reason;
        return false;
    }
    Digest digest(a->name);
    if (!digest.Ok()) {
        error = algorithm + " is not available";
        return false;
    }
    return OfRest(file.get(), path, digest, hex, error, progress, cancel);
}

// Reads from the file's current position without rewinding, and leaves closing to the caller.
bool Checksum::OfRest(std::FILE* file, const std::string& path, Digest& digest, std::string& hex,
                      std::string& error, std::atomic<int64_t>* progress, const std::atomic<bool>* cancel) {
    std::vector<unsigned char> buffer(1 << 20);
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) {
        // Looked at once per block of up to 1 MiB, before the block is digested or counted in
        // progress.
        if (cancel && cancel->load()) {
            error = "cancelled";
            return false;
        }
        digest.Update(buffer.data(), n);
        if (progress) progress->fetch_add(static_cast<int64_t>(n));
    }
    // fread returns 0 both at the end and on an error; without this test a partly read file would
    // yield a digest that looks valid.
    if (std::ferror(file)) {
        error = "cannot read " + path;
        return false;
    }
    hex = digest.FinalHex();
    if (hex.empty()) {
        error = "the digest is not available";
        return false;
    }
    return true;
}
