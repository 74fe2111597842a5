/* A host written in C11 that knows the engine only by its slot tables: it proves that
 * the library's interfaces are laid out as COM tables (this pointer first, slots in
 * declaration order) and that the single export works through dlopen.
 *
 * Usage: c_host PATH_TO_LIBTAVRE */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <wchar.h>

/* Fixed 32-bit types: a plain long has 64 bits on 64-bit Linux and would not match the library's
   results and counts. */
typedef int32_t HRESULT;
typedef uint32_t ULONG;

/* 4 + 2 + 2 + 8 = 16 bytes with no padding, the layout of a COM GUID. */
typedef struct {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} HostGuid;

static const HostGuid kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
static const HostGuid kIidEngine = {0x05481996, 0x6B02, 0x425A, {0x8C, 0xAF, 0xAD, 0xBA, 0x8D, 0x09, 0x9D, 0xD4}};
static const HostGuid kIidTaskInfo = {0xD0C58039, 0xE6F6, 0x4CAE, {0x89, 0xF3, 0x50, 0xF8, 0xDD, 0x5F, 0xED, 0xD2}};

/* Failure codes have the top bit set. The cast makes them negative HRESULTs, so they compare equal
   to what the slots return. */
#define HOST_S_OK ((HRESULT)0)
#define HOST_E_NOINTERFACE ((HRESULT)0x80004002u)
#define HOST_E_POINTER ((HRESULT)0x80004003u)

typedef struct UnknownVtbl {
    HRESULT (*QueryInterface)(void* pThis, const HostGuid* riid, void** ppv);
    ULONG (*AddRef)(void* pThis);
    ULONG (*Release)(void* pThis);
} UnknownVtbl;

/* All the host may assume of an object is that its first word points to its table. */
typedef struct Unknown {
    const UnknownVtbl* lpVtbl;
} Unknown;

/* ITAVREngine: IUnknown, then slots 3 to 17. */
typedef struct EngineVtbl {
    /* C has no inheritance, so the three IUnknown slots are repeated here as 0 to 2. That puts
       Init at 3 and GetTaskList at 17. A slot added, dropped or moved makes each later call land
       in the wrong method. */
    HRESULT (*QueryInterface)(void* pThis, const HostGuid* riid, void** ppv);
    ULONG (*AddRef)(void* pThis);
    ULONG (*Release)(void* pThis);
    HRESULT (*Init)(void* pThis, const wchar_t* pszDownloadFolder, void* pCallback);
    HRESULT (*Uninit)(void* pThis);
    HRESULT (*StartAllTasks)(void* pThis);
    HRESULT (*PauseAllTasks)(void* pThis);
    HRESULT (*StopAllTasks)(void* pThis, _Bool bReturnList);
    HRESULT (*LoadTaskList)(void* pThis, const char* pszText, uint32_t cbText);
    HRESULT (*AddTask)(void* pThis, const wchar_t* pszUrl, const wchar_t* pszMD5, const wchar_t* pszFileName,
                       uint32_t* pnTaskId);
    HRESULT (*StartTask)(void* pThis, uint32_t nTaskId);
    HRESULT (*RemoveTask)(void* pThis, uint32_t nTaskId);
    HRESULT (*PauseTask)(void* pThis, uint32_t nTaskId);
    HRESULT (*GetTaskCount)(void* pThis, uint32_t* pnCount);
    HRESULT (*GetTaskIdAt)(void* pThis, uint32_t nIndex, uint32_t* pnTaskId);
    HRESULT (*GetTaskInfo)(void* pThis, uint32_t nTaskId, void** ppTaskInfo);
    HRESULT (*SetOption)(void* pThis, int32_t nOption, uintptr_t value);
    HRESULT (*GetTaskList)(void* pThis, uint32_t nFormat, unsigned char* pBuffer, uint32_t* pcbBuffer);
} EngineVtbl;

typedef struct Engine {
    const EngineVtbl* lpVtbl;
} Engine;

typedef HRESULT (*PfnCreate)(void** ppv);

static int g_failures = 0;

/* Counts the failure and goes on, so a pointer must still be tested by hand before it is used. */
#define CHECK(cond)                                                             \
    do {                                                                        \
        if (!(cond)) {                                                          \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++g_failures;                                                       \
        }                                                                       \
    } while (0)

/* The call is made once and its result kept, since the argument often has side effects such as
   taking a reference. */
#define CHECK_HR(expected, actual)                                                                    \
    do {                                                                                              \
        HRESULT hrActual_ = (actual);                                                                 \
        if (hrActual_ != (expected)) {                                                                \
            fprintf(stderr, "%s:%d: %s gave 0x%08x, expected 0x%08x\n", __FILE__, __LINE__, #actual,  \
                    (unsigned)hrActual_, (unsigned)(expected));                                       \
            ++g_failures;                                                                             \
        }                                                                                             \
    } while (0)

/* Returns the file as a terminated string that the caller frees, or NULL when the file can't be
   opened or the first block can't be had. */
static char* ReadWholeFile(const char* pszPath) {
    FILE* pFile = fopen(pszPath, "rb");
    if (pFile == NULL) return NULL;
    size_t cbAlloc = 4096, cb = 0;
    char* psz = malloc(cbAlloc);
    if (psz == NULL) {
        fclose(pFile);
        return NULL;
    }
    for (;;) {
        /* Keeps room for a full read and the terminator. With 3072 bytes held, 3072 + 1024 + 1 =
           4097 exceeds 4096, so the buffer doubles to 8192 before the fourth full read. */
        if (cb + 1024 + 1 > cbAlloc) {
            char* pszNew = realloc(psz, cbAlloc * 2);
            /* A failed realloc leaves the old block valid, so the part read so far is returned.
               The test above has kept a byte for the terminator. */
            if (pszNew == NULL) break;
            psz = pszNew;
            cbAlloc *= 2;
        }
        size_t n = fread(psz + cb, 1, 1024, pFile);
        if (n == 0) break;
        cb += n;
    }
    psz[cb] = '\0';
    fclose(pFile);
    return psz;
}

/* The object model through the tables: identity, counts, refused queries. */
static void CheckObjectModel(PfnCreate pfnCreate) {
    /* The reference count is followed through the whole function: 1 after creation, 2 after the
       query below, 3 after AddRef. An added or removed call shifts each later expected number. */
    Engine* pEngine = NULL;
    CHECK_HR(HOST_S_OK, pfnCreate((void**)&pEngine));
    CHECK(pEngine != NULL);
    if (pEngine == NULL) return;

    Engine* pQueried = NULL;
    CHECK_HR(HOST_S_OK, pEngine->lpVtbl->QueryInterface(pEngine, &kIidEngine, (void**)&pQueried));
    CHECK(pQueried == pEngine);
    CHECK(pEngine->lpVtbl->AddRef(pEngine) == 3);

    Unknown* pUnknown = NULL;
    CHECK_HR(HOST_S_OK, pEngine->lpVtbl->QueryInterface(pEngine, &kIidUnknown, (void**)&pUnknown));
    CHECK(pUnknown != NULL);
    /* The IUnknown query gives another address than the engine pointer, so the two must not be
       compared to tell whether they are one object. The shared count shows that instead. */
    CHECK((void*)pUnknown != (void*)pEngine);
    if (pUnknown != NULL) {
        /* The IUnknown part reaches the same count. */
        CHECK(pUnknown->lpVtbl->AddRef(pUnknown) == 5);
        CHECK(pUnknown->lpVtbl->Release(pUnknown) == 4);
        /* Back to 3: this gives up the reference that the IUnknown query took, while the engine
           pointer still holds its own three. */
        CHECK(pUnknown->lpVtbl->Release(pUnknown) == 3);
    }

    /* Starts as a non-null value, so the NULL check below proves that the refused query cleared
       it. */
    void* pTaskInfo = (void*)&pTaskInfo;
    CHECK_HR(HOST_E_NOINTERFACE, pEngine->lpVtbl->QueryInterface(pEngine, &kIidTaskInfo, &pTaskInfo));
    CHECK(pTaskInfo == NULL);
    CHECK_HR(HOST_E_POINTER, pEngine->lpVtbl->QueryInterface(pEngine, &kIidEngine, NULL));

    /* A reading method in a late slot answers through the table too. */
    uint32_t nCount = 99;
    CHECK_HR(HOST_S_OK, pEngine->lpVtbl->GetTaskCount(pEngine, &nCount));
    CHECK(nCount == 0);
    uint32_t cbList = 0;
    /* A null buffer asks only for the size, here that of the list of an engine without tasks. */
    CHECK_HR(HOST_S_OK, pEngine->lpVtbl->GetTaskList(pEngine, 1000, NULL, &cbList));
    CHECK(cbList == 7);

    /* Gives back the three references left, from creation, query and AddRef. The one that returns
       0 ends the object, and the log check in main looks for the trace of its destructor. */
    CHECK(pEngine->lpVtbl->Release(pEngine) == 2);
    CHECK(pEngine->lpVtbl->Release(pEngine) == 1);
    CHECK(pEngine->lpVtbl->Release(pEngine) == 0);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s PATH_TO_LIBTAVRE\n", argv[0]);
        return 2;
    }

    /* The debug channel is chosen at the first line, so set it before loading. */
    const char* pszTmp = getenv("TMPDIR");
    char szLog[4096];
    /* mkstemp fills in the six X in place, so the name needs a writable array. An empty TMPDIR
       counts as unset, or the file would land in the root directory. */
    snprintf(szLog, sizeof(szLog), "%s/tavre_c_host_XXXXXX", (pszTmp && *pszTmp) ? pszTmp : "/tmp");
    int fd = mkstemp(szLog);
    if (fd < 0) {
        perror("mkstemp");
        return 1;
    }
    /* Only the unique name is needed here; the library is given the path, not the descriptor. */
    close(fd);
    setenv("TAVRE_DEBUG_LOG", szLog, 1);

    /* RTLD_NOW resolves the library's functions at load, so a missing one is reported here and not
       in the middle of a check. */
    void* hLib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (hLib == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        unlink(szLog);
        return 1;
    }
    /* POSIX guarantees a function address survives the trip through void*. */
    PfnCreate pfnCreate = NULL;
    void* pSymbol = dlsym(hLib, "CreateTAVRE");
    /* ISO C has no conversion from an object pointer to a function pointer, so the bytes are
       copied. */
    memcpy(&pfnCreate, &pSymbol, sizeof(pfnCreate));
    CHECK(pfnCreate != NULL);
    if (pfnCreate != NULL) {
        CHECK_HR(HOST_E_POINTER, pfnCreate(NULL));
        CheckObjectModel(pfnCreate);
    }

    /* Read only after the object model check, whose last Release and refused query write the two
       lines looked for below. */
    char* pszLog = ReadWholeFile(szLog);
    CHECK(pszLog != NULL);
    if (pszLog != NULL) {
        /* Shows that the Release that returned 0 really ran the destructor. */
        CHECK(strstr(pszLog, "[TAVRE][CZQDownloadMgr][CZQDownloadMgr::~CZQDownloadMgr]:~CZQDownloadMgr") != NULL);
        CHECK(strstr(pszLog, "FAILED: 0x80004002 @") != NULL);
        /* The whole log is printed only if some check has failed, here or earlier. */
        if (g_failures) fprintf(stderr, "debug log:\n%s\n", pszLog);
        free(pszLog);
    }
    unlink(szLog);
    dlclose(hLib);

    /* Exit status 1 means a failed check or set-up, 2 a missing argument. */
    if (g_failures) {
        fprintf(stderr, "%d check(s) failed\n", g_failures);
        return 1;
    }
    printf("c_host: all checks passed\n");
    return 0;
}
