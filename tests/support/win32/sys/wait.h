/* The exit status of a program run through popen, for the tests' Windows build (_pclose
 * returns the program's exit code itself). */
#ifndef TAVRE_TEST_SYS_WAIT_H
#define TAVRE_TEST_SYS_WAIT_H
#define WIFEXITED(status) ((status) != -1)
#define WEXITSTATUS(status) (status)
#endif
