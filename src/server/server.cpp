// Library start-up, the port windows and their threads, the window procedure.
#include "server/server.h"

#include <process.h>
#include <string.h>

#include <new>

#include "rkuiext.h"
#include "protocol/framed.h"
#include "protocol/notify.h"
#include "rkcomi.h"
#include "server/boost.h"
#include "server/registry.h"
#include "transport/transport.h"

HINSTANCE hInstLib = nullptr;
HANDLE hLibMutex = nullptr;

static const char kClassName[] = "ComServer";

// Two numbers of the port messages' range that nothing sends: the window answers 0 to them,
// not the default procedure.
#define RKM_RESERVED_LOW (WM_USER + 55)
#define RKM_RESERVED_HIGH (WM_USER + 65)

// ---- start-up and shut-down ---------------------------------------------------------

void RkStaticInit() {
    PortRegistryClear();
    RkTransportsStartup();
}

void RkStaticRelease() {
    RkTransportsRelease();
    PortRegistryClear();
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

    RkBoostReadSetting();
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

    // Messages sent during creation arrive before a record is registered, so FindComServer gives
    // null and the window procedure falls back to its defaults.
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
        // The record was never registered, so WM_NCDESTROY finds none and does not delete it a
        // second time.
        DestroyWindow(hWnd);
        return nullptr;
    }
    return hWnd;
}

HWND WINAPI CreateCommServerWindow(HINSTANCE hInstHost, const ComServerParams *params) {
    return CreatePort(hInstHost, params, FALSE);
}

namespace {
// Lives on the stack of RkCreateComWnd, which waits for hStarted before it returns.
struct ComWndStart {
    HWND hWnd;
    HANDLE hStarted;
};
}  // namespace

static unsigned __stdcall ComWndThread(void *arg) {
    auto *start = static_cast<ComWndStart *>(arg);
    if (!start || !start->hStarted) return 1;
    // The window must be created here, not by the requester, because Windows delivers its messages
    // to the creating thread.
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

// Returns 1 once the thread has run, even if the window could not be made: then *phWnd is null
// while *phThread is still set. The thread handle is the caller's to close.
int RkCreateComWnd(HWND *phWnd, HANDLE *phThread) {
    if (!phWnd || !phThread) return 0;
    *phWnd = nullptr;
    *phThread = nullptr;
    ComWndStart start{nullptr, CreateEventA(nullptr, FALSE, FALSE, nullptr)};
    if (!start.hStarted) return 0;
    unsigned tid;
    // Starts suspended so that the priority is in place before the thread runs its first
    // instruction.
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
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFF000 to 0x00001000 is
    // 8192 ms. With the default time-out of 3000 the limit is 6000, so that silence is reported.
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
        if (COMSERVER *pcs = FindComServer(hWnd); pcs && pcs->csRx.TryEnter()) {
            FramedGapCheck(pcs);
            pcs->csRx.Leave();
        }
        return 0;
    case RKUIEXT_WM_USERABORT:
        // The cancel dialog's button, also for an open waiting on another thread.
        if (COMSERVER *pcs = FindComServer(hWnd)) pcs->pTransport->OnUserAbort();
        return 0;
    case RKM_RESERVED_LOW:
    case RKM_RESERVED_HIGH:
        return 0;
    case CSM_CHECK_TIMEOUT:
        if (COMSERVER *pcs = FindComServer(hWnd)) CheckTimeOut(pcs);
        return 0;
    case CSM_GET_PORTNO: {
        COMSERVER *pcs = FindComServer(hWnd);
        return pcs ? pcs->wPortNo : RK_NO_PORTNO;
    }
    case CSM_RX_CHARS: {
        COMSERVER *pcs = FindComServer(hWnd);
        if (!pcs || !pcs->fOpen || !pcs->pfnReceive) return 0;
        if (!pcs->csRx.TryEnter()) {
            // Another thread has the receive state (a poll, a frame being written): it
            // announces again when it lets go. Asked once more in case it just did.
            pcs->fRxMissed = TRUE;
            if (!pcs->csRx.TryEnter()) return 0;
        }
        pcs->fRxMissed = FALSE;
        pcs->pfnReceive(pcs);
        pcs->csRx.Leave();
        return 0;
    }
    default:
        return DefWindowProcA(hWnd, msg, wParam, lParam);
    }
}
