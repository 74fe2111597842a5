#include "cli/VersionInfo.h"

#include "os/SystemVersions.h"

#include <tavre/tavre.h>

std::string VersionInfo::Text(const std::string& toolVersion) {
    // The library exports nothing but CreateTAVRE: its version is the header's it was built with.
    std::string text = "tavre-get " + toolVersion + "\n";
    text += std::string("libtavre ") + TAVRE_VERSION_STRING + "\n";
    return text + SystemVersions::Text();
}
