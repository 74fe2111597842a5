/* The POSIX calls of TestShim.h and dlfcn.h over the Windows API. */
#include <winsock2.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

char* mkdtemp(char* pszTemplate) {
    size_t n = strlen(pszTemplate);
    /* The name is written into the caller's own buffer, so the template must be writable. */
    if (n < 6 || strcmp(pszTemplate + n - 6, "XXXXXX") != 0) return NULL;
    static volatile LONG s_nCounter = 0;
    for (int nTry = 0; nTry < 100; ++nTry) {
        /* The tick count can be the same in two quick calls; the counter still changes the value
           for each try, and the process id helps to keep parallel runs apart. */
        unsigned long u = (unsigned long)(GetTickCount() ^ (GetCurrentProcessId() << 12)) +
                          (unsigned long)InterlockedIncrement(&s_nCounter) * 2654435761u;
        /* The mask leaves 24 bits, which is exactly six hex digits: 0x1A becomes "00001a". With
           the terminator that fills the 7 bytes. */
        snprintf(pszTemplate + n - 6, 7, "%06lx", u & 0xFFFFFFul);
        if (CreateDirectoryA(pszTemplate, NULL)) return pszTemplate;
        /* Only a name already taken is worth another try. */
        if (GetLastError() != ERROR_ALREADY_EXISTS) return NULL;
    }
    return NULL;
}

int setenv(const char* pszName, const char* pszValue, int bOverwrite) {
    if (!bOverwrite && getenv(pszName)) return 0;
    return _putenv_s(pszName, pszValue) == 0 ? 0 : -1;
}

/* On Windows an empty value removes the variable. */
int unsetenv(const char* pszName) { return _putenv_s(pszName, "") == 0 ? 0 : -1; }

void* dlopen(const char* pszPath, int nFlags) {
    (void)nFlags;
    return (void*)LoadLibraryA(pszPath);
}

void* dlsym(void* hModule, const char* pszName) { return (void*)GetProcAddress((HMODULE)hModule, pszName); }

/* FreeLibrary reports success as nonzero, dlclose as 0. */
int dlclose(void* hModule) { return FreeLibrary((HMODULE)hModule) ? 0 : -1; }

const char* dlerror(void) { return "LoadLibrary or GetProcAddress failed"; }

/* Sockets work from the start, as on POSIX. */
__attribute__((constructor)) static void StartSockets(void) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
}

#include <psapi.h>

struct rusage {
    long ru_maxrss;
};

int getrusage(int nWho, struct rusage* pUsage) {
    (void)nWho;
    PROCESS_MEMORY_COUNTERS counters;
    memset(pUsage, 0, sizeof(*pUsage));
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) return -1;
    /* Windows counts bytes, ru_maxrss KiB. */
    pUsage->ru_maxrss = (long)(counters.PeakWorkingSetSize / 1024);
    return 0;
}
