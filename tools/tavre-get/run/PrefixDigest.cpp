/*
 * Runs a reader thread that hashes a growing file in units of 1 MiB up to the length last offered.
 * Start creates the digest and the thread, Offer raises the limit and wakes it, and Finish stops
 * it and moves out digest and file for the caller to continue. Only the limit and the stop flag
 * are guarded by the mutex; the other working fields belong to the reader until Stop has joined
 * it.
 */
#include "run/PrefixDigest.h"

#include <cstdio>
#include <system_error>
#include <vector>

namespace {

// Large reads, and no reading while less than this is waiting.
constexpr int64_t kUnit = 1024 * 1024;

} // namespace

PrefixDigest::PrefixDigest(std::string path, std::string algorithm)
    : m_path(std::move(path)), m_algorithm(std::move(algorithm)) {}

PrefixDigest::~PrefixDigest() { Stop(); }

bool PrefixDigest::Start() {
    m_pDigest = std::make_unique<Digest>(m_algorithm);
    if (!m_pDigest->Ok()) return false;
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void PrefixDigest::Offer(int64_t nBytes) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (nBytes <= m_nOffered) return;
        m_nOffered = nBytes;
    }
    m_cv.notify_one();
}

void PrefixDigest::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
    }
    m_cv.notify_one();
    if (m_thread.joinable()) m_thread.join();
}

void PrefixDigest::Run() {
    std::vector<unsigned char> buffer(static_cast<size_t>(kUnit));
    for (;;) {
        int64_t nUpTo = 0;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // With 2.5 MiB offered, two units are hashed and the last half waits: 0.5 MiB is below
            // kUnit, so the thread sleeps until the offer reaches 3 MiB or Stop is called.
            m_cv.wait(lock, [this] { return m_bStop || m_nOffered - m_nHashed >= kUnit; });
            if (m_bStop) return;
            nUpTo = m_nOffered;
        }
        if (!HashSome(buffer, nUpTo)) {
            m_bFailed = true;
            return;
        }
    }
}

// Whole units up to nUpTo; the bytes are there, so a short read is a failure.
bool PrefixDigest::HashSome(std::vector<unsigned char>& buffer, int64_t nUpTo) {
    if (!m_file) {
        std::string error;
        m_file = LocalFiles::OpenRead(m_path, error);
        if (!m_file) return false;
        // Unbuffered: a read ahead of the written front would keep bytes not yet there.
        std::setvbuf(m_file.get(), nullptr, _IONBF, 0);
    }
    while (nUpTo - m_nHashed >= kUnit) {
        const size_t n = std::fread(buffer.data(), 1, buffer.size(), m_file.get());
        if (n != buffer.size() || !m_pDigest->Update(buffer.data(), n)) return false;
        m_nHashed += static_cast<int64_t>(n);
        std::lock_guard<std::mutex> lock(m_mutex);
        // A stop is no failure: Run sees the flag on its next turn and ends, so Stop need not wait
        // for the whole offered length.
        if (m_bStop) return true;
    }
    return true;
}

bool PrefixDigest::Finish(std::unique_ptr<Digest>& digest, LocalFiles::ReadHandle& file, int64_t& nHashed) {
    Stop();
    if (m_bFailed || !m_pDigest || !m_pDigest->Ok()) return false;
    // No unit was hashed, so the file was not opened yet; it is handed over at its start with
    // nHashed 0.
    if (!m_file) {
        std::string error;
        m_file = LocalFiles::OpenRead(m_path, error);
        if (!m_file) return false;
    }
    digest = std::move(m_pDigest);
    file = std::move(m_file);
    nHashed = m_nHashed;
    return true;
}
