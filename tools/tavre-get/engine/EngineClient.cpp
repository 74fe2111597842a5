#include "engine/EngineClient.h"

#include "text/WideText.h"

// Uninit has to come before Release, so that the engine has stopped its work when this reference
// goes. It does nothing if it already ran.
EngineClient::~EngineClient() {
    if (!m_pEngine) return;
    Uninit();
    m_pEngine->Release();
}

HRESULT EngineClient::Create() {
    void* pv = nullptr;
    const HRESULT hr = CreateTAVRE(&pv);
    if (FAILED(hr)) return hr;
    if (!pv) return E_POINTER;
    m_pEngine = static_cast<ITAVREngine*>(pv);
    return S_OK;
}

HRESULT EngineClient::Init(const std::string& folder, ITAVREngineCallback* pCallback) {
    const HRESULT hr = m_pEngine->Init(WideText::FromUtf8(folder).c_str(), pCallback);
    // Set only on success, so that Uninit is not passed on to an engine whose Init failed.
    if (SUCCEEDED(hr)) m_bInitialized = true;
    return hr;
}

HRESULT EngineClient::SetPartCount(uint32_t nParts) {
    // With the parts: idle ones take over the tails of running ones (no idle last block).
    m_pEngine->SetOption(OPT_TAIL_TAKEOVER, 1);
    // Runs of blocks per request: far from the server no connection waits between blocks.
    m_pEngine->SetOption(OPT_BLOCK_RUNS, 1);
    // One round trip per file: the probe's answer is the first part's.
    m_pEngine->SetOption(OPT_PROBE_IS_FIRST_REQUEST, 1);
    return m_pEngine->SetOption(OPT_PART_COUNT, nParts);
}

HRESULT EngineClient::SetOption(int32_t nOption, uintptr_t value) { return m_pEngine->SetOption(nOption, value); }

HRESULT EngineClient::SetTextOption(int32_t nOption, const std::string& text) {
    const std::wstring wide = WideText::FromUtf8(text);
    // The engine gets an address that is valid only until this method returns.
    return m_pEngine->SetOption(nOption, reinterpret_cast<uintptr_t>(wide.c_str()));
}

HRESULT EngineClient::SetRunOptions(uint64_t u64RateLimit) {
    // An unreachable URL must not hold up the others, nor one download the next one's parts.
    HRESULT hr = m_pEngine->SetOption(OPT_PARALLEL_ADDS, 8);
    if (SUCCEEDED(hr)) hr = m_pEngine->SetOption(OPT_CONNECTIONS_PER_DOWNLOAD, 1);
    if (SUCCEEDED(hr)) hr = m_pEngine->SetOption(OPT_RATE_LIMIT, static_cast<uintptr_t>(u64RateLimit));
    // One slow or broken answer must not hold the download: a vanished file ends it, a
    // quiet connection is asked again after 2 s, a hung probe after 2, 4, 8 ... s, and a
    // server that ignores ranges is fetched in one stream; a busy server's Retry-After holds.
    if (SUCCEEDED(hr)) hr = m_pEngine->SetOption(OPT_PART_GONE_AT_ONCE, 1);
    if (SUCCEEDED(hr)) hr = m_pEngine->SetOption(OPT_STALL_RELIEF_MS, 2000);
    if (SUCCEEDED(hr)) hr = m_pEngine->SetOption(OPT_PROBE_HEAD_TIMEOUT_MS, 2000);
    if (SUCCEEDED(hr)) hr = m_pEngine->SetOption(OPT_RANGE_FALLBACK, 1);
    if (SUCCEEDED(hr)) hr = m_pEngine->SetOption(OPT_HONOUR_RETRY_AFTER, 1);
    return hr;
}

HRESULT EngineClient::AddTask(const std::string& url, const std::string& md5, const std::string& fileName,
                              uint32_t& nTaskId) {
    return m_pEngine->AddTask(WideText::FromUtf8(url).c_str(), WideText::FromUtf8(md5).c_str(),
                              WideText::FromUtf8(fileName).c_str(), &nTaskId);
}

HRESULT EngineClient::AddTask(const TaskSources& sources, uint32_t& nTaskId) {
    if (sources.Plain()) return AddTask(sources.url, sources.md5, sources.fileName, nTaskId);
    const auto lines = [](const std::vector<std::string>& items) {
        std::string text;
        for (const std::string& item : items) text += (text.empty() ? "" : "\n") + item;
        return WideText::FromUtf8(text);
    };
    const std::wstring url = WideText::FromUtf8(sources.url);
    const std::wstring md5 = WideText::FromUtf8(sources.md5);
    const std::wstring name = WideText::FromUtf8(sources.fileName);
    const std::wstring mirrors = lines(sources.mirrors);
    const std::wstring digest = WideText::FromUtf8(sources.digest);
    const std::wstring algorithm = WideText::FromUtf8(sources.pieceAlgorithm);
    const std::wstring pieces = lines(sources.pieceHashes);
    TAVRE_TASK_SOURCES add = {};
    add.cbSize = sizeof add;
    add.pszUrl = url.c_str();
    add.pszMD5 = md5.c_str();
    add.pszFileName = name.c_str();
    add.pszMirrors = mirrors.c_str();
    add.pszDigest = digest.c_str();
    add.pszPieceAlgorithm = algorithm.c_str();
    add.u64PieceLength = sources.u64PieceLength;
    add.pszPieceHashes = pieces.c_str();
    const HRESULT hr = m_pEngine->SetOption(OPT_ADD_TASK_SOURCES, reinterpret_cast<uintptr_t>(&add));
    if (SUCCEEDED(hr)) nTaskId = add.nTaskId;
    return hr;
}

HRESULT EngineClient::LoadTaskList(const std::string& text) {
    // The length counts the terminating NUL.
    return m_pEngine->LoadTaskList(text.c_str(), static_cast<uint32_t>(text.size() + 1));
}

HRESULT EngineClient::StartTask(uint32_t nTaskId) { return m_pEngine->StartTask(nTaskId); }

HRESULT EngineClient::PauseTask(uint32_t nTaskId) { return m_pEngine->PauseTask(nTaskId); }

HRESULT EngineClient::RemoveTask(uint32_t nTaskId) { return m_pEngine->RemoveTask(nTaskId); }

HRESULT EngineClient::StopAllTasks(bool bReturnList) { return m_pEngine->StopAllTasks(bReturnList); }

// Replaces text only on success. E_INVALIDARG from the copy is taken as a buffer that was too
// small and starts another round, up to five in all; other errors end it at once. The buffer has
// slack: a reported size of 8000 becomes 8000 + 1000 + 4096 = 13096.
bool EngineClient::GetTaskList(std::string& text) {
    // The list can grow between asking for its size and copying it; ask again then.
    for (int attempt = 0; attempt < 5; ++attempt) {
        uint32_t cb = 0;
        if (FAILED(m_pEngine->GetTaskList(LIST_FORMAT_JSON, nullptr, &cb))) return false;
        // Room to grow: with many tasks running the list is longer by the copy.
        std::string buffer(cb + cb / 8 + 4096, '\0');
        uint32_t cbBuffer = static_cast<uint32_t>(buffer.size());
        const HRESULT hr =
            m_pEngine->GetTaskList(LIST_FORMAT_JSON, reinterpret_cast<unsigned char*>(&buffer[0]), &cbBuffer);
        if (SUCCEEDED(hr)) {
            buffer.resize(cbBuffer);
            text.swap(buffer);
            return true;
        }
        if (hr != E_INVALIDARG) return false;
    }
    return false;
}

// The count can be out of date by the time an index is read. The first index refused ends the
// loop, and the ids read so far are returned. An empty result can also mean that the count itself
// failed.
std::vector<uint32_t> EngineClient::TaskIds() {
    std::vector<uint32_t> ids;
    uint32_t nCount = 0;
    if (FAILED(m_pEngine->GetTaskCount(&nCount))) return ids;
    for (uint32_t i = 0; i < nCount; ++i) {
        uint32_t id = 0;
        if (FAILED(m_pEngine->GetTaskIdAt(i, &id))) break;
        ids.push_back(id);
    }
    return ids;
}

// When this returns false, out can be partly filled, since TaskSnapshot::Read goes on after a
// property fails.
bool EngineClient::ReadTask(uint32_t nTaskId, TaskSnapshot& out) {
    void* pv = nullptr;
    if (FAILED(m_pEngine->GetTaskInfo(nTaskId, &pv)) || !pv) return false;
    auto* pInfo = static_cast<ITAVRETaskInfo*>(pv);
    const bool ok = TaskSnapshot::Read(pInfo, out);
    pInfo->Release();
    return ok;
}

bool EngineClient::ReadText(uint32_t nTaskId, uint32_t nPropId, std::string& out) {
    void* pv = nullptr;
    if (FAILED(m_pEngine->GetTaskInfo(nTaskId, &pv)) || !pv) return false;
    auto* pInfo = static_cast<ITAVRETaskInfo*>(pv);
    const bool ok = TaskSnapshot::ReadText(pInfo, nPropId, out);
    pInfo->Release();
    return ok;
}

bool EngineClient::SetCustomValue(uint32_t nTaskId, const std::string& key, const std::string& value) {
    void* pv = nullptr;
    if (FAILED(m_pEngine->GetTaskInfo(nTaskId, &pv)) || !pv) return false;
    auto* pInfo = static_cast<ITAVRETaskInfo*>(pv);
    const HRESULT hr =
        pInfo->SetCustomValue(WideText::FromUtf8(key).c_str(), WideText::FromUtf8(value).c_str());
    pInfo->Release();
    return SUCCEEDED(hr);
}

void EngineClient::Uninit() {
    if (m_pEngine && m_bInitialized) {
        m_pEngine->Uninit();
        // Clearing the flag makes a second call, such as the destructor's, do nothing.
        m_bInitialized = false;
    }
}
