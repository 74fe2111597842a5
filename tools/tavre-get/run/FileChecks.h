// The SHA checks tavre-get makes of finished downloads (--checksum). Each runs on a
// thread of its own, so a large file does not hold up the display or Ctrl-C; the run
// polls it from its loop.
#pragma once
#include "run/Checksum.h"
#include "run/PrefixDigest.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

class FileChecks {
public:
    enum class State { None, Pending, Passed, Failed };

    FileChecks() = default;
    ~FileChecks();  // cancels and joins every check
    FileChecks(const FileChecks&) = delete;
    FileChecks& operator=(const FileChecks&) = delete;

    // The digest the file of that URL must have once it is finished.
    void Expect(const std::string& url, const ChecksumSpec& spec);
    bool Expects(const std::string& url) const { return m_checks.count(url) != 0; }
    bool Started(const std::string& url) const;
    const ChecksumSpec* SpecFor(const std::string& url) const;
    // The download of that URL, still under way at path, has its first nPrefix bytes
    // written (nRestarts: times it started over from zero): they are hashed now, so the
    // check at the end reads only the rest. Another path, count or a front further back
    // drops what was hashed.
    void Feed(const std::string& url, const std::string& path, int64_t nPrefix, uint32_t nRestarts);
    // Starts the check of path at the first call; Pending until it ends. On Failed,
    // detail says why ("SHA-256 mismatch (expected ..., got ...)", or a read error).
    State Poll(const std::string& url, const std::string& path, std::string& detail);
    // A download's front is being hashed: the run offers it more often.
    bool Feeding() const;
    // Called on a check's thread when it ends, so the run need not wait for its next look.
    void OnEnd(std::function<void()> fnEnded) { m_fnEnded = std::move(fnEnded); }
    // Bytes hashed so far by the URL's check.
    int64_t Progress(const std::string& url) const;
    bool AnyRunning() const;
    void CancelAll();

private:
    struct Check {
        ChecksumSpec spec;
        std::thread worker;
        std::atomic<int64_t> done{0};
        std::atomic<bool> cancel{false};
        std::atomic<bool> finished{false};
        bool bStarted = false;
        bool bOk = false;
        std::string hex;
        std::string error;
        std::unique_ptr<PrefixDigest> prefix;  // until the check starts
        uint32_t nRestarts = 0;                // of the download the prefix is of
        int64_t nFed = 0;                      // the front last offered
    };

    std::map<std::string, std::unique_ptr<Check>> m_checks;
    std::function<void()> m_fnEnded;
};
