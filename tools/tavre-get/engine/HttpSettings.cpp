/*
 * Checks header lines and passes the HTTP settings of a run to the engine as options. Apply makes
 * all the option calls first, keeps each result with a name for it, and then reports the first
 * failure in the order of the table. Settings left empty or at zero are mostly not sent, so the
 * engine keeps its own value for them.
 */
#include "engine/HttpSettings.h"

#include "text/ResultText.h"

#include <cctype>
#include <cstring>

#ifndef TAVRE_GET_VERSION
// Used when the build defines no version; the default user agent is then "tavre-get/0".
#define TAVRE_GET_VERSION "0"
#endif

namespace {

bool IsTokenChar(char c) {
    // The cast matters because isalnum is undefined for negative values. strchr also finds the
    // terminating NUL, hence the test for 0.
    return std::isalnum(static_cast<unsigned char>(c)) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// An option of a newer engine: one that does not know it yet runs without it.
HRESULT Optional(HRESULT hr) { return hr == E_INVALIDARG ? S_OK : hr; }

} // namespace

std::string HttpSettingsApply::DefaultUserAgent() { return std::string("tavre-get/") + TAVRE_GET_VERSION; }

bool HttpSettingsApply::IsHeaderLine(const std::string& line) {
    const size_t colon = line.find(':');
    // The name must not be empty, so ":path: x" is refused, while "X-Empty:" with no value passes.
    if (colon == 0 || colon == std::string::npos) return false;
    for (size_t i = 0; i < colon; ++i) {
        if (!IsTokenChar(line[i])) return false;
    }
    for (size_t i = colon + 1; i < line.size(); ++i) {
        // Refusing CR and LF keeps one text to one header, since Apply joins them with line breaks
        // and does not run this check itself. Tabs and bytes from 0x80 up pass.
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

HRESULT HttpSettingsApply::Apply(tavre::Engine& engine, const HttpSettings& settings, std::string& error) {
    struct Step {
        const char* what;
        HRESULT hr;
    };
    std::string headers;
    // The separator goes only between lines: "A: 1" and "B: 2" become "A: 1\r\nB: 2", with no
    // break at the end.
    for (const std::string& h : settings.headers) headers += (headers.empty() ? "" : "\r\n") + h;
    // The calls run while this array is filled, from top to bottom, so a refused option does not
    // keep the later ones from being set. S_OK stands for a setting that was not given.
    const Step steps[] = {
        {"one attempt per add", engine.SetOption(OPT_ADD_ATTEMPTS, 1)},
        {"failing permanent causes at once", engine.SetOption(OPT_FAIL_PERMANENT_AT_ONCE, 1)},
        {"keeping failed adds", engine.SetOption(OPT_KEEP_FAILED_ADDS, 1)},
        {"--user-agent",
         engine.SetOption(OPT_USER_AGENT, settings.userAgent.empty() ? DefaultUserAgent() : settings.userAgent)},
        // Credentials given with --header stay with the URL's own origin across redirects.
        {"keeping credentials with their origin", Optional(engine.SetOption(OPT_CREDENTIALS_SAME_ORIGIN, 1))},
        // No packets to third parties: a name that does not resolve is told by the resolver.
        {"turning off reachability pings", Optional(engine.SetOption(OPT_REACHABILITY_PINGS, 0))},
        // Thousands of small files to one host: one interface scan and lookup a second.
        {"sharing name lookups", Optional(engine.SetOption(OPT_SHARED_LOOKUPS, 1))},
        {"--header", headers.empty() ? S_OK : engine.SetOption(OPT_EXTRA_HEADERS, headers)},
        {"--ca-certificate", settings.caFile.empty() ? S_OK : engine.SetOption(OPT_CA_FILE, settings.caFile)},
        {"--insecure", settings.bInsecure ? engine.SetOption(OPT_TLS_VERIFY, 0) : S_OK},
        {"--windows-names", settings.bWindowsNames ? engine.SetOption(OPT_WINDOWS_NAMES, 1) : S_OK},
        {"--proxy", settings.proxy.empty() ? S_OK : engine.SetOption(OPT_PROXY, settings.proxy)},
        {"--no-proxy", settings.noProxy.empty() ? S_OK : engine.SetOption(OPT_NO_PROXY, settings.noProxy)},
        {"--proxy-ca-certificate",
         settings.proxyCaFile.empty() ? S_OK : engine.SetOption(OPT_PROXY_CA_FILE, settings.proxyCaFile)},
        {"--http2", settings.nHttpVersion == 0 ? S_OK : engine.SetOption(OPT_HTTP_VERSION, settings.nHttpVersion)},
        {"--http2-streams", settings.nHttp2Streams == 0 ? S_OK : engine.SetOption(OPT_HTTP2_STREAMS, settings.nHttp2Streams)},
        {"--http2-parts", engine.SetOption(OPT_HTTP2_PART_CONNECTIONS, settings.nHttp2PartConnections)},
    };
    // A failure leaves the options that were accepted in force; nothing is rolled back. error is
    // written only in that case.
    for (const Step& step : steps) {
        if (FAILED(step.hr)) {
            error = std::string("the engine refused ") + step.what + ": " + ResultText::Describe(step.hr) +
                    " (result " + ResultText::Hex(step.hr) + ")";
            return step.hr;
        }
    }
    return S_OK;
}
