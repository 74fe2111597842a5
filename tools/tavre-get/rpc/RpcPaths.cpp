/*
 * Decides whether a requested folder and file name may be used. Folder makes dir an absolute,
 * normalized path, and Name then checks out below that result; both finish in Inside, which
 * compares paths with links resolved, unless m_bAllowAny skips it.
 */
#include "rpc/RpcPaths.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Links followed as far as the path exists; the rest taken as written.
fs::path Resolved(const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : resolved;
}

bool HasDotDot(const fs::path& path) {
    for (const fs::path& element : path)
        if (element == "..") return true;
    return false;
}

} // namespace

bool RpcPaths::Inside(const std::string& path) const {
    const fs::path root = Resolved(fs::u8path(m_root));
    // Compared by path elements: with root /data, "/data/a" gives "a" and "/data" gives ".", both
    // accepted, while "/data2" gives "../data2" and is refused.
    const fs::path relative = Resolved(fs::u8path(path)).lexically_relative(root);
    return !relative.empty() && !HasDotDot(relative) && !relative.is_absolute();
}

bool RpcPaths::Folder(const std::string& dir, std::string& folder, std::string& error) const {
    if (dir.find('\0') != std::string::npos) {
        error = "dir holds a NUL character";
        return false;
    }
    fs::path path = fs::u8path(dir);
    if (dir.empty()) path = fs::u8path(m_root);
    else if (path.is_relative()) path = fs::u8path(m_root) / path;
    // Normalized before the check, so Inside judges the same text the caller receives. The loop
    // drops trailing separators but leaves a bare "/".
    folder = path.lexically_normal().u8string();
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    if (m_bAllowAny || Inside(folder)) return true;
    error = "dir is outside the download folder: " + dir;
    return false;
}

bool RpcPaths::Name(const std::string& folder, const std::string& out, std::string& error) const {
    if (out.empty()) return true;
    const fs::path path = fs::u8path(out);
    // Applies even when any folder is allowed; a trailing slash, as in "a/", leaves no file name
    // and is refused.
    if (out.find('\0') != std::string::npos || path.has_root_path() || path.has_root_name() ||
        HasDotDot(path) || !path.has_filename()) {
        error = "out must be a file name or a path below dir without '..': " + out;
        return false;
    }
    if (m_bAllowAny || Inside((fs::u8path(folder) / path).u8string())) return true;
    error = "out leads outside the download folder: " + out;
    return false;
}
