// What tavre-get says about a download's sources and checks: which digest verified the
// file and who stated it, a mirror dropped, a bad piece fetched again.
#pragma once
#include "engine/TaskSnapshot.h"

#include <cstdint>
#include <string>

class SourceNotes {
public:
    // "SHA-256", "MD5": the digest the engine verified the file with; empty when none.
    // bMd5Verified: the engine's check passed (an engine that names no digest checked the MD5).
    static std::string DigestName(const TaskSnapshot& snapshot, bool bMd5Verified);
    // " (server digest)" when a server's header stated that digest, or empty.
    static std::string ServerSuffix(const TaskSnapshot& snapshot);
    // "; 2 bad pieces fetched again", or empty.
    static std::string Refetched(const TaskSnapshot& snapshot);
    // The engine's "URL: reason" of a dropped source, split; false when it is not that form.
    static bool SplitDropped(const std::string& text, std::string& url, std::string& reason);
    static std::string DroppedLine(const std::string& name, const std::string& text);
    static std::string RefetchLine(const std::string& name, uint64_t u64Piece);
};
