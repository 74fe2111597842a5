// Hashes the written front of a download's temporary file on a thread of its own while
// the rest is still coming, so the check of a finished download reads only what came
// last. The engine tells how far the front is written (PROP_FINISHED_PREFIX); the reader
// never reads past what it was offered.
#pragma once
#include "os/Digest.h"
#include "os/LocalFiles.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class PrefixDigest {
public:
    PrefixDigest(std::string path, std::string algorithm);
    ~PrefixDigest();  // ends the reader
    PrefixDigest(const PrefixDigest&) = delete;
    PrefixDigest& operator=(const PrefixDigest&) = delete;

    const std::string& Path() const { return m_path; }
    // False when no thread could be started.
    bool Start();
    // The first nBytes of the file are written; a smaller number than before is ignored.
    void Offer(int64_t nBytes);
    // Ends the reader and hands over the digest of the first nHashed bytes and the file
    // just after them. False when it could not read: the check then reads the whole file.
    bool Finish(std::unique_ptr<Digest>& digest, LocalFiles::ReadHandle& file, int64_t& nHashed);

private:
    void Run();
    void Stop();
    bool HashSome(std::vector<unsigned char>& buffer, int64_t nUpTo);

    const std::string m_path;
    const std::string m_algorithm;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int64_t m_nOffered = 0;  // under m_mutex
    bool m_bStop = false;    // under m_mutex
    // The reader's own until it has ended.
    LocalFiles::ReadHandle m_file;
    std::unique_ptr<Digest> m_pDigest;
    int64_t m_nHashed = 0;
    bool m_bFailed = false;
};
