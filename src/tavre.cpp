// The library's one export.
#include "CZQDownloader/CZQDownloadMgr.h"

extern "C" __attribute__((visibility("default"))) HRESULT CreateTAVRE(void** ppv) { return CZQDownloadMgr::Create(ppv); }
