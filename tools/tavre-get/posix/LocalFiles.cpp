/*
 * Wraps POSIX calls on paths into answers of true, false or a value, keeping no state between
 * calls. Questions about a name go through lstat, so a link is judged as itself and not as what it
 * points to. OpenRead instead checks the descriptor it has already opened, so the file it approves
 * is the one it hands out. An answer about a name can be out of date by the next call, which is
 * why Rename leaves the test for a free name to the kernel.
 */
#include "os/LocalFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

LocalFiles::ReadHandle LocalFiles::OpenRead(const std::string& path, std::string& error) {
    // A downloaded file, never what a link put at its name points to (nor a FIFO that blocks).
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = fd < 0 ? (errno == ELOOP ? std::string("it is a link") : std::strerror(errno))
                       : std::string("it is not a regular file");
        if (fd >= 0) ::close(fd);
        return ReadHandle();
    }
    // From here fclose closes the descriptor too. If fdopen fails it took nothing over, so the
    // descriptor is closed by hand, after errno is read because close may change it.
    ReadHandle file(::fdopen(fd, "rb"));
    if (!file) {
        error = std::strerror(errno);
        ::close(fd);
    }
    return file;
}

bool LocalFiles::Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string LocalFiles::Identity(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::string();
    // Device 2049, inode 77, 1000 bytes, written at 900 s and 5 ns gives "2049:77:1000:900.5". The
    // nanoseconds are not padded, so compare the text for equality only.
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

bool LocalFiles::IsRegular(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool LocalFiles::IsFileOrLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
}

bool LocalFiles::Remove(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool LocalFiles::Rename(const std::string& from, const std::string& to, std::string& error) {
    // Never over a file (or a link) that appeared at the name meanwhile.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // Other errors, such as EEXIST for a taken name, go straight to the message. link refuses a
    // taken name as well, so the fallback overwrites nothing either.
    if (errno == EINVAL || errno == ENOSYS) {
        // A file system without that flag: a second name, then the first goes.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return true;
        }
    }
    // errno comes from link if the fallback ran, otherwise from renameat2.
    error = std::strerror(errno);
    return false;
}

bool LocalFiles::CanRead(const std::string& path, std::string& error) {
    if (::access(path.c_str(), R_OK) == 0) return true;
    error = std::strerror(errno);
    return false;
}

std::vector<std::string> LocalFiles::Names(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* e = ::readdir(dir)) {
        // Copied, because the next readdir may overwrite the entry.
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

bool LocalFiles::MakeTempFolder(const std::string& prefix, std::string& path, std::string& error) {
    std::error_code ec;
    const std::string pattern = (std::filesystem::temp_directory_path(ec) / (prefix + "-XXXXXX")).string();
    // mkdtemp writes the chosen letters over the X's in place, so it needs a writable buffer that
    // ends in a null.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) {
        error = std::strerror(errno);
        return false;
    }
    path = buffer.data();
    return true;
}

void LocalFiles::RemoveEmptyFolder(const std::string& path) { ::rmdir(path.c_str()); }
