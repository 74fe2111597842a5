/* tavre download engine: header-only helpers for hosts written in C (C99; C++ may use them
 * too, but for the callback, which tavre.hpp gives C++ hosts).
 *
 * Result codes as text, UTF-8 <-> wide text, reading task records and the task list, the
 * event queue for a host's event loop, and a ready-made callback object. Everything is
 * static inline code over the interface of tavre.h: the library keeps its one export.
 * Texts these functions allocate come from malloc: the host frees them with free(). */
#ifndef TAVRE_TAVRE_C_H
#define TAVRE_TAVRE_C_H

#include "tavre.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* One call through an interface, the same text in C and C++. */
#ifdef __cplusplus
#define TAVRE_CALL(obj, method, ...) ((obj)->method(__VA_ARGS__))
#define TAVRE_CALL0(obj, method) ((obj)->method())
#else
#define TAVRE_CALL(obj, method, ...) ((obj)->lpVtbl->method((obj), __VA_ARGS__))
#define TAVRE_CALL0(obj, method) ((obj)->lpVtbl->method(obj))
#endif

/* ---------------------------------------------------------------------------------------
 * Result codes. */

/* The code's name ("E_MBD_MD5_MISMATCH"), or NULL for a code not listed here. */
static inline const char* tavre_result_name(HRESULT hr) {
    switch ((uint32_t)hr) {
#define TAVRE_RESULT_NAME_(code) \
    case (uint32_t)(code): return #code;
        TAVRE_RESULT_NAME_(S_OK)
        TAVRE_RESULT_NAME_(S_FALSE)
        TAVRE_RESULT_NAME_(E_NOTIMPL)
        TAVRE_RESULT_NAME_(E_NOINTERFACE)
        TAVRE_RESULT_NAME_(E_POINTER)
        TAVRE_RESULT_NAME_(E_ABORT)
        TAVRE_RESULT_NAME_(E_FAIL)
        TAVRE_RESULT_NAME_(E_UNEXPECTED)
        TAVRE_RESULT_NAME_(E_ACCESSDENIED)
        TAVRE_RESULT_NAME_(E_OUTOFMEMORY)
        TAVRE_RESULT_NAME_(E_INVALIDARG)
        TAVRE_RESULT_NAME_(E_TASK_NO_DISK_SPACE)
        TAVRE_RESULT_NAME_(E_MBD_PART_PENDING)
        TAVRE_RESULT_NAME_(E_MBD_INIT_FAILED)
        TAVRE_RESULT_NAME_(E_MBD_TEMP_FILE_FAILED)
        TAVRE_RESULT_NAME_(E_MBD_PART_INCOMPLETE)
        TAVRE_RESULT_NAME_(E_MBD_NO_DISK_SPACE)
        TAVRE_RESULT_NAME_(E_MBD_REMOTE_CHANGED)
        TAVRE_RESULT_NAME_(E_MBD_RANGES_IGNORED)
        TAVRE_RESULT_NAME_(E_MBD_MD5_MISMATCH)
        TAVRE_RESULT_NAME_(E_MBD_NOTHING_TO_DOWNLOAD)
        TAVRE_RESULT_NAME_(E_MBD_NETWORK_FAILED)
        TAVRE_RESULT_NAME_(E_MBD_SERVER_FAILED)
#undef TAVRE_RESULT_NAME_
    default: return NULL;
    }
}

/* The size of a buffer that holds any text tavre_result_text formats. */
#define TAVRE_RESULT_TEXT_SIZE 32

/* A short English description of a result, for messages and logs: "the file's MD5 is not
 * the expected one", "HTTP status 404", "system error 2", "unknown failure 0x12345678".
 * The last three are written into buf (TAVRE_RESULT_TEXT_SIZE bytes); the text returned
 * is either buf or a constant. */
static inline const char* tavre_result_text(HRESULT hr, char* buf, size_t cb) {
    const uint32_t code = (uint32_t)hr;
    const uint32_t httpBase = (uint32_t)E_MBD_HTTP_STATUS_BASE;
    switch (code) {
    case (uint32_t)S_OK: return "success";
    case (uint32_t)S_FALSE: return "success: the file was already complete";
    case (uint32_t)E_NOTIMPL: return "not implemented";
    case (uint32_t)E_NOINTERFACE: return "interface not supported";
    case (uint32_t)E_POINTER: return "a null argument";
    case (uint32_t)E_ABORT: return "stopped while working";
    case (uint32_t)E_FAIL: return "failed";
    case (uint32_t)E_UNEXPECTED: return "unexpected failure (a file position or a read)";
    case (uint32_t)E_ACCESSDENIED: return "access denied (free space unreadable, or target not creatable)";
    case (uint32_t)E_OUTOFMEMORY: return "out of memory";
    case (uint32_t)E_INVALIDARG: return "invalid argument (unknown task id or option, buffer too small)";
    case (uint32_t)E_TASK_NO_DISK_SPACE: return "not enough disk space";
    case (uint32_t)E_MBD_PART_PENDING: return "a part has not finished";
    case (uint32_t)E_MBD_INIT_FAILED: return "server unreachable or probe failed when starting";
    case (uint32_t)E_MBD_TEMP_FILE_FAILED: return "the temporary file cannot be opened";
    case (uint32_t)E_MBD_PART_INCOMPLETE: return "a response ended early or a write failed";
    case (uint32_t)E_MBD_NO_DISK_SPACE: return "not enough disk space";
    case (uint32_t)E_MBD_REMOTE_CHANGED: return "the file on the server changed; the download starts over";
    case (uint32_t)E_MBD_RANGES_IGNORED: return "the server ignores byte ranges; a new start fetches the file in one stream";
    case (uint32_t)E_MBD_MD5_MISMATCH: return "the file's MD5 is not the expected one";
    case (uint32_t)E_MBD_NOTHING_TO_DOWNLOAD: return "nothing to download (already complete, or 0 bytes)";
    case (uint32_t)E_MBD_NETWORK_FAILED: return "a request could not be sent or answered";
    case (uint32_t)E_MBD_SERVER_FAILED: return "the add failed: server unreachable, or its answer to the probe refused or unusable";
    default: break;
    }
    if (buf == NULL || cb == 0) return SUCCEEDED(hr) ? "success" : "failed";
    if (code >= httpBase + 100 && code <= httpBase + 999) {
        snprintf(buf, cb, "HTTP status %u", (unsigned)(code - httpBase));
    } else if ((code & 0xFFFF0000u) == 0x80070000u) {
        snprintf(buf, cb, "system error %u", (unsigned)(code & 0xFFFFu));
    } else {
        snprintf(buf, cb, "%s 0x%08X", SUCCEEDED(hr) ? "success" : "unknown failure", (unsigned)code);
    }
    return buf;
}

/* ---------------------------------------------------------------------------------------
 * Text: the engine's wide texts hold Unicode code points (UTF-16 where wchar_t has 16
 * bits); hosts mostly speak UTF-8. Malformed input becomes U+FFFD, never a failure. */

#define TAVRE_REPLACEMENT_CHAR 0xFFFDu

static inline int tavre_is_scalar_(uint32_t c) { return c < 0xD800u || (c > 0xDFFFu && c <= 0x10FFFFu); }

/* The code point at s[*i] of a text of n bytes, advancing *i (by one byte over anything
 * malformed). */
static inline uint32_t tavre_utf8_next(const char* s, size_t n, size_t* i) {
    const unsigned char lead = (unsigned char)s[(*i)++];
    size_t extra = 0, k = 0;
    uint32_t c = 0, min = 0;
    if (lead < 0x80u) return lead;
    if ((lead & 0xE0u) == 0xC0u) {
        extra = 1, c = lead & 0x1Fu, min = 0x80u;
    } else if ((lead & 0xF0u) == 0xE0u) {
        extra = 2, c = lead & 0x0Fu, min = 0x800u;
    } else if ((lead & 0xF8u) == 0xF0u) {
        extra = 3, c = lead & 0x07u, min = 0x10000u;
    } else {
        return TAVRE_REPLACEMENT_CHAR;
    }
    if (n - *i < extra) return TAVRE_REPLACEMENT_CHAR;
    for (k = 0; k < extra; ++k) {
        const unsigned char b = (unsigned char)s[*i + k];
        if ((b & 0xC0u) != 0x80u) return TAVRE_REPLACEMENT_CHAR;
        c = (c << 6) | (b & 0x3Fu);
    }
    if (c < min || !tavre_is_scalar_(c)) return TAVRE_REPLACEMENT_CHAR;
    *i += extra;
    return c;
}

/* Writes c as UTF-8 into out (room for 4 bytes); returns the bytes written. */
static inline size_t tavre_utf8_put(uint32_t c, char* out) {
    if (!tavre_is_scalar_(c)) c = TAVRE_REPLACEMENT_CHAR;
    if (c < 0x80u) {
        out[0] = (char)c;
        return 1;
    }
    if (c < 0x800u) {
        out[0] = (char)(0xC0u | (c >> 6));
        out[1] = (char)(0x80u | (c & 0x3Fu));
        return 2;
    }
    if (c < 0x10000u) {
        out[0] = (char)(0xE0u | (c >> 12));
        out[1] = (char)(0x80u | ((c >> 6) & 0x3Fu));
        out[2] = (char)(0x80u | (c & 0x3Fu));
        return 3;
    }
    out[0] = (char)(0xF0u | (c >> 18));
    out[1] = (char)(0x80u | ((c >> 12) & 0x3Fu));
    out[2] = (char)(0x80u | ((c >> 6) & 0x3Fu));
    out[3] = (char)(0x80u | (c & 0x3Fu));
    return 4;
}

/* UTF-8 (up to its zero) to wide text in out, which holds cch characters with the zero.
 * Returns the length of the whole text without the zero, as snprintf does: the text was cut
 * when that is cch or more. out may be NULL when cch is 0. */
static inline size_t tavre_widen(const char* utf8, wchar_t* out, size_t cch) {
    const size_t n = utf8 ? strlen(utf8) : 0;
    size_t i = 0, len = 0;
    while (i < n) {
        const uint32_t c = tavre_utf8_next(utf8, n, &i);
        if (sizeof(wchar_t) == 2 && c >= 0x10000u) {
            if (len + 2 < cch) {
                out[len] = (wchar_t)(0xD800u + ((c - 0x10000u) >> 10));
                out[len + 1] = (wchar_t)(0xDC00u + ((c - 0x10000u) & 0x3FFu));
            }
            len += 2;
        } else {
            if (len + 1 < cch) out[len] = (wchar_t)c;
            len += 1;
        }
    }
    if (cch > 0) out[len < cch ? len : cch - 1] = 0;
    return len;
}

/* Wide text (up to its zero) to UTF-8 in out, which holds cb bytes with the zero. Returns
 * the length of the whole text in bytes without the zero (cut when it is cb or more). */
static inline size_t tavre_narrow(const wchar_t* wide, char* out, size_t cb) {
    size_t i = 0, len = 0;
    char bytes[4];
    if (wide != NULL) {
        for (i = 0; wide[i] != 0; ++i) {
            uint32_t c = (uint32_t)wide[i];
            size_t n = 0, k = 0;
            if (sizeof(wchar_t) == 2) c &= 0xFFFFu;
            if (sizeof(wchar_t) == 2 && c >= 0xD800u && c < 0xDC00u && wide[i + 1] != 0) {
                const uint32_t low = (uint32_t)wide[i + 1] & 0xFFFFu;
                if (low >= 0xDC00u && low <= 0xDFFFu) {
                    c = 0x10000u + ((c - 0xD800u) << 10) + (low - 0xDC00u);
                    ++i;
                }
            }
            n = tavre_utf8_put(c, bytes);
            for (k = 0; k < n; ++k, ++len)
                if (len + 1 < cb) out[len] = bytes[k];
        }
    }
    if (cb > 0) out[len < cb ? len : cb - 1] = 0;
    return len;
}

/* The same into a new buffer; NULL only when out of memory. */
static inline wchar_t* tavre_widen_alloc(const char* utf8) {
    const size_t len = tavre_widen(utf8, NULL, 0);
    wchar_t* out = (wchar_t*)malloc((len + 1) * sizeof(wchar_t));
    if (out != NULL) tavre_widen(utf8, out, len + 1);
    return out;
}
static inline char* tavre_narrow_alloc(const wchar_t* wide) {
    const size_t len = tavre_narrow(wide, NULL, 0);
    char* out = (char*)malloc(len + 1);
    if (out != NULL) tavre_narrow(wide, out, len + 1);
    return out;
}

/* ---------------------------------------------------------------------------------------
 * Task records and the task list. */

/* The task's live record with a reference for the caller (release it with
 * TAVRE_CALL0(task, Release)), or NULL when the id is not in the table (yet). */
static inline ITAVRETaskInfo* tavre_task(ITAVREngine* engine, uint32_t id) {
    void* pv = NULL;
    if (engine == NULL || FAILED(TAVRE_CALL(engine, GetTaskInfo, id, &pv))) return NULL;
    return (ITAVRETaskInfo*)pv;
}

/* A property, or the fallback when the record cannot answer it (an id of another type, or
 * one newer than the engine). */
static inline uint32_t tavre_task_uint32(ITAVRETaskInfo* task, uint32_t prop, uint32_t fallback) {
    uint32_t v = 0;
    return task != NULL && SUCCEEDED(TAVRE_CALL(task, GetPropUInt32, prop, &v)) ? v : fallback;
}
static inline int64_t tavre_task_int64(ITAVRETaskInfo* task, uint32_t prop, int64_t fallback) {
    int64_t v = 0;
    return task != NULL && SUCCEEDED(TAVRE_CALL(task, GetPropInt64, prop, &v)) ? v : fallback;
}
static inline int tavre_task_bool(ITAVRETaskInfo* task, uint32_t prop, int fallback) {
    BOOL v = 0;
    return task != NULL && SUCCEEDED(TAVRE_CALL(task, GetPropBool, prop, &v)) ? v != 0 : fallback;
}

/* A text property in UTF-8, "" when the record has none; NULL only when out of memory. A
 * text can grow between its length and its copy (a URL after a redirect): it asks again. */
static inline char* tavre_task_string(ITAVRETaskInfo* task, uint32_t prop) {
    int attempt = 0;
    for (attempt = 0; task != NULL && attempt < 4; ++attempt) {
        uint32_t cch = 0;
        wchar_t* buf = NULL;
        char* out = NULL;
        if (FAILED(TAVRE_CALL(task, GetPropStringLength, prop, &cch)) || cch == 0) break;
        buf = (wchar_t*)malloc((size_t)cch * sizeof(wchar_t));
        if (buf == NULL) return NULL;
        if (SUCCEEDED(TAVRE_CALL(task, GetPropString, prop, buf, &cch))) {
            buf[cch] = 0;
            out = tavre_narrow_alloc(buf);
            free(buf);
            return out;
        }
        free(buf);
    }
    return tavre_narrow_alloc(L"");
}

/* The JSON task list now (UTF-8, with a zero after it), or NULL when it cannot be read. */
static inline char* tavre_task_list(ITAVREngine* engine) {
    int attempt = 0;
    for (attempt = 0; engine != NULL && attempt < 4; ++attempt) {
        uint32_t cb = 0;
        char* buf = NULL;
        if (FAILED(TAVRE_CALL(engine, GetTaskList, LIST_FORMAT_JSON, NULL, &cb))) return NULL;
        buf = (char*)malloc((size_t)cb + 1);
        if (buf == NULL) return NULL;
        if (SUCCEEDED(TAVRE_CALL(engine, GetTaskList, LIST_FORMAT_JSON, (unsigned char*)buf, &cb))) {
            buf[cb] = 0;
            return buf;
        }
        free(buf);  /* the list grew meanwhile */
    }
    return NULL;
}

/* Posts a load of a list from tavre_task_list or EVT_STOP_ALL_RESULT (a zero-ended text). */
static inline HRESULT tavre_load_task_list(ITAVREngine* engine, const char* text) {
    size_t n = 0;
    if (engine == NULL || text == NULL) return E_POINTER;
    n = strlen(text);
    if (n >= 0xFFFFFFFFu) return E_INVALIDARG;
    return TAVRE_CALL(engine, LoadTaskList, text, (uint32_t)(n + 1));
}

/* ---------------------------------------------------------------------------------------
 * The event queue (docs/host-guide.md, "Events on the host's own thread"). */

/* Queues notifications from now on (mode EVENT_QUEUE_ALL or EVENT_QUEUE_MERGED) and gives
 * the descriptor to wait on in *handle (a file descriptor; on Windows an event HANDLE):
 * readable while events wait. The engine owns it: never read, write or close it. */
static inline HRESULT tavre_event_queue_start(ITAVREngine* engine, uint32_t mode, intptr_t* handle) {
    HRESULT hr = S_OK;
    if (engine == NULL) return E_POINTER;
    hr = TAVRE_CALL(engine, SetOption, OPT_EVENT_QUEUE, (uintptr_t)mode);
    if (FAILED(hr) || handle == NULL) return hr;
    return TAVRE_CALL(engine, SetOption, OPT_EVENT_HANDLE, (uintptr_t)handle);
}

/* Delivers up to max waiting events (0: all) through the callback's OnNotify on the calling
 * thread. S_OK: none waits any more; S_FALSE: some do. */
static inline HRESULT tavre_drain_events(ITAVREngine* engine, uint32_t max) {
    if (engine == NULL) return E_POINTER;
    return TAVRE_CALL(engine, SetOption, OPT_DRAIN_EVENTS, (uintptr_t)max);
}

/* ---------------------------------------------------------------------------------------
 * A callback object for C hosts: tavre_callback_init fills a TAVRE_CALLBACK whose
 * iface is what Init takes, forwarding each notification to fn(context, ...). The
 * structure is the host's own and counts no references: keep it alive until Uninit has
 * returned and no queued event waits for it (or the engine is released). */
#ifndef __cplusplus

typedef void (*TAVRE_NOTIFY_FN)(void* context, uint32_t nEvent, uintptr_t nParam1, int64_t nParam2,
                                HRESULT hrResult);

typedef struct TAVRE_CALLBACK {
    ITAVREngineCallback iface; /* first: a pointer to it is a pointer to the whole */
    TAVRE_NOTIFY_FN fn;
    void* context;
} TAVRE_CALLBACK;

static inline HRESULT STDMETHODCALLTYPE tavre_callback_query_(ITAVREngineCallback* This, REFIID riid, void** ppv) {
    static const IID iidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
    if (ppv == NULL) return E_POINTER;
    *ppv = NULL;
    if (memcmp(riid, &iidUnknown, sizeof(IID)) != 0) return E_NOINTERFACE;
    *ppv = This;
    return S_OK;
}
static inline ULONG STDMETHODCALLTYPE tavre_callback_addref_(ITAVREngineCallback* This) {
    (void)This;
    return 2;
}
static inline ULONG STDMETHODCALLTYPE tavre_callback_release_(ITAVREngineCallback* This) {
    (void)This;
    return 1;
}
static inline HRESULT STDMETHODCALLTYPE tavre_callback_notify_(ITAVREngineCallback* This, uint32_t nEvent,
                                                              uintptr_t nParam1, int64_t nParam2, HRESULT hrResult) {
    TAVRE_CALLBACK* cb = (TAVRE_CALLBACK*)(void*)This;
    if (cb->fn != NULL) cb->fn(cb->context, nEvent, nParam1, nParam2, hrResult);
    return S_OK;
}

static inline void tavre_callback_init(TAVRE_CALLBACK* cb, TAVRE_NOTIFY_FN fn, void* context) {
    static const ITAVREngineCallbackVtbl vtbl = {tavre_callback_query_, tavre_callback_addref_,
                                                 tavre_callback_release_, tavre_callback_notify_};
    cb->iface.lpVtbl = &vtbl;
    cb->fn = fn;
    cb->context = context;
}

#endif /* !__cplusplus */

#endif /* TAVRE_TAVRE_C_H */
