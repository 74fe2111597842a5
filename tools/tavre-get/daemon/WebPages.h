// The daemon's web page: the files of web/, built into the program.
#pragma once
#include <string>

namespace WebPages {

// The file for a request's path ("/" is index.html); false when there is none.
bool Find(const std::string& path, std::string& body, std::string& contentType);

} // namespace WebPages
