// Turns the files of a Metalink document into downloads. Everything in the document is
// taken as hostile: a name is a plain file name (no folder, no "..", no absolute path,
// no control character, none of tavre-get's own names), only http and https URLs are
// kept, in the order of their priority, and digests must have the length of their
// algorithm. The strongest whole-file digest is kept (SHA-256, then SHA-512, SHA-1,
// MD5), and the strongest pieces' digests the engine can check (SHA-256, SHA-1, MD5, a
// power of two from 16 KiB to 1 GiB long), which must cover exactly the file's size.
#pragma once
#include "types/DownloadRequest.h"
#include "metalink/MetalinkFile.h"

#include <string>
#include <vector>

class MetalinkRequests {
public:
    // false with error when a file cannot be downloaded as the document describes it.
    static bool From(const std::vector<MetalinkFile>& files, const std::string& name, std::vector<DownloadRequest>& out,
                     std::string& error);
    // MetalinkReader::Read, then From.
    static bool Read(const std::string& path, std::vector<DownloadRequest>& out, std::string& error);
    // Whether -i FILE names a Metalink document: ".meta4" or ".metalink", any case.
    static bool IsMetalinkName(const std::string& path);
};
