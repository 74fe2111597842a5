// The digests beyond the host's MD5: one the host gave with the add and one the server
// stated in its answer, checked over the temporary file before the rename.
#include "MultiBlockDownloader.h"

#include "DigestFields.h"
#include "Platform/Digest.h"
#include "Utils/Logger.h"

#include <memory>
#include <new>
#include <vector>

namespace {

// Reads the file once and feeds each block to all usable digests, then compares the results as hex
// text. DigestsMatch builds the Check list, HashFile fills it and reports the bytes done through a
// callback, and that callback sends the progress events. One mismatch or a failed read makes the
// result false; with nothing to check it is true and no event is sent.
const wchar_t kSource[] = L"CZQDownloader\\MultiBlockDownloader";
const wchar_t kDigests[] = L"MultiBlockDownloader::DigestsMatch";

struct Check {
    StatedDigest stated;
    std::unique_ptr<Platform::Digest> digest;
};

// Hashes the whole file into every check; false when it cannot be read.
bool HashFile(const std::wstring& strPath, std::vector<Check>& checks, const std::function<void(int64_t)>& progress) {
    Platform::File file = Platform::File::Open(strPath, Platform::File::Mode::ReadOnly);
    if (!file.IsOpen()) return false;
    // A failed allocation gives null here and ends as false, like an unreadable file, instead of
    // throwing.
    std::unique_ptr<unsigned char[]> pBuffer(new (std::nothrow) unsigned char[MBD_MD5_READ_UNIT]);
    if (!pBuffer) return false;
    int64_t i64Done = 0;
    for (;;) {
        size_t cbRead = 0;
        if (!file.Read(pBuffer.get(), MBD_MD5_READ_UNIT, &cbRead)) return false;
        // A successful read of no bytes marks the end, so an empty file still returns true.
        if (cbRead == 0) return true;
        for (Check& c : checks) c.digest->Update(pBuffer.get(), cbRead);
        i64Done += static_cast<int64_t>(cbRead);
        progress(i64Done);
    }
}

}  // namespace

bool MultiBlockDownloader::DigestsMatch(bool bQuiet) {
    CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    std::vector<Check> checks;
    // Host before server: checks.front() below relies on this order.
    for (const StatedDigest& stated : {rec.Sources().HostDigest(), rec.Sources().ServerDigest()}) {
        Platform::DigestAlgorithm eAlgorithm;
        if (stated.empty() || !DigestAlgorithmOf(stated.strAlgorithm, &eAlgorithm)) continue;
        Check c;
        c.stated = stated;
        c.digest = std::make_unique<Platform::Digest>(eAlgorithm);
        checks.push_back(std::move(c));
    }
    if (checks.empty()) return true;
    if (!bQuiet) Notify(EVT_MD5_BEGIN, rec.TaskId, 0, 0);
    const int64_t i64FileSize = rec.GetFileSize();
    int64_t i64LastPercent = -1;
    const bool bRead = HashFile(TempFilePath(), checks, [&](int64_t i64Done) {
        if (bQuiet || i64FileSize <= 0) return;
        // Whole percents limit the events: in a 1000-byte file, 255 and then 259 bytes done both
        // give 25, and the second sends nothing.
        const int64_t i64Percent = i64Done * 100 / i64FileSize;
        if (i64Percent == i64LastPercent) return;
        i64LastPercent = i64Percent;
        rec.SetMD5CheckedSize(i64Done);
        Notify(EVT_MD5_PROGRESS, rec.TaskId, i64Done, 0);
    });
    bool bMatch = bRead;
    for (Check& c : checks) {
        const std::vector<uint8_t> bytes = c.digest->Final();
        const std::string strHex = HexOf(std::string(bytes.begin(), bytes.end()));
        // After a failed read the digest may cover only part of the file, so it cannot pass. The
        // text must match exactly, letter case included. A mismatch does not end the loop, so each
        // failing digest is logged.
        if (bRead && !bytes.empty() && strHex == c.stated.strHex) continue;
        bMatch = false;
        TAVRE_LOGW(kSource, kDigests, L"[ERROR]%ls digest from %ls mismatch, expected %ls, file %ls",
                   std::wstring(c.stated.strAlgorithm.begin(), c.stated.strAlgorithm.end()).c_str(),
                   c.stated.strSource.c_str(), std::wstring(c.stated.strHex.begin(), c.stated.strHex.end()).c_str(),
                   std::wstring(strHex.begin(), strHex.end()).c_str());
    }
    // The host's own digest names the check when it gave one; the server's otherwise.
    if (bMatch) rec.Sources().SetVerified(checks.front().stated.strAlgorithm, checks.front().stated.strSource);
    if (!bQuiet) Notify(EVT_MD5_END, rec.TaskId, 0, bMatch ? S_OK : E_MBD_MD5_MISMATCH);
    return bMatch;
}
