// The serial-port transport.
#include "transport/phys.h"

#include <stdio.h>

#include "host/rkuiext.h"
#include "rkcomi.h"
#include "server/server.h"

static DWORD BaudOf(WORD code) {
    switch (code) {
    case 0: return CBR_1200;
    case 1: return CBR_2400;
    case 3: return CBR_9600;
    case 4: return CBR_600;
    case 5: return CBR_19200;
    case 6: return CBR_38400;
    case 7: return CBR_57600;
    case 8: return CBR_115200;
    default: return CBR_4800;
    }
}

DWORD RkReadExtraTimeOut(WORD wPort) {
    HKEY hk;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, RKCOM_REG_KEY, 0, KEY_READ, &hk) != ERROR_SUCCESS) return 0;
    char name[32];
    snprintf(name, sizeof name, "dwto%d", wPort);
    DWORD v = 0, cb = sizeof v;
    if (RegQueryValueExA(hk, name, nullptr, nullptr, reinterpret_cast<BYTE *>(&v), &cb) == ERROR_SUCCESS) {
        RkDebugOut("Timeout %lx Port %d\n", static_cast<unsigned long>(v), wPort);
    } else {
        v = 0;
    }
    RegCloseKey(hk);
    return v;
}

TRANSPORTPHYS::~TRANSPORTPHYS() {
    if (ovWait.hEvent) CloseHandle(ovWait.hEvent);
}

static DWORD WINAPI WatchThread(LPVOID param);

void TRANSPORTPHYS::CloseEvents() {
    COMSERVER *pcs = pComServer;
    if (pcs->ovRead.hEvent) CloseHandle(pcs->ovRead.hEvent);
    if (pcs->ovWrite.hEvent) CloseHandle(pcs->ovWrite.hEvent);
    pcs->ovRead.hEvent = nullptr;
    pcs->ovWrite.hEvent = nullptr;
}

WORD TRANSPORTPHYS::Open(const RkComLine *line, WORD fSilent) {
    COMSERVER *pcs = pComServer;
    pcs->ovRead = OVERLAPPED{};
    pcs->ovWrite = OVERLAPPED{};
    pcs->ovRead.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!pcs->ovRead.hEvent) return 0xFFFF;
    pcs->ovWrite.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!pcs->ovWrite.hEvent) {
        CloseEvents();
        return 0xFFFF;
    }
    if (!ovWait.hEvent) ovWait.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    {
        RkGuard lk(mPending);
        nPending = 0;
    }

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
        CloseEvents();
        if (!fSilent) PutMessage(pcs->hInstHost, GetLastActivePopup(GetActiveWindow()), 2481, MB_ICONEXCLAMATION, -1);
        return 0xFFFF;
    }

    SetCommMask(pcs->hComm, EV_RXCHAR);
    SetupComm(pcs->hComm, 609, 1200);
    PurgeComm(pcs->hComm, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    COMMTIMEOUTS cto{MAXDWORD, 0, 0, 0, 0};
    SetCommTimeouts(pcs->hComm, &cto);

    DCB dcb{};
    dcb.DCBlength = 28;
    GetCommState(pcs->hComm, &dcb);
    RkDebugOut("BaudRate %d\n", line->wBaudCode);
    dcb.BaudRate = BaudOf(line->wBaudCode);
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
        pcs->fOpen = 0;
        CloseHandle(pcs->hComm);
        pcs->hComm = INVALID_HANDLE_VALUE;
        CloseEvents();
        if (!fSilent) PutMessage(pcs->hInstHost, GetLastActivePopup(GetActiveWindow()), 2481, MB_ICONEXCLAMATION, -2);
        return 0xFFFF;
    }

    pcs->fOpen = 1;
    DWORD tid;
    HANDLE hThread = CreateThread(nullptr, 0, WatchThread, pcs->hWndPort, CREATE_SUSPENDED, &tid);
    if (!hThread) {
        pcs->fOpen = 0;
        CloseHandle(pcs->hComm);
        pcs->hComm = INVALID_HANDLE_VALUE;
        CloseEvents();
        return 0xFFFF;
    }
    pcs->hWatchThread = hThread;
    SetThreadPriority(hThread, THREAD_PRIORITY_TIME_CRITICAL);
    ResumeThread(hThread);
    EscapeCommFunction(pcs->hComm, SETDTR);
    return 0;
}

WORD TRANSPORTPHYS::Close() {
    COMSERVER *pcs = pComServer;
    if (!pcs->fOpen) return 0;
    pcs->fOpen = 0;
    SetCommMask(pcs->hComm, 0);  // ends the watcher's pending wait
    if (pcs->hWatchThread) {
        // The watcher cannot be killed; it ends by itself once it sees the port closed.
        // A watcher parked by a poll that never resumed it is released first.
        if (WaitForSingleObject(pcs->hWatchThread, 2000) != WAIT_OBJECT_0) {
            RkDebugOut("Watcher still running\n");
            for (DWORD n = ResumeThread(pcs->hWatchThread); n != static_cast<DWORD>(-1) && n > 1;
                 n = ResumeThread(pcs->hWatchThread)) {
            }
            SetCommMask(pcs->hComm, 0);
            WaitForSingleObject(pcs->hWatchThread, INFINITE);
        }
        CloseHandle(pcs->hWatchThread);
        pcs->hWatchThread = nullptr;
    }
    EscapeCommFunction(pcs->hComm, CLRDTR);
    PurgeComm(pcs->hComm, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    CloseHandle(pcs->hComm);
    pcs->hComm = INVALID_HANDLE_VALUE;
    CloseEvents();
    RkGuard lk(mPending);
    nPending = 0;
    return 1;
}

LONG TRANSPORTPHYS::Write(HANDLE h, const void *data, DWORD cb) {
    COMSERVER *pcs = pComServer;
    DWORD written = 0;
    if (pcs->ovWrite.hEvent) ResetEvent(pcs->ovWrite.hEvent);
    if (!WriteFile(h, data, cb, &written, &pcs->ovWrite)) {
        if (GetLastError() == ERROR_IO_PENDING) {
            if (WaitForSingleObject(pcs->ovWrite.hEvent, 1000) != WAIT_OBJECT_0) {
                RkDebugOut("GLE %08lx\n", static_cast<unsigned long>(GetLastError()));
                // The OVERLAPPED is reused by the next write: end this one first.
                CancelIo(h);
                GetOverlappedResult(h, &pcs->ovWrite, &written, TRUE);
                return 0;
            }
            GetOverlappedResult(h, &pcs->ovWrite, &written, FALSE);
            return static_cast<LONG>(written);
        }
        // A failed write wrote nothing.
        RkDebugOut("GLE %08lx\n", static_cast<unsigned long>(GetLastError()));
        return 0;
    }
    RkDebugOut("GLE %08lx\n", static_cast<unsigned long>(GetLastError()));
    return static_cast<LONG>(written);
}

LONG TRANSPORTPHYS::Read(HANDLE h, void *buf, DWORD cb) {
    if (cb == 0) return 0;
    COMSERVER *pcs = pComServer;
    BYTE *out = static_cast<BYTE *>(buf);
    LONG got = 0;
    {
        RkGuard lk(mPending);
        if (nPending) {
            out[0] = bPending;
            nPending = 0;
            got = 1;
        }
    }
    if (got == static_cast<LONG>(cb)) return got;
    DWORD n = 0;
    if (pcs->ovRead.hEvent) ResetEvent(pcs->ovRead.hEvent);
    if (ReadFile(h, out + got, cb - got, &n, &pcs->ovRead)) return got + static_cast<LONG>(n);
    if (GetLastError() != ERROR_IO_PENDING) return got;
    if (WaitForSingleObject(pcs->ovRead.hEvent, 1000) == WAIT_OBJECT_0) {
        GetOverlappedResult(h, &pcs->ovRead, &n, FALSE);
        return got + static_cast<LONG>(n);
    }
    CancelIo(h);
    GetOverlappedResult(h, &pcs->ovRead, &n, TRUE);
    return got + static_cast<LONG>(n);
}

DWORD TRANSPORTPHYS::GetInQueue(const COMSTAT *cs) {
    RkGuard lk(mPending);
    return cs->cbInQue + nPending;
}

void TRANSPORTPHYS::OnFlush() {
    RkGuard lk(mPending);
    nPending = 0;
}

DWORD TRANSPORTPHYS::GetExtraTimeOut(DWORD cb) { return (cb / 120) * dwBlockTimeOut + dwBaseTimeOut; }

// Waits for the first byte with a read that returns as soon as one arrives (the comm
// time-outs' "wait for the first byte" mode), and keeps that byte for Read.
void TRANSPORTPHYS::WaitForInput(DWORD ms) {
    COMSERVER *pcs = pComServer;
    HANDLE h = pcs->hComm;
    {
        RkGuard lk(mPending);
        if (nPending) return;
    }
    if (!pcs->fOpen || !ovWait.hEvent) {
        Sleep(ms);
        return;
    }
    COMMTIMEOUTS wait{MAXDWORD, MAXDWORD, ms ? ms : 1, 0, 0};
    COMMTIMEOUTS immediate{MAXDWORD, 0, 0, 0, 0};
    if (!SetCommTimeouts(h, &wait)) {
        Sleep(ms);
        return;
    }
    BYTE b = 0;
    DWORD n = 0;
    ResetEvent(ovWait.hEvent);
    BOOL ok = ReadFile(h, &b, 1, &n, &ovWait);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        if (WaitForSingleObject(ovWait.hEvent, ms + 1000) != WAIT_OBJECT_0) CancelIo(h);
        ok = GetOverlappedResult(h, &ovWait, &n, TRUE);
    }
    SetCommTimeouts(h, &immediate);
    if (ok && n == 1) {
        RkGuard lk(mPending);
        bPending = b;
        nPending = 1;
    }
}

// The receive watcher: announces received characters to the port window.
static DWORD WINAPI WatchThread(LPVOID param) {
    HWND hPort = static_cast<HWND>(param);
    COMSERVER *pcs = FindComServer(hPort);
    if (!pcs) return 0;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent) return 0;
    HANDLE h = pcs->hComm;
    if (!SetCommMask(h, EV_RXCHAR)) {
        CloseHandle(ov.hEvent);
        return 0;
    }
    while (pcs->fOpen) {
        DWORD mask = 0;
        ResetEvent(ov.hEvent);
        if (WaitCommEvent(h, &mask, &ov)) {
            if (mask & EV_RXCHAR) SendNotifyMessageA(hPort, CSM_RX_CHARS, 0, 0);
            continue;
        }
        DWORD err = GetLastError();
        if (err == ERROR_IO_PENDING) {
            DWORD n = 0;
            if (GetOverlappedResult(h, &ov, &n, TRUE) && mask != 0 && pcs->fOpen)
                SendNotifyMessageA(hPort, CSM_RX_CHARS, 0, 0);
        } else if (err == ERROR_INVALID_HANDLE || err == ERROR_ACCESS_DENIED) {
            Sleep(500);
        } else if (pcs->fOpen) {
            // Retry at once, but do not spin on a line that keeps failing.
            Sleep(1);
        }
    }
    CloseHandle(ov.hEvent);
    return 1;
}
