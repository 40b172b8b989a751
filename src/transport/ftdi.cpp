// The FTDI USB transport and the enumeration of FTDI devices.
#include "transport/ftdi.h"

#include <stdint.h>

#include <type_traits>

#include "rkuiext.h"
#include "rkcomi.h"
#include "util/baud.h"

RkFtdiLib ftdiLib{};

bool RkFtdiLib::Complete() const {
    return hModule && FT_ListDevices && FT_W32_WriteFile && FT_W32_GetOverlappedResult && FT_W32_ReadFile &&
           FT_W32_ClearCommError && FT_W32_SetCommMask && FT_W32_WaitCommEvent && FT_W32_GetLastError &&
           FT_W32_CreateFile && FT_SetLatencyTimer && FT_W32_GetCommState && FT_W32_SetCommState &&
           FT_W32_SetCommTimeouts && FT_W32_CloseHandle;
}

template <class F>
static void LookUp(F &slot, const char *name) {
    slot = reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(ftdiLib.hModule, name)));
    if (!slot) RkDebugOut("ftdi: %s not found\n", name);
}

void RkFtdiLoad() {
    RkFtdiFree();
    ftdiLib.hModule = RkFtdiLoadLibrary();
    if (!ftdiLib.hModule) return;
    LookUp(ftdiLib.FT_ListDevices, "FT_ListDevices");
    LookUp(ftdiLib.FT_W32_WriteFile, "FT_W32_WriteFile");
    LookUp(ftdiLib.FT_W32_GetOverlappedResult, "FT_W32_GetOverlappedResult");
    LookUp(ftdiLib.FT_W32_ReadFile, "FT_W32_ReadFile");
    LookUp(ftdiLib.FT_W32_ClearCommError, "FT_W32_ClearCommError");
    LookUp(ftdiLib.FT_W32_SetCommMask, "FT_W32_SetCommMask");
    LookUp(ftdiLib.FT_W32_WaitCommEvent, "FT_W32_WaitCommEvent");
    LookUp(ftdiLib.FT_W32_GetLastError, "FT_W32_GetLastError");
    LookUp(ftdiLib.FT_W32_CreateFile, "FT_W32_CreateFile");
    LookUp(ftdiLib.FT_SetLatencyTimer, "FT_SetLatencyTimer");
    LookUp(ftdiLib.FT_W32_GetCommState, "FT_W32_GetCommState");
    LookUp(ftdiLib.FT_W32_SetCommState, "FT_W32_SetCommState");
    LookUp(ftdiLib.FT_W32_SetCommTimeouts, "FT_W32_SetCommTimeouts");
    LookUp(ftdiLib.FT_W32_CloseHandle, "FT_W32_CloseHandle");
    // Optional: used where present, nothing to report where not.
    auto optional = [](auto &slot, const char *name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(
            reinterpret_cast<void (*)()>(GetProcAddress(ftdiLib.hModule, name)));
    };
    optional(ftdiLib.HoldInput, "RkFtHoldInput");
    optional(ftdiLib.WaitInput, "RkFtWaitInput");
}

void RkFtdiFree() {
    HMODULE h = ftdiLib.hModule;
    ftdiLib = RkFtdiLib{};
    if (h) FreeLibrary(h);
}

DWORD RkFtdiBaudOf(WORD code) { return RkBaudOfCode(code, CBR_115200); }

static DWORD FtdiWatch(RkWatch &w);

static void HoldInput(HANDLE h, bool on) {
    if (ftdiLib.HoldInput) ftdiLib.HoldInput(h, on ? TRUE : FALSE);
}

// The line's own time-outs, set on every open and restored after each wait for input.
static const COMMTIMEOUTS kFtdiTimeouts{0, 10, 1000, 10, 1000};

WORD TRANSPORTUSB::Open(const RkComLine *line, WORD fSilent) {
    COMSERVER *pcs = pComServer;
    // A library without one of the calls cannot run a port; nothing of it is called.
    if (!ftdiLib.Complete()) return 0;
    RkDebugOut("Open ftdi index %d\n", line->wPort);
    char serial[FT_SERIAL_ROOM] = {};
    FT_STATUS st = ftdiLib.FT_ListDevices(reinterpret_cast<PVOID>(static_cast<uintptr_t>(line->wPort)), serial,
                                          FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER);
    serial[sizeof serial - 1] = 0;
    RkDebugOut("serial :%s: status %08lx\n", serial, static_cast<unsigned long>(st));
    if (st != FT_OK) return 0;

    if (!io.OpenEvents()) return 0;
    RkUnwind undo;
    undo.Add([this] { io.CloseEvents(); });
    hFtdi = ftdiLib.FT_W32_CreateFile(serial, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED | FT_OPEN_BY_SERIAL_NUMBER,
                                      nullptr);
    if (hFtdi == INVALID_HANDLE_VALUE) return 0;
    undo.Add([this, pcs] {
        pcs->fOpen = 0;
        FT_HANDLE h = hFtdi;
        hFtdi = INVALID_HANDLE_VALUE;
        ftdiLib.FT_W32_CloseHandle(h);
    });
    ftdiLib.FT_SetLatencyTimer(hFtdi, 5);

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ftdiLib.FT_W32_GetCommState(hFtdi, &dcb);
    RkDebugOut("Baud %d\n", line->wBaudCode);
    dcb.BaudRate = RkFtdiBaudOf(line->wBaudCode);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    // One stop bit. ONE5STOPBITS is valid only with 5 data bits; with 8 the driver refuses
    // the whole state.
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = 1;
    dcb.fParity = 0;
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fDsrSensitivity = 0;
    dcb.fTXContinueOnXoff = 1;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fErrorChar = 0;
    dcb.fNull = 0;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fAbortOnError = 1;
    ftdiLib.FT_W32_SetCommState(hFtdi, &dcb);

    COMMTIMEOUTS cto = kFtdiTimeouts;
    ftdiLib.FT_W32_SetCommTimeouts(hFtdi, &cto);

    pcs->fOpen = 1;
    // Polls that wait in their own thread hold the input, so that what they take does not end
    // the watcher's event wait.
    if (ftdiLib.HoldInput && ftdiLib.WaitInput)
        pcs->watcher.HoldInputInPolls(HoldInput, hFtdi);
    else
        pcs->watcher.HoldInputInPolls(nullptr, nullptr);
    // Without a watcher nothing would announce arrivals: the port does not open.
    if (!pcs->watcher.Start(pcs, FtdiWatch, hFtdi)) return 0;
    undo.Keep();
    return 1;
}

WORD TRANSPORTUSB::Close() {
    COMSERVER *pcs = pComServer;
    // Only a device this transport opened is closed: without one (a failed open, no library)
    // no entry point is called.
    if (!pcs->fOpen || hFtdi == INVALID_HANDLE_VALUE) return 0;
    // The watcher goes first: it uses the device, and the reads it sets off use ovRead. A
    // mask of 0 ends its wait; the watcher's own handle is the library's, not hComm.
    ftdiLib.FT_W32_SetCommMask(hFtdi, 0);
    pcs->watcher.Stop(nullptr);
    // The device goes away only between two receive runs of the port's thread.
    RkRxGuard rx(pcs);
    pcs->fOpen = 0;
    if (hFtdi != INVALID_HANDLE_VALUE) {
        FT_HANDLE h = hFtdi;
        hFtdi = INVALID_HANDLE_VALUE;
        ftdiLib.FT_W32_CloseHandle(h);
    }
    io.CloseEvents();
    io.Drop();
    return 0;
}

void TRANSPORTUSB::OnFlush() { io.Drop(); }

static BOOL FtSetTimeouts(HANDLE h, COMMTIMEOUTS *t) { return ftdiLib.FT_W32_SetCommTimeouts(h, t); }
static BOOL FtRead(HANDLE h, void *buf, DWORD cb, DWORD *n, OVERLAPPED *ov) {
    return ftdiLib.FT_W32_ReadFile(h, buf, cb, n, ov);
}
static BOOL FtResult(HANDLE h, OVERLAPPED *ov, DWORD *n, BOOL wait) {
    return ftdiLib.FT_W32_GetOverlappedResult(h, ov, n, wait);
}
static DWORD FtLastError(HANDLE h) { return ftdiLib.FT_W32_GetLastError(h); }
// The library has no call to cancel a read: the wait's time-outs end it.
static const RkLineCalls kFtdiLine{FtSetTimeouts, FtRead, FtResult, FtLastError, nullptr};

void TRANSPORTUSB::WaitForInput(DWORD ms) {
    if (hFtdi == INVALID_HANDLE_VALUE) {
        Sleep(ms);
        return;
    }
    DWORD queued = 0;
    if (ftdiLib.WaitInput && ftdiLib.HoldInput && ftdiLib.WaitInput(hFtdi, ms, &queued)) return;
    io.WaitFirstByte(hFtdi, ms, kFtdiLine, kFtdiTimeouts);
}

bool TRANSPORTUSB::AwaitInput(HANDLE, DWORD ms) {
    // Only with the library's own hold and wait: without them a wait here would race the
    // watcher for the bytes.
    if (!ftdiLib.WaitInput || !ftdiLib.HoldInput) return false;
    FT_HANDLE h;
    {
        // The device's handle, which Close changes under csRx.
        RkRxGuard rx(pComServer);
        h = hFtdi;
    }
    DWORD queued = 0;
    return h != INVALID_HANDLE_VALUE && pComServer->fOpen && ftdiLib.WaitInput(h, ms, &queued);
}

LONG TRANSPORTUSB::Write(HANDLE, const void *data, DWORD cb) {
    if (hFtdi == INVALID_HANDLE_VALUE) return 0;
    COMSERVER *pcs = pComServer;
    DWORD n = 0;
    ResetEvent(pcs->ovWrite.hEvent);
    if (ftdiLib.FT_W32_WriteFile(hFtdi, const_cast<void *>(data), cb, &n, &pcs->ovWrite)) return static_cast<LONG>(n);
    // A failed write wrote nothing.
    if (ftdiLib.FT_W32_GetLastError(hFtdi) != ERROR_IO_PENDING) return 0;
    WaitForSingleObject(pcs->ovWrite.hEvent, 200);
    // A write still going after 200 ms is waited for (the write time-outs bound it): the
    // next write reuses ovWrite, and only bytes that went out are reported.
    DWORD done = 0;
    ftdiLib.FT_W32_GetOverlappedResult(hFtdi, &pcs->ovWrite, &done, TRUE);
    return static_cast<LONG>(done);
}

LONG TRANSPORTUSB::Read(HANDLE, void *buf, DWORD cb) {
    if (hFtdi == INVALID_HANDLE_VALUE || cb == 0) return 0;
    COMSERVER *pcs = pComServer;
    LONG kept = io.TakeKept(buf, cb);
    if (kept == static_cast<LONG>(cb)) return kept;
    BYTE *rest = static_cast<BYTE *>(buf) + kept;
    cb -= static_cast<DWORD>(kept);
    DWORD n = 0;
    ResetEvent(pcs->ovRead.hEvent);
    if (ftdiLib.FT_W32_ReadFile(hFtdi, rest, cb, &n, &pcs->ovRead)) return kept + static_cast<LONG>(n);
    if (ftdiLib.FT_W32_GetLastError(hFtdi) != ERROR_IO_PENDING) return kept;
    // A read that did not complete at once is collected (the read time-outs bound it): its
    // bytes land in this buffer, and ovRead is free for the next read.
    n = 0;
    ftdiLib.FT_W32_GetOverlappedResult(hFtdi, &pcs->ovRead, &n, TRUE);
    return kept + static_cast<LONG>(n);
}

DWORD TRANSPORTUSB::GetInQueue(const COMSTAT *) {
    if (hFtdi == INVALID_HANDLE_VALUE) return 0;
    DWORD err = 0;
    COMSTAT cs{};
    if (!ftdiLib.FT_W32_ClearCommError(hFtdi, &err, &cs)) cs = COMSTAT{};
    // With the byte a poll's wait took off the line.
    return io.InQueue(&cs);
}

// The receive watcher: announces received characters to the port window.
static DWORD FtdiWatch(RkWatch &w) {
    FT_HANDLE h = w.arg;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent) return 0;
    ftdiLib.FT_W32_SetCommMask(h, EV_RXCHAR | EV_BREAK);
    while (w.SafePoint()) {
        ULONG mask = 0;
        ResetEvent(ov.hEvent);
        if (ftdiLib.FT_W32_WaitCommEvent(h, &mask, &ov)) {
            if (mask & EV_RXCHAR) w.Announce();
            continue;
        }
        DWORD err = ftdiLib.FT_W32_GetLastError(h);
        // Close ends the wait with a mask of 0; what fails then is no device error.
        if (!w.Running()) break;
        // A pending wait writes the mask when it ends: until then it holds the 0 it started with.
        ULONG shown = err == ERROR_IO_PENDING ? 0 : mask;
        RkDebugOut("GetLastError %lu %lx\n", static_cast<unsigned long>(err), static_cast<unsigned long>(shown));
        if (err == ERROR_IO_PENDING) {
            DWORD n = 0;
            ftdiLib.FT_W32_GetOverlappedResult(h, &ov, &n, TRUE);
            if (!w.Running()) break;
            RkDebugOut("here we are %lu\n", static_cast<unsigned long>(n));
            if (n) w.Announce();
        } else if (err == ERROR_INVALID_HANDLE || err == ERROR_ACCESS_DENIED) {
            Sleep(500);
        } else {
            Sleep(300);
        }
    }
    CloseHandle(ov.hEvent);
    return 1;
}

extern "C" int RkUsbEnumClients(HWND hPort, RKUSBENUMPROC pfnEnum, DWORD_PTR dwUser) {
    if (!ftdiLib.FT_ListDevices || !pfnEnum) return 0;
    WaitForSingleObject(hLibMutex, INFINITE);
    DWORD count = 0;
    if (ftdiLib.FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY) != FT_OK || count == 0) {
        ReleaseMutex(hLibMutex);
        return 0;
    }
    int result = 1;
    for (DWORD i = 0; i < count && result == 1; ++i) {
        char serial[FT_SERIAL_ROOM] = {}, description[FT_DESCRIPTION_ROOM] = {};
        PVOID index = reinterpret_cast<PVOID>(static_cast<uintptr_t>(i));
        // A device that is no longer listed (pulled out since the count) is not reported.
        if (ftdiLib.FT_ListDevices(index, serial, FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER) != FT_OK) continue;
        ftdiLib.FT_ListDevices(index, description, FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION);
        serial[sizeof serial - 1] = 0;
        description[sizeof description - 1] = 0;
        result = pfnEnum(i, serial, description, dwUser);
    }
    ReleaseMutex(hLibMutex);
    return result;
}
