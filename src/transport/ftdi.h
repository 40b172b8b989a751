// The FTDI USB transport: a converter reached through the D2XX library's Win32-style calls,
// and the binding of that library, loaded at run time when rkcom loads.
#pragma once

#include "ftd2xx.h"
#include "transport/kit.h"
#include "transport/transport.h"

// The library binding, process-wide. Every pointer is null when the library did not load;
// an entry point the library lacks stays null and is never called.
struct RkFtdiLib {
    HMODULE hModule;
    PFN_FT_ListDevices FT_ListDevices;
    PFN_FT_W32_WriteFile FT_W32_WriteFile;
    PFN_FT_W32_GetOverlappedResult FT_W32_GetOverlappedResult;
    PFN_FT_W32_ReadFile FT_W32_ReadFile;
    PFN_FT_W32_ClearCommError FT_W32_ClearCommError;
    PFN_FT_W32_SetCommMask FT_W32_SetCommMask;
    PFN_FT_W32_WaitCommEvent FT_W32_WaitCommEvent;
    PFN_FT_W32_GetLastError FT_W32_GetLastError;
    PFN_FT_W32_CreateFile FT_W32_CreateFile;
    PFN_FT_SetLatencyTimer FT_SetLatencyTimer;
    PFN_FT_W32_GetCommState FT_W32_GetCommState;
    PFN_FT_W32_SetCommState FT_W32_SetCommState;
    PFN_FT_W32_SetCommTimeouts FT_W32_SetCommTimeouts;
    PFN_FT_W32_CloseHandle FT_W32_CloseHandle;
    // All fourteen were found: what a port needs to open.
    bool Complete() const;
    // Our provider's own calls beyond D2XX (null in FTDI's libraries): a poll holds the
    // device's input from the watcher and waits for it in its own thread, as on a COM port.
    BOOL(WINAPI *HoldInput)(FT_HANDLE h, BOOL hold);
    BOOL(WINAPI *WaitInput)(FT_HANDLE h, DWORD ms, LPDWORD queued);
};
extern RkFtdiLib ftdiLib;

// Loads the library and looks the fourteen names up in their order (start-up); frees it
// and clears the binding (unload). Tests reload it while no FTDI port is open.
void RkFtdiLoad();
void RkFtdiFree();
// Which library to load differs per system (ftdilib_posix.cpp, ftdilib_win32.cpp).
HMODULE RkFtdiLoadLibrary();

class TRANSPORTUSB : public TRANSPORT {
public:
    explicit TRANSPORTUSB(COMSERVER *pcs) : pComServer(pcs), io(pcs) {}
    ~TRANSPORTUSB() override {}
    LONG Write(HANDLE h, const void *data, DWORD cb) override;
    LONG Read(HANDLE h, void *buf, DWORD cb) override;
    DWORD GetInQueue(const COMSTAT *cs) override;
    WORD Open(const RkComLine *line, WORD fSilent) override;
    WORD Close() override;
    void OnFlush() override;
    // Waits for input in this thread where the library can (our provider), else for the
    // first byte with a read the comm time-outs end.
    void WaitForInput(DWORD ms) override;
    bool AwaitInput(HANDLE h, DWORD ms) override;

    COMSERVER *pComServer;
    FT_HANDLE hFtdi = INVALID_HANDLE_VALUE;

private:
    // ovRead's and ovWrite's events and the byte a poll's wait took; the reads and writes
    // themselves go through the library.
    RkOverlappedIo io;
};

// The serial transport's baud code table with FTDI's top: every code above 7 is 115200.
DWORD RkFtdiBaudOf(WORD code);
