// The library's one export.
#include "CZQDownloader/CZQDownloadMgr.h"

#ifdef _WIN32
extern "C" HRESULT STDAPICALLTYPE CreateTAVRE(void** ppv) { return CZQDownloadMgr::Create(ppv); }
#else
// Default visibility keeps this symbol exported even if the build hides symbols by default.
extern "C" __attribute__((visibility("default"))) HRESULT CreateTAVRE(void** ppv) { return CZQDownloadMgr::Create(ppv); }
#endif
