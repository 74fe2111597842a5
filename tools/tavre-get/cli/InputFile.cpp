#include "cli/InputFile.h"

#include "cli/UrlCheck.h"
#include "os/PathForm.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace {

std::string Trimmed(const std::string& line) {
    size_t begin = 0;
    size_t end = line.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(line[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(line[end - 1]))) --end;
    return line.substr(begin, end - begin);
}

// "key=value" with a key of letters, digits and '-', and no "://" before the '=':
// an option line. Anything else is a URL line.
bool SplitOption(const std::string& text, std::string& key, std::string& value) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    for (size_t i = 0; i < eq; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '-') return false;
    }
    key = text.substr(0, eq);
    value = text.substr(eq + 1);
    return true;
}

bool IsHexDigest(const std::string& text) {
    if (text.size() != 32) return false;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of(PathForm::Separators()) == std::string::npos;
}

} // namespace

bool InputFile::Read(const std::string& path, std::vector<DownloadRequest>& out, std::string& error) {
    if (path == "-") return Parse(std::cin, "standard input", out, error);
    // Binary mode leaves the bytes as they are; the carriage return of a Windows line end is
    // removed by Trimmed.
    std::ifstream file(std::filesystem::u8path(path), std::ios::binary);
    if (!file) {
        error = "cannot read the input file " + path + ": " + std::strerror(errno);
        return false;
    }
    return Parse(file, path, out, error);
}

bool InputFile::Parse(std::istream& in, const std::string& name, std::vector<DownloadRequest>& out,
                      std::string& error) {
    std::string line;
    unsigned number = 0;
    bool bOutSeen = false;
    bool bMd5Seen = false;
    while (std::getline(in, line)) {
        ++number;
        const std::string where = name + " line " + std::to_string(number) + ": ";
        const std::string text = Trimmed(line);
        if (text.empty() || text[0] == '#') continue;
        std::string key;
        std::string value;
        if (SplitOption(text, key, value)) {
            if (out.empty()) {
                error = where + "'" + key + "=' comes before any URL";
                return false;
            }
            DownloadRequest& last = out.back();
            if (key == "out") {
                if (bOutSeen || !IsPlainName(value)) {
                    error = where + (bOutSeen ? "a second out= for one URL"
                                              : "out= takes a plain file name, not a path: '" + value + "'");
                    return false;
                }
                last.output = value;
                bOutSeen = true;
            } else if (key == "md5") {
                if (bMd5Seen || !IsHexDigest(value)) {
                    error = where + (bMd5Seen ? "a second md5= for one URL"
                                              : "md5= takes 32 hexadecimal digits: '" + value + "'");
                    return false;
                }
                last.md5 = value;
                bMd5Seen = true;
            } else {
                error = where + "unknown option '" + key + "=' (known: out=, md5=)";
                return false;
            }
            continue;
        }
        // Further URLs of the same file follow the first after tabs.
        DownloadRequest request;
        size_t start = 0;
        while (start <= text.size()) {
            size_t tab = text.find('\t', start);
            if (tab == std::string::npos) tab = text.size();
            const std::string one = Trimmed(text.substr(start, tab - start));
            start = tab + 1;
            if (one.empty()) continue;
            std::string prepared;
            const std::string problem = UrlCheck::Prepare(one, prepared);
            if (!problem.empty()) {
                error = where + "cannot download '" + UrlCheck::Masked(one) + "': " + problem;
                return false;
            }
            if (request.url.empty())
                request.url = prepared;
            else if (prepared != request.url && std::find(request.mirrors.begin(), request.mirrors.end(), prepared) ==
                                                    request.mirrors.end())
                request.mirrors.push_back(prepared);
        }
        out.push_back(request);
        bOutSeen = false;
        bMd5Seen = false;
    }
    if (in.bad()) {
        error = "cannot read " + name + ": " + std::strerror(errno);
        return false;
    }
    return true;
}
