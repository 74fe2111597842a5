// The reachability check run before every connection: crack, connected state, an A or AAAA record;
// on failure two diagnostic pings describe the network in the log.
#include "MultiBlockDownloader.h"

#include "LookupCache.h"

#include "Platform/Net.h"
#include "Platform/ProxyConfig.h"
#include "Utils/Logger.h"
#include "Utils/TextUtils.h"

#include <cerrno>

namespace {

const wchar_t* const kSource = L"CZQDownloader\\MultiBlockDownloader";
const wchar_t* const kCheck = L"MultiBlockDownloader::CheckServerReachability";
const wchar_t* const kPing = L"MultiBlockDownloader::Ping";

// "Data Buffer" and its terminating zero: 12 bytes.
const char kPingPayload[] = "Data Buffer";
// Each ping may wait this long for its reply, so a failed check whose two addresses both stay
// silent can take about two seconds longer.
constexpr uint32_t kPingTimeoutMs = 1000;

// Turns each byte into one wide character without decoding UTF-8, which is enough for the dotted
// addresses Ping logs. The cast through unsigned char keeps a byte such as 0xE9 at 0x00E9 where
// char is signed, instead of sign-extending it. psz must not be null.
std::wstring Widen(const char* psz) {
    std::wstring str;
    for (; *psz; ++psz) str.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*psz)));
    return str;
}

// The request goes through a proxy, which resolves the name (or the proxy's client does,
// for socks4 and socks5): no lookup here, and pings would say nothing about the way there.
bool GoesThroughProxy(const Platform::SessionOptions& session, const Platform::UrlComponents& components) {
    const Platform::ProxySettings proxy{Utf16ToUtf8(session.strProxy), Utf16ToUtf8(session.strNoProxy), ""};
    std::string strScheme = Utf16ToUtf8(components.strScheme);
    // Setting bit 0x20 lowers ASCII letters ('H' 0x48 becomes 'h' 0x68) and leaves digits, '+',
    // '-' and '.' as they are, since they already carry it. "HTTPS" therefore matches below.
    for (char& c : strScheme) c = static_cast<char>(c | 0x20);
    const bool bSecure = strScheme == "https";
    return !Platform::ChooseProxy(proxy, bSecure, Utf16ToUtf8(components.strHostName)).empty();
}

}  // namespace

// Succeeds only when the URL cracks, the network is connected and the host either resolves or is
// left to a proxy. Each failing branch records its own cause in the task before E_FAIL is
// returned. A null szURL is handled as an empty string.
HRESULT MultiBlockDownloader::CheckServerReachability(const wchar_t* szURL) {
    const std::wstring strUrl = szURL ? szURL : L"";
    HRESULT hr = E_FAIL;
    bool bProxied = false;
    Platform::UrlComponents components;
    if (!Platform::InetCrackUrl(strUrl, &components)) {
        TAVRE_LOGA(kSource, kCheck, "[ERROR]CheckServerReachability, InternetCrackUrl() failed!");
        m_pTaskInfo->RecordFailure(LocalCause(L"malformed URL", true));
    } else {
        // Has to run before the next line, which moves components away; from then on the host name
        // is read back through UrlComponents().
        bProxied = GoesThroughProxy(Settings().session, components);
        SetUrlComponents(std::move(components));
        if (!IsConnectedNow()) {
            TAVRE_LOGA(kSource, kCheck, "[ERROR]CheckServerReachability, InternetGetConnectedState() failed!");
            m_pTaskInfo->RecordFailure(LocalCause(L"no network connection"));
        } else if (bProxied) {
            hr = S_OK;
        } else {
            const std::string strHost = Utf16ToUtf8(UrlComponents().strHostName);
            if (ResolvesNow(strHost)) {
                hr = S_OK;
            } else if (!Settings().bReachabilityPings && Platform::GetServices().ResolveHostError(strHost) == EAGAIN) {
                // No pings to tell it: the resolver itself had no answer to give.
                m_pTaskInfo->RecordFailure(LocalCause(L"no network connection"));
            } else {
                m_pTaskInfo->RecordFailure(LocalCause(L"name not resolved"));
            }
        }
    }
    // The pings only describe the network; they never change the outcome.
    if (FAILED(hr) && !bProxied && Settings().bReachabilityPings &&
        FAILED(Ping(Platform::PrimaryResolverAddress().c_str()))) {
        // Tried only when the first address gave no good reply; the result is dropped because hr
        // is already settled. A malformed URL gets here too, as bProxied is still false then.
        Ping(Platform::SecondaryResolverAddress().c_str());
    }
    // Reached on success and failure alike, so the task holds the URL even when the check fails.
    m_pTaskInfo->SetDownloadUrl(strUrl);
    return hr;
}

// Shares the bSharedLookups switch with ResolvesNow, so both questions go either to the shared
// LookupCache or straight to the platform.
bool MultiBlockDownloader::IsConnectedNow() {
    if (!Settings().bSharedLookups) return Platform::IsConnected();
    return LookupCache::Shared().IsConnected(Platform::GetServices());
}

bool MultiBlockDownloader::ResolvesNow(const std::string& strHost) {
    if (!Settings().bSharedLookups) return Platform::ResolveHost(strHost);
    return LookupCache::Shared().ResolveHost(Platform::GetServices(), strHost);
}

// Takes a numeric IPv4 address only, so no name lookup is involved; null or unparsable text
// returns E_FAIL with nothing sent or logged.
HRESULT MultiBlockDownloader::Ping(const char* szAddress) {
    uint32_t dwAddress = 0;
    if (szAddress == nullptr || !Platform::ParseIPv4(szAddress, &dwAddress)) return E_FAIL;

    const Platform::PingResult reply =
        Platform::GetServices().Ping(dwAddress, kPingPayload, sizeof(kPingPayload), kPingTimeoutMs);

    // Tested first because without a handle no echo was sent, and dwError then tells why.
    if (reply.bNoHandle) {
        TAVRE_LOGW(kSource, kPing, L"[ERROR]Ping(), IcmpCreatefile returned error: %ld\n",
                   static_cast<long>(reply.dwError));
        return E_FAIL;
    }
    if (reply.bReplied) {
        // A reply alone does not prove the target was reached, since a router on the way can
        // answer that it is unreachable.
        switch (reply.dwStatus) {
            case Platform::PING_DEST_NET_UNREACHABLE:
                TAVRE_LOGW(kSource, kPing, L"[ERROR]Ping(), IP_DEST_NET_UNREACHABLE, Destination Network was unreachable!");
                return E_FAIL;
            case Platform::PING_DEST_HOST_UNREACHABLE:
                TAVRE_LOGW(kSource, kPing, L"[ERROR]Ping(), IP_DEST_HOST_UNREACHABLE, Destination host was unreachable!");
                return E_FAIL;
            case Platform::PING_REQ_TIMED_OUT:
                TAVRE_LOGW(kSource, kPing, L"[ERROR]Ping(), IP_REQ_TIMED_OUT, Request timed out!");
                return E_FAIL;
            default:
                TAVRE_LOGW(kSource, kPing, L"[SUCCESS]Ping %s, Roundtrip time = %ld ms\n", Widen(szAddress).c_str(),
                           static_cast<long>(reply.dwRoundTripMs));
                return S_OK;
        }
    }

    // Without a reply the reason is in dwError, not dwStatus; a timeout can show up in either, so
    // both switches handle it.
    switch (reply.dwError) {
        case Platform::PING_BUF_TOO_SMALL:
            TAVRE_LOGW(kSource, kPing, L"[ERROR]Ping(), IP_BUF_TOO_SMALL, ReplyBufferSize to small");
            break;
        case Platform::PING_REQ_TIMED_OUT:
            TAVRE_LOGW(kSource, kPing, L"[ERROR]Ping(), IP_REQ_TIMED_OUT, Request timed out");
            break;
        default:
            TAVRE_LOGW(kSource, kPing, L"[ERROR]Ping(), GetLastError() : %ld\n", static_cast<long>(reply.dwError));
            break;
    }
    return E_FAIL;
}
