// The port registry: every port window with its record, in the order they were made.
#include "server/registry.h"

#include <stdlib.h>
#include <string.h>

#include "rkcomi.h"
#include "util/lock.h"

// Two parallel arrays grown and shrunk by one entry. Ports are created, destroyed and
// looked up on different threads, so every access holds the registry lock.
namespace {
// Constructed before any port can exist: the library's start-up empties the registry.
RkLock &RegLock() {
    static RkLock lock;
    return lock;
}
HWND *g_regWnd = nullptr;
COMSERVER **g_regRec = nullptr;
int g_regCount = 0;
}  // namespace

bool PortRegistryAppend(HWND hWnd, COMSERVER *pcs) {
    RkGuard lk(RegLock());
    auto *w = static_cast<HWND *>(realloc(g_regWnd, sizeof(HWND) * (g_regCount + 1)));
    if (!w) return false;
    g_regWnd = w;
    auto *r = static_cast<COMSERVER **>(realloc(g_regRec, sizeof(COMSERVER *) * (g_regCount + 1)));
    if (!r) return false;
    g_regRec = r;
    g_regWnd[g_regCount] = hWnd;
    g_regRec[g_regCount] = pcs;
    ++g_regCount;
    return true;
}

void PortRegistryRemove(HWND hWnd) {
    RkGuard lk(RegLock());
    int i = 0;
    while (i < g_regCount && g_regWnd[i] != hWnd) ++i;
    if (i == g_regCount) return;
    if (i < g_regCount - 1) {
        memmove(&g_regWnd[i], &g_regWnd[i + 1], sizeof(HWND) * (g_regCount - 1 - i));
        memmove(&g_regRec[i], &g_regRec[i + 1], sizeof(COMSERVER *) * (g_regCount - 1 - i));
    }
    if (g_regCount == 1) {
        free(g_regWnd);
        free(g_regRec);
        g_regWnd = nullptr;
        g_regRec = nullptr;
    } else {
        // A failed shrink keeps the larger block, which stays valid.
        if (auto *w = static_cast<HWND *>(realloc(g_regWnd, sizeof(HWND) * (g_regCount - 1)))) g_regWnd = w;
        if (auto *r = static_cast<COMSERVER **>(realloc(g_regRec, sizeof(COMSERVER *) * (g_regCount - 1)))) g_regRec = r;
    }
    --g_regCount;
}

int PortRegistryCount() {
    RkGuard lk(RegLock());
    return g_regCount;
}

COMSERVER *FindComServer(HWND hWnd) {
    if (!hWnd) return nullptr;
    RkGuard lk(RegLock());
    for (int i = 0; i < g_regCount; ++i)
        if (g_regWnd[i] == hWnd) return g_regRec[i];
    return nullptr;
}

HWND PortRegistryFindPortNo(BYTE portNo) {
    RkGuard lk(RegLock());
    for (int i = 0; i < g_regCount; ++i)
        if (g_regRec[i]->wPortNo == portNo) return g_regWnd[i];
    return nullptr;
}

HWND PortRegistryFindIf(bool (*match)(COMSERVER *pcs, void *ctx), void *ctx) {
    RkGuard lk(RegLock());
    for (int i = 0; i < g_regCount; ++i)
        if (match(g_regRec[i], ctx)) return g_regWnd[i];
    return nullptr;
}

void PortRegistryClear() {
    RkGuard lk(RegLock());
    free(g_regWnd);
    free(g_regRec);
    g_regWnd = nullptr;
    g_regRec = nullptr;
    g_regCount = 0;
}
