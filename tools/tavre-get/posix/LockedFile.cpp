#include "os/LockedFile.h"

#include "posix/PosixUtil.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using posix::FolderOf;
using posix::NameOf;
using posix::SystemError;
using posix::WriteAll;


// A process-wide record lock on the whole file: its holder can be asked for its id.
struct flock WholeFile(short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    return fl;
}

bool TryLock(int fd) {
    struct flock fl = WholeFile(F_WRLCK);
    return ::fcntl(fd, F_SETLK, &fl) == 0;
}

int HolderOf(int fd) {
    struct flock fl = WholeFile(F_WRLCK);
    if (::fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return 0;
    return fl.l_pid > 0 ? static_cast<int>(fl.l_pid) : 0;
}

bool SameFile(int fd, const std::string& path) {
    struct stat a {};
    struct stat b {};
    return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The user's own file as LockedFile::ReadOwn describes it; why it is not, otherwise.
bool IsOwn(int fd, const std::string& path, std::string& error) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = SystemError("cannot read " + path, errno);
        return false;
    }
    if (!S_ISREG(st.st_mode))
        error = path + " is not a regular file";
    else if (st.st_uid != ::geteuid())
        error = path + " belongs to another user";
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        error = path + " may be written by other users";
    else
        return true;
    return false;
}

bool ReadAll(int fd, const std::string& path, std::string& text, std::string& error) {
    text.clear();
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > LockedFile::kMaxBytes) {
        error = path + " is larger than any file this program writes";
        return false;
    }
    char buffer[64 * 1024];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = SystemError("cannot read " + path, errno);
            return false;
        }
        if (n == 0) return true;
        text.append(buffer, static_cast<size_t>(n));
        at += n;
        if (at > LockedFile::kMaxBytes) {
            error = path + " is larger than any file this program writes";
            return false;
        }
    }
}

// A new file named like path's hidden sibling, holding text; -1 with error otherwise.
int WrittenTemp(const std::string& path, const std::string& text, std::string& tempPath, std::string& error) {
    tempPath = FolderOf(path) + "/." + NameOf(path) + ".XXXXXX";
    std::vector<char> pattern(tempPath.begin(), tempPath.end());
    pattern.push_back('\0');
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        error = SystemError("cannot create a temporary file next to " + path, errno);
        return -1;
    }
    tempPath.assign(pattern.data());
    // A task list can hold a URL with a password: readable by its owner only.
    ::fchmod(fd, 0600);
    if (!WriteAll(fd, text) || !TryLock(fd)) {
        error = SystemError("cannot write " + tempPath, errno);
        ::unlink(tempPath.c_str());
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

bool LockedFile::LockExisting(bool& bBusy, int& nHolder, std::string& error) {
    Release();
    bBusy = false;
    nHolder = 0;
    // A holder that replaces the file locks the new one first; a file opened just before
    // that is no longer the file.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int fd = ::open(m_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            error = SystemError("cannot open " + m_path, errno);
            return false;
        }
        if (!IsOwn(fd, m_path, error)) {
            ::close(fd);
            return false;
        }
        if (!TryLock(fd)) {
            const int err = errno;
            if (err == EAGAIN || err == EACCES) {
                bBusy = true;
                nHolder = HolderOf(fd);
            } else {
                error = SystemError("cannot lock " + m_path, err);
            }
            ::close(fd);
            return false;
        }
        if (!SameFile(fd, m_path)) {
            ::close(fd);
            continue;
        }
        m_handle = fd;
        return true;
    }
    error = "cannot lock " + m_path + ": it keeps being replaced";
    return false;
}

bool LockedFile::ReadHeld(std::string& text, std::string& error) const {
    if (!Held()) {
        error = m_path + " is not locked";
        return false;
    }
    return ReadAll(static_cast<int>(m_handle), m_path, text, error);
}

bool LockedFile::ReadOwn(const std::string& path, std::string& text, std::string& error) {
    // Not through a link, and a FIFO planted at the name does not block the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        error = errno == ELOOP ? path + " is a link" : SystemError("cannot open " + path, errno);
        return false;
    }
    const bool bOk = IsOwn(fd, path, error) && ReadAll(fd, path, text, error);
    ::close(fd);
    return bOk;
}

bool LockedFile::Write(const std::string& text, std::string& error) {
    return Held() ? Replace(text, error) : Create(text, error);
}

bool LockedFile::Create(const std::string& text, std::string& error) {
    // A file without a name gets its text and lock, then its name: one change of the
    // folder, and no moment at which the name holds less than all of text.
    const int anonymous = ::open(FolderOf(m_path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (anonymous >= 0) {
        const std::string self = "/proc/self/fd/" + std::to_string(anonymous);
        if (WriteAll(anonymous, text) && TryLock(anonymous) &&
            ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, m_path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            m_handle = anonymous;
            return true;
        }
        const int err = errno;
        ::close(anonymous);
        if (err == EEXIST) {
            error = m_path + " appeared meanwhile";
            return false;
        }
    }
    // Where files without names are not offered (or /proc is not there): a named
    // temporary file, linked to the name.
    std::string tempPath;
    const int fd = WrittenTemp(m_path, text, tempPath, error);
    if (fd < 0) return false;
    // link, not rename: a file another run made at the name meanwhile stays its own.
    const bool bLinked = ::link(tempPath.c_str(), m_path.c_str()) == 0;
    const int err = errno;
    ::unlink(tempPath.c_str());
    if (!bLinked) {
        error = err == EEXIST ? m_path + " appeared meanwhile" : SystemError("cannot create " + m_path, err);
        ::close(fd);
        return false;
    }
    m_handle = fd;
    return true;
}

bool LockedFile::Replace(const std::string& text, std::string& error) {
    std::string tempPath;
    const int fd = WrittenTemp(m_path, text, tempPath, error);
    if (fd < 0) return false;
    if (::rename(tempPath.c_str(), m_path.c_str()) != 0) {
        error = SystemError("cannot replace " + m_path, errno);
        ::unlink(tempPath.c_str());
        ::close(fd);
        return false;
    }
    // The new file is locked already; the old one's lock goes with its descriptor.
    ::close(static_cast<int>(m_handle));
    m_handle = fd;
    return true;
}

void LockedFile::Remove() {
    if (!Held()) return;
    // Removed while still held, so no other run can take a lock on a file that is gone;
    // a file put at the name meanwhile is not this one and stays.
    if (SameFile(static_cast<int>(m_handle), m_path)) ::unlink(m_path.c_str());
    Release();
}

void LockedFile::Release() {
    if (!Held()) return;
    ::close(static_cast<int>(m_handle));
    m_handle = kNone;
}
