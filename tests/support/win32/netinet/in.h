/* Socket declarations for the tests' Windows build. */
#ifndef TAVRE_TEST_NETINET_IN_H
#define TAVRE_TEST_NETINET_IN_H
#include <winsock2.h>
#include <ws2tcpip.h>
#endif
