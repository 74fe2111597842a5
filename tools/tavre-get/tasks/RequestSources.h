// The mirrors and digests of the downloads a run asked for, kept until the engine gets
// them with the add (also a repeated one, after a failed add).
#pragma once
#include "types/DownloadRequest.h"
#include "types/TaskSources.h"

#include <json/value.h>

#include <map>
#include <string>

class RequestSources {
public:
    void Remember(const DownloadRequest& request);
    // What to add for this URL, MD5 and name: with the mirrors and digests of the request
    // that asked for it, if any.
    TaskSources For(const std::string& url, const std::string& md5, const std::string& fileName) const;
    bool HasMirrors(const std::string& url) const;
    // The whole-file digest given for the URL ("sha-256=HEX"), or empty.
    std::string DigestOf(const std::string& url) const;
    // Writes the mirrors and digests of that request into each task of a list tavre-get
    // made itself (a control file's first record, a fresh start after a mismatch), as the
    // engine keeps them in its own: a resume from it checks and fetches as the add did.
    void AddKeys(Json::Value& list, const std::string& url, const std::string& fileName) const;
    // The same keys copied from a task record the engine saved.
    static void CopyKeys(const Json::Value& from, Json::Value& list);

private:
    static std::string Key(const std::string& url, const std::string& fileName) { return url + "\n" + fileName; }

    std::map<std::string, DownloadRequest> m_requests;  // by Key
};
