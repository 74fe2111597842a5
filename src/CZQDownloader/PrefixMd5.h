// Hashes the finished front of a file on a thread of its own while the rest is still
// being downloaded, so the check at the end reads only what came last.
#pragma once
#include "Platform/File.h"
#include "Platform/Md5.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// The reader's unit: large reads, and whole 1 KiB chunks for the check's progress count.
constexpr size_t MBD_MD5_READ_UNIT = 1024 * 1024;

class PrefixMd5 {
public:
    // fnPrefix tells how many bytes from the file's start are written; it is called on
    // the reader's thread.
    PrefixMd5(const std::wstring& strPath, std::function<int64_t()> fnPrefix);
    // Ends the reader.
    ~PrefixMd5();
    PrefixMd5(const PrefixMd5&) = delete;
    PrefixMd5& operator=(const PrefixMd5&) = delete;

    // False when no thread could be started.
    bool Start();
    // Ends the reader and hands over what it did: the digest so far, the file at the first
    // byte not hashed, and how many bytes were hashed (a multiple of the unit). False when
    // it could not read the file: the caller then hashes the whole file itself.
    bool Finish(std::unique_ptr<Platform::Md5>* ppMd5, Platform::File* pFile, int64_t* pi64Hashed);

private:
    void Run();
    void Stop();
    bool HashUnit(unsigned char* pBuffer);

    const std::wstring m_strPath;
    const std::function<int64_t()> m_fnPrefix;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bStop = false;  // under m_mutex
    // The reader's own until it has ended.
    Platform::File m_file;
    std::unique_ptr<Platform::Md5> m_pMd5;
    int64_t m_i64Hashed = 0;
    bool m_bFailed = false;
};
