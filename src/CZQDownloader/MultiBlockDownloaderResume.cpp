// Resuming only what can be trusted: the recorded plan is checked against itself, the
// remote file's identity and the temporary file before parts resume, and the temporary
// file against the plan before it takes the target name. Anything that does not hold
// starts the download over from zero rather than mixing or skipping bytes.
#include "MultiBlockDownloader.h"

#include "Utils/Logger.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

const wchar_t kSource[] = L"CZQDownloader\\MultiBlockDownloader";
const wchar_t kResume[] = L"MultiBlockDownloader::Resume";

// Entry i of WriteTo, or the 4 MiB rule when the record has none.
int64_t RecordedEnd(const CZQDownloadTaskInfo& rec, size_t i) {
    return i < rec.WriteToList().size() ? rec.WriteToList()[i].load() : BLOCK_END_BY_RULE;
}

int64_t BlockEndOf(const CZQDownloadTaskInfo& rec, size_t i) {
    return PlannedBlockEnd(rec.WriteFromList()[i], RecordedEnd(rec, i), rec.GetFileSize());
}

struct Block {
    int64_t i64From;
    int64_t i64End;
    int64_t i64Count;
};

// The current blocks of the parts that have one (a part past the end has none), in
// file order.
std::vector<Block> CurrentBlocks(const CZQDownloadTaskInfo& rec) {
    std::vector<Block> vec;
    const int64_t i64FileSize = rec.GetFileSize();
    const size_t n = std::min<size_t>({rec.GetPartCount(), rec.WriteFromList().size(), rec.WriteOffsetList().size()});
    for (size_t i = 0; i < n; ++i) {
        const int64_t i64From = rec.WriteFromList()[i];
        if (i64From >= i64FileSize) continue;
        vec.push_back({i64From, BlockEndOf(rec, i), rec.WriteOffsetList()[i]});
    }
    std::sort(vec.begin(), vec.end(), [](const Block& a, const Block& b) { return a.i64From < b.i64From; });
    return vec;
}

bool AnyBytes(const CZQDownloadTaskInfo& rec) {
    if (rec.GetCompleteBytes() > 0) return true;
    for (const AtomicInt64& v : rec.WriteOffsetList()) {
        if (v.load() > 0) return true;
    }
    return false;
}

}  // namespace

MultiBlockDownloader::RemoteIdentity MultiBlockDownloader::RecordedIdentity() const {
    const CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    RemoteIdentity id;
    id.i64Size = rec.GetFileSize();
    id.bSupportPartial = rec.GetSupportPartial();
    id.bSizeUnknown = rec.GetSizeUnknown();
    id.strETag = rec.GetETag();
    id.strLastModified = rec.GetLastModified();
    id.bHasBytes = AnyBytes(rec);
    return id;
}

void MultiBlockDownloader::StartOverIfRemoteChanged(const RemoteIdentity& prior) {
    // Nothing known yet (a new task, or a list that never held a size): nothing to compare.
    if (prior.i64Size <= 0) return;
    const CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    // A validator the task kept and the server no longer sends counts as changed; one the
    // task never had (a list written before validators were kept) does not.
    const bool bChanged = rec.GetFileSize() != prior.i64Size ||
                          (!prior.strETag.empty() && rec.GetETag() != prior.strETag) ||
                          (!prior.strLastModified.empty() && rec.GetLastModified() != prior.strLastModified);
    if (!bChanged) return;
    TAVRE_LOGA(kSource, kResume, "[TAVRE]Remote file changed (size %I64d, now %I64d)", prior.i64Size,
               static_cast<int64_t>(rec.GetFileSize()));
    StartPlanOver("the remote file changed");
}

void MultiBlockDownloader::KeepIdentityAfterFailedProbe(const RemoteIdentity& prior) {
    // The failed probe cleared size and validators; a saved task list must still say
    // which version its bytes belong to, or the next probe could not tell a change.
    if (!prior.bHasBytes) return;
    CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    rec.SetFileSize(prior.i64Size);
    rec.SetSupportPartial(prior.bSupportPartial);
    rec.SetSizeUnknown(prior.bSizeUnknown);
    rec.SetValidators(prior.strETag, prior.strLastModified);
}

void MultiBlockDownloader::StartPlanOver(const char* pszWhy) {
    CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    const bool bHadBytes = AnyBytes(rec);
    MutexLock lock(m_csAssign);
    rec.ChangePlan([&rec] {
        for (AtomicInt64& v : rec.WriteOffsetList()) v = 0;
        for (AtomicInt64& v : rec.WriteFromList()) v = 0;
        for (AtomicInt64& v : rec.WriteToList()) v = BLOCK_END_BY_RULE;
        rec.SetCurrPosition(0);
        rec.SetCompleteBytes(0);
    });
    rec.SetDownloadedBytes(0);
    if (bHadBytes) rec.CountRestart();
    TAVRE_LOGA(kSource, kResume, "[TAVRE]Download starts over: %s", pszWhy);
}

void MultiBlockDownloader::OnRemoteChanged(uint32_t nPartIndex) {
    if (m_bRemoteChanged.exchange(true)) {
        // Seen before by another part, which stops every part: this one stops too instead
        // of retrying a version it can never resume.
        if (nPartIndex < m_vecParts.size()) m_vecParts[nPartIndex]->SignalStop();
        return;
    }
    TAVRE_LOGA(kSource, kResume, "[TAVRE]Part %d saw the remote file change, stopping all parts",
               static_cast<int>(nPartIndex));
    // The reporting part ends on its own; closing its request under it is not needed.
    for (size_t i = 0; i < m_vecParts.size(); ++i) {
        if (i == nPartIndex) {
            m_vecParts[i]->SignalStop();
        } else {
            m_vecParts[i]->Abort();
        }
    }
}

// Every position inside the file, every count within its block, every block handed out
// (the cursor at or past its end), no two blocks overlapping, and the finished total
// exactly what was handed out minus the blocks still held by parts.
bool MultiBlockDownloader::PlanIsConsistent() const {
    const CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    const int64_t i64FileSize = rec.GetFileSize();
    const int64_t i64Cursor = rec.GetCurrPosition();
    const int64_t i64Complete = rec.GetCompleteBytes();
    const size_t nParts = rec.GetPartCount();
    if (i64FileSize <= 0 || i64Cursor > i64FileSize - 1 || i64Complete < 0) return false;
    if (rec.WriteFromList().size() < nParts || rec.WriteOffsetList().size() < nParts) return false;
    for (size_t i = 0; i < nParts; ++i) {
        const int64_t i64From = rec.WriteFromList()[i];
        const int64_t i64Count = rec.WriteOffsetList()[i];
        if (i64From < 0 || i64Count < 0) return false;
        // A part past the end of the file has no block and no bytes.
        if (i64From >= i64FileSize) {
            if (i64Count != 0) return false;
            continue;
        }
        // A block a takeover shortened ends inside the one its start gives by the rule; a
        // run of blocks (OPT_BLOCK_RUNS) may end anywhere in the file.
        const int64_t i64Recorded = RecordedEnd(rec, i);
        const int64_t i64RuleEnd = PlannedBlockEnd(i64From, BLOCK_END_BY_RULE, i64FileSize);
        const int64_t i64Longest = m_dataPath.bBlockRuns ? i64FileSize - 1 : i64RuleEnd;
        if (i64Recorded != BLOCK_END_BY_RULE && (i64Recorded < i64From || i64Recorded > i64Longest)) return false;
        const int64_t i64End = BlockEndOf(rec, i);
        if (i64Count > i64End - i64From + 1 || i64End > i64Cursor) return false;
    }
    int64_t i64Held = 0;
    int64_t i64Next = 0;
    for (const Block& b : CurrentBlocks(rec)) {
        if (b.i64From < i64Next) return false;
        i64Next = b.i64End + 1;
        i64Held += b.i64End - b.i64From + 1;
    }
    return i64Complete == i64Cursor + 1 - i64Held;
}

// True when a byte of a finished block lies at or past i64Size: finished blocks are
// everything handed out that no part holds as its current block.
bool MultiBlockDownloader::FinishedBytesBeyond(int64_t i64Size) const {
    int64_t i64Pos = i64Size;
    for (const Block& b : CurrentBlocks(*m_pTaskInfo)) {
        if (b.i64End < i64Pos) continue;
        if (b.i64From > i64Pos) return true;
        i64Pos = b.i64End + 1;
    }
    return i64Pos <= m_pTaskInfo->GetCurrPosition();
}

void MultiBlockDownloader::CheckPlanAgainstDisk() {
    CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    const std::wstring strTemp = TempFilePath();
    if (rec.GetCurrPosition() > 0 && !PlanIsConsistent()) StartPlanOver("the recorded positions do not form a plan");
    if (rec.GetCurrPosition() > 0) {
        Platform::File temp = Platform::File::Open(strTemp, Platform::File::Mode::ReadWriteExisting);
        const int64_t i64Size = temp.IsOpen() ? temp.Size() : -1;
        if (!temp.IsOpen() && Platform::PathFileExists(strTemp)) return;  // the parts report that it cannot be opened
        if (i64Size < 0) {
            StartPlanOver("the temporary file is missing");
        } else if (i64Size > rec.GetFileSize() && !temp.SetSize(rec.GetFileSize())) {
            StartPlanOver("the temporary file cannot be cut to the file size");
        } else if (i64Size < rec.GetFileSize() && FinishedBytesBeyond(i64Size)) {
            StartPlanOver("the temporary file lacks finished blocks");
        } else if (i64Size < rec.GetFileSize()) {
            // What lies past the end was lost: each count keeps only the bytes inside.
            MutexLock lock(m_csAssign);
            rec.ChangePlan([&rec, i64Size] {
                for (size_t i = 0; i < rec.WriteFromList().size() && i < rec.WriteOffsetList().size(); ++i) {
                    const int64_t i64Inside = std::max<int64_t>(0, i64Size - rec.WriteFromList()[i]);
                    if (rec.WriteOffsetList()[i] > i64Inside) rec.WriteOffsetList()[i] = i64Inside;
                }
            });
        }
        if (rec.GetCurrPosition() > 0) return;
    }
    // A fresh plan owns no byte of a file it finds: counts start at 0 and the file empty.
    if (AnyBytes(rec)) StartPlanOver("a new plan keeps no counts");
    if (Platform::PathFileExists(strTemp)) {
        Platform::File temp = Platform::File::Open(strTemp, Platform::File::Mode::ReadWriteExisting);
        if (temp.IsOpen() && temp.Size() != 0) {
            TAVRE_LOGA(kSource, kResume, "[TAVRE]Emptying a temporary file this plan did not write");
            temp.SetSize(0);
        }
    }
}

// The parts of a paused download may resume only when the file still holds what their
// counts and the finished blocks say.
bool MultiBlockDownloader::TempFileHoldsPlan() const {
    const CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    if (!rec.GetSupportPartial()) return true;
    Platform::File temp = Platform::File::Open(TempFilePath(), Platform::File::Mode::ReadOnly);
    const int64_t i64Size = temp.IsOpen() ? temp.Size() : -1;
    if (i64Size < 0 || i64Size > rec.GetFileSize() || FinishedBytesBeyond(i64Size)) return false;
    for (const Block& b : CurrentBlocks(rec)) {
        if (b.i64Count > 0 && b.i64From + b.i64Count > i64Size) return false;
    }
    return true;
}

HRESULT MultiBlockDownloader::CheckReadyToRename() const {
    const CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    const int64_t i64FileSize = rec.GetFileSize();
    Platform::File temp = Platform::File::Open(TempFilePath(), Platform::File::Mode::ReadOnly);
    const int64_t i64Size = temp.IsOpen() ? temp.Size() : -1;
    bool bCounted = false;
    if (!rec.GetSupportPartial()) {
        bCounted = !rec.WriteOffsetList().empty() && rec.WriteOffsetList()[0] == i64FileSize;
    } else {
        int64_t i64Sum = rec.GetCompleteBytes();
        bCounted = rec.GetCurrPosition() == i64FileSize - 1;
        for (const Block& b : CurrentBlocks(rec)) {
            bCounted = bCounted && b.i64Count == b.i64End - b.i64From + 1;
            i64Sum += b.i64Count;
        }
        bCounted = bCounted && i64Sum == i64FileSize;
    }
    if (i64Size == i64FileSize && bCounted) return S_OK;
    TAVRE_LOGA(kSource, kResume, "[ERROR]Temporary file holds %I64d bytes of %I64d, blocks counted complete: %d",
               i64Size, i64FileSize, bCounted ? 1 : 0);
    return E_MBD_PART_INCOMPLETE;
}

void MultiBlockDownloader::DropParts() {
    for (const auto& spPart : m_vecParts) spPart->Abort();
    for (const auto& spPart : m_vecParts) spPart->WaitForWorker();
    m_vecParts.clear();
}
