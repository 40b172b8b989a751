// The FTDI transport under Wine without FTDI's driver library: the listing finds nothing
// and calls nothing, and an FTDI port does not open.
#include "peer.h"

#include <rkcom.h>

using wt::check;

static int calls = 0;

// Counts its calls through user, the address of calls passed by main, so any client reported by
// the listing would show up there.
static int CALLBACK Count(DWORD, LPCSTR, LPCSTR, DWORD_PTR user)
{
    ++*reinterpret_cast<int *>(user);
    return 1;
}

int main()
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    // Loading the library is only a probe for its presence, so it is released at once. If it
    // loads, the checks below do not apply and the program ends without running them.
    if (HMODULE driver = LoadLibraryA("ftd2xx.dll")) {
        FreeLibrary(driver);
        printf("ftd2xx.dll is installed in this prefix: nothing to check\n");
        return wt::summary();
    }
    check(GetProcAddress(GetModuleHandleA("rkcom.dll"), "RkUsbEnumClients") != nullptr, "RkUsbEnumClients is exported");
    check(RkUsbEnumClients(nullptr, Count, reinterpret_cast<DWORD_PTR>(&calls)) == 0 && calls == 0,
          "RkUsbEnumClients without the driver library: 0, no callback (%d calls)", calls);

    HWND h = CreateCommServerWindow(GetModuleHandleA(nullptr), nullptr);
    check(h != nullptr, "port created");
    RkComSettings s;
    s.wPort = 0;
    s.wBaudCode = 8;
    s.wDataBits = 1;
    s.wStopBits = 0;
    s.wParity = 2;
    s.wPhysComm = RKPHYS_FTDI;
    // The 0 alone does not tell failure from success across port types, since a serial port also
    // answers 0 when it opens.
    WORD r = InitComm(h, &s, 0);
    check(r == 0, "InitComm type 32 without the driver library answers 0 (%u)", r);
    // The port keeps the requested type even though the open failed.
    check(GetPhysComm(h) == RKPHYS_FTDI, "GetPhysComm answers 32 (%u)", GetPhysComm(h));
    check(ExitComm(h) == 0, "ExitComm after the failed open answers 0");
    DestroyWindow(h);
    return wt::summary();
}
