/*
 * Writes queued buffers in the order they were handed over, whichever slot they belong to. The
 * thread that finds m_bWriting false becomes the writer and empties the queue; the lock is
 * released during each write, so others can go on queueing.
 */
#include "FileWriteQueue.h"

#include <cerrno>

void FileWriteQueue::Submit(Slot& slot, Platform::File& file, int64_t i64Offset, const unsigned char* pData,
                            size_t cbData) {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++slot.nPending;
    m_entries.push_back({&slot, &file, i64Offset, pData, cbData});
    if (!m_bWriting) WriteQueued(lock);
}

void FileWriteQueue::Wait(Slot& slot) {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (slot.nPending > 0) {
        if (!m_bWriting) {
            WriteQueued(lock);
        } else {
            slot.cvDone.wait(lock);
        }
    }
}

void FileWriteQueue::Collect(Slot& slot, size_t* pcbWritten, int* pnError) {
    std::lock_guard<std::mutex> lock(m_mutex);
    *pcbWritten = slot.cbWritten;
    *pnError = slot.nError;
    slot.cbWritten = 0;
    slot.nError = 0;
}

void FileWriteQueue::WriteQueued(std::unique_lock<std::mutex>& lock) {
    m_bWriting = true;
    while (!m_entries.empty()) {
        const Entry entry = m_entries.front();
        m_entries.pop_front();
        // After an error the slot's later buffers are skipped but still counted down, or Wait
        // would never return.
        const bool bSkip = entry.pSlot->nError != 0;
        size_t cbWritten = 0;
        int nError = 0;
        if (!bSkip) {
            lock.unlock();
            if (!entry.pFile->WriteAt(entry.i64Offset, entry.pData, entry.cbData, &cbWritten)) {
                // EIO stands in when the file reports no error number, since 0 would read as
                // success.
                nError = entry.pFile->LastError() != 0 ? entry.pFile->LastError() : EIO;
            }
            lock.lock();
        }
        entry.pSlot->cbWritten += cbWritten;
        if (nError != 0) entry.pSlot->nError = nError;
        // Notified under the lock, so the waiting part cannot leave Wait and drop its slot before
        // this call is done.
        if (--entry.pSlot->nPending == 0) entry.pSlot->cvDone.notify_one();
    }
    // The queue is empty, so no slot waits for a write any more.
    m_bWriting = false;
}
