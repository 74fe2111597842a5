// The writes of one download's parts, made one at a time. Parts writing into one file
// at the same time each take the file's lock for every write and spin on it in the
// kernel; here a part hands a full buffer over and goes on reading, and a part that
// finds no write under way writes what is queued, its own buffers and the others'.
//
// Threads: any part's worker calls in; everything here is under one mutex except the
// writes themselves, made by one thread at a time. A buffer handed over is read by
// whichever thread writes it until the slot says it is done (Wait).
#pragma once
#include "Platform/File.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

class FileWriteQueue {
public:
    // One part's account: what it has handed over and not yet collected.
    class Slot {
        friend class FileWriteQueue;
        size_t nPending = 0;   // buffers queued or being written
        size_t cbWritten = 0;  // written since the part last collected
        int nError = 0;        // errno of a failed write; later buffers of the slot are not written
        // Only the slot's part waits on it: a write wakes the one part it was for.
        std::condition_variable cvDone;
    };

    FileWriteQueue() = default;
    FileWriteQueue(const FileWriteQueue&) = delete;
    FileWriteQueue& operator=(const FileWriteQueue&) = delete;

    // Queues cbData bytes at pData for i64Offset of file; both stay untouched by the
    // caller until Wait returns. Writes the queue itself when no other part does.
    void Submit(Slot& slot, Platform::File& file, int64_t i64Offset, const unsigned char* pData, size_t cbData);
    // Returns when none of the slot's buffers is queued or being written, writing the
    // queue meanwhile when no other part does.
    void Wait(Slot& slot);
    // Bytes written for the slot since the last call, and the errno of a failed write
    // (0 when none); both are cleared.
    void Collect(Slot& slot, size_t* pcbWritten, int* pnError);

private:
    struct Entry {
        Slot* pSlot;
        Platform::File* pFile;
        int64_t i64Offset;
        const unsigned char* pData;
        size_t cbData;
    };
    // As the one writer: writes until the queue is empty. Called with the lock held.
    void WriteQueued(std::unique_lock<std::mutex>& lock);

    std::mutex m_mutex;
    std::deque<Entry> m_entries;
    bool m_bWriting = false;
};
