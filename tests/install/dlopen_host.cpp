// A host that includes tavre.hpp but does not link the library: it loads it with dlopen
// and hands the CreateTAVRE it finds to the C++ layer.
//
//   dlopen_host PATH_TO_LIBTAVRE FOLDER
#include <tavre/tavre.hpp>

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    PFN_CreateTAVRE create = nullptr;
    void* sym = dlsym(lib, "CreateTAVRE");
    std::memcpy(&create, &sym, sizeof create);
    int rc = 1;
    {
        tavre::EventQueue events;
        tavre::Engine engine = tavre::Engine::Create(create);
        tavre::Event e;  // a command's round trip through the manager thread and the callback
        if (engine && SUCCEEDED(engine.Init(argv[2], events.AsCallback())) && SUCCEEDED(engine.StartTask(7)) &&
            events.Wait(e, std::chrono::seconds(30)) && e.event == EVT_START_RESULT && e.result == E_INVALIDARG)
            rc = 0;
    }  // the engine and its queue go before the library
    dlclose(lib);
    return rc;
}
