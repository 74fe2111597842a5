/*
 * Hashes a file through a buffer of fixed size, so memory use does not grow with the file, and
 * gives either a digest or a reason.
 */
#include "run/FileMd5.h"

#include "os/Digest.h"
#include "os/LocalFiles.h"

#include <cstdio>
#include <vector>

bool FileMd5::Compute(const std::string& path, std::string& hex, std::string& error) {
    std::string reason;
    LocalFiles::ReadHandle file = LocalFiles::OpenRead(path, reason);
    if (!file) {
        error = "cannot open " + path + ": " + reason;
        return false;
    }
    Digest md5("md5");
    if (!md5.Ok()) {
        error = "MD5 is not available";
        return false;
    }
    std::vector<unsigned char> buffer(1 << 20);
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) md5.Update(buffer.data(), n);
    // fread returns 0 at the end of the file and after a read error alike; ferror tells them
    // apart.
    if (std::ferror(file.get())) {
        error = "cannot read " + path;
        return false;
    }
    hex = md5.FinalHex();
    if (hex.empty()) {
        error = "MD5 is not available";
        return false;
    }
    return true;
}
