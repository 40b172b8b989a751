// Process attach and detach on POSIX: run when the shared library is loaded and
// unloaded, in the order a Windows loader gives the DLL entry.
#include <dlfcn.h>

#include "server/server.h"
#include "trace/trace.h"

static bool g_attached = false;

__attribute__((constructor)) static void RkcomAttach() {
    RkStaticInit();
    // The module handle is the library's load address, as on Windows.
    Dl_info info{};
    static const int anchor = 0;
    HINSTANCE self = nullptr;
    if (dladdr(&anchor, &info) && info.dli_fbase) self = static_cast<HINSTANCE>(info.dli_fbase);
    g_attached = Rkcom::RkLibMain(self) != 0;
}

__attribute__((destructor)) static void RkcomDetach() {
    if (g_attached) RkProcessDetach();
    RkTraceEnd(true);
    RkStaticRelease();
}
