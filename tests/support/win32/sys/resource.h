/* The peak memory figure the tests read, for their Windows build (the peak working set). */
#ifndef TAVRE_TEST_SYS_RESOURCE_H
#define TAVRE_TEST_SYS_RESOURCE_H
#define RUSAGE_SELF 0
struct rusage {
    long ru_maxrss; /* KiB */
};
#ifdef __cplusplus
extern "C" {
#endif
int getrusage(int nWho, struct rusage* pUsage);
#ifdef __cplusplus
}
#endif
#endif
