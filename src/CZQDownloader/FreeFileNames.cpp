#include "FreeFileNames.h"

#include "Platform/File.h"

namespace {

constexpr unsigned kMaxNumber = 9999;
const wchar_t* const kControlSuffix = L".tavre";

std::wstring Join(const std::wstring& strFolder, const std::wstring& strName) {
    // The same separator rule as the downloader's target path.
    return strFolder + L"/" + strName;
}

}  // namespace

// The number goes before the last extension: with n = 2, "a.tar.gz" becomes "a.tar.2.gz" and
// "readme" becomes "readme-2".
std::wstring FreeFileNames::Numbered(const std::wstring& strName, unsigned n) {
    const size_t dot = strName.rfind(L'.');
    if (dot == std::wstring::npos) return strName + L"-" + std::to_wstring(n);
    return strName.substr(0, dot) + L"." + std::to_wstring(n) + strName.substr(dot);
}

// Different targets can share a temporary name: "clip.mp4" and "clip.mkv" both give "clip.tmp".
// That is why it is checked and held as a path of its own.
std::wstring FreeFileNames::TempNameOf(const std::wstring& strName) {
    const size_t dot = strName.rfind(L'.');
    return (dot == std::wstring::npos ? strName : strName.substr(0, dot)) + L".tmp";
}

std::unique_ptr<FreeFileNames::Hold> FreeFileNames::TakeFree(const std::wstring& strFolder,
                                                             const std::wstring& strName) {
    MutexLock lock(m_cs);
    if (FreeLocked(strFolder, strName)) return HoldLocked(strFolder, strName);
    for (unsigned n = 1; n <= kMaxNumber; ++n) {
        const std::wstring strCandidate = Numbered(strName, n);
        if (FreeLocked(strFolder, strCandidate)) return HoldLocked(strFolder, strCandidate);
    }
    // The name itself and all numbers up to 9999 are taken; the caller must expect null.
    return nullptr;
}

// No check is made, so a path may be held several times; it stays held until its last release.
std::unique_ptr<FreeFileNames::Hold> FreeFileNames::TakeAsIs(const std::wstring& strFolder,
                                                             const std::wstring& strName) {
    MutexLock lock(m_cs);
    return HoldLocked(strFolder, strName);
}

bool FreeFileNames::FreeLocked(const std::wstring& strFolder, const std::wstring& strName) const {
    const std::wstring strTarget = Join(strFolder, strName);
    const std::wstring strTemp = Join(strFolder, TempNameOf(strName));
    // A held target at this name or at its temporary name, or a held temporary name at this
    // target, would be written by two tasks. A shared usual temporary name is no clash.
    if (m_mapTargets.count(strTarget) || m_mapTargets.count(strTemp) || m_mapTemps.count(strTarget)) return false;
    // A link at a name takes it, dangling or not: nothing is ever written through one. A
    // file at the temporary name that a held task may be writing is no stranger's.
    return !Platform::PathNameTaken(strTarget) &&
           (m_mapTemps.count(strTemp) || !Platform::PathNameTaken(strTemp)) &&
           !Platform::PathNameTaken(Join(strFolder, strName + kControlSuffix));
}

std::unique_ptr<FreeFileNames::Hold> FreeFileNames::HoldLocked(const std::wstring& strFolder,
                                                               const std::wstring& strName) {
    std::wstring strTarget = Join(strFolder, strName);
    std::wstring strTemp = Join(strFolder, TempNameOf(strName));
    ++m_mapTargets[strTarget];
    ++m_mapTemps[strTemp];
    return std::make_unique<Hold>(shared_from_this(), strName, std::move(strTarget), std::move(strTemp));
}

void FreeFileNames::Release(const std::wstring& strTarget, const std::wstring& strTemp) {
    MutexLock lock(m_cs);
    const auto drop = [](std::map<std::wstring, unsigned>& map, const std::wstring& str) {
        auto it = map.find(str);
        if (it != map.end() && --it->second == 0) map.erase(it);
    };
    drop(m_mapTargets, strTarget);
    drop(m_mapTemps, strTemp);
}
