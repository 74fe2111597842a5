/*
 * A reader thread walks the pieces in order, checking each one once the written prefix covers it
 * and polling when it has caught up. It records results in m_vecState without a lock, so Finish
 * joins the thread before reading them.
 */
#include "PrefixPieces.h"

#include <chrono>
#include <system_error>
#include <utility>

namespace {

// How often the reader looks for newly finished bytes when it has caught up.
constexpr auto kLookAgain = std::chrono::milliseconds(20);

}  // namespace

PrefixPieces::PrefixPieces(const std::wstring& strPath, PieceVerifier verifier, std::function<int64_t()> fnPrefix,
                           std::function<void(uint32_t)> fnVerified)
    : m_strPath(strPath),
      m_verifier(std::move(verifier)),
      m_fnPrefix(std::move(fnPrefix)),
      m_fnVerified(std::move(fnVerified)),
      m_vecState(m_verifier.Count(), kUnknown) {}

PrefixPieces::~PrefixPieces() { Stop(); }

bool PrefixPieces::Start() {
    try {
        m_thread = std::thread(&PrefixPieces::Run, this);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void PrefixPieces::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex so that the reader cannot test the flag, miss the notification and
        // then sleep its full interval.
        m_bStop = true;
    }
    m_cv.notify_all();
    // The destructor calls Stop again after Finish; by then the thread is no longer joinable.
    if (m_thread.joinable()) m_thread.join();
}

std::vector<int8_t> PrefixPieces::Finish() {
    Stop();
    return m_vecState;
}

void PrefixPieces::Run() {
    Platform::File file = Platform::File::Open(m_strPath, Platform::File::Mode::ReadOnly);
    if (!file.IsOpen()) return;
    uint32_t nNext = 0;
    uint32_t nGood = 0;
    std::vector<uint32_t> vecBad;
    while (nNext < m_verifier.Count()) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_bStop) return;
        }
        // Last is inclusive, so a first piece of 1000 bytes ends at 999 and needs a prefix of at
        // least 1000.
        if (m_verifier.Last(nNext) < m_fnPrefix()) {
            if (!m_verifier.Check(file, {nNext}, &vecBad)) return;
            m_vecState[nNext] = vecBad.empty() ? kGood : kBad;
            // Reports how many pieces were good so far, not the piece's index; a bad piece leaves
            // the count alone.
            if (vecBad.empty()) m_fnVerified(++nGood);
            ++nNext;
            continue;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, kLookAgain, [this] { return m_bStop; });
    }
}
