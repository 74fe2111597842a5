/*
 * Reserves temporary file paths so that no two live holds share one. Take starts from the recorded
 * or usual name and goes on to numbered ones, asking FreeLocked about each; the Hold it returns
 * calls Release when destroyed. The map of held paths is the shared state, so checking a path and
 * entering it happen under one lock.
 */
#include "TempFileNames.h"

#include "Platform/File.h"

namespace {

constexpr unsigned kMaxNumber = 9999;
const wchar_t kSuffix[] = L".tmp";
// Must stay the length of kSuffix without its terminator: the checks and cuts below count back by
// it.
constexpr size_t kSuffixChars = 4;

// A recorded name is one name in the target's folder (a task list may be crafted).
bool UsableRecorded(const std::wstring& str, const std::wstring& strTargetName) {
    // The strict comparison wants something before the suffix: "a.tmp" passes, ".tmp" alone does
    // not. An empty record fails here too, which sends NameFor to the usual name.
    return str.size() > kSuffixChars && str.compare(str.size() - kSuffixChars, kSuffixChars, kSuffix) == 0 &&
           str.find_first_of(L"/\\") == std::wstring::npos && str != strTargetName;
}

}  // namespace

std::wstring TempFileNames::UsualName(const std::wstring& strTargetName) {
    // A leading dot counts as well: ".profile" becomes ".tmp".
    const size_t dot = strTargetName.rfind(L'.');
    std::wstring strName = (dot == std::wstring::npos ? strTargetName : strTargetName.substr(0, dot)) + kSuffix;
    return strName == strTargetName ? strTargetName + kSuffix : strName;
}

std::wstring TempFileNames::NameFor(const std::wstring& strTargetName, const std::wstring& strRecorded) {
    return UsableRecorded(strRecorded, strTargetName) ? strRecorded : UsualName(strTargetName);
}

std::unique_ptr<TempFileNames::Hold> TempFileNames::Take(const std::wstring& strFolder,
                                                         const std::wstring& strTargetName,
                                                         const std::wstring& strRecorded, bool bOwnBytes) {
    const std::wstring strUsual = UsualName(strTargetName);
    const std::wstring strFirst = NameFor(strTargetName, strRecorded);
    // Numbering starts from the usual name, not the recorded one: for "a.zip" with an occupied
    // record "a.3.tmp", the next try is "a.1.tmp".
    const std::wstring strBase = strUsual.substr(0, strUsual.size() - kSuffixChars);
    MutexLock lock(m_cs);
    std::wstring strName = strFirst;
    // The task's own file is the one at the name its record keeps, when it has bytes there.
    for (unsigned n = 1; !FreeLocked(strFolder + L"/" + strName, bOwnBytes && strName == strFirst); ++n) {
        // Tested only after a name has failed, so "base.9999.tmp" is still tried before null is
        // returned.
        if (n > kMaxNumber) return nullptr;
        strName = strBase + L"." + std::to_wstring(n) + kSuffix;
    }
    std::wstring strPath = strFolder + L"/" + strName;
    ++m_mapHeld[strPath];
    // The hold shares ownership of this object, so Release can still run at its end; this object
    // must itself be owned by a shared_ptr.
    return std::make_unique<Hold>(shared_from_this(), std::move(strName), std::move(strPath));
}

bool TempFileNames::FreeLocked(const std::wstring& strPath, bool bOwnFile) const {
    // A held path is refused even when the caller claims the file as its own.
    if (m_mapHeld.count(strPath)) return false;
    if (!Platform::PathNameTaken(strPath)) return true;
    // Only a regular file can be the task's own; a link never is.
    return bOwnFile && Platform::PathFileExists(strPath) && !Platform::PathIsDirectory(strPath) &&
           !Platform::PathIsLink(strPath);
}

void TempFileNames::Release(const std::wstring& strPath) {
    MutexLock lock(m_cs);
    auto it = m_mapHeld.find(strPath);
    if (it != m_mapHeld.end() && --it->second == 0) m_mapHeld.erase(it);
}
