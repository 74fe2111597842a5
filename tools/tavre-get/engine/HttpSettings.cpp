#include "engine/HttpSettings.h"

#include "text/ResultText.h"

#include <cctype>
#include <cstring>

namespace {

bool IsTokenChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

} // namespace

bool HttpSettingsApply::IsHeaderLine(const std::string& line) {
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos) return false;
    for (size_t i = 0; i < colon; ++i) {
        if (!IsTokenChar(line[i])) return false;
    }
    for (size_t i = colon + 1; i < line.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

HRESULT HttpSettingsApply::Apply(EngineClient& engine, const HttpSettings& settings, std::string& error) {
    struct Step {
        const char* what;
        HRESULT hr;
    };
    std::string headers;
    for (const std::string& h : settings.headers) headers += (headers.empty() ? "" : "\r\n") + h;
    const Step steps[] = {
        {"one attempt per add", engine.SetOption(OPT_ADD_ATTEMPTS, 1)},
        {"failing permanent causes at once", engine.SetOption(OPT_FAIL_PERMANENT_AT_ONCE, 1)},
        {"keeping failed adds", engine.SetOption(OPT_KEEP_FAILED_ADDS, 1)},
        {"--user-agent", settings.userAgent.empty() ? S_OK : engine.SetTextOption(OPT_USER_AGENT, settings.userAgent)},
        {"--header", headers.empty() ? S_OK : engine.SetTextOption(OPT_EXTRA_HEADERS, headers)},
        {"--ca-certificate", settings.caFile.empty() ? S_OK : engine.SetTextOption(OPT_CA_FILE, settings.caFile)},
        {"--insecure", settings.bInsecure ? engine.SetOption(OPT_TLS_VERIFY, 0) : S_OK},
        {"--proxy", settings.proxy.empty() ? S_OK : engine.SetTextOption(OPT_PROXY, settings.proxy)},
        {"--no-proxy", settings.noProxy.empty() ? S_OK : engine.SetTextOption(OPT_NO_PROXY, settings.noProxy)},
        {"--proxy-ca-certificate",
         settings.proxyCaFile.empty() ? S_OK : engine.SetTextOption(OPT_PROXY_CA_FILE, settings.proxyCaFile)},
        {"--http2", settings.nHttpVersion == 0 ? S_OK : engine.SetOption(OPT_HTTP_VERSION, settings.nHttpVersion)},
    };
    for (const Step& step : steps) {
        if (FAILED(step.hr)) {
            error = std::string("the engine refused ") + step.what + ": " + ResultText::Describe(step.hr) +
                    " (result " + ResultText::Hex(step.hr) + ")";
            return step.hr;
        }
    }
    return S_OK;
}
