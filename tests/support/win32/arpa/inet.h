/* Address text conversions for the tests' Windows build. */
#ifndef TAVRE_TEST_ARPA_INET_H
#define TAVRE_TEST_ARPA_INET_H
#include <winsock2.h>
#include <ws2tcpip.h>
#endif
