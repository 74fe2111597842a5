/*
 * Gives the calling thread a UTF-8 character locale while the object lives. uselocale works per
 * thread, so destroy it on the thread that created it.
 */
#include "os/Utf8Locale.h"

#include <clocale>
#include <initializer_list>
#include <locale.h>

Utf8Locale::Utf8Locale() {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
        const locale_t loc = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
        if (loc) {
            m_loc = loc;
            break;
        }
    }
    if (m_loc) m_old = ::uselocale(static_cast<locale_t>(m_loc));
}

Utf8Locale::~Utf8Locale() {
    if (!m_loc) return;
    ::uselocale(static_cast<locale_t>(m_old));
    ::freelocale(static_cast<locale_t>(m_loc));
}
