/* tavre download engine: the public interface.
 *
 * A host loads libtavre, calls CreateTAVRE and drives the engine through
 * ITAVREngine. Methods that change tasks post a command and return at once;
 * outcomes arrive through ITAVREngineCallback::OnNotify, possibly on several
 * threads at the same time. See docs/host-guide.md. */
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

/* SetOption ids of extensions: proxies and the HTTP version (docs/host-guide.md). Texts
 * are passed as const wchar_t* and copied; an empty text takes the environment's. */
enum {
    OPT_PROXY = 260,                /* proxy URL: http, https, socks4, socks4a, socks5, socks5h ("") */
    OPT_NO_PROXY = 261,             /* hosts, domains and CIDR blocks reached directly, "*" all ("") */
    OPT_PROXY_CA_FILE = 262,        /* CA bundle for an https proxy; empty: as the servers' ("") */
    OPT_HTTP_VERSION = 263          /* HTTP_VERSION_* (HTTP_VERSION_1_1) */
};
enum {
    HTTP_VERSION_1_1 = 0,
    HTTP_VERSION_2 = 1,             /* HTTP/2 over TLS where the server offers it (ALPN); http:// stays 1.1 */
    HTTP_VERSION_2_PRIOR_KNOWLEDGE = 2 /* HTTP/2 from the first byte, also over http:// (h2c) */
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

/* Property ids of extensions: the protocol (docs/host-guide.md). */
enum {
    PROP_HTTP_VERSION = 260         /* PT_STRING: "1.1", "2", ... of the last probe's answer; empty unknown */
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
