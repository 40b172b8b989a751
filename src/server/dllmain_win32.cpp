// The DLL entry on Windows. The C++ static initialisers have run when process attach comes;
// the library's own start-up runs here, in the same order as on POSIX.
#include <windows.h>

#include "server/server.h"
#include "trace/trace.h"

static bool g_attached = false;

extern "C" BOOL WINAPI DllMain(HINSTANCE hInst, DWORD reason, LPVOID)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        RkStaticInit();
        g_attached = Rkcom::RkLibMain(hInst) != 0;
        // A failed start-up makes the load fail.
        return g_attached ? TRUE : FALSE;
    case DLL_PROCESS_DETACH:
        // Unregisters "ComServer" for the library instance and closes hLibMutex.
        if (g_attached) RkProcessDetach();
        g_attached = false;
        // On an unload the writer thread cannot end while the loader lock is held, and at
        // the process's end it is gone already: it is not waited for.
        RkTraceEnd(false);
        RkStaticRelease();
        return TRUE;
    default:
        return TRUE;
    }
}
