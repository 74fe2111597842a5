// Reads a Metalink document, version 4 (RFC 5854, urn:ietf:params:xml:ns:metalink) or 3
// (http://www.metalinker.org/), with libxml2. The document comes from anyone: a document
// type declaration is refused before parsing (no entities, so no external entity is
// fetched and no entity expands), the parser never uses the network, and the text, the
// number of files, URLs and pieces and every size have bounds.
#pragma once
#include "metalink/MetalinkFile.h"

#include <cstddef>
#include <string>
#include <vector>

class MetalinkReader {
public:
    static constexpr size_t kMaxBytes = 32u << 20;
    static constexpr size_t kMaxFiles = 10000;
    static constexpr size_t kMaxUrls = 1000;      // per file
    static constexpr size_t kMaxPieces = 4000000; // per file

    // false with error (naming the document as name) when it is not a usable Metalink.
    static bool Parse(const std::string& text, const std::string& name, std::vector<MetalinkFile>& out,
                      std::string& error);
    // The same from a file.
    static bool Read(const std::string& path, std::vector<MetalinkFile>& out, std::string& error);
    // Whether tavre-get can read Metalink documents in this build.
    static bool Available();
};
