// A host built against the installed package only.
#include <tavre/tavre.h>

int main() {
    void* pv = nullptr;
    if (CreateTAVRE(&pv) != S_OK || pv == nullptr) return 1;
    return static_cast<ITAVREngine*>(pv)->Release() == 0 ? 0 : 1;
}
