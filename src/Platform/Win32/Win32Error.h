// Windows error codes to the layer's portable error values, in one place.
#pragma once
#include <windows.h>

namespace Platform {

// The <cerrno> number that stands for a GetLastError() code (EIO for one without a match).
int ErrnoFromWin32(DWORD dwError);
inline int LastErrno() { return ErrnoFromWin32(GetLastError()); }

}  // namespace Platform
