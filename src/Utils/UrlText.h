// Texts taken from URLs and response headers: reference resolution, names for files,
// credentials kept out of messages. Pure functions, no I/O.
#pragma once
#include <string>

// True when the text starts with a scheme ("x:" with x = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )):
// only then is a reference absolute.
bool HasUriScheme(const std::wstring& strRef);

// The reference resolved against an absolute base URL as RFC 3986 section 5.2 says
// (strict: a reference with a scheme is taken as it is, dot segments removed).
std::wstring ResolveUriReference(const std::wstring& strBase, const std::wstring& strRef);

// Percent-escapes decoded where the bytes form valid UTF-8; escapes of invalid
// sequences stay as written.
std::wstring PercentDecodeUtf8(const std::wstring& strText);

// The file name a Content-Disposition value carries: filename* (RFC 5987, UTF-8 or
// ISO-8859-1) before filename; empty when it names none.
std::wstring ContentDispositionFileName(const std::wstring& strValue);

// A name that is empty, "." or "..", or holds a path separator or a control character
// becomes "Unknown".
std::wstring SafeFileName(const std::wstring& strName);

// The URL with the password of its user information replaced by "***".
std::wstring MaskUrlPassword(const std::wstring& strUrl);
