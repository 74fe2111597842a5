// The engine object (being written).
#pragma once
#include "tavre/tavre.h"

class CZQDownloadMgr {
public:
    static HRESULT Create(void** ppv);
};
