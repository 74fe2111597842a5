// The engine's extension options (SetOption 120 and up) and the records of failed adds
// kept for the host. Every default keeps the engine's original behaviour.
#include "CZQDownloadMgr.h"

#include "Platform/ProxyConfig.h"
#include "Platform/Utf8.h"

#include <algorithm>
#include <new>

namespace {

constexpr uint32_t kMaxAddAttempts = 1000;
constexpr uint32_t kMaxBackoffSeconds = 86400;
constexpr size_t kMaxFailedAddsKept = 256;
constexpr uintptr_t kMaxParallelAdds = 64;
constexpr uintptr_t kMaxHoldUpMs = 600000;
constexpr uintptr_t kMaxHttp2Streams = 1000;

// Tab, carriage return and line feed all count as control characters here, as does DEL (0x7F). An
// empty text passes.
bool HasControl(const std::wstring& str) {
    return std::any_of(str.begin(), str.end(), [](wchar_t c) { return c < 0x20 || c == 0x7F; });
}

// Header names, CR LF separated: token characters only.
bool IsHeaderNameList(const std::wstring& str) {
    return std::all_of(str.begin(), str.end(), [](wchar_t c) {
        return c == L'\r' || c == L'\n' || (c > 0x20 && c < 0x7F && c != L':' && c != L'(' && c != L')' && c != L',' &&
                                             c != L';' && c != L'"' && c != L'/' && c != L'[' && c != L']' && c != L'?' &&
                                             c != L'=' && c != L'{' && c != L'}' && c != L'@' && c != L'<' && c != L'>' &&
                                             c != L'\\');
    });
}

// A text option: null is E_POINTER; the text is copied.
HRESULT TakeText(uintptr_t value, std::wstring* pstr) {
    const auto* psz = reinterpret_cast<const wchar_t*>(value);
    if (psz == nullptr) return E_POINTER;
    try {
        *pstr = psz;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Empty takes the environment's; otherwise a proxy URL this platform's client can use
// (E_NOTIMPL for a well-formed one it cannot).
HRESULT CheckProxyText(const std::wstring& strText) {
    if (strText.empty()) return S_OK;
    const std::string strUtf8 = Utf16ToUtf8(strText);
    if (!Platform::ParseProxyUrl(strUtf8, nullptr)) return E_INVALIDARG;
    return Platform::IsProxySupported(strUtf8) ? S_OK : E_NOTIMPL;
}

}  // namespace

HRESULT CZQDownloadMgr::SetExtensionOption(int32_t nOption, uintptr_t value) {
    std::wstring strText;
    HRESULT hr = S_OK;
    switch (nOption) {
        case OPT_USER_AGENT:
        case OPT_EXTRA_HEADERS:
        case OPT_CA_FILE:
        case OPT_SECRET_HEADERS:
        case OPT_PROXY:
        case OPT_NO_PROXY:
        case OPT_PROXY_CA_FILE:
            hr = TakeText(value, &strText);
            if (FAILED(hr)) return hr;
            break;
        default:
            break;
    }
    MutexLock lock(m_csTasks);
    switch (nOption) {
        case OPT_ADD_ATTEMPTS:
            if (value < 1 || value > kMaxAddAttempts) return E_INVALIDARG;
            m_addRetry.nAttempts = static_cast<uint32_t>(value);
            return S_OK;
        case OPT_ADD_BACKOFF_FIRST:
            if (value > kMaxBackoffSeconds) return E_INVALIDARG;
            m_addRetry.nFirstSeconds = static_cast<uint32_t>(value);
            return S_OK;
        case OPT_ADD_BACKOFF_MAX:
            if (value > kMaxBackoffSeconds) return E_INVALIDARG;
            m_addRetry.nMaxSeconds = static_cast<uint32_t>(value);
            return S_OK;
        case OPT_FAIL_PERMANENT_AT_ONCE:
            m_addRetry.bFailPermanentAtOnce = value != 0;
            return S_OK;
        case OPT_USER_AGENT:
            if (HasControl(strText)) return E_INVALIDARG;
            m_connectionSettings.strAgent.swap(strText);
            return S_OK;
        case OPT_EXTRA_HEADERS:
            if (!Platform::IsValidHeaderText(strText)) return E_INVALIDARG;
            m_connectionSettings.session.strExtraHeaders.swap(strText);
            return S_OK;
        case OPT_CA_FILE:
            if (HasControl(strText)) return E_INVALIDARG;
#ifdef _WIN32
            // WinINet trusts the system's store only and offers no check of a server's chain
            // before the request goes out: a CA file would be ignored, so it is refused.
            if (!strText.empty()) return E_NOTIMPL;
#endif
            m_connectionSettings.session.strCaFile.swap(strText);
            return S_OK;
        case OPT_PROXY:
            hr = CheckProxyText(strText);
            if (FAILED(hr)) return hr;
            m_connectionSettings.session.strProxy.swap(strText);
            return S_OK;
        case OPT_NO_PROXY:
            if (HasControl(strText)) return E_INVALIDARG;
            m_connectionSettings.session.strNoProxy.swap(strText);
            return S_OK;
        case OPT_PROXY_CA_FILE:
            if (HasControl(strText)) return E_INVALIDARG;
            m_connectionSettings.session.strProxyCaFile.swap(strText);
            return S_OK;
        case OPT_HTTP_VERSION:
            if (value > HTTP_VERSION_2_PRIOR_KNOWLEDGE) return E_INVALIDARG;
            m_connectionSettings.session.eHttpVersion = static_cast<Platform::HttpVersion>(value);
            return S_OK;
        case OPT_HTTP2_STREAMS:
            if (value < 1 || value > kMaxHttp2Streams) return E_INVALIDARG;
            m_connectionSettings.session.nStreamsPerConnection = static_cast<uint32_t>(value);
            return S_OK;
        case OPT_HTTP2_PART_CONNECTIONS:
            if (value > 1) return E_INVALIDARG;
            m_connectionSettings.session.bPartConnections = value != 0;
            return S_OK;
        case OPT_TLS_VERIFY:
            m_connectionSettings.session.bVerifyTls = value != 0;
            return S_OK;
        case OPT_CREDENTIALS_SAME_ORIGIN:
            if (value > 1) return E_INVALIDARG;
            m_connectionSettings.bCredentialsSameOrigin = value != 0;
            return S_OK;
        case OPT_REACHABILITY_PINGS:
            if (value > 1) return E_INVALIDARG;
            m_connectionSettings.bReachabilityPings = value != 0;
            return S_OK;
        case OPT_SHARED_LOOKUPS:
            if (value > 1) return E_INVALIDARG;
            m_connectionSettings.bSharedLookups = value != 0;
            return S_OK;
        case OPT_SECRET_HEADERS:
            if (!IsHeaderNameList(strText)) return E_INVALIDARG;
            m_connectionSettings.strSecretHeaders.swap(strText);
            return S_OK;
        case OPT_HOST_RENAMES:
            if (value > 1) return E_INVALIDARG;
            m_bHostRenames = value != 0;
            return S_OK;
        case OPT_TAIL_TAKEOVER:
            m_bTailTakeover = value != 0;
            return S_OK;
        case OPT_SERVER_DIGESTS:
            if (value > 1) return E_INVALIDARG;
            m_bServerDigests = value != 0;
            return S_OK;
        case OPT_MIRROR_PARTS:
            if (value > 100) return E_INVALIDARG;
            m_nMirrorParts = static_cast<uint32_t>(value);
            return S_OK;
        case OPT_NO_ZERO_FILL:
            if (value > 1) return E_INVALIDARG;
            m_dataPath.bNoZeroFill = value != 0;
            return S_OK;
        case OPT_BLOCK_RUNS:
            if (value > 1) return E_INVALIDARG;
            m_dataPath.bBlockRuns = value != 0;
            return S_OK;
        case OPT_PROBE_IS_FIRST_REQUEST:
            if (value > 1) return E_INVALIDARG;
            m_dataPath.bProbeIsFirstRequest = value != 0;
            return S_OK;
        case OPT_KEEP_EXISTING_FILES:
            if (value > 1) return E_INVALIDARG;
            if (value == 0) {
                m_spFreeNames.reset();
            } else if (!m_spFreeNames) {
                try {
                    m_spFreeNames = std::make_shared<FreeFileNames>();
                } catch (const std::bad_alloc&) {
                    return E_OUTOFMEMORY;
                }
            }
            return S_OK;
        case OPT_WINDOWS_NAMES:
            if (value > 1) return E_INVALIDARG;
#ifdef _WIN32
            if (value == 0) return E_INVALIDARG;  // a name Windows refuses cannot be created
#endif
            m_bWindowsNames = value != 0;
            return S_OK;
        case OPT_KEEP_FAILED_ADDS:
            m_bKeepFailedAdds = value != 0;
            if (!m_bKeepFailedAdds) m_mapFailedAdds.clear();
            return S_OK;
        case OPT_PARALLEL_ADDS:
            if (value > kMaxParallelAdds) return E_INVALIDARG;
            m_nParallelAdds = static_cast<uint32_t>(value);
            return S_OK;
        case OPT_CONNECTIONS_PER_DOWNLOAD:
            m_connectionSettings.bConnectionsPerDownload = value != 0;
            return S_OK;
        case OPT_PART_GONE_AT_ONCE:
            m_connectionSettings.holdUp.bGoneAtOnce = value != 0;
            return S_OK;
        case OPT_STALL_RELIEF_MS:
            if (value > kMaxHoldUpMs) return E_INVALIDARG;
            m_connectionSettings.holdUp.dwStallReliefMs = static_cast<uint32_t>(value);
            return S_OK;
        case OPT_PROBE_HEAD_TIMEOUT_MS:
            if (value > kMaxHoldUpMs) return E_INVALIDARG;
            m_connectionSettings.holdUp.dwProbeHeadMs = static_cast<uint32_t>(value);
            return S_OK;
        case OPT_RANGE_FALLBACK:
            m_connectionSettings.holdUp.bRangeFallback = value != 0;
            return S_OK;
        case OPT_HONOUR_RETRY_AFTER:
            m_connectionSettings.holdUp.bRetryAfter = value != 0;
            return S_OK;
        case OPT_RATE_LIMIT:
            // Shared by every downloader, so it holds for the tasks running now as well.
            m_connectionSettings.spRateLimiter->SetRate(static_cast<uint64_t>(value));
            return S_OK;
        default:
            return E_INVALIDARG;
    }
}

// Returns a copy made under the lock, so the caller gets settings that belong together and can use
// them unlocked.
CZQDownloadMgr::AddRetryOptions CZQDownloadMgr::GetAddRetryOptions() {
    MutexLock lock(m_csTasks);
    return m_addRetry;
}

void CZQDownloadMgr::KeepFailedAdd(uint32_t nTaskId, const DownloaderPtr& spDownloader) {
    if (!spDownloader) return;
    MutexLock lock(m_csTasks);
    if (!m_bKeepFailedAdds) return;
    try {
        m_mapFailedAdds[nTaskId] = ComPtr<CZQDownloadTaskInfo>(spDownloader->TaskInfo());
    } catch (const std::bad_alloc&) {
        return;  // the host only misses the cause
    }
    // An insert adds at most one entry, so one erase restores the limit: a 257th record pushes out
    // the map's first entry, chosen by its place in the map, not by age.
    if (m_mapFailedAdds.size() > kMaxFailedAddsKept) m_mapFailedAdds.erase(m_mapFailedAdds.begin());
}

// Takes no lock, so the caller must hold m_csTasks. The pointer is borrowed from the map: take a
// reference before unlocking, since clearing or trimming the records can release the object.
CZQDownloadTaskInfo* CZQDownloadMgr::FindFailedAdd(uint32_t nTaskId) {
    auto it = m_mapFailedAdds.find(nTaskId);
    return it == m_mapFailedAdds.end() ? nullptr : it->second.Get();
}
