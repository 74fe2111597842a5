/* POSIX calls the tests use, for their Windows build (included ahead of every test
 * source). Declared here without <windows.h>, so hosts keep their own COM types. */
#ifndef TAVRE_TEST_SHIM_H
#define TAVRE_TEST_SHIM_H
#ifdef _WIN32
#ifdef __cplusplus
extern "C" {
#endif
/* A new folder named after the template's trailing XXXXXX. */
char* mkdtemp(char* pszTemplate);
int setenv(const char* pszName, const char* pszValue, int bOverwrite);
int unsetenv(const char* pszName);
#ifdef __cplusplus
}
#endif
#endif
#endif
