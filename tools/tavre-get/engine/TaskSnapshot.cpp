#include "engine/TaskSnapshot.h"

#include "os/PathForm.h"
#include "text/WideText.h"

#include <vector>

namespace {

bool ReadString(ITAVRETaskInfo* pInfo, uint32_t nPropId, std::string& out) {
    // The text can grow between the two calls (a redirect changes the URL); try again then.
    for (int attempt = 0; attempt < 3; ++attempt) {
        uint32_t cch = 0;
        if (FAILED(pInfo->GetPropStringLength(nPropId, &cch))) return false;
        std::vector<wchar_t> buffer(cch + 1, L'\0');
        uint32_t cchBuffer = static_cast<uint32_t>(buffer.size());
        const HRESULT hr = pInfo->GetPropString(nPropId, buffer.data(), &cchBuffer);
        if (SUCCEEDED(hr)) {
            out = WideText::ToUtf8(std::wstring(buffer.data(), cchBuffer));
            return true;
        }
        if (hr != E_INVALIDARG) return false;
    }
    return false;
}

} // namespace

bool TaskSnapshot::ReadText(ITAVRETaskInfo* pInfo, uint32_t nPropId, std::string& out) {
    return ReadString(pInfo, nPropId, out);
}

bool TaskSnapshot::Read(ITAVRETaskInfo* pInfo, TaskSnapshot& out) {
    bool ok = SUCCEEDED(pInfo->GetPropUInt32(PROP_TASK_ID, &out.nTaskId));
    ok = SUCCEEDED(pInfo->GetPropUInt32(PROP_STATUS, &out.nStatus)) && ok;
    ok = SUCCEEDED(pInfo->GetPropInt64(PROP_FILE_SIZE, &out.nFileSize)) && ok;
    ok = SUCCEEDED(pInfo->GetPropInt64(PROP_DOWNLOADED_BYTES, &out.nDownloaded)) && ok;
    ok = SUCCEEDED(pInfo->GetPropInt64(PROP_MD5_CHECKED_SIZE, &out.nMd5Checked)) && ok;
    BOOL bPartial = 0;
    ok = SUCCEEDED(pInfo->GetPropBool(PROP_SUPPORT_PARTIAL, &bPartial)) && ok;
    out.bSupportPartial = bPartial != 0;
    // An engine without the property answers E_INVALIDARG: the size is then taken as known.
    BOOL bUnknown = 0;
    out.bSizeUnknown = SUCCEEDED(pInfo->GetPropBool(PROP_SIZE_UNKNOWN, &bUnknown)) && bUnknown != 0;
    ok = ReadString(pInfo, PROP_FILE_NAME, out.fileName) && ok;
    ok = ReadString(pInfo, PROP_FILE_PATH, out.filePath) && ok;
    ok = ReadString(pInfo, PROP_DOWNLOAD_URL, out.url) && ok;
    // An engine without the failure properties simply names no cause.
    if (FAILED(pInfo->GetPropUInt32(PROP_LAST_HTTP_STATUS, &out.nHttpStatus))) out.nHttpStatus = 0;
    if (!ReadString(pInfo, PROP_FAILURE_CAUSE, out.failureCause)) out.failureCause.clear();
    if (!ReadString(pInfo, PROP_HTTP_VERSION, out.httpVersion)) out.httpVersion.clear();
    BOOL bPermanent = 0;
    out.bFailurePermanent = SUCCEEDED(pInfo->GetPropBool(PROP_FAILURE_PERMANENT, &bPermanent)) && bPermanent != 0;
    if (FAILED(pInfo->GetPropUInt32(PROP_CONNECTED_PARTS, &out.nConnectedParts))) out.nConnectedParts = 0;
    if (FAILED(pInfo->GetPropUInt32(PROP_RETRY_ATTEMPT, &out.nRetryAttempt))) out.nRetryAttempt = 0;
    BOOL bHostRenames = 0;
    out.bHostRenames = SUCCEEDED(pInfo->GetPropBool(PROP_HOST_RENAMES, &bHostRenames)) && bHostRenames != 0;
    if (!out.bHostRenames || !ReadString(pInfo, PROP_TEMP_FILE_PATH, out.tempPath)) out.tempPath.clear();
    if (!out.bHostRenames || FAILED(pInfo->GetPropInt64(PROP_FINISHED_PREFIX, &out.nFinishedPrefix)))
        out.nFinishedPrefix = 0;
    if (!out.bHostRenames || FAILED(pInfo->GetPropUInt32(PROP_RESTART_COUNT, &out.nRestarts))) out.nRestarts = 0;
    if (FAILED(pInfo->GetPropUInt32(PROP_SOURCE_COUNT, &out.nSourceCount))) out.nSourceCount = 0;
    if (FAILED(pInfo->GetPropUInt32(PROP_PIECE_COUNT, &out.nPieceCount))) out.nPieceCount = 0;
    if (FAILED(pInfo->GetPropUInt32(PROP_PIECES_REFETCHED, &out.nPiecesRefetched))) out.nPiecesRefetched = 0;
    if (!ReadString(pInfo, PROP_VERIFIED_DIGEST, out.verifiedDigest)) out.verifiedDigest.clear();
    if (!ReadString(pInfo, PROP_DIGEST_SOURCE, out.digestSource)) out.digestSource.clear();
    if (!ReadString(pInfo, PROP_SERVER_DIGEST, out.serverDigest)) out.serverDigest.clear();
    return ok;
}

std::string TaskSnapshot::TargetPath() const {
    if (filePath.empty()) return fileName;
    if (PathForm::IsSeparator(filePath.back())) return filePath + fileName;
    return filePath + "/" + fileName;
}
