/*
 * Checks and prepares the places downloads are written to, asking the file system by trying the
 * operation itself rather than reading permission bits.
 */
#include "os/TargetFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

bool TargetFile::HasSize(const std::string& path, int64_t nSize) {
    // lstat does not follow a symbolic link, so a link fails the regular-file test even when its
    // target has the right size.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<int64_t>(st.st_size) == nSize;
}

bool TargetFile::CreateEmpty(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // An empty regular file already there also counts as success.
    if (fd < 0) return HasSize(path, 0);
    ::close(fd);
    return true;
}

bool TargetFile::CanWriteIn(const std::string& folder, std::string& error) {
    std::string pattern = folder + (folder.empty() || folder.back() != '/' ? "/" : "") + ".tavre-get-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    ::close(fd);
    ::unlink(buffer.data());
    return true;
}
