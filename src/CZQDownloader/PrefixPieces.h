// Hashes each piece of a file on a thread of its own as soon as the finished front of the
// file covers it, while the rest is still being downloaded, so a piece is checked when it
// completes and the check at the end reads only the pieces not seen yet.
#pragma once
#include "PieceVerifier.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class PrefixPieces {
public:
    enum : int8_t { kUnknown = 0, kGood = 1, kBad = -1 };

    // fnPrefix tells how many bytes from the file's start are written (reader's thread);
    // fnVerified hears the count of good pieces after each one.
    PrefixPieces(const std::wstring& strPath, PieceVerifier verifier, std::function<int64_t()> fnPrefix,
                 std::function<void(uint32_t)> fnVerified);
    ~PrefixPieces();
    PrefixPieces(const PrefixPieces&) = delete;
    PrefixPieces& operator=(const PrefixPieces&) = delete;

    bool Start();
    // Ends the reader; what it found of each piece (kUnknown for those it did not reach).
    std::vector<int8_t> Finish();

private:
    void Run();
    void Stop();

    const std::wstring m_strPath;
    const PieceVerifier m_verifier;
    const std::function<int64_t()> m_fnPrefix;
    const std::function<void(uint32_t)> m_fnVerified;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bStop = false;  // under m_mutex
    // The reader's own until it has ended.
    std::vector<int8_t> m_vecState;
};
