#include "os/SessionLock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int PidIn(int fd) {
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    const long v = std::strtol(buf, nullptr, 10);
    return v > 0 ? static_cast<int>(v) : 0;
}

bool SameFile(int fd, const std::string& path) {
    struct stat a {};
    struct stat b {};
    return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

SessionLock::~SessionLock() { Release(); }

bool SessionLock::Acquire(const std::string& sessionPath, bool& bBusy, int& nHolder, std::string& error) {
    Release();
    bBusy = false;
    nHolder = 0;
    const std::string path = LockPathFor(sessionPath);
    // A holder that lets go removes the file; a file opened just before that is no lock.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            error = "cannot create the lock file " + path + ": " + std::strerror(errno);
            return false;
        }
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
            const int err = errno;
            if (err == EAGAIN || err == EACCES) {
                bBusy = true;
                nHolder = PidIn(fd);
            } else {
                error = "cannot lock " + path + ": " + std::strerror(err);
            }
            ::close(fd);
            return false;
        }
        if (!SameFile(fd, path)) {
            ::close(fd);
            continue;
        }
        const std::string pid = std::to_string(::getpid()) + "\n";
        // Without the process id the lock still holds; only a second run's message is poorer.
        // Cut to the id's length after writing it: a file cut to 0 bytes is flushed to disk
        // when it is closed (ext4), which costs more than the whole lock.
        const bool bWritten = ::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size()) &&
                              ::ftruncate(fd, static_cast<off_t>(pid.size())) == 0;
        (void)bWritten;
        m_handle = fd;
        m_path = path;
        return true;
    }
    error = "cannot lock " + path + ": it keeps being replaced";
    return false;
}

void SessionLock::Release() {
    if (m_handle == kNone) return;
    // Removed while still held, so no other run can take a lock on a file that is gone.
    ::unlink(m_path.c_str());
    ::close(static_cast<int>(m_handle));
    m_handle = kNone;
    m_path.clear();
}
