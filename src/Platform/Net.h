// Connected state, A-record lookup and ICMP echo, through the services object.
#pragma once
#include "Services.h"
#include <string>

namespace Platform {

// Echo reply statuses and error codes, as the engine tells them apart.
constexpr uint32_t PING_SUCCESS = 0;
constexpr uint32_t PING_BUF_TOO_SMALL = 11001;
constexpr uint32_t PING_DEST_NET_UNREACHABLE = 11002;
constexpr uint32_t PING_DEST_HOST_UNREACHABLE = 11003;
constexpr uint32_t PING_REQ_TIMED_OUT = 11010;

inline bool IsConnected() { return GetServices().IsConnected(); }
inline bool ResolveIPv4(const std::string& strHost) { return GetServices().ResolveIPv4(strHost); }
inline bool ResolveHost(const std::string& strHost) { return GetServices().ResolveHost(strHost); }

// Dotted-decimal text to an IPv4 address in network order; false when it is not one.
bool ParseIPv4(const std::string& strAddress, uint32_t* pdwAddress);

}  // namespace Platform
