/*
 * Runs an MD5 over the start of a growing file, one whole unit at a time, as far as the prefix
 * callback says it is written. The reader thread alone touches the file, digest and count while it
 * runs; only the stop flag is shared, under the mutex. Finish joins the thread first, which is why
 * it can then move those members out without a lock.
 */
#include "PrefixMd5.h"

#include <chrono>
#include <new>
#include <system_error>

namespace {

// How often the reader looks for newly finished bytes when it has caught up.
constexpr auto kLookAgain = std::chrono::milliseconds(20);

}  // namespace

PrefixMd5::PrefixMd5(const std::wstring& strPath, std::function<int64_t()> fnPrefix)
    : m_strPath(strPath), m_fnPrefix(std::move(fnPrefix)) {}

PrefixMd5::~PrefixMd5() { Stop(); }

bool PrefixMd5::Start() {
    try {
        m_thread = std::thread(&PrefixMd5::Run, this);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void PrefixMd5::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
    }
    m_cv.notify_all();
    // Not joinable when Start failed or an earlier Stop has already joined, as when the destructor
    // follows Finish.
    if (m_thread.joinable()) m_thread.join();
}

bool PrefixMd5::Finish(std::unique_ptr<Platform::Md5>* ppMd5, Platform::File* pFile, int64_t* pi64Hashed) {
    Stop();
    // The digest is null if the reader never ran or an earlier Finish took it.
    if (m_bFailed || !m_pMd5 || !m_file.IsOpen()) return false;
    *ppMd5 = std::move(m_pMd5);
    *pFile = std::move(m_file);
    *pi64Hashed = m_i64Hashed;
    return true;
}

void PrefixMd5::Run() {
    m_file = Platform::File::Open(m_strPath, Platform::File::Mode::ReadOnly);
    m_pMd5 = std::make_unique<Platform::Md5>();
    std::unique_ptr<unsigned char[]> pBuffer(new (std::nothrow) unsigned char[MBD_MD5_READ_UNIT]);
    if (!m_file.IsOpen() || !m_pMd5->IsValid() || !pBuffer) {
        m_bFailed = true;
        return;
    }
    // With 2.5 MiB written, two units are hashed and the last 0.5 MiB waits for more bytes or is
    // left to the caller.
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_bStop) return;
        }
        // Whole units only: the rest of the file is the check's at the end.
        while (m_fnPrefix() - m_i64Hashed >= static_cast<int64_t>(MBD_MD5_READ_UNIT)) {
            if (!HashUnit(pBuffer.get())) {
                m_bFailed = true;
                return;
            }
            // Checked after each unit, so a stop does not wait for the whole backlog.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_bStop) return;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, kLookAgain, [this] { return m_bStop; });
    }
}

bool PrefixMd5::HashUnit(unsigned char* pBuffer) {
    size_t cbTotal = 0;
    while (cbTotal < MBD_MD5_READ_UNIT) {
        size_t cb = 0;
        // A read may return less than asked; no bytes before the unit is full counts as failure.
        if (!m_file.Read(pBuffer + cbTotal, MBD_MD5_READ_UNIT - cbTotal, &cb) || cb == 0) return false;
        cbTotal += cb;
    }
    m_pMd5->Update(pBuffer, cbTotal);
    m_i64Hashed += static_cast<int64_t>(cbTotal);
    return true;
}
