// Library start-up, the port windows and their threads, the port registry.
#include "server/server.h"

#include <process.h>
#include <stdlib.h>
#include <string.h>

#include <new>


#include "rkuiext.h"
#include "protocol/framed.h"
#include "protocol/notify.h"
#include "rkcomi.h"
#include "transport/transport.h"
#include "util/lock.h"
#include "util/regvalue.h"

HINSTANCE hInstLib = nullptr;
int nBoostPrio = THREAD_PRIORITY_TIME_CRITICAL;
HANDLE hLibMutex = nullptr;

static const char kClassName[] = "ComServer";

// ---- port registry ------------------------------------------------------------------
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

static void PortRegistryRelease() {
    RkGuard lk(RegLock());
    free(g_regWnd);
    free(g_regRec);
    g_regWnd = nullptr;
    g_regRec = nullptr;
    g_regCount = 0;
}

// ---- start-up and shut-down ---------------------------------------------------------

void RkStaticInit() {
    PortRegistryRelease();  // empty registry
    RkTransportsStartup();
}

void RkStaticRelease() {
    RkTransportsRelease();
    PortRegistryRelease();
}

static bool ReadPrioSetting(int *value) {
    *value = 0;
    DWORD v = 0;
    bool found = RkReadSettingDword("Prio", &v);
    if (found) {
        *value = static_cast<int>(v);
        RkDebugOut("Prio %d\n", *value);
    }
    return found;
}

namespace Rkcom {
int RkLibMain(HINSTANCE hInst) {
    if (hInstLib) return 1;
    hInstLib = hInst;

    WNDCLASSA wc{};
    wc.style = CS_VREDRAW | CS_HREDRAW | CS_NOCLOSE | CS_GLOBALCLASS;
    wc.lpfnWndProc = ComServerWndProc;
    wc.hInstance = hInst;
    wc.hIcon = LoadIconA(hInst, "CommServ");
    wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kClassName;
    if (!RegisterClassA(&wc)) {
        RkDebugOut2(1, "RegisterClass failed\n");
        return 0;
    }

    int prio;
    if (ReadPrioSetting(&prio) && prio >= THREAD_PRIORITY_LOWEST && prio <= THREAD_PRIORITY_HIGHEST)
        nBoostPrio = prio;
    RkDebugOut("Rkcom::RkLibMain Boost %d\n", nBoostPrio);

    hLibMutex = CreateMutexA(nullptr, FALSE, nullptr);
    return 1;
}
}  // namespace Rkcom

void RkProcessDetach() {
    UnregisterClassA(kClassName, hInstLib);
    if (hLibMutex) CloseHandle(hLibMutex);
    hLibMutex = nullptr;
}

// ---- port windows -------------------------------------------------------------------

static HWND CreatePort(HINSTANCE hInstHost, const ComServerParams *params, BOOL ownThread) {
    char title[96];
    if (LoadStringA(hInstHost, 708, title, sizeof title) <= 0) strcpy(title, "COMx:");

    HWND hWnd = CreateWindowExA(0, kClassName, title, WS_POPUP | WS_DISABLED | WS_DLGFRAME | WS_SYSMENU,
                                CW_USEDEFAULT, CW_USEDEFAULT, 300, 200, nullptr, nullptr, hInstLib, nullptr);
    if (!hWnd) return nullptr;
    ShowWindow(hWnd, SW_HIDE);

    COMSERVER *pcs = new (std::nothrow) COMSERVER;
    if (!pcs || !pcs->pTransport) {
        // Without a record the window would be a port no call can find.
        delete pcs;
        DestroyWindow(hWnd);
        return nullptr;
    }
    pcs->hWndPort = hWnd;
    pcs->hInstHost = hInstHost;
    pcs->hWndClient = params ? params->hWndClient : nullptr;
    pcs->pfnIsComplete = params ? params->pfnIsComplete : nullptr;
    pcs->dwOwnerThreadId = GetCurrentThreadId();
    pcs->fOwnThread = ownThread;

    if (!PortRegistryAppend(hWnd, pcs)) {
        // An unregistered port could never be found or used; fail instead.
        delete pcs;
        DestroyWindow(hWnd);
        return nullptr;
    }
    return hWnd;
}

HWND WINAPI CreateCommServerWindow(HINSTANCE hInstHost, const ComServerParams *params) {
    return CreatePort(hInstHost, params, FALSE);
}

namespace {
struct ComWndStart {
    HWND hWnd;
    HANDLE hStarted;
};
}  // namespace

static unsigned __stdcall ComWndThread(void *arg) {
    auto *start = static_cast<ComWndStart *>(arg);
    if (!start || !start->hStarted) return 1;
    HWND hWnd = CreatePort(hInstLib, nullptr, TRUE);
    start->hWnd = hWnd;
    SetEvent(start->hStarted);  // the block is not touched after this
    if (!hWnd) return 0;
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return 0;
}

int RkCreateComWnd(HWND *phWnd, HANDLE *phThread) {
    if (!phWnd || !phThread) return 0;
    *phWnd = nullptr;
    *phThread = nullptr;
    ComWndStart start{nullptr, CreateEventA(nullptr, FALSE, FALSE, nullptr)};
    if (!start.hStarted) return 0;
    unsigned tid;
    HANDLE hThread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, ComWndThread, &start, CREATE_SUSPENDED, &tid));
    if (!hThread) {
        // Nothing will ever set the event.
        CloseHandle(start.hStarted);
        return 0;
    }
    *phThread = hThread;
    SetThreadPriority(hThread, THREAD_PRIORITY_TIME_CRITICAL);
    ResumeThread(hThread);
    WaitForSingleObject(start.hStarted, INFINITE);
    *phWnd = start.hWnd;
    CloseHandle(start.hStarted);
    return 1;
}

// ---- the window procedure -----------------------------------------------------------

static void CheckTimeOut(COMSERVER *pcs) {
    DWORD now = GetTickCount();
    if (now - pcs->dwLastRxTick.load() > 2u * pcs->wPollTimeOut)
        NotifyClient(pcs, pcs->hWndClient, CSM_TIMEOUT, 0, 0);
}

LRESULT CALLBACK ComServerWndProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_NCDESTROY: {
        COMSERVER *pcs = FindComServer(hWnd);
        if (!pcs) return DefWindowProcA(hWnd, msg, wParam, lParam);
        RkDebugOut("Quit %08lx\n", static_cast<unsigned long>(pcs->dwOwnerThreadId));
        // Synchronous requests on other threads hold the record: they see it going, end
        // within a slice of their wait, and let go of it.
        pcs->fClosing = TRUE;
        while (pcs->nInRequest.load() > 0) Sleep(20);
        // Only a port's own thread is ended; a host's thread keeps its message loop.
        if (pcs->fOwnThread) PostThreadMessageA(pcs->dwOwnerThreadId, WM_QUIT, 0, 0);
        LRESULT r = DefWindowProcA(hWnd, msg, wParam, lParam);
        pcs->pTransport->Close();
        PortRegistryRemove(hWnd);
        delete pcs;
        return r;
    }
    case CSM_INITCOMM:
        return InitComm(hWnd, reinterpret_cast<RkComSettings *>(lParam), LOWORD(wParam));
    case CSM_EXITCOMM:
        return ExitComm(hWnd);
    case CSM_SEND_BLOCK:
        if (COMSERVER *pcs = FindComServer(hWnd)) SendAskedBlock(pcs, LOWORD(wParam));
        return 0;
    case RKM_FRAME_CHECK:
        if (COMSERVER *pcs = FindComServer(hWnd); pcs && TryEnterCriticalSection(&pcs->csRx)) {
            FramedGapCheck(pcs);
            LeaveCriticalSection(&pcs->csRx);
        }
        return 0;
    case RKUIEXT_WM_USERABORT:
        // The cancel dialog's button, also for an open waiting on another thread.
        if (COMSERVER *pcs = FindComServer(hWnd))
            pcs->pTransport->OnUserAbort();
        return 0;
    case WM_USER + 55:
    case WM_USER + 65:
        return 0;
    case CSM_CHECK_TIMEOUT:
        if (COMSERVER *pcs = FindComServer(hWnd)) CheckTimeOut(pcs);
        return 0;
    case CSM_GET_PORTNO: {
        COMSERVER *pcs = FindComServer(hWnd);
        return pcs ? pcs->wPortNo : 0xFFFF;
    }
    case CSM_RX_CHARS: {
        COMSERVER *pcs = FindComServer(hWnd);
        if (!pcs || !pcs->fOpen || !pcs->pfnReceive) return 0;
        if (!TryEnterCriticalSection(&pcs->csRx)) {
            // Another thread has the receive state (a poll, a frame being written): it
            // announces again when it lets go. Asked once more in case it just did.
            pcs->fRxMissed = TRUE;
            if (!TryEnterCriticalSection(&pcs->csRx)) return 0;
        }
        pcs->fRxMissed = FALSE;
        pcs->pfnReceive(pcs);
        LeaveCriticalSection(&pcs->csRx);
        return 0;
    }
    default:
        return DefWindowProcA(hWnd, msg, wParam, lParam);
    }
}

// ---- priority boost -----------------------------------------------------------------

int BoostThreadPriority(HANDLE hThread) {
    int prio = GetThreadPriority(hThread);
    if (nBoostPrio > prio) SetThreadPriority(hThread, nBoostPrio);
    return prio;
}

void RestoreThreadPriority(HANDLE hThread, int prio) { SetThreadPriority(hThread, prio); }
