/*
 * Looks a request path up among the files built into the program and copies out its bytes, with a
 * content type chosen by extension.
 */
#include "daemon/WebPages.h"

#include "daemon/WebFiles.h"

namespace WebPages {

bool Find(const std::string& path, std::string& body, std::string& contentType) {
    const std::string name = path == "/" ? "index.html" : path.substr(path.empty() ? 0 : 1);
    for (const WebFile& file : kWebFiles) {
        if (name != file.name) continue;
        body.assign(file.data, file.size);
        // With no dot, rfind gives npos and npos + 1 wraps to 0, so the whole name counts as the
        // extension.
        const std::string ext = name.substr(name.rfind('.') + 1);
        contentType = ext == "html" ? "text/html; charset=utf-8"
                      : ext == "js" ? "text/javascript; charset=utf-8"
                      : ext == "css" ? "text/css; charset=utf-8"
                                     : "application/octet-stream";
        return true;
    }
    return false;
}

} // namespace WebPages
