// What the connection tests look at inside a holder: the session handle, and the URL
// parts a probe test sets without a connection.
#pragma once
#include "CZQDownloader/ConnectionHolder.h"

class ConnectionHolderTestPeer {
public:
    static HINTERNET Session(const ConnectionHolderBase& holder) { return holder.m_hInternet; }
    static Platform::UrlComponents& Url(ConnectionHolderBase& holder) { return holder.m_urlComponents; }
};
