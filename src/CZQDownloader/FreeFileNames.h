// The names that new downloads of one engine may take when the host asked to keep
// existing files (OPT_KEEP_EXISTING_FILES). A name is free when no task of the engine
// holds it and neither the file, nor its temporary file ("name without extension".tmp),
// nor a host's control file (NAME.tavre) exists; otherwise the download takes the first
// free "name.1.ext", "name.2.ext", ... ("README-1" for a name without a dot, which
// would share README.tmp otherwise). Two held names may share a usual temporary name
// ("x.tar.xz" and "x.tar.sign"): every task takes a temporary file of its own
// (TempFileNames). A hold ends with the downloader that took it.
#pragma once
#include "Utils/Mutex.h"

#include <map>
#include <memory>
#include <string>

class FreeFileNames : public std::enable_shared_from_this<FreeFileNames> {
public:
    class Hold;

    // "a.tar.gz", 2 -> "a.tar.2.gz"; ".cfg", 1 -> ".1.cfg"; "README", 1 -> "README-1".
    static std::wstring Numbered(const std::wstring& strName, unsigned n);
    static std::wstring TempNameOf(const std::wstring& strName);

    // The first free name for strName in strFolder, held until the returned hold goes;
    // null when every numbered name is taken.
    std::unique_ptr<Hold> TakeFree(const std::wstring& strFolder, const std::wstring& strName);
    // Holds a name as it is (a task loaded from a list keeps its name).
    std::unique_ptr<Hold> TakeAsIs(const std::wstring& strFolder, const std::wstring& strName);

private:
    bool FreeLocked(const std::wstring& strFolder, const std::wstring& strName) const REQUIRES(m_cs);
    std::unique_ptr<Hold> HoldLocked(const std::wstring& strFolder, const std::wstring& strName) REQUIRES(m_cs);
    void Release(const std::wstring& strTarget, const std::wstring& strTemp);

    Mutex m_cs;
    std::map<std::wstring, unsigned> m_mapTargets GUARDED_BY(m_cs);  // target paths held
    std::map<std::wstring, unsigned> m_mapTemps GUARDED_BY(m_cs);    // their usual temporary paths
};

class FreeFileNames::Hold {
public:
    Hold(std::shared_ptr<FreeFileNames> spOwner, std::wstring strName, std::wstring strTarget, std::wstring strTemp)
        : m_spOwner(std::move(spOwner)), m_strName(std::move(strName)), m_strTarget(std::move(strTarget)),
          m_strTemp(std::move(strTemp)) {}
    ~Hold() { m_spOwner->Release(m_strTarget, m_strTemp); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    const std::wstring& Name() const { return m_strName; }

private:
    std::shared_ptr<FreeFileNames> m_spOwner;
    std::wstring m_strName;
    std::wstring m_strTarget;
    std::wstring m_strTemp;
};
