// Shared by the plan, completion and end-to-end downloader tests: a recorder for the
// downloader's notifications and small helpers around the task record.
#pragma once
#include "CZQDownloader/MultiBlockDownloader.h"
#include "support/TestServices.h"
#include "support/TestWait.h"
#include "Utils/TextUtils.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct Note {
    uint32_t nEvent;
    uint32_t nId;
    int64_t nValue;
    HRESULT hr;
};

// The downloader's callback has no context, so one recorder at a time is current.
class NotifyRecorder {
public:
    NotifyRecorder() { s_pCurrent.store(this); }
    ~NotifyRecorder() { s_pCurrent.store(nullptr); }
    NotifyRecorder(const NotifyRecorder&) = delete;
    NotifyRecorder& operator=(const NotifyRecorder&) = delete;

    static void Callback(uint32_t nEvent, uint32_t nId, int64_t nValue, HRESULT hr) {
        if (NotifyRecorder* p = s_pCurrent.load()) p->Add({nEvent, nId, nValue, hr});
    }

    // Every notification but progress, in order; progress is summed.
    std::vector<Note> Notes() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_notes;
    }
    std::vector<Note> Notes(uint32_t nEvent) const {
        std::vector<Note> out;
        for (const Note& n : Notes()) {
            if (n.nEvent == nEvent) out.push_back(n);
        }
        return out;
    }
    int64_t ProgressSum() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_i64Progress;
    }
    // Waits for the first EVT_STATUS_CHANGED; false on time-out.
    bool WaitForStatus(Note* pNote, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto found = [this, pNote] {
            for (const Note& n : m_notes) {
                if (n.nEvent == EVT_STATUS_CHANGED) {
                    if (pNote) *pNote = n;
                    return true;
                }
            }
            return false;
        };
        return m_cv.wait_for(lock, timeout, found);
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_notes.clear();
        m_i64Progress = 0;
    }

private:
    void Add(const Note& note) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (note.nEvent == EVT_PROGRESS && note.hr == 0) {
            m_i64Progress += note.nValue;
        } else {
            m_notes.push_back(note);
        }
        m_cv.notify_all();
    }

    static inline std::atomic<NotifyRecorder*> s_pCurrent{nullptr};
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Note> m_notes;
    int64_t m_i64Progress = 0;
};

inline std::wstring Wide(const std::string& str) { return Utf8ToUtf16(str); }


constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kBlock = 4 * kMiB;

// The values of the MD5 progress events of one check of a file of i64Size bytes that
// starts with a count of 0: one per whole-percent step of the count in 1 KiB chunks,
// and one more for a final short chunk.
inline std::vector<int64_t> ExpectedMd5Progress(int64_t i64Size) {
    std::vector<int64_t> v;
    int64_t i64Last = 0;
    const int64_t nChunks = i64Size / 1024;
    for (int64_t k = 1; k <= nChunks; ++k) {
        const int64_t i64Percent = k * 1024 * 100 / i64Size;
        if (i64Percent != i64Last) {
            i64Last = i64Percent;
            v.push_back(k * 1024);
        }
    }
    if (i64Size % 1024 != 0) v.push_back(nChunks * 1024);
    return v;
}
