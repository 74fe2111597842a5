// While one lives, the calling thread reads and writes characters as UTF-8: libidn2
// takes a host name in the locale's encoding, and the command line is UTF-8. Where the
// system converts host names by other means, it does nothing.
#pragma once

class Utf8Locale {
public:
    Utf8Locale();
    ~Utf8Locale();
    Utf8Locale(const Utf8Locale&) = delete;
    Utf8Locale& operator=(const Utf8Locale&) = delete;

private:
    void* m_loc = nullptr;  // the UTF-8 locale made for this object
    void* m_old = nullptr;  // the thread's locale before
};
