/* tavre download engine: the public interface.
 *
 * A host loads libtavre, calls CreateTAVRE and drives the engine through
 * ITAVREngine. Methods that change tasks post a command and return at once;
 * outcomes arrive through ITAVREngineCallback::OnNotify, possibly on several
 * threads at the same time (or, with OPT_EVENT_QUEUE, on the host's thread that drains
 * them). C++ sees the interfaces as classes, C as structs of function pointers
 * (lpVtbl, COM's C form; define COBJMACROS for ITAVREngine_AddTask(...) style calls).
 * See docs/host-guide.md. */
#ifndef TAVRE_TAVRE_H
#define TAVRE_TAVRE_H

/* The version of these headers; the build checks it against the project's. */
#define TAVRE_VERSION_MAJOR 1
#define TAVRE_VERSION_MINOR 0
#define TAVRE_VERSION_PATCH 0
#define TAVRE_VERSION_STRING "1.0.0"
/* 0xMMmmpp: compare with >= in the preprocessor. */
#define TAVRE_VERSION_NUM ((TAVRE_VERSION_MAJOR << 16) | (TAVRE_VERSION_MINOR << 8) | TAVRE_VERSION_PATCH)

#include "tavre_com.h"

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

/* CreateTAVRE's linkage: exported while the library itself is built (TAVRE_BUILDING),
 * imported by hosts on Windows; a plain declaration elsewhere. */
#if defined(_WIN32)
#ifdef TAVRE_BUILDING
#define TAVRE_API __declspec(dllexport)
#else
#define TAVRE_API __declspec(dllimport)
#endif
#else
#define TAVRE_API
#endif

/* Interface ids. */
static const IID IID_ITAVREngine = {0x05481996, 0x6B02, 0x425A, {0x8C, 0xAF, 0xAD, 0xBA, 0x8D, 0x09, 0x9D, 0xD4}};
static const IID IID_ITAVRETaskInfo = {0xD0C58039, 0xE6F6, 0x4CAE, {0x89, 0xF3, 0x50, 0xF8, 0xDD, 0x5F, 0xED, 0xD2}};

/* Engine result codes. */
#define E_TASK_NO_DISK_SPACE ((HRESULT)0xE8251001)
#define E_MBD_PART_PENDING ((HRESULT)0x80700001)
#define E_MBD_INIT_FAILED ((HRESULT)0x80700002)
#define E_MBD_TEMP_FILE_FAILED ((HRESULT)0x80700004)
#define E_MBD_PART_INCOMPLETE ((HRESULT)0x80700006)
#define E_MBD_NO_DISK_SPACE ((HRESULT)0x80700007)
/* The file on the server changed during the download; its progress was discarded. */
#define E_MBD_REMOTE_CHANGED ((HRESULT)0x80700010)
#define E_MBD_RANGES_IGNORED ((HRESULT)0x80700011)
#define E_MBD_MD5_MISMATCH ((HRESULT)0xE8251003)
#define E_MBD_NOTHING_TO_DOWNLOAD ((HRESULT)0xE8251004)
#define E_MBD_NETWORK_FAILED ((HRESULT)0xE8252001)
#define E_MBD_SERVER_FAILED ((HRESULT)0xE8252002)
/* A refused HTTP response: E_MBD_HTTP_STATUS_BASE + status (404 gives 0x80800194). */
#define E_MBD_HTTP_STATUS_BASE ((HRESULT)0x80800000)

/* Notification events (OnNotify nEvent). */
enum {
    EVT_STATUS_CHANGED = 0,
    EVT_TASK_READY = 1,
    EVT_START_RESULT = 2,
    EVT_PAUSE_RESULT = 3,
    EVT_TASK_RELEASED = 4,
    EVT_REMOVE_RESULT = 5,
    EVT_PROGRESS = 6,
    EVT_MD5_BEGIN = 7,
    EVT_MD5_PROGRESS = 8,
    EVT_MD5_END = 9,
    EVT_LOAD_RESULT = 10,
    EVT_STOP_ALL_RESULT = 11
};

/* SetOption ids. */
enum {
    OPT_PART_COUNT = 0,
    OPT_DOWNLOAD_FOLDER = 1
};

/* SetOption ids of extensions (docs/host-guide.md); every default keeps the behaviour
 * above. Texts are passed as const wchar_t* and copied. */
enum {
    OPT_ADD_ATTEMPTS = 120,         /* attempts of an add, 1 or more (7) */
    OPT_ADD_BACKOFF_FIRST = 121,    /* seconds of the first pause's doubling part (1) */
    OPT_ADD_BACKOFF_MAX = 122,      /* cap of the doubling part in seconds, 0 none (0) */
    OPT_FAIL_PERMANENT_AT_ONCE = 123, /* 1: an add whose cause is permanent ends at once (0) */
    OPT_USER_AGENT = 124,           /* agent text; empty: "WinInetPost/0.0.4" */
    OPT_EXTRA_HEADERS = 125,        /* "Name: value" lines, CR LF separated, sent with every request */
    OPT_CA_FILE = 126,              /* CA bundle file; empty: SSL_CERT_FILE, CURL_CA_BUNDLE, system */
    OPT_TLS_VERIFY = 127,           /* 0: accept any certificate and host name (1) */
    OPT_KEEP_FAILED_ADDS = 128,     /* 1: GetTaskInfo answers for a task whose add failed (0) */
    OPT_PARALLEL_ADDS = 140,        /* adds run side by side on up to this many threads, 0 one at a time (0) */
    OPT_CONNECTIONS_PER_DOWNLOAD = 141, /* 1: each download gets its parts + 1 connections to its server (0) */
    OPT_RATE_LIMIT = 142            /* bytes per second for all tasks together, 0 none (0) */
};

/* SetOption ids of the speed extensions (docs/host-guide.md); off by default. */
enum {
    OPT_TAIL_TAKEOVER = 160         /* 1: an idle part takes over half of a running part's rest (0) */
};

/* SetOption ids of extensions: files already at a new task's name (docs/host-guide.md). */
enum {
    OPT_KEEP_EXISTING_FILES = 170   /* 1: an add never takes or deletes a file at its name; it takes a free name (0) */
};

/* SetOption ids of extensions: what goes to whom (docs/host-guide.md). */
enum {
    OPT_CREDENTIALS_SAME_ORIGIN = 180, /* 1: credential headers go only to the URL's own origin (0) */
    OPT_REACHABILITY_PINGS = 181,     /* 0: no ICMP pings to the resolver addresses (1) */
    OPT_SECRET_HEADERS = 182,         /* extra header names, CR LF separated, treated as credentials */
    OPT_HOST_RENAMES = 183            /* 1: tasks added (or marked tasks loaded) now end under their temporary name (0) */
};

/* SetOption ids of extensions: names and trust on Windows hosts (docs/host-guide.md). */
enum {
    OPT_WINDOWS_NAMES = 220         /* 1: names from servers and URLs follow Windows' rule (0; always 1 on Windows) */
};

/* SetOption ids of extensions: notifications for the host's event loop (docs/host-guide.md). */
enum {
    OPT_EVENT_QUEUE = 240,          /* 0: OnNotify on the engine's threads; 1: queued for OPT_DRAIN_EVENTS; 2: queued, progress merged (0) */
    OPT_EVENT_HANDLE = 241,         /* value: address of an intptr_t that receives the descriptor to wait on (Windows: an event HANDLE) */
    OPT_DRAIN_EVENTS = 242          /* delivers queued events through OnNotify on the calling thread; value: at most so many, 0 all */
};
/* OPT_EVENT_QUEUE values. */
enum {
    EVENT_QUEUE_OFF = 0,
    EVENT_QUEUE_ALL = 1,            /* every event, as sent */
    EVENT_QUEUE_MERGED = 2          /* runs of EVT_PROGRESS (summed) and EVT_MD5_PROGRESS (latest) of a task become one */
};

/* SetOption ids of extensions: a slow or broken answer never holds a download up
   (docs/host-guide.md); off by default. */
enum {
    OPT_PART_GONE_AT_ONCE = 200,     /* 1: a 404, 410 or 416 to a part after a good probe ends the task (0) */
    OPT_STALL_RELIEF_MS = 201,       /* ms without bytes, while other parts move, before a part asks again, 0 off (0) */
    OPT_PROBE_HEAD_TIMEOUT_MS = 202, /* the probe's first wait for an answer, doubled per try up to 30 s, 0 off (0) */
    OPT_RANGE_FALLBACK = 203,        /* 1: ranges ignored after the probe: one stream from byte 0 (0) */
    OPT_HONOUR_RETRY_AFTER = 204     /* 1: a part's retry waits at least Retry-After, up to the longest back-off (0) */
};

/* SetOption ids of extensions: proxies and the HTTP version (docs/host-guide.md). Texts
 * are passed as const wchar_t* and copied; an empty text takes the environment's. */
enum {
    OPT_PROXY = 260,                /* proxy URL: http, https, socks4, socks4a, socks5, socks5h ("") */
    OPT_NO_PROXY = 261,             /* hosts, domains and CIDR blocks reached directly, "*" all ("") */
    OPT_PROXY_CA_FILE = 262,        /* CA bundle for an https proxy; empty: as the servers' ("") */
    OPT_HTTP_VERSION = 263,         /* HTTP_VERSION_* (HTTP_VERSION_1_1) */
    OPT_HTTP2_STREAMS = 264,        /* HTTP/2 streams per connection, 1 to 1000; 1: each request its own (100) */
    OPT_HTTP2_PART_CONNECTIONS = 265 /* 1: with HTTP/2 the parts of one file go on different connections (0) */
};
/* SetOption ids of what each small file costs (docs/host-guide.md). */
enum {
    OPT_SHARED_LOOKUPS = 286        /* 1: a good connected state and name lookup serve every download for 1 s (0) */
};
/* SetOption ids of the data path (docs/host-guide.md); both apply to tasks added or
 * loaded afterwards. */
enum {
    OPT_NO_ZERO_FILL = 290,         /* 1: no space reserved where reserving writes zeros (tmpfs); the free-space check stays (0) */
    OPT_BLOCK_RUNS = 291,           /* 1: a part asks for a run of consecutive blocks in one request (0) */
    OPT_PROBE_IS_FIRST_REQUEST = 292 /* 1: the probe asks for the first block and its answer feeds the first part (0) */
};
enum {
    HTTP_VERSION_1_1 = 0,
    HTTP_VERSION_2 = 1,             /* HTTP/2 over TLS where the server offers it (ALPN); http:// stays 1.1 */
    HTTP_VERSION_2_PRIOR_KNOWLEDGE = 2 /* HTTP/2 from the first byte, also over http:// (h2c) */
};

/* SetOption ids of extensions: one file from several sources, pieces and digests
 * (docs/host-guide.md, "Mirrors, pieces and digests"). */
enum {
    OPT_ADD_TASK_SOURCES = 300,     /* value: a TAVRE_TASK_SOURCES*; posts an add as AddTask does, with mirrors and hashes */
    OPT_SERVER_DIGESTS = 301,       /* 1: a digest the server states (Repr-Digest, Content-Digest, Digest) is checked (0) */
    OPT_MIRROR_PARTS = 302          /* parts of one download at one source at most, 0 no cap (0) */
};

/* OPT_ADD_TASK_SOURCES: everything an add needs, read during the SetOption call (texts
 * copied). Null texts count as empty. */
typedef struct TAVRE_TASK_SOURCES {
    uint32_t cbSize;                /* sizeof(TAVRE_TASK_SOURCES) */
    const wchar_t* pszUrl;          /* as AddTask */
    const wchar_t* pszMD5;          /* as AddTask; empty: no MD5 */
    const wchar_t* pszFileName;     /* as AddTask; empty: the server's or the URL's */
    const wchar_t* pszMirrors;      /* further URLs of the same file, LF separated, best first */
    const wchar_t* pszDigest;       /* whole-file digest "ALG=HEX", ALG sha-256, sha-512, sha-1 or md5 */
    const wchar_t* pszPieceAlgorithm; /* sha-256, sha-1 or md5; empty: no piece hashes */
    uint64_t u64PieceLength;        /* bytes of each piece but the last (a power of two from 16 KiB) */
    const wchar_t* pszPieceHashes;  /* hexadecimal digests of the pieces in file order, LF separated */
    uint32_t nTaskId;               /* out: the task's id, as AddTask's *pnTaskId */
} TAVRE_TASK_SOURCES;

/* Notification events of extensions: sources and pieces (docs/host-guide.md). */
enum {
    EVT_SOURCE_DROPPED = 300,       /* nParam1 task id, nParam2 address of "URL: reason" (wide, during the call), hr the cause */
    EVT_PIECE_REFETCH = 301         /* nParam1 task id, nParam2 the piece's index, hr E_MBD_MD5_MISMATCH: a bad piece goes again */
};

/* GetTaskList format selector. */
#define LIST_FORMAT_JSON 1000

/* Task status values. */
typedef uint32_t TaskStatus;
enum {
    TASK_STATUS_UNKNOWN = 0,
    TASK_STATUS_WAITING = 1,
    TASK_STATUS_DOWNLOADING = 2,
    TASK_STATUS_PAUSE = 3,
    TASK_STATUS_COMPLETE = 4,
    TASK_STATUS_ERROR = 5
};

/* Property ids of ITAVRETaskInfo. */
enum {
    PROP_TASK_ID = 0,
    PROP_STATUS = 1,
    PROP_DOWNLOADED_BYTES = 2,
    PROP_MD5_CHECKED_SIZE = 3,
    PROP_FILE_SIZE = 4,
    PROP_FILE_PATH = 5,
    PROP_FILE_NAME = 6,
    PROP_DOWNLOAD_URL = 7,
    PROP_START_TIME = 8,
    PROP_DOWNLOAD_DURATION = 9,
    PROP_SUPPORT_PARTIAL = 10,
    PROP_WRITE_OFFSET = 11,
    /* Extensions. */
    PROP_RESTART_COUNT = 100, /* GetPropUInt32: times the download started over from zero */
    PROP_ETAG = 101,          /* GetPropString: the server's ETag, as last probed */
    PROP_LAST_MODIFIED = 102  /* GetPropString: the server's Last-Modified, as last probed */
};

/* Property ids of extensions: the latest failure of the task (docs/host-guide.md). */
enum {
    PROP_LAST_HTTP_STATUS = 120,    /* PT_UINT32: status of the answer that failed, 0 none */
    PROP_LAST_HTTP_REASON = 121,    /* PT_STRING: its reason phrase */
    PROP_FAILURE_CAUSE = 122,       /* PT_STRING: "HTTP 404 Not Found", "connection refused", ... */
    PROP_FAILURE_PERMANENT = 123    /* PT_BOOL: retrying cannot help */
};

/* Property ids of extensions: a download whose server sent no length (docs/host-guide.md). */
enum {
    PROP_SIZE_UNKNOWN = 150         /* PT_BOOL: no length yet; PROP_FILE_SIZE is 0 until the body ends */
};

/* Property ids of extensions: the name a task asked for (docs/host-guide.md). */
enum {
    PROP_REQUESTED_FILE_NAME = 170  /* PT_STRING: the name given or found before a free one was taken */
};

/* Property ids of extensions: files the host checks and names itself (docs/host-guide.md). */
enum {
    PROP_TEMP_FILE_PATH = 180,      /* PT_STRING: the task's temporary file; empty while it has no name */
    PROP_HOST_RENAMES = 181         /* PT_BOOL: a complete task stays at PROP_TEMP_FILE_PATH (OPT_HOST_RENAMES) */
};

/* Property ids of extensions: how the connections of a download stand (docs/host-guide.md). */
enum {
    PROP_CONNECTED_PARTS = 200,     /* PT_UINT32: parts whose request has its answer and reads the body */
    PROP_RETRY_ATTEMPT = 201        /* PT_UINT32: failed attempts in a row of the part furthest behind, 0 none */
};

/* Property ids of extensions: the protocol (docs/host-guide.md). */
enum {
    PROP_HTTP_VERSION = 260         /* PT_STRING: "1.1", "2", ... of the last probe's answer; empty unknown */
};

/* Property ids of extensions: speed at scale (docs/host-guide.md). */
enum {
    PROP_FINISHED_PREFIX = 280      /* PT_INT64: bytes from the file's start already in the temporary file */
};

/* Property ids of extensions: sources, pieces and digests (docs/host-guide.md). */
enum {
    PROP_SOURCE_COUNT = 300,        /* PT_UINT32: sources (the URL and its mirrors) in use, not dropped */
    PROP_SOURCES = 301,             /* PT_STRING: their URLs, LF separated, the task's URL first */
    PROP_DROPPED_SOURCES = 302,     /* PT_STRING: "URL: reason" of each dropped source, LF separated */
    PROP_PIECE_COUNT = 303,         /* PT_UINT32: pieces with a known hash, 0 none */
    PROP_PIECES_VERIFIED = 304,     /* PT_UINT32: pieces whose bytes on disk matched their hash */
    PROP_PIECES_REFETCHED = 305,    /* PT_UINT32: bad pieces discarded and fetched again */
    PROP_VERIFIED_DIGEST = 306,     /* PT_STRING: the digest that verified the file, "sha-256", "md5", ...; empty none */
    PROP_DIGEST_SOURCE = 307,       /* PT_STRING: who stated it: "host", "Repr-Digest", "Content-Digest", "Digest"; empty none */
    PROP_SERVER_DIGEST = 308        /* PT_STRING: the digest the probe's answer stated, "sha-256=HEX"; empty none */
};

/* Property type codes (GetPropType). */
enum {
    PT_BOOL = 0,
    PT_UINT32 = 1,
    PT_INT64 = 4,
    PT_INT64_ARRAY = 5,
    PT_STATUS = 6,
    PT_STRING = 7
};

#ifdef __cplusplus

/* Implemented by the host. OnNotify may be called from several engine threads
 * at once and must not wait for the engine's manager thread. */
struct ITAVREngineCallback : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE OnNotify(uint32_t nEvent, uintptr_t nParam1, int64_t nParam2, HRESULT hrResult) = 0;
};

/* A task's live record; read-only but for the host's key-value data. */
struct ITAVRETaskInfo : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetPropBool(uint32_t nPropId, BOOL* pbValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPropUInt32(uint32_t nPropId, uint32_t* pdwValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved1(uint32_t nPropId, void* pValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPropInt64Array(uint32_t nPropId, unsigned char* pBuffer, uint32_t* pnCount) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPropInt64ArrayCount(uint32_t nPropId, uint32_t* pnCount) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPropInt64(uint32_t nPropId, int64_t* pi64Value) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved2(uint32_t nPropId, void* pValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPropString(uint32_t nPropId, wchar_t* pszBuffer, uint32_t* pcchBuffer) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPropStringLength(uint32_t nPropId, uint32_t* pcchLength) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPropType(uint32_t nPropId, uint32_t* pnType) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetCustomValue(const wchar_t* pszKey, const wchar_t* pszValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCustomValue(const wchar_t* pszKey, wchar_t* pszBuffer, uint32_t* pcchBuffer) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCustomValueLength(const wchar_t* pszKey, uint32_t* pcchLength) = 0;
};

/* The engine. */
struct ITAVREngine : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Init(const wchar_t* pszDownloadFolder, ITAVREngineCallback* pCallback) = 0;
    virtual HRESULT STDMETHODCALLTYPE Uninit() = 0;
    virtual HRESULT STDMETHODCALLTYPE StartAllTasks() = 0;
    virtual HRESULT STDMETHODCALLTYPE PauseAllTasks() = 0;
    virtual HRESULT STDMETHODCALLTYPE StopAllTasks(bool bReturnList) = 0;
    virtual HRESULT STDMETHODCALLTYPE LoadTaskList(const char* pszText, uint32_t cbText) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddTask(const wchar_t* pszUrl, const wchar_t* pszMD5, const wchar_t* pszFileName,
                                              uint32_t* pnTaskId) = 0;
    virtual HRESULT STDMETHODCALLTYPE StartTask(uint32_t nTaskId) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveTask(uint32_t nTaskId) = 0;
    virtual HRESULT STDMETHODCALLTYPE PauseTask(uint32_t nTaskId) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTaskCount(uint32_t* pnCount) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTaskIdAt(uint32_t nIndex, uint32_t* pnTaskId) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTaskInfo(uint32_t nTaskId, void** ppTaskInfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetOption(int32_t nOption, uintptr_t value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTaskList(uint32_t nFormat, unsigned char* pBuffer, uint32_t* pcbBuffer) = 0;
};

#else /* C: the same tables, in COM's C form (This first, slots in the order above). */

#include <stdbool.h>

typedef struct ITAVREngineCallback ITAVREngineCallback;
typedef struct ITAVRETaskInfo ITAVRETaskInfo;
typedef struct ITAVREngine ITAVREngine;

typedef struct ITAVREngineCallbackVtbl {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(ITAVREngineCallback* This, REFIID riid, void** ppv);
    ULONG(STDMETHODCALLTYPE* AddRef)(ITAVREngineCallback* This);
    ULONG(STDMETHODCALLTYPE* Release)(ITAVREngineCallback* This);
    HRESULT(STDMETHODCALLTYPE* OnNotify)(ITAVREngineCallback* This, uint32_t nEvent, uintptr_t nParam1, int64_t nParam2,
                                         HRESULT hrResult);
} ITAVREngineCallbackVtbl;
struct ITAVREngineCallback {
    const ITAVREngineCallbackVtbl* lpVtbl;
};

typedef struct ITAVRETaskInfoVtbl {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(ITAVRETaskInfo* This, REFIID riid, void** ppv);
    ULONG(STDMETHODCALLTYPE* AddRef)(ITAVRETaskInfo* This);
    ULONG(STDMETHODCALLTYPE* Release)(ITAVRETaskInfo* This);
    HRESULT(STDMETHODCALLTYPE* GetPropBool)(ITAVRETaskInfo* This, uint32_t nPropId, BOOL* pbValue);
    HRESULT(STDMETHODCALLTYPE* GetPropUInt32)(ITAVRETaskInfo* This, uint32_t nPropId, uint32_t* pdwValue);
    HRESULT(STDMETHODCALLTYPE* Reserved1)(ITAVRETaskInfo* This, uint32_t nPropId, void* pValue);
    HRESULT(STDMETHODCALLTYPE* GetPropInt64Array)(ITAVRETaskInfo* This, uint32_t nPropId, unsigned char* pBuffer,
                                                  uint32_t* pnCount);
    HRESULT(STDMETHODCALLTYPE* GetPropInt64ArrayCount)(ITAVRETaskInfo* This, uint32_t nPropId, uint32_t* pnCount);
    HRESULT(STDMETHODCALLTYPE* GetPropInt64)(ITAVRETaskInfo* This, uint32_t nPropId, int64_t* pi64Value);
    HRESULT(STDMETHODCALLTYPE* Reserved2)(ITAVRETaskInfo* This, uint32_t nPropId, void* pValue);
    HRESULT(STDMETHODCALLTYPE* GetPropString)(ITAVRETaskInfo* This, uint32_t nPropId, wchar_t* pszBuffer,
                                              uint32_t* pcchBuffer);
    HRESULT(STDMETHODCALLTYPE* GetPropStringLength)(ITAVRETaskInfo* This, uint32_t nPropId, uint32_t* pcchLength);
    HRESULT(STDMETHODCALLTYPE* GetPropType)(ITAVRETaskInfo* This, uint32_t nPropId, uint32_t* pnType);
    HRESULT(STDMETHODCALLTYPE* SetCustomValue)(ITAVRETaskInfo* This, const wchar_t* pszKey, const wchar_t* pszValue);
    HRESULT(STDMETHODCALLTYPE* GetCustomValue)(ITAVRETaskInfo* This, const wchar_t* pszKey, wchar_t* pszBuffer,
                                               uint32_t* pcchBuffer);
    HRESULT(STDMETHODCALLTYPE* GetCustomValueLength)(ITAVRETaskInfo* This, const wchar_t* pszKey, uint32_t* pcchLength);
} ITAVRETaskInfoVtbl;
struct ITAVRETaskInfo {
    const ITAVRETaskInfoVtbl* lpVtbl;
};

typedef struct ITAVREngineVtbl {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(ITAVREngine* This, REFIID riid, void** ppv);
    ULONG(STDMETHODCALLTYPE* AddRef)(ITAVREngine* This);
    ULONG(STDMETHODCALLTYPE* Release)(ITAVREngine* This);
    HRESULT(STDMETHODCALLTYPE* Init)(ITAVREngine* This, const wchar_t* pszDownloadFolder, ITAVREngineCallback* pCallback);
    HRESULT(STDMETHODCALLTYPE* Uninit)(ITAVREngine* This);
    HRESULT(STDMETHODCALLTYPE* StartAllTasks)(ITAVREngine* This);
    HRESULT(STDMETHODCALLTYPE* PauseAllTasks)(ITAVREngine* This);
    HRESULT(STDMETHODCALLTYPE* StopAllTasks)(ITAVREngine* This, bool bReturnList);
    HRESULT(STDMETHODCALLTYPE* LoadTaskList)(ITAVREngine* This, const char* pszText, uint32_t cbText);
    HRESULT(STDMETHODCALLTYPE* AddTask)(ITAVREngine* This, const wchar_t* pszUrl, const wchar_t* pszMD5,
                                        const wchar_t* pszFileName, uint32_t* pnTaskId);
    HRESULT(STDMETHODCALLTYPE* StartTask)(ITAVREngine* This, uint32_t nTaskId);
    HRESULT(STDMETHODCALLTYPE* RemoveTask)(ITAVREngine* This, uint32_t nTaskId);
    HRESULT(STDMETHODCALLTYPE* PauseTask)(ITAVREngine* This, uint32_t nTaskId);
    HRESULT(STDMETHODCALLTYPE* GetTaskCount)(ITAVREngine* This, uint32_t* pnCount);
    HRESULT(STDMETHODCALLTYPE* GetTaskIdAt)(ITAVREngine* This, uint32_t nIndex, uint32_t* pnTaskId);
    HRESULT(STDMETHODCALLTYPE* GetTaskInfo)(ITAVREngine* This, uint32_t nTaskId, void** ppTaskInfo);
    HRESULT(STDMETHODCALLTYPE* SetOption)(ITAVREngine* This, int32_t nOption, uintptr_t value);
    HRESULT(STDMETHODCALLTYPE* GetTaskList)(ITAVREngine* This, uint32_t nFormat, unsigned char* pBuffer,
                                            uint32_t* pcbBuffer);
} ITAVREngineVtbl;
struct ITAVREngine {
    const ITAVREngineVtbl* lpVtbl;
};

/* Interface_Method(This, ...) calls, as COM's C headers give them with COBJMACROS. */
#ifdef COBJMACROS
#define ITAVREngine_QueryInterface(This, riid, ppv) ((This)->lpVtbl->QueryInterface((This), (riid), (ppv)))
#define ITAVREngine_AddRef(This) ((This)->lpVtbl->AddRef(This))
#define ITAVREngine_Release(This) ((This)->lpVtbl->Release(This))
#define ITAVREngine_Init(This, folder, callback) ((This)->lpVtbl->Init((This), (folder), (callback)))
#define ITAVREngine_Uninit(This) ((This)->lpVtbl->Uninit(This))
#define ITAVREngine_StartAllTasks(This) ((This)->lpVtbl->StartAllTasks(This))
#define ITAVREngine_PauseAllTasks(This) ((This)->lpVtbl->PauseAllTasks(This))
#define ITAVREngine_StopAllTasks(This, returnList) ((This)->lpVtbl->StopAllTasks((This), (returnList)))
#define ITAVREngine_LoadTaskList(This, text, cb) ((This)->lpVtbl->LoadTaskList((This), (text), (cb)))
#define ITAVREngine_AddTask(This, url, md5, name, pid) ((This)->lpVtbl->AddTask((This), (url), (md5), (name), (pid)))
#define ITAVREngine_StartTask(This, id) ((This)->lpVtbl->StartTask((This), (id)))
#define ITAVREngine_RemoveTask(This, id) ((This)->lpVtbl->RemoveTask((This), (id)))
#define ITAVREngine_PauseTask(This, id) ((This)->lpVtbl->PauseTask((This), (id)))
#define ITAVREngine_GetTaskCount(This, pn) ((This)->lpVtbl->GetTaskCount((This), (pn)))
#define ITAVREngine_GetTaskIdAt(This, i, pid) ((This)->lpVtbl->GetTaskIdAt((This), (i), (pid)))
#define ITAVREngine_GetTaskInfo(This, id, ppv) ((This)->lpVtbl->GetTaskInfo((This), (id), (ppv)))
#define ITAVREngine_SetOption(This, option, value) ((This)->lpVtbl->SetOption((This), (option), (value)))
#define ITAVREngine_GetTaskList(This, format, buf, pcb) ((This)->lpVtbl->GetTaskList((This), (format), (buf), (pcb)))
#define ITAVRETaskInfo_QueryInterface(This, riid, ppv) ((This)->lpVtbl->QueryInterface((This), (riid), (ppv)))
#define ITAVRETaskInfo_AddRef(This) ((This)->lpVtbl->AddRef(This))
#define ITAVRETaskInfo_Release(This) ((This)->lpVtbl->Release(This))
#define ITAVRETaskInfo_GetPropBool(This, id, pb) ((This)->lpVtbl->GetPropBool((This), (id), (pb)))
#define ITAVRETaskInfo_GetPropUInt32(This, id, pdw) ((This)->lpVtbl->GetPropUInt32((This), (id), (pdw)))
#define ITAVRETaskInfo_GetPropInt64Array(This, id, buf, pn) ((This)->lpVtbl->GetPropInt64Array((This), (id), (buf), (pn)))
#define ITAVRETaskInfo_GetPropInt64ArrayCount(This, id, pn) ((This)->lpVtbl->GetPropInt64ArrayCount((This), (id), (pn)))
#define ITAVRETaskInfo_GetPropInt64(This, id, pi) ((This)->lpVtbl->GetPropInt64((This), (id), (pi)))
#define ITAVRETaskInfo_GetPropString(This, id, buf, pcch) ((This)->lpVtbl->GetPropString((This), (id), (buf), (pcch)))
#define ITAVRETaskInfo_GetPropStringLength(This, id, pcch) ((This)->lpVtbl->GetPropStringLength((This), (id), (pcch)))
#define ITAVRETaskInfo_GetPropType(This, id, pn) ((This)->lpVtbl->GetPropType((This), (id), (pn)))
#define ITAVRETaskInfo_SetCustomValue(This, key, value) ((This)->lpVtbl->SetCustomValue((This), (key), (value)))
#define ITAVRETaskInfo_GetCustomValue(This, key, buf, pcch) ((This)->lpVtbl->GetCustomValue((This), (key), (buf), (pcch)))
#define ITAVRETaskInfo_GetCustomValueLength(This, key, pcch) ((This)->lpVtbl->GetCustomValueLength((This), (key), (pcch)))
#define ITAVREngineCallback_OnNotify(This, e, p1, p2, hr) ((This)->lpVtbl->OnNotify((This), (e), (p1), (p2), (hr)))
#endif

#endif /* __cplusplus */

#ifdef __cplusplus
extern "C" {
#endif

/* The library's one export. *ppv receives an ITAVREngine pointer carrying one
 * reference for the caller. */
TAVRE_API HRESULT STDAPICALLTYPE CreateTAVRE(void** ppv);
typedef HRESULT(STDAPICALLTYPE* PFN_CreateTAVRE)(void** ppv);

#ifdef __cplusplus
}
#endif

#endif /* TAVRE_TAVRE_H */
