/*
 * Compares finished downloads with the digests expected of them, one Check per URL. Expect must
 * register a URL first: Feed ignores other URLs and Poll answers None for them. While the download
 * runs, Feed lets a PrefixDigest hash the written front; the first Poll takes that over and starts
 * the worker, and later calls report its result. The worker and the polling side share the Check
 * through its atomics.
 */
#include "run/FileChecks.h"

FileChecks::~FileChecks() { CancelAll(); }

void FileChecks::Expect(const std::string& url, const ChecksumSpec& spec) {
    auto check = std::make_unique<Check>();
    check->spec = spec;
    m_checks[url] = std::move(check);
}

const ChecksumSpec* FileChecks::SpecFor(const std::string& url) const {
    const auto it = m_checks.find(url);
    return it == m_checks.end() ? nullptr : &it->second->spec;
}

FileChecks::State FileChecks::Poll(const std::string& url, const std::string& path, std::string& detail) {
    const auto it = m_checks.find(url);
    if (it == m_checks.end()) return State::None;
    Check& c = *it->second;
    if (!c.bStarted) {
        c.bStarted = true;
        // The map holds the Check by pointer, so its address stays good for the thread while other
        // URLs are added; CancelAll joins before the Check is destroyed.
        Check* p = &c;
        std::unique_ptr<PrefixDigest> prefix = std::move(c.prefix);
        if (prefix && prefix->Path() != path) prefix.reset();
        c.worker = std::thread([p, path, prefix = std::move(prefix), ended = m_fnEnded] {
            std::unique_ptr<Digest> digest;
            LocalFiles::ReadHandle file;
            int64_t nHashed = 0;
            if (prefix && prefix->Finish(digest, file, nHashed)) {
                p->done = nHashed;
                p->bOk = Checksum::OfRest(file.get(), path, *digest, p->hex, p->error, &p->done, &p->cancel);
            } else {
                p->bOk = Checksum::OfFile(path, p->spec.algorithm, p->hex, p->error, &p->done, &p->cancel);
            }
            // Set last: the poller reads bOk, hex and error, which are not atomic, only after it
            // has seen this flag. The callback follows, so a run it wakes finds the check ended.
            p->finished = true;
            if (ended) ended();
        });
        return State::Pending;
    }
    if (!c.finished) return State::Pending;
    if (c.worker.joinable()) c.worker.join();
    if (!c.bOk) {
        detail = c.spec.DisplayName() + " check failed: " + c.error;
        return State::Failed;
    }
    // The strings are compared as they are, so both must use the same letter case.
    if (c.hex != c.spec.hex) {
        detail = c.spec.DisplayName() + " mismatch (expected " + c.spec.hex + ", got " + c.hex + ")";
        return State::Failed;
    }
    return State::Passed;
}

void FileChecks::Feed(const std::string& url, const std::string& path, int64_t nPrefix, uint32_t nRestarts) {
    const auto it = m_checks.find(url);
    if (it == m_checks.end() || it->second->bStarted || path.empty()) return;
    Check& c = *it->second;
    // Another file, or the same one started over: what was hashed is not its front.
    if (c.prefix && (c.prefix->Path() != path || c.nRestarts != nRestarts || nPrefix < c.nFed)) c.prefix.reset();
    c.nFed = nPrefix;
    if (!c.prefix) {
        c.prefix = std::make_unique<PrefixDigest>(path, c.spec.algorithm);
        c.nRestarts = nRestarts;
        // Without a reader nothing is lost: the next Feed tries again, and a check with no prefix
        // hashes the whole file.
        if (!c.prefix->Start()) {
            c.prefix.reset();
            return;
        }
    }
    c.prefix->Offer(nPrefix);
}

bool FileChecks::Feeding() const {
    for (const auto& entry : m_checks) {
        if (entry.second->prefix) return true;
    }
    return false;
}

int64_t FileChecks::Progress(const std::string& url) const {
    const auto it = m_checks.find(url);
    return it == m_checks.end() ? 0 : it->second->done.load();
}

bool FileChecks::AnyRunning() const {
    for (const auto& entry : m_checks) {
        // A thread stays joinable until it is joined, so a check that has ended but was not polled
        // since still counts as running.
        if (entry.second->bStarted && entry.second->worker.joinable()) return true;
    }
    return false;
}

void FileChecks::CancelAll() {
    for (auto& entry : m_checks) {
        entry.second->prefix.reset();
        entry.second->cancel = true;
        if (entry.second->worker.joinable()) entry.second->worker.join();
    }
}

bool FileChecks::Started(const std::string& url) const {
    const auto it = m_checks.find(url);
    return it != m_checks.end() && it->second->bStarted;
}
