// Thread naming and the apartment bracket around a worker body.
#pragma once
#include "tavre/tavre_com.h"
#include <string>

namespace Platform {

// Names the calling thread for debuggers (truncated to what the OS keeps).
void SetCurrentThreadName(const std::string& strName);

// No apartments on this platform: both succeed and do nothing. An implementation that has
// them returns E_FAIL from EnterApartment only when the apartment service cannot be found.
HRESULT EnterApartment();
void LeaveApartment();

}  // namespace Platform
