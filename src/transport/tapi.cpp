// The modem transport.
#include "transport/tapi.h"

#include "rktapi.h"
#include "rkuiext.h"
#include "protocol/notify.h"
#include "rkcomi.h"
#include "server/registry.h"
#include "util/regvalue.h"

// The cancel dialog's texts: (string id, control id, size), ended by ids 0.
static const WORD UserAbortTexts[] = {721, 0xFFFF, 64, 702, IDCANCEL, 64, 0, 0, 64};

// A write that makes no progress for this long is given up: the call is gone.
static const DWORD kWriteBound = 10000;

static DWORD TapiWatch(RkWatch &w);

DWORD RkTapiConnectWait() {
    DWORD v = 0, type = 0;
    return RkReadSettingDword("tapiwait", &v, &type) && type == REG_DWORD ? v : 30000;
}

TRANSPORTTAPI::TRANSPORTTAPI(COMSERVER *pcs)
    : pComServer(pcs), hConnectEvent(CreateEventA(nullptr, FALSE, FALSE, nullptr)), io(pcs) {}

TRANSPORTTAPI::~TRANSPORTTAPI() {
    *gone = true;
    if (hConnectEvent) CloseHandle(hConnectEvent);
}

WORD TRANSPORTTAPI::Hangup() {
    if (!fCall.exchange(false)) return 0;  // nothing of this port's to hang up
    return static_cast<WORD>(HangupCall());
}

WORD TRANSPORTTAPI::Open(const RkComLine *, WORD fSilent) {
    COMSERVER *pcs = pComServer;
    if (fSilent) return 0;
    if (!hConnectEvent || !InitializeTAPI(0)) return RK_OPEN_FAILED;
    // Armed before dialling: a call that connects or fails at once must not be missed.
    nConnect = 0;
    ResetEvent(hConnectEvent);
    if (!DialCall(TapiStartStopComm, pcs->hWndPort)) return RK_OPEN_FAILED;
    fCall = true;
    UserAbort(hInstLib, pcs->hWndPort, GetLastActivePopup(GetActiveWindow()), 1, UserAbortTexts);

    const std::shared_ptr<std::atomic<bool>> destroyed = gone;
    const DWORD wait = RkTapiConnectWait();
    const DWORD t0 = GetTickCount();
    bool ended = false, cancelled = false;
    while (!ended && !cancelled) {
        DWORD elapsed = GetTickCount() - t0;
        if (elapsed >= wait) break;
        MSG msg;
        if (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            cancelled = msg.message == RKUIEXT_WM_USERABORT;
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
            // The port went with that message; its close has hung the call up.
            if (*destroyed) return RK_OPEN_FAILED;
            continue;
        }
        if (MsgWaitForMultipleObjects(1, &hConnectEvent, FALSE, wait - elapsed, QS_ALLINPUT) == WAIT_OBJECT_0)
            ended = true;
    }
    // The cancel of a port whose window runs on another thread arrives through CallEnded.
    if (nConnect == 1 && !cancelled) return 0;
    if (!cancelled && nConnect != -2) UserAbort(nullptr, nullptr, nullptr, 0, nullptr);
    RkDebugOut("TAPI: no connection (%s)\n", cancelled || nConnect == -2 ? "cancelled" : ended ? "call ended" : "time-out");
    Hangup();
    return RK_OPEN_FAILED;
}

WORD TRANSPORTTAPI::Close() {
    WORD r = Hangup();
    // An open still waiting on another thread: the call it waits for is gone.
    CallEnded();
    // A TAPI library that did not hand the line back leaves it to us: it is not left open.
    if (pComServer->fOpen) StopLine();
    return r;
}

void TRANSPORTTAPI::CallEnded() {
    int expected = 0;
    if (nConnect.compare_exchange_strong(expected, -1)) SetEvent(hConnectEvent);
}

void TRANSPORTTAPI::OnUserAbort() {
    int expected = 0;
    if (nConnect.compare_exchange_strong(expected, -2)) SetEvent(hConnectEvent);
}

// A start that fails closes the line it was given: the TAPI library gave it up with the
// call, whatever the answer.
void TRANSPORTTAPI::StartFailed() {
    COMSERVER *pcs = pComServer;
    pcs->fOpen = 0;
    io.CloseEvents();
    CloseHandle(pcs->hComm);
    pcs->hComm = INVALID_HANDLE_VALUE;
    CallEnded();
}

int TRANSPORTTAPI::StartLine() {
    COMSERVER *pcs = pComServer;
    UserAbort(nullptr, nullptr, nullptr, 0, nullptr);
    if (!io.OpenEvents()) {
        StartFailed();
        return -1;
    }
    io.Drop();
    COMMTIMEOUTS cto{250, 0, 0, 0, 0};
    SetCommTimeouts(pcs->hComm, &cto);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (GetCommState(pcs->hComm, &dcb)) {
        dcb.fAbortOnError = 0;
        SetCommState(pcs->hComm, &dcb);
    }
    // A line that shows no carrier now has no carrier detect to go by (a cable without it).
    DWORD ms = 0;
    fCarrierLost = false;
    fCarrierWatched = GetCommModemStatus(pcs->hComm, &ms) && (ms & MS_RLSD_ON);
    pcs->fOpen = 1;
    pcs->watcher.HoldLineInPolls(true);
    if (!pcs->watcher.Start(pcs, TapiWatch, this, THREAD_PRIORITY_NORMAL)) {
        StartFailed();
        return -1;
    }
    nConnect = 1;
    SetEvent(hConnectEvent);
    return 0;
}

// After a carrier loss the modem is in command mode: what would be written is link data that
// it would take for commands (a block may hold "ATD..."), and what it says ("NO CARRIER") is
// no answer. Reads and writes fail from then on, and a pending request fails (CSM_TIMEOUT).
bool TRANSPORTTAPI::CarrierGone() {
    if (!fCarrierWatched) return false;
    if (fCarrierLost) return true;
    DWORD ms = 0;
    COMSERVER *pcs = pComServer;
    if (!GetCommModemStatus(pcs->hComm, &ms) || (ms & MS_RLSD_ON)) return false;
    if (fCarrierLost.exchange(true)) return true;
    RkDebugOut("TAPI: carrier lost\n");
    PurgeComm(pcs->hComm, PURGE_RXCLEAR);
    NotifyClient(pcs, pcs->hWndClient, CSM_TIMEOUT, 0, 0);
    return true;
}

int TRANSPORTTAPI::StopLine() {
    return RkCloseLine(pComServer, io, nullptr) ? 1 : 0;
}

static void WriteFailed(DWORD err) {
    if (err == ERROR_INVALID_HANDLE)
        OutputDebugStringA("ERROR_INVALID_HANDLE, Likely that the Service Provider has closed the port.\n");
    else
        OutputDebugStringA("Closing TAPI\n");
}

LONG TRANSPORTTAPI::Write(HANDLE h, const void *data, DWORD cb) {
    COMSERVER *pcs = pComServer;
    const BYTE *p = static_cast<const BYTE *>(data);
    DWORD left = cb;
    do {
        bool known = fCarrierLost;
        if (CarrierGone()) {
            // A request that writes after the loss fails at once, not after its time-out.
            if (known && (pcs->wFlags & COMF_SYNC)) NotifyClient(pcs, pcs->hWndClient, CSM_TIMEOUT, 0, 0);
            return 0;
        }
        DWORD n = 0;
        if (pcs->ovWrite.hEvent) ResetEvent(pcs->ovWrite.hEvent);
        if (!WriteFile(h, p, left, &n, &pcs->ovWrite)) {
            DWORD err = GetLastError();
            if (err != ERROR_IO_PENDING) {
                WriteFailed(err);
                return 0;
            }
            if (WaitForSingleObject(pcs->ovWrite.hEvent, kWriteBound) != WAIT_OBJECT_0) {
                // The OVERLAPPED is reused by the next write: end this one first.
                CancelIo(h);
                GetOverlappedResult(h, &pcs->ovWrite, &n, TRUE);
                RkDebugOut("TAPI: write not taken within %lu ms\n", static_cast<unsigned long>(kWriteBound));
                return 0;
            }
            if (!GetOverlappedResult(h, &pcs->ovWrite, &n, TRUE)) {
                WriteFailed(GetLastError());
                return 0;
            }
        }
        if (n == 0 && left) return 0;  // the line takes nothing: do not loop forever
        p += n;
        left -= n;
    } while (left > 0);
    return static_cast<LONG>(cb);
}

LONG TRANSPORTTAPI::Read(HANDLE h, void *buf, DWORD cb) {
    if (CarrierGone()) return 0;
    LONG n = io.Read(h, buf, cb, 3000);
    // The carrier goes before the modem says so: bytes read after that are its words.
    return CarrierGone() ? 0 : n;
}

DWORD TRANSPORTTAPI::GetInQueue(const COMSTAT *cs) { return fCarrierLost ? 0 : io.InQueue(cs); }

void TRANSPORTTAPI::OnFlush() { io.Drop(); }

void TRANSPORTTAPI::WaitForInput(DWORD ms) {
    // Nothing comes any more: a poll waits out its time, it does not spin on the modem's words.
    if (fCarrierLost) Sleep(ms);
    else io.WaitForInput(pComServer->hComm, ms);
}

DWORD TRANSPORTTAPI::GetExtraTimeOut(DWORD) { return dwExtraTimeOut; }

// The receive watcher of a connected call: announces received characters to the port
// window (CSM_RX_CHARS), which runs the receive engine as on serial lines.
static DWORD TapiWatch(RkWatch &w) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent) {
        MessageBoxA(nullptr, "Failed to create event for thread!", "TTY Error!", MB_ICONEXCLAMATION);
        return 0;
    }
    HANDLE h = w.hComm;
    auto *t = static_cast<TRANSPORTTAPI *>(w.arg);
    if (!SetCommMask(h, EV_RXCHAR | EV_RLSD)) {
        CloseHandle(ov.hEvent);
        return 0;
    }
    while (w.SafePoint()) {
        DWORD mask = 0;
        ResetEvent(ov.hEvent);
        if (!WaitCommEvent(h, &mask, &ov)) {
            DWORD err = GetLastError();
            if (err != ERROR_IO_PENDING) {
                // Repeat, but do not spin on a line that keeps failing.
                if (w.Running()) Sleep(err == ERROR_INVALID_HANDLE || err == ERROR_ACCESS_DENIED ? 500 : 1);
                continue;
            }
            DWORD n = 0;
            if (!GetOverlappedResult(h, &ov, &n, TRUE)) continue;
        }
        if (!w.Running()) continue;
        if ((mask & EV_RLSD) && t->CarrierGone()) continue;
        if ((mask & EV_RXCHAR) && !t->CarrierGone()) w.Announce();
    }
    CloseHandle(ov.hEvent);
    return 1;
}

int TapiStartStopComm(int flag, HWND hPort, void *hComm) {
    COMSERVER *pcs = FindComServer(hPort);
    TRANSPORTTAPI *t = pcs ? dynamic_cast<TRANSPORTTAPI *>(pcs->pTransport) : nullptr;
    if (!t) return 0;
    if (!flag) {
        int r = t->StopLine();
        if (!r) t->CallEnded();
        return r;
    }
    if (GetFileType(static_cast<HANDLE>(hComm)) != FILE_TYPE_CHAR) {
        OutputDebugStringA("File handle is not a comm handle.\n");
        return 0;
    }
    if (pcs->fOpen) return 0;  // a line runs already; its handle is not replaced
    pcs->hComm = static_cast<HANDLE>(hComm);
    return t->StartLine() == 0 ? 1 : 0;
}
