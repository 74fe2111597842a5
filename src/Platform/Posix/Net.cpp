// Connected state, A lookup and ICMP echo (being written).
#include "Platform/Net.h"

namespace Platform {

bool Services::IsConnected() { return true; }
bool Services::ResolveIPv4(const std::string&) { return false; }
PingResult Services::Ping(uint32_t, const void*, uint32_t, uint32_t) {
    PingResult r;
    r.dwError = IP_REQ_TIMED_OUT;
    return r;
}
bool ParseIPv4(const std::string&, uint32_t*) { return false; }

}  // namespace Platform
