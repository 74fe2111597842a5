// What the part tests look at inside a part: its file, its worker and its request.
#pragma once
#include "CZQDownloader/MBDownloadPart.h"

#include <string>

class MBDownloadPartTestPeer {
public:
    static const std::wstring& TempFileName(const MBDownloadPart& part) { return part.m_szTempFile; }
    static bool TempFileOpen(const MBDownloadPart& part) { return part.m_hTempFile.IsOpen(); }
    static uint32_t PartUnit(const MBDownloadPart& part) { return part.m_uPartUnit; }
    static HINTERNET Request(const MBDownloadPart& part) { return part.m_hRequest.load(); }
    static bool WorkerJoinable(const MBDownloadPart& part) { return part.m_hThread.joinable(); }
    static bool HasNextBlock(const MBDownloadPart& part) { return part.m_bHasNextBlock; }
    static Platform::Event& StopEvent(MBDownloadPart& part) { return part.m_hEvent; }
};
