// The serial-port transport.
#include "transport/phys.h"

#include <stdio.h>

#include "rkuiext.h"
#include "rkcomi.h"
#include "util/baud.h"
#include "util/regvalue.h"

// wPort counts from 0, so COM1 reads "dwto0"; without the setting the result is 0 and no extra
// time is granted.
DWORD RkReadExtraTimeOut(WORD wPort) {
    char name[32];
    snprintf(name, sizeof name, "dwto%d", wPort);
    DWORD v = 0;
    if (!RkReadSettingDword(name, &v)) return 0;
    RkDebugOut("Timeout %lx Port %d\n", static_cast<unsigned long>(v), wPort);
    return v;
}

// The driver's queues: a receipt and more for input, ten blocks for output.
constexpr DWORD kInQueue = 609;
constexpr DWORD kOutQueue = 1200;

static DWORD SerialWatch(RkWatch &w);

WORD TRANSPORTPHYS::Open(const RkComLine *line, WORD fSilent) {
    COMSERVER *pcs = pComServer;
    if (!io.OpenEvents()) return RK_OPEN_FAILED;
    RkUnwind undo;
    undo.Add([this] { io.CloseEvents(); });

    pcs->wPortNo = line->wPort;
    DWORD to = RkReadExtraTimeOut(line->wPort);
    dwBaseTimeOut = LOWORD(to);
    dwBlockTimeOut = HIWORD(to);

    char szPort[32];
    snprintf(szPort, sizeof szPort, "\\\\.\\COM%u", static_cast<unsigned>(line->wPort) + 1);
    RkDebugOut("szPort :%s:\n", szPort);

    pcs->hComm = CreateFileA(szPort, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (pcs->hComm == INVALID_HANDLE_VALUE) {
        // The cause (no such device, access denied, in use) is the host's to read afterwards.
        DWORD err = GetLastError();
        undo.Run();
        if (!fSilent) PutMessage(pcs->hInstHost, GetLastActivePopup(GetActiveWindow()), 2481, MB_ICONEXCLAMATION, -1);
        SetLastError(err);
        return RK_OPEN_FAILED;
    }
    undo.Add([pcs] {
        pcs->fOpen = 0;
        CloseHandle(pcs->hComm);
        pcs->hComm = INVALID_HANDLE_VALUE;
    });

    SetCommMask(pcs->hComm, EV_RXCHAR);
    SetupComm(pcs->hComm, kInQueue, kOutQueue);
    PurgeComm(pcs->hComm, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    COMMTIMEOUTS cto{MAXDWORD, 0, 0, 0, 0};
    SetCommTimeouts(pcs->hComm, &cto);

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    GetCommState(pcs->hComm, &dcb);
    RkDebugOut("BaudRate %d\n", line->wBaudCode);
    dcb.BaudRate = RkBaudOfCode(line->wBaudCode, CBR_4800);
    dcb.ByteSize = line->wDataBits == 0 ? 7 : 8;
    dcb.StopBits = line->wStopBits == 1 ? TWOSTOPBITS : line->wStopBits == 2 ? ONE5STOPBITS : ONESTOPBIT;
    dcb.Parity = line->wParity == 0 ? EVENPARITY : line->wParity == 1 ? ODDPARITY : NOPARITY;
    dcb.fBinary = 1;
    dcb.fParity = 1;
    dcb.fOutxDsrFlow = 0;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fOutxCtsFlow = 0;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.XonChar = 17;
    dcb.XoffChar = 19;
    dcb.XonLim = 100;
    dcb.XoffLim = 100;
    if (!SetCommState(pcs->hComm, &dcb)) {
        DWORD err = GetLastError();  // the settings the line refuses
        undo.Run();
        if (!fSilent) PutMessage(pcs->hInstHost, GetLastActivePopup(GetActiveWindow()), 2481, MB_ICONEXCLAMATION, -2);
        SetLastError(err);
        return RK_OPEN_FAILED;
    }

    pcs->fOpen = 1;
    pcs->watcher.HoldLineInPolls(true);
    if (!pcs->watcher.Start(pcs, SerialWatch)) return RK_OPEN_FAILED;
    undo.Keep();
    EscapeCommFunction(pcs->hComm, SETDTR);
    return 0;
}

// Returns 1 if the line was open, else 0. The lambda runs once the watcher is stopped but while
// the handle is still valid.
WORD TRANSPORTPHYS::Close() {
    return RkCloseLine(pComServer, io, [](HANDLE h) {
        EscapeCommFunction(h, CLRDTR);
        PurgeComm(h, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    }) ? 1 : 0;
}

LONG TRANSPORTPHYS::Write(HANDLE h, const void *data, DWORD cb) { return io.Write(h, data, cb, 1000); }

LONG TRANSPORTPHYS::Read(HANDLE h, void *buf, DWORD cb) { return io.Read(h, buf, cb, 1000); }

DWORD TRANSPORTPHYS::GetInQueue(const COMSTAT *cs) { return io.InQueue(cs); }

void TRANSPORTPHYS::OnFlush() { io.Drop(); }

// Only whole blocks of 120 bytes count: with base 3000 and 100 per block, 250 bytes give 2 * 100 +
// 3000 = 3200.
DWORD TRANSPORTPHYS::GetExtraTimeOut(DWORD cb) { return (cb / 120) * dwBlockTimeOut + dwBaseTimeOut; }

void TRANSPORTPHYS::WaitForInput(DWORD ms) { io.WaitForInput(pComServer->hComm, ms); }

bool TRANSPORTPHYS::AwaitInput(HANDLE h, DWORD ms) { return io.AwaitHeldInput(h, ms); }

// The receive watcher: announces received characters to the port window.
static DWORD SerialWatch(RkWatch &w) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent) return 0;
    HANDLE h = w.hComm;
    if (!SetCommMask(h, EV_RXCHAR)) {
        CloseHandle(ov.hEvent);
        return 0;
    }
    while (w.SafePoint()) {
        DWORD mask = 0;
        ResetEvent(ov.hEvent);
        if (WaitCommEvent(h, &mask, &ov)) {
            if (mask & EV_RXCHAR) w.Announce();
            continue;
        }
        DWORD err = GetLastError();
        if (err == ERROR_IO_PENDING) {
            DWORD n = 0;
            // Blocks until the wait completes, so ov and mask are never reused while the driver
            // may still write to them. Changing the comm mask, as a stop does, completes the wait
            // with mask 0, which is not announced.
            if (GetOverlappedResult(h, &ov, &n, TRUE) && mask != 0) w.Announce();
        } else if (err == ERROR_INVALID_HANDLE || err == ERROR_ACCESS_DENIED) {
            // Delays the next Running() test by half a second, well within the 2 s that Stop
            // waits.
            Sleep(500);
        } else if (w.Running()) {
            // Retry at once, but do not spin on a line that keeps failing.
            Sleep(1);
        }
    }
    CloseHandle(ov.hEvent);
    return 1;
}
