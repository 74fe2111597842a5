// A download as the front-ends' interface shows it: tellStatus's struct, getFiles' and
// getUris' lists. Every number is a decimal string.
#pragma once
#include "rpc/DownloadControl.h"

#include <json/json.h>

#include <string>
#include <vector>

namespace Aria2Status {

const char* StateName(DownloadState state);
// keys: the fields wanted; empty: all.
Json::Value Status(const DownloadInfo& info, const std::vector<std::string>& keys);
Json::Value Files(const DownloadInfo& info);
Json::Value Uris(const DownloadInfo& info);
// The interface's error code ("3": resource not found, "32": checksum, ...) for a failure.
std::string ErrorCode(const DownloadInfo& info);

} // namespace Aria2Status
