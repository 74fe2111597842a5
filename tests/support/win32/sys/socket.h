/* Socket declarations for the tests' Windows build. */
#ifndef TAVRE_TEST_SYS_SOCKET_H
#define TAVRE_TEST_SYS_SOCKET_H
#include <winsock2.h>
#include <ws2tcpip.h>
#define SOCK_CLOEXEC 0
#endif
