// The temporary files of one engine's tasks: no two live tasks ever write one file.
// A task's usual temporary name is "name without extension".tmp ("name".tmp for a name
// that ends in .tmp, so that it never is the target itself). Where that name is held by
// another live task, or something is at it that the task did not write (a file of no
// task's, a link of any kind), the task takes the first free "base.1.tmp", "base.2.tmp",
// ... instead, and keeps it in its record. A hold ends with the downloader that took it.
#pragma once
#include "Utils/Mutex.h"

#include <map>
#include <memory>
#include <string>

class TempFileNames : public std::enable_shared_from_this<TempFileNames> {
public:
    class Hold;

    // "a.tar.gz" -> "a.tar.tmp"; "a.tmp" -> "a.tmp.tmp"; "README" -> "README.tmp".
    static std::wstring UsualName(const std::wstring& strTargetName);
    // The name a task's record stands for: strRecorded when a task may use it, else the usual one.
    static std::wstring NameFor(const std::wstring& strTargetName, const std::wstring& strRecorded);

    // The temporary name for the target in strFolder, held until the hold goes; null when
    // every numbered name is taken. strRecorded, when not empty, is the name the task's
    // record keeps; bOwnBytes says the task has bytes in the file at its name.
    std::unique_ptr<Hold> Take(const std::wstring& strFolder, const std::wstring& strTargetName,
                               const std::wstring& strRecorded, bool bOwnBytes);

private:
    bool FreeLocked(const std::wstring& strPath, bool bOwnFile) const REQUIRES(m_cs);
    void Release(const std::wstring& strPath);

    Mutex m_cs;
    std::map<std::wstring, unsigned> m_mapHeld GUARDED_BY(m_cs);  // temporary paths in use
};

class TempFileNames::Hold {
public:
    Hold(std::shared_ptr<TempFileNames> spOwner, std::wstring strName, std::wstring strPath)
        : m_spOwner(std::move(spOwner)), m_strName(std::move(strName)), m_strPath(std::move(strPath)) {}
    ~Hold() {
        if (m_spOwner) m_spOwner->Release(m_strPath);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    const std::wstring& Name() const { return m_strName; }
    const std::wstring& Path() const { return m_strPath; }

private:
    std::shared_ptr<TempFileNames> m_spOwner;
    std::wstring m_strName;
    std::wstring m_strPath;
};
