// The rule Windows itself and common downloaders apply to a file name before it goes to
// disk, so that the name can be created on Windows and names the file, not a device or a
// stream. Pure function, no I/O.
#pragma once
#include <string>

// Longest name kept, in UTF-16 units: Windows takes 255 per path element, and the engine
// adds up to ".tavre" and a number when it keeps existing files.
constexpr size_t kMaxWindowsNameUnits = 240;

// Each of < > : " / \ | ? * and each control character becomes '_'; trailing dots and
// spaces go; a device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, with any extension,
// in any case) gets a leading '_'; a longer name is cut to kMaxWindowsNameUnits, its
// extension kept. An empty result is "Unknown".
std::wstring WindowsFileName(const std::wstring& strName);
