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

std::wstring FreeFileNames::Numbered(const std::wstring& strName, unsigned n) {
    const size_t dot = strName.rfind(L'.');
    if (dot == std::wstring::npos) return strName + L"-" + std::to_wstring(n);
    return strName.substr(0, dot) + L"." + std::to_wstring(n) + strName.substr(dot);
}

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
    return nullptr;
}

std::unique_ptr<FreeFileNames::Hold> FreeFileNames::TakeAsIs(const std::wstring& strFolder,
                                                             const std::wstring& strName) {
    MutexLock lock(m_cs);
    return HoldLocked(strFolder, strName);
}

bool FreeFileNames::FreeLocked(const std::wstring& strFolder, const std::wstring& strName) const {
    const std::wstring strTarget = Join(strFolder, strName);
    const std::wstring strTemp = Join(strFolder, TempNameOf(strName));
    // A held temporary file at this target's name, or the other way round, is shared too.
    for (const std::wstring* pstr : {&strTarget, &strTemp}) {
        if (m_mapHeld.count(*pstr)) return false;
    }
    // A link at a name takes it, dangling or not: nothing is ever written through one.
    return !Platform::PathNameTaken(strTarget) && !Platform::PathNameTaken(strTemp) &&
           !Platform::PathNameTaken(Join(strFolder, strName + kControlSuffix));
}

std::unique_ptr<FreeFileNames::Hold> FreeFileNames::HoldLocked(const std::wstring& strFolder,
                                                               const std::wstring& strName) {
    std::wstring strTarget = Join(strFolder, strName);
    std::wstring strTemp = Join(strFolder, TempNameOf(strName));
    ++m_mapHeld[strTarget];
    ++m_mapHeld[strTemp];
    return std::make_unique<Hold>(shared_from_this(), strName, std::move(strTarget), std::move(strTemp));
}

void FreeFileNames::Release(const std::wstring& strTarget, const std::wstring& strTemp) {
    MutexLock lock(m_cs);
    for (const std::wstring* pstr : {&strTarget, &strTemp}) {
        auto it = m_mapHeld.find(*pstr);
        if (it != m_mapHeld.end() && --it->second == 0) m_mapHeld.erase(it);
    }
}
