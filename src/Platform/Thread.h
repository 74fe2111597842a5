// Thread naming and the apartment bracket around a worker body.
#pragma once
#include "tavre/tavre_com.h"
#include <string>

namespace Platform {

// Names the calling thread for debuggers (truncated to what the OS keeps).
void SetCurrentThreadName(const std::string& strName);

// No apartments on this platform: both succeed and do nothing.
HRESULT EnterApartment();
void LeaveApartment();

}  // namespace Platform
