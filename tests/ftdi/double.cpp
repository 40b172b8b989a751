// A D2XX library that lacks one entry point (or none): every other call goes to our provider,
// and each is counted, so a test sees what the binding called. It never has our provider's
// own calls beyond D2XX.
#include <dlfcn.h>

#include <atomic>

#include "ftd2xx.h"

// C linkage keeps the names unmangled and default visibility exports them even in a build that
// hides symbols, so a lookup by plain name finds each one.
#define FTAPI extern "C" __attribute__((visibility("default")))

namespace {
// Atomic because calls may come from several threads at once. It is not reset, so a test compares
// readings taken before and after a step.
std::atomic<int> calls{0};

void *provider() {
    // Loaded once, on the first forwarded call. RTLD_LOCAL keeps the provider's symbols, which
    // bear the same names as the ones here, out of the global scope.
    static void *dl = dlopen(RKFTDI_PROVIDER, RTLD_NOW | RTLD_LOCAL);
    return dl;
}

template <class F>
F real(const char *name) {
    // Counts before the lookup and the forwarded call, so a call that then fails counts too.
    ++calls;
    return reinterpret_cast<F>(dlsym(provider(), name));
}
}  // namespace

// Calls that reached this library, of any entry point.
FTAPI int RkDoubleCalls() { return calls; }

#ifndef LEAVE_OUT_FT_ListDevices
// With the macro defined the symbol is not exported at all, and a listing through this library
// then reports 0 devices.
FTAPI FT_STATUS WINAPI FT_ListDevices(PVOID a, PVOID b, DWORD f) {
    return real<PFN_FT_ListDevices>("FT_ListDevices")(a, b, f);
}
#endif
FTAPI BOOL WINAPI FT_W32_WriteFile(FT_HANDLE h, LPVOID p, DWORD n, LPDWORD w, LPOVERLAPPED o) {
    return real<PFN_FT_W32_WriteFile>("FT_W32_WriteFile")(h, p, n, w, o);
}
FTAPI BOOL WINAPI FT_W32_GetOverlappedResult(FT_HANDLE h, LPOVERLAPPED o, LPDWORD n, BOOL w) {
    return real<PFN_FT_W32_GetOverlappedResult>("FT_W32_GetOverlappedResult")(h, o, n, w);
}
FTAPI BOOL WINAPI FT_W32_ReadFile(FT_HANDLE h, LPVOID p, DWORD n, LPDWORD r, LPOVERLAPPED o) {
    return real<PFN_FT_W32_ReadFile>("FT_W32_ReadFile")(h, p, n, r, o);
}
FTAPI BOOL WINAPI FT_W32_ClearCommError(FT_HANDLE h, LPDWORD e, FTCOMSTAT *s) {
    return real<PFN_FT_W32_ClearCommError>("FT_W32_ClearCommError")(h, e, s);
}
FTAPI BOOL WINAPI FT_W32_SetCommMask(FT_HANDLE h, ULONG m) {
    return real<PFN_FT_W32_SetCommMask>("FT_W32_SetCommMask")(h, m);
}
FTAPI BOOL WINAPI FT_W32_WaitCommEvent(FT_HANDLE h, ULONG *m, LPOVERLAPPED o) {
    return real<PFN_FT_W32_WaitCommEvent>("FT_W32_WaitCommEvent")(h, m, o);
}
FTAPI DWORD WINAPI FT_W32_GetLastError(FT_HANDLE h) { return real<PFN_FT_W32_GetLastError>("FT_W32_GetLastError")(h); }
// The provider's handle goes back unwrapped, so the other functions can pass it straight on.
FTAPI FT_HANDLE WINAPI FT_W32_CreateFile(LPCSTR n, DWORD a, DWORD s, LPSECURITY_ATTRIBUTES sa, DWORD c, DWORD f,
                                         HANDLE t) {
    return real<PFN_FT_W32_CreateFile>("FT_W32_CreateFile")(n, a, s, sa, c, f, t);
}
FTAPI FT_STATUS WINAPI FT_SetLatencyTimer(FT_HANDLE h, UCHAR l) {
    return real<PFN_FT_SetLatencyTimer>("FT_SetLatencyTimer")(h, l);
}
FTAPI BOOL WINAPI FT_W32_GetCommState(FT_HANDLE h, FTDCB *d) {
    return real<PFN_FT_W32_GetCommState>("FT_W32_GetCommState")(h, d);
}
FTAPI BOOL WINAPI FT_W32_SetCommState(FT_HANDLE h, FTDCB *d) {
    return real<PFN_FT_W32_SetCommState>("FT_W32_SetCommState")(h, d);
}
#ifndef LEAVE_OUT_FT_W32_SetCommTimeouts
// Without this one a listing still works, but opening a port fails before any call gets here.
FTAPI BOOL WINAPI FT_W32_SetCommTimeouts(FT_HANDLE h, FTTIMEOUTS *t) {
    return real<PFN_FT_W32_SetCommTimeouts>("FT_W32_SetCommTimeouts")(h, t);
}
#endif
FTAPI BOOL WINAPI FT_W32_CloseHandle(FT_HANDLE h) { return real<PFN_FT_W32_CloseHandle>("FT_W32_CloseHandle")(h); }
