// MD5 through the system's cryptdll routines, loaded at run time.
#include "Platform/Md5.h"

#include <windows.h>

#include <cstring>

namespace Platform {

namespace {

// The context the routines work on: bit count, state, input buffer, then the digest
// that MD5Final leaves (104 bytes).
struct Md5Context {
    ULONG count[2];
    ULONG state[4];
    unsigned char input[64];
    unsigned char digest[16];
};
static_assert(sizeof(Md5Context) == 104, "the routines' context is 104 bytes");

using Md5InitFn = void(WINAPI*)(Md5Context*);
using Md5UpdateFn = void(WINAPI*)(Md5Context*, const unsigned char*, unsigned int);
using Md5FinalFn = void(WINAPI*)(Md5Context*);

struct Routines {
    Md5InitFn pfnInit = nullptr;
    Md5UpdateFn pfnUpdate = nullptr;
    Md5FinalFn pfnFinal = nullptr;
    bool Found() const { return pfnInit && pfnUpdate && pfnFinal; }
};

template <class Fn>
Fn Proc(HMODULE h, const char* pszName) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(h, pszName)));
}

// Loaded once and kept for the life of the process.
const Routines& GetRoutines() {
    static const Routines s_routines = [] {
        Routines r;
        HMODULE h = LoadLibraryW(L"Cryptdll.dll");
        if (!h) return r;
        r.pfnInit = Proc<Md5InitFn>(h, "MD5Init");
        r.pfnUpdate = Proc<Md5UpdateFn>(h, "MD5Update");
        r.pfnFinal = Proc<Md5FinalFn>(h, "MD5Final");
        return r;
    }();
    return s_routines;
}

}  // namespace

struct Md5::Impl {
    Md5Context ctx{};
    bool valid = false;
    bool finished = false;
};

Md5::Md5() : m_pImpl(std::make_unique<Impl>()) {
    const Routines& r = GetRoutines();
    if (!r.Found()) return;
    r.pfnInit(&m_pImpl->ctx);
    m_pImpl->valid = true;
}

Md5::~Md5() = default;

bool Md5::IsValid() const {
    return m_pImpl->valid;
}

void Md5::Update(const void* pData, size_t cbData) {
    if (!m_pImpl->valid || m_pImpl->finished || cbData == 0) return;
    const unsigned char* p = static_cast<const unsigned char*>(pData);
    // The routine takes a 32-bit length.
    while (cbData > 0) {
        const unsigned int cb = static_cast<unsigned int>(cbData > 0x40000000u ? 0x40000000u : cbData);
        GetRoutines().pfnUpdate(&m_pImpl->ctx, p, cb);
        p += cb;
        cbData -= cb;
    }
}

bool Md5::Final(uint8_t abDigest[16]) {
    if (!m_pImpl->valid || m_pImpl->finished) return false;
    m_pImpl->finished = true;
    GetRoutines().pfnFinal(&m_pImpl->ctx);
    std::memcpy(abDigest, m_pImpl->ctx.digest, 16);
    return true;
}

}  // namespace Platform
