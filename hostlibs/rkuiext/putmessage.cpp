// PutMessage: the host's message text with its code, shown in a modeless message
// window so that the caller (an open that just failed) returns at once.
#include "internal.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace {

std::mutex g_hookLock;
RkPutMessageHookFn g_hook = nullptr;
void *g_hookCtx = nullptr;

}  // namespace

extern "C" RKUIEXT_API int __cdecl PutMessage(HINSTANCE hInst, HWND hOwner, UINT id, UINT style, int code)
{
    DWORD lastError = GetLastError();
    std::string text;
    try {
        char buf[1024];
        int n = LoadStringA(hInst, id, buf, sizeof buf);
        char tail[64];
        if (n > 0) {
            std::snprintf(tail, sizeof tail, " (code %d)", code);
            text.assign(buf, static_cast<size_t>(n));
            text += tail;
        } else {
            std::snprintf(tail, sizeof tail, "Message %u (code %d)", id, code);
            text = tail;
        }
    } catch (...) {
        SetLastError(lastError);
        return 0;
    }

    RkDebugOut("PutMessage %u: %s\n", id, text.c_str());
    {
        std::lock_guard<std::mutex> lk(g_hookLock);
        if (g_hook)
            g_hook(g_hookCtx, hInst, id, style, code, text.c_str());
    }
    HWND wnd = rkui::MessageWindowCreate(hOwner, style, text.c_str());
    // The caller reports its own failure next; what it reads must be its own.
    SetLastError(lastError);
    return wnd ? 1 : 0;
}

extern "C" RKUIEXT_API void __cdecl RkPutMessageSetHook(RkPutMessageHookFn fn, void *ctx)
{
    std::lock_guard<std::mutex> lk(g_hookLock);
    g_hook = fn;
    g_hookCtx = fn ? ctx : nullptr;
}
