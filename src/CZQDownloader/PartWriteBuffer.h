// Collects what a part reads and writes it into the file in large pieces at the place
// the bytes belong. Ten parts writing 16 KiB at a time into one file spend most of their
// time on the file's lock; one write per buffer does not.
#pragma once
#include "FileWriteQueue.h"
#include "Platform/File.h"
#include "tavre/tavre.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// 16 KiB writes from ten parts cost about 8 s of CPU per GiB; 128 KiB writes about 1.2 s,
// and 256 KiB gained little more for 128 KiB more memory per part.
constexpr size_t MBD_PART_WRITE_BUFFER = 128 * 1024;

class PartWriteBuffer {
public:
    explicit PartWriteBuffer(size_t cbCapacity = MBD_PART_WRITE_BUFFER) : m_cbCapacity(cbCapacity) {}
    ~PartWriteBuffer() { Release(); }
    PartWriteBuffer(const PartWriteBuffer&) = delete;
    PartWriteBuffer& operator=(const PartWriteBuffer&) = delete;

    // Full buffers go to the download's queue of writes (null: written here), and a
    // second buffer fills meanwhile; the memory stays that of one buffer of the default
    // size. Set before the first Append.
    void ShareWrites(FileWriteQueue* pQueue);

    // The file offset of the next byte appended. Anything still held is dropped.
    void Begin(int64_t i64Offset);
    // Frees the memory (a finished part keeps none); the next Append allocates again.
    void Release();
    // Bytes taken but not yet in the file.
    size_t Pending() const { return m_cbHeld; }

    // Takes the bytes; writes the buffer whenever it is full. *pcbWritten receives the
    // bytes that reached the file in this call (0 while the buffer fills; with a queue,
    // what its writes did since the last call).
    HRESULT Append(Platform::File& file, const void* pData, size_t cbData, size_t* pcbWritten);
    // Where the next bytes go, for a reader that fills the buffer in place: *pcbRoom bytes
    // from the returned address (null when out of memory). Commit takes what was put there.
    unsigned char* Room(size_t* pcbRoom);
    // Takes cbData bytes put at Room's address as Append takes them.
    HRESULT Commit(Platform::File& file, size_t cbData, size_t* pcbWritten);
    // Writes what is held (with a queue: and waits for what was handed over). On failure
    // *pcbWritten still says what reached the file; the rest is dropped (its bytes are
    // fetched again).
    HRESULT Flush(Platform::File& file, size_t* pcbWritten);

private:
    // Writes the full buffer, here or through the queue.
    HRESULT WriteFull(Platform::File& file, size_t* pcbWritten);
    HRESULT HandOver(Platform::File& file, size_t* pcbWritten);
    // With a queue: waits for the buffer handed over and takes in what its write did.
    HRESULT Settle(size_t* pcbWritten);

    size_t m_cbCapacity;
    std::unique_ptr<unsigned char[]> m_pData;
    size_t m_cbHeld = 0;
    int64_t m_i64Offset = 0;  // where m_pData[0] goes
    FileWriteQueue* m_pQueue = nullptr;
    FileWriteQueue::Slot m_slot;
    std::unique_ptr<unsigned char[]> m_pHandedOver;  // being written through the queue, or free
};
