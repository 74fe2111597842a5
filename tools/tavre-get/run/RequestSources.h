// The mirrors and digests of the downloads a run asked for, kept until the engine gets
// them with the add (also a repeated one, after a failed add).
#pragma once
#include "cli/DownloadRequest.h"
#include "engine/TaskSources.h"

#include <map>
#include <string>

class RequestSources {
public:
    void Remember(const DownloadRequest& request);
    // What to add for this URL, MD5 and name: with the mirrors and digests of the request
    // that asked for it, if any.
    TaskSources For(const std::string& url, const std::string& md5, const std::string& fileName) const;
    bool HasMirrors(const std::string& url) const;

private:
    static std::string Key(const std::string& url, const std::string& fileName) { return url + "\n" + fileName; }

    std::map<std::string, DownloadRequest> m_requests;  // by Key
};
