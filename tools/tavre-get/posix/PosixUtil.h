// Small pieces the POSIX files share: paths split at their last '/', whole writes, and
// the system's reason for a failure in words.
#pragma once
#include <string>

namespace posix {

// "what: reason" for errno value err.
std::string SystemError(const std::string& what, int err);
// "/a/b/c" -> "/a/b"; "c" -> "."; "/c" -> "/".
std::string FolderOf(const std::string& path);
std::string NameOf(const std::string& path);
// All of text at the descriptor's position, through interruptions; false with errno set.
bool WriteAll(int fd, const std::string& text);

}  // namespace posix
