/*
 * Reads, replaces, extends and deletes the file at one path, opening it afresh in each call and
 * holding no descriptor or lock in between. Write builds a complete temporary file, flushes it and
 * renames it into place, while Append adds to the existing file directly and gives up that
 * atomicity for speed. Failures come back as false with a message, and errno is put into that
 * message before any cleanup call can change it.
 */
#include "os/SessionFile.h"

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


// Owns a descriptor.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return m_fd; }
    // Gives the descriptor up without closing it, so the destructor then does nothing. Callers use
    // it to close by hand and see the result, which the destructor drops.
    int Release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

} // namespace

SessionFile::SessionFile(std::string strPath) : m_strPath(std::move(strPath)) {}

bool SessionFile::Read(std::string& text, bool& bExists, std::string& error) const {
    text.clear();
    bExists = false;
    // A link at the name is not this program's file: never read through (nor replaced by a save).
    Fd fd(::open(m_strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.Get() < 0) {
        // No file yet counts as success: text is empty and bExists stays false.
        if (errno == ENOENT) return true;
        error = errno == ELOOP ? "session file " + m_strPath + " is a link; it is not used"
                               : SystemError("cannot open session file " + m_strPath, errno);
        return false;
    }
    bExists = true;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            error = SystemError("cannot read session file " + m_strPath, errno);
            return false;
        }
        if (n == 0) break;
        text.append(buffer.data(), static_cast<size_t>(n));
        // Checked after each piece, so text passes the limit by at most one buffer of 64 KiB
        // before the read is refused. On false, text may hold part of the file.
        if (static_cast<int64_t>(text.size()) > kMaxBytes) {
            error = "session file " + m_strPath + " is larger than any list this program writes";
            return false;
        }
    }
    return true;
}

bool SessionFile::Write(const std::string& text, std::string& error) const {
    const std::string folder = FolderOf(m_strPath);
    // In the same folder because rename cannot cross file systems. For "/a/list" the pattern is
    // "/a/.list.XXXXXX", and mkostemp replaces the X's with a free name.
    std::string tempPath = folder + "/." + NameOf(m_strPath) + ".XXXXXX";
    std::vector<char> pattern(tempPath.begin(), tempPath.end());
    pattern.push_back('\0');
    Fd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (fd.Get() < 0) {
        error = SystemError("cannot create a temporary file next to " + m_strPath, errno);
        return false;
    }
    tempPath.assign(pattern.data());
    // A task list can hold a URL with a password: readable by its owner only.
    ::fchmod(fd.Get(), 0600);
    // The data must be on disk before the rename makes it the session file.
    if (!WriteAll(fd.Get(), text) || ::fsync(fd.Get()) != 0) {
        error = SystemError("cannot write " + tempPath, errno);
        ::unlink(tempPath.c_str());
        return false;
    }
    // Some file systems report a failed write only at close, so the result is checked before the
    // old list is replaced. Release comes first so that the destructor does not close the same
    // number again, which might by then belong to another file.
    if (::close(fd.Release()) != 0) {
        error = SystemError("cannot write " + tempPath, errno);
        ::unlink(tempPath.c_str());
        return false;
    }
    // rename swaps the name in one step; until it succeeds the old list is untouched, and a
    // failure costs only the temporary file.
    if (::rename(tempPath.c_str(), m_strPath.c_str()) != 0) {
        error = SystemError("cannot replace session file " + m_strPath, errno);
        ::unlink(tempPath.c_str());
        return false;
    }
    // Make the rename itself durable; a folder that cannot be synced is no failure of the write.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() >= 0) ::fsync(dir.Get());
    return true;
}

bool SessionFile::Append(const std::string& text, bool bFresh, std::string& error) const {
    // O_APPEND puts the bytes at the file's current end, wherever that is by then. The mode 0600
    // applies only when the call creates the file; an existing one keeps its mode.
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (bFresh ? O_TRUNC : 0);
    Fd fd(::open(m_strPath.c_str(), flags, 0600));
    if (fd.Get() < 0 || !WriteAll(fd.Get(), text)) {
        error = SystemError("cannot write " + m_strPath, errno);
        return false;
    }
    if (::close(fd.Release()) != 0) {
        error = SystemError("cannot write " + m_strPath, errno);
        return false;
    }
    return true;
}

bool SessionFile::Remove(std::string& error) const {
    // ENOENT means the file is already gone, which is the state the caller wants.
    if (::unlink(m_strPath.c_str()) == 0 || errno == ENOENT) return true;
    error = SystemError("cannot remove " + m_strPath, errno);
    return false;
}
