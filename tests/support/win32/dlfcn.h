/* The few dynamic-loading calls the host tests make, over LoadLibrary for their Windows
 * build, so the hosts load tavre.dll exactly as they load libtavre.so. */
#ifndef TAVRE_TEST_DLFCN_H
#define TAVRE_TEST_DLFCN_H
#define RTLD_NOW 2
#define RTLD_LOCAL 0
#ifdef __cplusplus
extern "C" {
#endif
void* dlopen(const char* pszPath, int nFlags);
void* dlsym(void* hModule, const char* pszName);
int dlclose(void* hModule);
const char* dlerror(void);
#ifdef __cplusplus
}
#endif
#endif
