/*
 * Takes '/' as the only separator and makes paths absolute by their text: "." and ".." are folded
 * without a look at the disk, so links are not resolved.
 */
#include "os/PathForm.h"

#include <filesystem>
#include <system_error>

const char* PathForm::Separators() { return "/"; }

bool PathForm::IsSeparator(char c) { return c == '/'; }

size_t PathForm::RootLength(const std::string& path) { return !path.empty() && path[0] == '/' ? 1 : 0; }

std::string PathForm::Absolute(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path abs = fs::absolute(path.empty() ? fs::path(".") : fs::path(path), ec);
    if (ec) return path;
    std::string s = abs.lexically_normal().string();
    // lexically_normal keeps a slash at the end: "/a/b/../" becomes "/a/" and here "/a". The size
    // test spares the root "/".
    if (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}
