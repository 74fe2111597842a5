// The host's mirrors and hashes of an add through OPT_ADD_TASK_SOURCES, checked and
// read into what the task record keeps.
#include "CZQDownloadMgr.h"

#include <new>

namespace {

const wchar_t* TextOrEmpty(const wchar_t* psz) { return psz ? psz : L""; }

// The host's texts as the record keeps them; false for anything malformed.
bool ReadSources(const TAVRE_TASK_SOURCES& add, TaskSources::Data* pData) {
    std::vector<std::wstring> urls;
    if (!ParseMirrorList(TextOrEmpty(add.pszMirrors), &urls)) return false;
    for (std::wstring& strUrl : urls) {
        MirrorSource mirror;
        mirror.strUrl = std::move(strUrl);
        pData->vecMirrors.push_back(std::move(mirror));
    }
    const std::wstring strDigest = TextOrEmpty(add.pszDigest);
    if (!strDigest.empty() && !ParseHostDigest(strDigest, &pData->hostDigest)) return false;
    return ParsePieceHashes(TextOrEmpty(add.pszPieceAlgorithm), add.u64PieceLength, TextOrEmpty(add.pszPieceHashes),
                            &pData->pieces);
}

}  // namespace

HRESULT ReadAddSources(const TAVRE_TASK_SOURCES& add, std::shared_ptr<const TaskSources::Data>* pspData) {
    if (add.pszUrl == nullptr) return E_POINTER;
    if (add.cbSize < sizeof(TAVRE_TASK_SOURCES)) return E_INVALIDARG;
    try {
        auto spData = std::make_shared<TaskSources::Data>();
        if (!ReadSources(add, spData.get())) return E_INVALIDARG;
        *pspData = std::move(spData);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}
