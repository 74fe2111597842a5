#include "Platform/Thread.h"

#include <pthread.h>

namespace Platform {

void SetCurrentThreadName(const std::string& strName) {
    if (strName.empty()) return;
    // The kernel keeps 15 characters and the terminator.
    pthread_setname_np(pthread_self(), strName.substr(0, 15).c_str());
}

HRESULT EnterApartment() { return S_OK; }

void LeaveApartment() {}

}  // namespace Platform
