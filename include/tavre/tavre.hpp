/* tavre download engine: a header-only C++ layer over the interface of tavre.h.
 *
 * UTF-8 std::string in and out, reference-counted handles for the engine and its task
 * records, a std::function callback, result codes as text. Everything here is inline code
 * in the host's own program over the same COM-style calls: the library is unchanged, and a
 * host may mix this layer with the raw interfaces (Engine::get(), Task::get()).
 *
 * Linked hosts call tavre::Engine::Create(); hosts that dlopen the library pass the
 * CreateTAVRE they found with dlsym to tavre::Engine::Create(fn) and keep the library
 * loaded until the last Engine and Task are gone.
 *
 * Threads: the callback runs on the engine's threads, several at once, unless the host
 * queues the events for its own thread (Engine::QueueEvents, DrainEvents); see
 * Engine::Init and docs/host-guide.md. The layer's functions throw nothing but std::bad_alloc; no
 * exception ever reaches the engine. */
#ifndef TAVRE_TAVRE_HPP
#define TAVRE_TAVRE_HPP

#include "tavre.h"
#include "tavre_c.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavre {

/* ---------------------------------------------------------------------------------------
 * Text: the engine's wide texts hold Unicode code points (UTF-16 where wchar_t has 16
 * bits); the layer speaks UTF-8. Invalid input becomes U+FFFD, never a failure. */

namespace detail {

// The code point at text[i], advancing i; one byte at a time over anything malformed.
inline char32_t DecodeUtf8(const std::string& text, size_t& i) {
    return static_cast<char32_t>(tavre_utf8_next(text.data(), text.size(), &i));
}

inline void AppendUtf8(std::string& out, char32_t c) {
    char bytes[4];
    out.append(bytes, tavre_utf8_put(static_cast<uint32_t>(c), bytes));
}

}  // namespace detail

/* UTF-8 to the engine's wide text. */
inline std::wstring Widen(const std::string& utf8) {
    std::wstring out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        const char32_t c = detail::DecodeUtf8(utf8, i);
        if (sizeof(wchar_t) == 2 && c >= 0x10000) {
            out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<wchar_t>(c);
        }
    }
    return out;
}

/* The engine's wide text (n characters, or up to its zero when n is npos) to UTF-8. */
inline std::string Narrow(const wchar_t* wide, size_t n = std::string::npos) {
    std::string out;
    if (wide == nullptr) return out;
    for (size_t i = 0; n == std::string::npos ? wide[i] != 0 : i < n; ++i) {
        auto c = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(wide[i]));
        const bool more = n == std::string::npos ? wide[i + 1] != 0 : i + 1 < n;
        if (sizeof(wchar_t) == 2 && c >= 0xD800 && c < 0xDC00 && more) {
            const auto low = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(wide[i + 1]));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        detail::AppendUtf8(out, c);
    }
    return out;
}

inline std::string Narrow(const std::wstring& wide) { return Narrow(wide.data(), wide.size()); }

/* ---------------------------------------------------------------------------------------
 * Result codes. */

/* The code's name ("E_MBD_MD5_MISMATCH"), or nullptr for a code not listed here. */
inline const char* ResultName(HRESULT hr) { return tavre_result_name(hr); }

/* A short English description of a result, for messages and logs:
 * "the file's MD5 is not the expected one", "HTTP status 404", "system error 2",
 * "unknown failure 0x12345678". */
inline std::string ResultText(HRESULT hr) {
    char buf[TAVRE_RESULT_TEXT_SIZE];
    return tavre_result_text(hr, buf, sizeof buf);
}

/* ---------------------------------------------------------------------------------------
 * References. */

/* Owns one reference to a COM-style object: copying adds one, destruction releases it. */
template <class T>
class Ref {
public:
    Ref() noexcept = default;
    /* Takes over a reference the caller already holds (a pointer from an out parameter). */
    static Ref Adopt(T* p) noexcept {
        Ref r;
        r.m_p = p;
        return r;
    }
    /* Adds a reference of its own. */
    static Ref Share(T* p) noexcept {
        if (p) p->AddRef();
        return Adopt(p);
    }
    Ref(const Ref& other) noexcept : m_p(other.m_p) {
        if (m_p) m_p->AddRef();
    }
    Ref(Ref&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    Ref& operator=(Ref other) noexcept {
        std::swap(m_p, other.m_p);
        return *this;
    }
    ~Ref() { reset(); }

    void reset() noexcept {
        if (m_p) std::exchange(m_p, nullptr)->Release();
    }
    T* get() const noexcept { return m_p; }
    T* operator->() const noexcept { return m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};

/* ---------------------------------------------------------------------------------------
 * Task records. */

/* The record's failure-cause property ids. An older engine without them answers
 * E_INVALIDARG, and the cause stays empty. */
constexpr uint32_t kPropLastHttpStatus = PROP_LAST_HTTP_STATUS;
constexpr uint32_t kPropLastHttpReason = PROP_LAST_HTTP_REASON;
constexpr uint32_t kPropFailureCause = PROP_FAILURE_CAUSE;
constexpr uint32_t kPropFailurePermanent = PROP_FAILURE_PERMANENT;

/* Why a task failed last, as far as the engine knows. */
struct TaskFailure {
    uint32_t httpStatus = 0; /* status of the answer that failed, or 0 */
    std::string httpReason;  /* its reason phrase */
    std::string cause;       /* "HTTP 404 Not Found", "connection refused", ... */
    bool permanent = false;  /* retrying cannot help */
    bool empty() const { return httpStatus == 0 && cause.empty(); }
};

/* A task's live record (ITAVRETaskInfo): its values change while the task runs, and it
 * stays valid after the task is removed. Any thread may read it at any time. Getters give
 * the fallback (0, false, empty) when the record has no such property. */
class Task {
public:
    Task() = default;
    explicit Task(Ref<ITAVRETaskInfo> info) : m_info(std::move(info)) {}

    explicit operator bool() const { return static_cast<bool>(m_info); }
    ITAVRETaskInfo* get() const { return m_info.get(); }

    uint32_t Id() const { return UInt32(PROP_TASK_ID); }
    TaskStatus Status() const { return UInt32(PROP_STATUS, TASK_STATUS_UNKNOWN); }
    int64_t DownloadedBytes() const { return Int64(PROP_DOWNLOADED_BYTES); }
    int64_t Md5CheckedSize() const { return Int64(PROP_MD5_CHECKED_SIZE); }
    int64_t FileSize() const { return Int64(PROP_FILE_SIZE); }
    std::string FilePath() const { return String(PROP_FILE_PATH); }
    std::string FileName() const { return String(PROP_FILE_NAME); }
    std::string Url() const { return String(PROP_DOWNLOAD_URL); }
    std::string StartTime() const { return String(PROP_START_TIME); }
    std::string DownloadDuration() const { return String(PROP_DOWNLOAD_DURATION); }
    bool SupportsPartial() const { return Bool(PROP_SUPPORT_PARTIAL); }
    /* The server sent no length and the body has not ended yet (FileSize() is 0). */
    bool SizeUnknown() const { return Bool(PROP_SIZE_UNKNOWN); }
    /* Bytes written of each part's current block. */
    std::vector<int64_t> WriteOffsets() const { return Int64Array(PROP_WRITE_OFFSET); }
    /* The name asked for or found before the engine took a free one (OPT_KEEP_EXISTING_FILES). */
    std::string RequestedFileName() const { return String(PROP_REQUESTED_FILE_NAME); }
    /* "1.1", "2" of the server's last answer; empty while unknown. */
    std::string HttpVersion() const { return String(PROP_HTTP_VERSION); }
    /* Parts whose request has its answer and reads the body. */
    uint32_t ConnectedParts() const { return UInt32(PROP_CONNECTED_PARTS); }
    /* Failed attempts in a row of the part furthest behind; 0: none. */
    uint32_t RetryAttempt() const { return UInt32(PROP_RETRY_ATTEMPT); }
    /* The complete file stays at TempFilePath() for the host to name (OPT_HOST_RENAMES). */
    bool HostRenames() const { return Bool(PROP_HOST_RENAMES); }
    std::string TempFilePath() const { return String(PROP_TEMP_FILE_PATH); }
    /* Bytes from the file's start already in the temporary file. */
    int64_t FinishedPrefix() const { return Int64(PROP_FINISHED_PREFIX); }
    /* Times the download started over from zero. */
    uint32_t RestartCount() const { return UInt32(PROP_RESTART_COUNT); }
    /* Sources in use (the URL and its mirrors), their URLs, and "URL: reason" of each dropped one. */
    uint32_t SourceCount() const { return UInt32(PROP_SOURCE_COUNT); }
    std::string Sources() const { return String(PROP_SOURCES); }
    std::string DroppedSources() const { return String(PROP_DROPPED_SOURCES); }
    /* Pieces with a known hash, those that matched on disk, bad ones fetched again. */
    uint32_t PieceCount() const { return UInt32(PROP_PIECE_COUNT); }
    uint32_t PiecesVerified() const { return UInt32(PROP_PIECES_VERIFIED); }
    uint32_t PiecesRefetched() const { return UInt32(PROP_PIECES_REFETCHED); }
    /* The digest that verified the file ("sha-256") and who stated it ("host", "Repr-Digest", ...). */
    std::string VerifiedDigest() const { return String(PROP_VERIFIED_DIGEST); }
    std::string DigestSource() const { return String(PROP_DIGEST_SOURCE); }

    /* Empty unless the engine reports failure-cause properties and the task failed. */
    TaskFailure FailureCause() const {
        TaskFailure failure;
        failure.httpStatus = UInt32(kPropLastHttpStatus);
        failure.httpReason = String(kPropLastHttpReason);
        failure.cause = String(kPropFailureCause);
        failure.permanent = Bool(kPropFailurePermanent);
        return failure;
    }

    /* Any property by id, including ids newer than this header. */
    uint32_t UInt32(uint32_t id, uint32_t fallback = 0) const {
        uint32_t v = 0;
        return m_info && SUCCEEDED(m_info->GetPropUInt32(id, &v)) ? v : fallback;
    }
    int64_t Int64(uint32_t id, int64_t fallback = 0) const {
        int64_t v = 0;
        return m_info && SUCCEEDED(m_info->GetPropInt64(id, &v)) ? v : fallback;
    }
    bool Bool(uint32_t id, bool fallback = false) const {
        BOOL v = 0;
        return m_info && SUCCEEDED(m_info->GetPropBool(id, &v)) ? v != 0 : fallback;
    }
    std::string String(uint32_t id) const {
        if (!m_info) return std::string();
        return ReadText([&](wchar_t* buf, uint32_t* cch) { return m_info->GetPropString(id, buf, cch); },
                        [&](uint32_t* cch) { return m_info->GetPropStringLength(id, cch); });
    }
    std::vector<int64_t> Int64Array(uint32_t id) const {
        std::vector<int64_t> values;
        for (int attempt = 0; m_info && attempt < 4; ++attempt) {
            uint32_t n = 0;
            if (FAILED(m_info->GetPropInt64ArrayCount(id, &n))) break;
            if (n == 0) return {};
            std::vector<unsigned char> bytes(static_cast<size_t>(n) * sizeof(int64_t));
            if (SUCCEEDED(m_info->GetPropInt64Array(id, bytes.data(), &n))) {
                values.resize(n);
                std::memcpy(values.data(), bytes.data(), values.size() * sizeof(int64_t));
                return values;
            }
        }
        return values;
    }

    /* The host's own key-value data, kept in the task list. */
    HRESULT SetCustomValue(const std::string& key, const std::string& value) {
        if (!m_info) return E_POINTER;
        return m_info->SetCustomValue(Widen(key).c_str(), Widen(value).c_str());
    }
    /* The value, or empty when the key is not set. */
    std::string CustomValue(const std::string& key) const {
        if (!m_info) return std::string();
        const std::wstring wkey = Widen(key);
        return ReadText([&](wchar_t* buf, uint32_t* cch) { return m_info->GetCustomValue(wkey.c_str(), buf, cch); },
                        [&](uint32_t* cch) { return m_info->GetCustomValueLength(wkey.c_str(), cch); });
    }

private:
    // A text can grow between the length and the copy (a URL after a redirect): ask again.
    template <class Get, class Length>
    static std::string ReadText(Get get, Length length) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            uint32_t cch = 0;
            if (FAILED(length(&cch)) || cch == 0) break;
            std::wstring buf(cch, L'\0');
            if (SUCCEEDED(get(&buf[0], &cch))) return Narrow(buf.data(), cch);
        }
        return std::string();
    }

    Ref<ITAVRETaskInfo> m_info;
};

/* ---------------------------------------------------------------------------------------
 * Notifications. */

/* One notification, copied out of OnNotify: texts the engine hands over live only during
 * the call, so `text` holds its own copy. */
struct Event {
    uint32_t event = 0;    /* EVT_* */
    uintptr_t param1 = 0;  /* nParam1: mostly the task id */
    int64_t param2 = 0;    /* nParam2 */
    HRESULT result = S_OK; /* hrResult */
    /* EVT_STOP_ALL_RESULT: the task list (UTF-8 JSON); a part's message (IsPartMessage)
     * and EVT_SOURCE_DROPPED: its text in UTF-8; else empty. */
    std::string text;
    /* EVT_STATUS_CHANGED with TASK_STATUS_ERROR: why the task failed, read while the
     * event was notified (so also for an add that failed, whose record then goes). */
    TaskFailure failure;

    uint32_t TaskId() const { return static_cast<uint32_t>(param1); }
    /* EVT_START_RESULT from a part rather than a start: param1 is an HRESULT. */
    bool IsPartMessage() const { return event == EVT_START_RESULT && param2 != 0; }
    HRESULT PartResult() const { return static_cast<HRESULT>(static_cast<uint32_t>(param1)); }
};

/* Called on the engine's threads, several at once: see Engine::Init. */
using Callback = std::function<void(const Event&)>;

namespace detail {

inline Event MakeEvent(uint32_t nEvent, uintptr_t nParam1, int64_t nParam2, HRESULT hr) {
    Event e;
    e.event = nEvent;
    e.param1 = nParam1;
    e.param2 = nParam2;
    e.result = hr;
    if (nEvent == EVT_STOP_ALL_RESULT && nParam1 != 0 && nParam2 > 0) {
        e.text.assign(reinterpret_cast<const char*>(nParam1), static_cast<size_t>(nParam2));
    } else if (e.IsPartMessage() || (nEvent == EVT_SOURCE_DROPPED && nParam2 != 0)) {
        e.text = Narrow(reinterpret_cast<const wchar_t*>(static_cast<uintptr_t>(nParam2)));
    }
    return e;
}

/* The engine's ITAVREngineCallback, forwarding to a std::function. */
class CallbackAdapter final : public ITAVREngineCallback {
public:
    /* engine: not owned (it owns this adapter); asked for a failed task's cause. */
    explicit CallbackAdapter(Callback fn, ITAVREngine* engine = nullptr) : m_fn(std::move(fn)), m_engine(engine) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (!IsEqualGUID(riid, IID_IUnknown)) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = --m_refs;
        if (n == 0) delete this;
        return n;
    }
    // An exception from the host's function stops here: it must not unwind into the engine.
    HRESULT STDMETHODCALLTYPE OnNotify(uint32_t nEvent, uintptr_t nParam1, int64_t nParam2, HRESULT hr) override {
        try {
            if (!m_fn) return S_OK;
            Event e = MakeEvent(nEvent, nParam1, nParam2, hr);
            if (nEvent == EVT_STATUS_CHANGED && nParam2 == TASK_STATUS_ERROR && m_engine != nullptr) {
                void* pv = nullptr;
                if (SUCCEEDED(m_engine->GetTaskInfo(e.TaskId(), &pv)) && pv != nullptr) {
                    e.failure = Task(Ref<ITAVRETaskInfo>::Adopt(static_cast<ITAVRETaskInfo*>(pv))).FailureCause();
                }
            }
            m_fn(e);
            return S_OK;
        } catch (...) {
            return E_FAIL;
        }
    }

private:
    ~CallbackAdapter() = default;
    Callback m_fn;
    ITAVREngine* m_engine;
    std::atomic<ULONG> m_refs{1};
};

}  // namespace detail

/* A thread-safe queue of events, the simple way to meet the callback's rules: the engine's
 * threads only push, a thread of the host's takes them off and acts. It must outlive the
 * engine it serves (declare it before the Engine). */
class EventQueue {
public:
    /* A callback for Engine::Init that copies each event into this queue. With
     * skipProgress, EVT_PROGRESS and EVT_MD5_PROGRESS are dropped (read the record instead). */
    Callback AsCallback(bool skipProgress = true) {
        return [this, skipProgress](const Event& e) {
            if (skipProgress && (e.event == EVT_PROGRESS || e.event == EVT_MD5_PROGRESS)) return;
            Push(e);
        };
    }
    void Push(Event e) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(std::move(e));
        }
        m_cv.notify_one();
    }
    /* Every event that waits, oldest first; waits up to the timeout for the first one
     * (less when Wake is called). */
    std::vector<Event> WaitAll(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, timeout, [this] { return !m_events.empty() || m_woken; });
        m_woken = false;
        std::vector<Event> events(std::make_move_iterator(m_events.begin()), std::make_move_iterator(m_events.end()));
        m_events.clear();
        return events;
    }
    /* Ends a WaitAll early (from another of the host's threads, a signal watcher). */
    void Wake() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_woken = true;
        }
        m_cv.notify_all();
    }
    /* The oldest event, or false when none came within the timeout. */
    bool Wait(Event& out, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(lock, timeout, [this] { return !m_events.empty(); })) return false;
        out = std::move(m_events.front());
        m_events.pop_front();
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Event> m_events;
    bool m_woken = false;
};

/* ---------------------------------------------------------------------------------------
 * The engine. */

/* Owns a reference to an ITAVREngine; the last reference going runs Uninit. Methods of an
 * empty Engine return E_POINTER. Thread rules and results are those of the interface
 * (docs/host-guide.md, "Interface reference"): task commands post and return at once,
 * reading methods act at once, from any thread. */
class Engine {
public:
    Engine() = default;
    explicit Engine(Ref<ITAVREngine> engine) : m_engine(std::move(engine)) {}

    /* A new engine from the linked library; empty on failure (the result in *result). */
    static Engine Create(HRESULT* result = nullptr) { return Create(&CreateTAVRE, result); }
    /* A new engine through a CreateTAVRE looked up with dlsym. */
    static Engine Create(PFN_CreateTAVRE create, HRESULT* result = nullptr) {
        void* pv = nullptr;
        const HRESULT hr = create ? create(&pv) : E_POINTER;
        if (result) *result = hr;
        if (FAILED(hr) || pv == nullptr) return Engine();
        return Engine(Ref<ITAVREngine>::Adopt(static_cast<ITAVREngine*>(pv)));
    }

    explicit operator bool() const { return static_cast<bool>(m_engine); }
    ITAVREngine* get() const { return m_engine.get(); }

    /* Starts the manager thread; creates the folder's last element when missing. The
     * callback runs on the manager thread and on every part's thread, several at once: it
     * must be thread-safe, return quickly, never wait for the manager thread, and never
     * call Uninit or destroy the Engine. EventQueue::AsCallback() meets these rules, and so
     * does QueueEvents, which moves the calls to the host's thread. The callback slot is
     * process-wide: a later Init of any engine replaces it. */
    HRESULT Init(const std::string& folder, Callback callback) {
        if (!m_engine) return E_POINTER;
        auto* adapter = new detail::CallbackAdapter(std::move(callback), m_engine.get());
        const HRESULT hr = m_engine->Init(Widen(folder).c_str(), adapter);
        adapter->Release();  // Init holds its own reference until Uninit
        return hr;
    }
    /* Ends every task's work and the manager thread, waiting for it; releases the callback. */
    HRESULT Uninit() { return m_engine ? m_engine->Uninit() : E_POINTER; }

    /* Events on the host's own thread: from now on the callback is not called on the
     * engine's threads; the events wait until DrainEvents delivers them on the thread that
     * calls it, in the order they were sent. Set it before Init. mode: EVENT_QUEUE_MERGED
     * joins runs of progress events, EVENT_QUEUE_ALL keeps each one, EVENT_QUEUE_OFF
     * returns to calls on the engine's threads. The callback set so can block, call Uninit
     * and destroy the Engine: no engine thread waits for it. */
    HRESULT QueueEvents(uint32_t mode = EVENT_QUEUE_MERGED) {
        return SetOption(OPT_EVENT_QUEUE, static_cast<uintptr_t>(mode));
    }
    /* The descriptor an event loop waits on (poll, select, asyncio's add_reader; on
     * Windows an event HANDLE for WaitForMultipleObjects): readable while queued events
     * wait. The engine owns it: never read or close it. -1 when there is none. */
    intptr_t EventHandle() const {
        intptr_t handle = -1;
        if (!m_engine || FAILED(m_engine->SetOption(OPT_EVENT_HANDLE, reinterpret_cast<uintptr_t>(&handle)))) return -1;
        return handle;
    }
    /* Delivers up to max waiting events (0: all) through the callback on this thread. S_OK:
     * none waits any more; S_FALSE: some do; E_UNEXPECTED: called from inside a delivered
     * event. Drain from one thread, or expect the events split between the threads. */
    HRESULT DrainEvents(uint32_t max = 0) { return SetOption(OPT_DRAIN_EVENTS, static_cast<uintptr_t>(max)); }

    HRESULT SetOption(int32_t option, uintptr_t value) {
        return m_engine ? m_engine->SetOption(option, value) : E_POINTER;
    }
    /* For options that take a text (OPT_DOWNLOAD_FOLDER); the engine copies it. */
    HRESULT SetOption(int32_t option, const std::string& text) {
        const std::wstring wide = Widen(text);
        return SetOption(option, reinterpret_cast<uintptr_t>(wide.c_str()));
    }

    /* Posts an add; *taskId is known at once, EVT_TASK_READY or EVT_STATUS_CHANGED (5)
     * follows. An empty md5 skips the check, an empty fileName takes the URL's. */
    HRESULT AddTask(const std::string& url, uint32_t* taskId, const std::string& md5 = std::string(),
                    const std::string& fileName = std::string()) {
        if (!m_engine) return E_POINTER;
        return m_engine->AddTask(Widen(url).c_str(), Widen(md5).c_str(), Widen(fileName).c_str(), taskId);
    }
    /* An add with further sources and hashes (OPT_ADD_TASK_SOURCES); empty fields are left
     * out. mirrors: further URLs of the same file, best first; digest "sha-256=HEX";
     * pieceHashes: hexadecimal, in file order, each of pieceLength bytes but the last. */
    struct Sources {
        std::string url, md5, fileName;
        std::vector<std::string> mirrors;
        std::string digest;
        std::string pieceAlgorithm;
        uint64_t pieceLength = 0;
        std::vector<std::string> pieceHashes;
    };
    HRESULT AddTask(const Sources& sources, uint32_t* taskId) {
        if (!m_engine) return E_POINTER;
        if (taskId == nullptr) return E_POINTER;
        auto joined = [](const std::vector<std::string>& lines) {
            std::string text;
            for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
            return Widen(text);
        };
        const std::wstring url = Widen(sources.url), md5 = Widen(sources.md5), name = Widen(sources.fileName);
        const std::wstring mirrors = joined(sources.mirrors), digest = Widen(sources.digest);
        const std::wstring algorithm = Widen(sources.pieceAlgorithm), pieces = joined(sources.pieceHashes);
        TAVRE_TASK_SOURCES add = {};
        add.cbSize = sizeof add;
        add.pszUrl = url.c_str();
        add.pszMD5 = md5.c_str();
        add.pszFileName = name.c_str();
        add.pszMirrors = mirrors.c_str();
        add.pszDigest = digest.c_str();
        add.pszPieceAlgorithm = algorithm.c_str();
        add.u64PieceLength = sources.pieceLength;
        add.pszPieceHashes = pieces.c_str();
        const HRESULT hr = m_engine->SetOption(OPT_ADD_TASK_SOURCES, reinterpret_cast<uintptr_t>(&add));
        if (SUCCEEDED(hr)) *taskId = add.nTaskId;
        return hr;
    }
    HRESULT StartTask(uint32_t taskId) { return m_engine ? m_engine->StartTask(taskId) : E_POINTER; }
    HRESULT PauseTask(uint32_t taskId) { return m_engine ? m_engine->PauseTask(taskId) : E_POINTER; }
    HRESULT RemoveTask(uint32_t taskId) { return m_engine ? m_engine->RemoveTask(taskId) : E_POINTER; }
    HRESULT StartAllTasks() { return m_engine ? m_engine->StartAllTasks() : E_POINTER; }
    HRESULT PauseAllTasks() { return m_engine ? m_engine->PauseAllTasks() : E_POINTER; }
    /* With returnList, EVT_STOP_ALL_RESULT carries the task list in Event::text. */
    HRESULT StopAllTasks(bool returnList = true) { return m_engine ? m_engine->StopAllTasks(returnList) : E_POINTER; }
    /* Posts a load of a list from TaskList() or EVT_STOP_ALL_RESULT; EVT_LOAD_RESULT follows. */
    HRESULT LoadTaskList(const std::string& text) {
        if (!m_engine) return E_POINTER;
        if (text.size() >= UINT32_MAX) return E_INVALIDARG;
        return m_engine->LoadTaskList(text.c_str(), static_cast<uint32_t>(text.size() + 1));
    }

    /* The ids in the table now. */
    std::vector<uint32_t> TaskIds() const {
        std::vector<uint32_t> ids;
        uint32_t count = 0;
        if (!m_engine || FAILED(m_engine->GetTaskCount(&count))) return ids;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t id = 0;
            if (FAILED(m_engine->GetTaskIdAt(i, &id))) break;  // the table shrank meanwhile
            ids.push_back(id);
        }
        return ids;
    }
    /* The task's record; empty when the id is not in the table (yet). */
    Task GetTask(uint32_t taskId) const {
        void* pv = nullptr;
        if (!m_engine || FAILED(m_engine->GetTaskInfo(taskId, &pv)) || pv == nullptr) return Task();
        return Task(Ref<ITAVRETaskInfo>::Adopt(static_cast<ITAVRETaskInfo*>(pv)));
    }
    /* The JSON task list now (UTF-8), in *text. */
    HRESULT GetTaskList(std::string* text) const {
        if (!m_engine) return E_POINTER;
        if (text == nullptr) return E_POINTER;
        HRESULT hr = E_FAIL;
        for (int attempt = 0; attempt < 4; ++attempt) {  // the list can grow between the calls
            uint32_t cb = 0;
            hr = m_engine->GetTaskList(LIST_FORMAT_JSON, nullptr, &cb);
            if (FAILED(hr)) return hr;
            // Room to grow: with many tasks running the list is longer by the copy.
            cb += cb / 8 + 4096;
            std::string buf(cb, '\0');
            hr = m_engine->GetTaskList(LIST_FORMAT_JSON, reinterpret_cast<unsigned char*>(&buf[0]), &cb);
            if (SUCCEEDED(hr)) {
                buf.resize(cb);
                *text = std::move(buf);
                return hr;
            }
        }
        return hr;
    }

private:
    Ref<ITAVREngine> m_engine;
};

}  // namespace tavre

#endif /* TAVRE_TAVRE_HPP */
