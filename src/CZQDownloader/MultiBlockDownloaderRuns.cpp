// Block runs: at a distance a part that asks for its next block only when the last one
// ended leaves its connection idle for a round trip per block. With runs on, a part asks
// for a run of consecutive blocks in one request, the file's rest shared out over the
// parts. The first blocks stay single, so that a fresh plan's layout is the usual one
// and a change of the file on the server still meets a later request. The run's end goes into the task record (WriteTo) as a takeover's does, so a
// resume fetches exactly what is missing, and the count still advances only with bytes
// written.
#include "MultiBlockDownloader.h"

#include <algorithm>

namespace {

// Longer runs save no more round trips worth having, and keep the finished prefix (hashed
// while the parts run) far behind the parts.
constexpr int64_t kLongestRun = 4 * MBD_BLOCK_SIZE;
constexpr int64_t kRunGrain = 64 * 1024;

// The rest shared out over the parts: at least a block, at most kLongestRun.
int64_t RunLength(int64_t i64Rest, uint32_t nParts) {
    const int64_t i64Parts = std::max<int64_t>(1, nParts);
    const int64_t i64Share = (i64Rest + i64Parts - 1) / i64Parts;
    const int64_t i64Grained = (i64Share + kRunGrain - 1) / kRunGrain * kRunGrain;
    return std::clamp<int64_t>(i64Grained, MBD_BLOCK_SIZE, kLongestRun);
}

}  // namespace

int64_t MultiBlockDownloader::NextRunEnd(int64_t i64Start) const {
    if (!m_dataPath.bBlockRuns) return BLOCK_END_BY_RULE;
    const CZQDownloadTaskInfo& rec = *m_pTaskInfo;
    const int64_t i64FileSize = rec.GetFileSize();
    const int64_t i64End = std::min(i64Start + RunLength(i64FileSize - i64Start, rec.GetPartCount()), i64FileSize) - 1;
    return i64End == PlannedBlockEnd(i64Start, BLOCK_END_BY_RULE, i64FileSize) ? BLOCK_END_BY_RULE : i64End;
}
