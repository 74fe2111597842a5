// What the downloader tests set up or look at inside a downloader: parts made by hand,
// the file names, the stop flags and the probe's request.
#pragma once
#include "CZQDownloader/MultiBlockDownloader.h"

#include <memory>
#include <string>
#include <vector>

class MultiBlockDownloaderTestPeer {
public:
    static std::vector<std::unique_ptr<MBDownloadPart>>& Parts(MultiBlockDownloader& d) { return d.m_vecParts; }
    // A part as the plan makes it, never initialised nor started, counting into the
    // record's WriteOffset[nIndex]; it has reported no state yet.
    static MBDownloadPart& AddIdlePart(MultiBlockDownloader& d, uint32_t nIndex, int64_t i64Start, int64_t i64End) {
        CZQDownloadTaskInfo& rec = *d.m_pTaskInfo;
        d.m_vecParts.push_back(
            std::make_unique<MBDownloadPart>(&rec.TaskId, nIndex, i64Start, i64End, &rec.WriteOffsetList()[nIndex]));
        MutexLock lock(d.m_csPartState);
        d.m_vecPartState.push_back(PartState::None);
        return *d.m_vecParts.back();
    }
    static void SetNames(MultiBlockDownloader& d, const std::wstring& strTargetFile, const std::wstring& strTempBase) {
        d.m_strTargetFile = strTargetFile;
        d.m_strTempBase = strTempBase;
    }
    static const std::wstring& TargetFile(const MultiBlockDownloader& d) { return d.m_strTargetFile; }
    static void SetStopping(MultiBlockDownloader& d) { d.m_bStopping = 1; }
    static bool Stopping(const MultiBlockDownloader& d) { return d.m_bStopping.load() == 1; }
    static int64_t& ExistingBytes(MultiBlockDownloader& d) { return d.m_i64ExistingBytes; }
    static HINTERNET ProbeRequest(const MultiBlockDownloader& d) { return d.m_hRequest.load(); }
    static void SetNameFromProbe(MultiBlockDownloader& d, bool bFromProbe) { d.m_bNameFromProbe = bFromProbe; }
    static Platform::Event& StopEvent(MultiBlockDownloader& d) { return d.m_hEvent; }
};
