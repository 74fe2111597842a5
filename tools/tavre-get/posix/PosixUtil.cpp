/*
 * Gives the file code its shared steps: splitting a path at its last '/', writing a whole string
 * and wording an errno value. The split looks at the text alone, so "/a/b/" has the folder "/a/b"
 * and an empty name.
 */
#include "posix/PosixUtil.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace posix {

std::string SystemError(const std::string& what, int err) { return what + ": " + std::strerror(err); }

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may take fewer bytes than offered: if 4 of 10 went, the next call starts at offset
        // 4 with 6 left.
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace posix
