// The sources of one download with mirrors: the task's own URL (the downloader's
// connection) and each mirror that agreed with it, with their own connections and
// validators, and what the parts learned of each one's speed and failures.
//
// Threads: the controlling thread fills the set before the parts run and empties it after
// their workers ended; the parts' workers pick, report and drop under its lock. The
// PartSource of a source stays where it is while the set lives, so parts keep pointers.
#pragma once
#include "ConnectionHolder.h"
#include "Utils/Mutex.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// What a part needs of its source for its requests.
struct PartSource {
    HINTERNET hConnect = nullptr;
    std::wstring strObjectName;
    bool bSecure = false;
    std::wstring strETag;
    std::wstring strLastModified;
    // What a ranged request sends as If-Range: a strong ETag, else the Last-Modified date.
    std::wstring IfRangeValidator() const;
};

// A mirror's own session and connection.
class MirrorConnection final : public SyncHolder {
public:
    ~MirrorConnection() { CloseConnection(); }
};

class MirrorSet {
public:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;
    // Failed attempts in a row at one source (of any of its parts) that drop it while
    // another source is left.
    static constexpr int kDropAfterFailures = 3;

    // Before the parts run. The primary's connection belongs to the downloader.
    void Add(const std::wstring& strUrl, const PartSource& part, std::unique_ptr<MirrorConnection> spConnection)
        EXCLUDES(m_cs);
    void Clear() EXCLUDES(m_cs);
    size_t Size() const EXCLUDES(m_cs);
    size_t Live() const EXCLUDES(m_cs);
    std::vector<std::wstring> LiveUrls() const EXCLUDES(m_cs);
    const PartSource* Part(uint32_t nSource) const EXCLUDES(m_cs);

    // The source a part works at next: nCurrent (kNone for a new part) stays unless it is
    // dropped, over the cap, or another one is clearly faster per connection; a source not
    // measured yet is tried first. nCap 0: no cap. bHeld: the part counts at nCurrent now.
    // bAvoidCurrent: another one unless none is left (after a failed attempt). kNone when
    // no source can take the part (it then stays where it was).
    uint32_t PickFor(uint32_t nCurrent, uint32_t nCap, bool bHeld, bool bAvoidCurrent = false) EXCLUDES(m_cs);
    // A new run of the parts: none counts anywhere until it is given a source again.
    void ReleaseParts() EXCLUDES(m_cs);
    // A part placed at this source whatever the cap says; the source.
    uint32_t Take(uint32_t nSource) EXCLUDES(m_cs);
    // A part let go of its source (it ended).
    void Leave(uint32_t nSource) EXCLUDES(m_cs);
    // A block from the source ended at this speed (bytes per second).
    void Report(uint32_t nSource, double dRate) EXCLUDES(m_cs);
    // An attempt at the source failed: true when that drops it (*pstrReason says why).
    bool Failed(uint32_t nSource, std::wstring* pstrReason) EXCLUDES(m_cs);
    // Drops the source unless it is the last one left: true when it was dropped now.
    bool Drop(uint32_t nSource) EXCLUDES(m_cs);
    bool Dropped(uint32_t nSource) const EXCLUDES(m_cs);
    std::wstring Url(uint32_t nSource) const EXCLUDES(m_cs);

private:
    struct Source {
        std::wstring strUrl;
        PartSource part;
        std::unique_ptr<MirrorConnection> spConnection;
        bool bDropped = false;
        uint32_t nParts = 0;
        int nFailuresInARow = 0;
        double dRate = -1.0;  // per connection, smoothed; -1 not measured yet
    };
    mutable Mutex m_cs;
    std::vector<std::unique_ptr<Source>> m_vecSources GUARDED_BY(m_cs);

    bool Usable(uint32_t n, uint32_t nCap) const REQUIRES(m_cs);
};
