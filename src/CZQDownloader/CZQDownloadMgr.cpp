#include "CZQDownloadMgr.h"
HRESULT CZQDownloadMgr::Create(void** ppv) { if (ppv) *ppv = nullptr; return E_NOTIMPL; }
