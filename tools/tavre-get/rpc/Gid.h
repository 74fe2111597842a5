// A download's name on the wire: 16 lower-case hex digits, as front-ends expect.
#pragma once
#include "rpc/DownloadControl.h"

#include <string>

namespace Gid {

std::string Format(DownloadId id);
// False for anything but 1 to 16 hex digits (either case) naming a non-zero id.
bool Parse(const std::string& text, DownloadId& id);

} // namespace Gid
