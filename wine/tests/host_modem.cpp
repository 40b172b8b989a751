// The modem transport under Wine: rkcom.dll dials through rktapi.dll on COM7, where the
// simulator plays an AT modem in front of the framed protocol (echoing each request; number
// 666 answers BUSY, 999 never answers). wine/run.sh starts the simulator and imports the
// modem's settings and a connection wait ("tapiwait") of 5 s.
#include "peer.h"

#include <rkcom.h>
#include <rktapi.h>
#include <rkuiext.h>

#include <algorithm>
#include <vector>

using wt::check;

namespace {

const char kExportName[] = "?TapiStartStopComm@@YAHHPAUHWND__@@PAX@Z";

RkComSettings ModemSettings()
{
    RkComSettings s;
    s.wPort = 0;
    s.wBaudCode = 8;
    s.wDataBits = 1;
    s.wStopBits = 0;
    s.wParity = 2;
    s.wPhysComm = RKPHYS_TAPI;
    return s;
}

void TestExport()
{
    HMODULE lib = GetModuleHandleA("rkcom.dll");
    check(lib && GetProcAddress(lib, kExportName) != nullptr, "rkcom.dll exports %s", kExportName);
    check(lib && GetProcAddress(lib, "TapiStartStopComm") == nullptr, "and not under the plain name");
    // Through the import library, as a host written in C++ calls it.
    HWND bogus = reinterpret_cast<HWND>(static_cast<INT_PTR>(0x7777));
    check(TapiStartStopComm(0, bogus, nullptr) == 0, "TapiStartStopComm on a handle that names no port: 0");
}

void TestCall()
{
    HWND h = nullptr;
    HANDLE thread = nullptr;
    if (!check(RkCreateComWnd(&h, &thread) == 1, "port on its own thread"))
        return;
    RkComSettings s = ModemSettings();
    check(InitComm(h, &s, 1) == 0, "silent open: 0, nothing dialled");
    check(GetPhysComm(h) == RKPHYS_TAPI, "GetPhysComm: 8");
    check(TapiStartStopComm(0, h, nullptr) == 0, "stop on a line that is not running: 0");

    DWORD t0 = GetTickCount();
    WORD r = InitComm(h, &s, 0);
    check(r == 0, "dialled open connects: %u after %lu ms", r, GetTickCount() - t0);
    SetLogComm(h, 1, 0);
    std::vector<BYTE> req(300), answer(400);
    for (size_t i = 0; i < req.size(); i++)
        req[i] = static_cast<BYTE>(i * 13 + 1);
    LONG n = RkSimpleDataGet2(h, 0, req.data(), (DWORD)req.size(), answer.data(), (DWORD)answer.size(), 5000,
                              nullptr, 0);
    check(n == 300 && std::equal(req.begin(), req.end(), answer.begin()), "framed request over the call: %ld", n);
    BYTE sys[3] = {7, 8, 9};
    n = RkSimpleDataGet2(h, 2, sys, 3, answer.data(), (DWORD)answer.size(), 5000, nullptr, 0);
    check(n == 3 && answer[0] == 7 && answer[2] == 9, "sys-control request over the call: %ld", n);
    check(ExitComm(h) == 1, "ExitComm hangs up: 1");
    check(TapiStartStopComm(0, h, nullptr) == 0, "the line was released by the hang-up");

    r = InitComm(h, &s, 0);
    check(r == 0, "the port dials again: %u", r);
    check(ExitComm(h) == 1, "and hangs up again");

    RkTapiSetNumber("666");
    t0 = GetTickCount();
    r = InitComm(h, &s, 0);
    DWORD took = GetTickCount() - t0;
    check(r == 0xFFFF && took < 10000, "BUSY ends the open at once: %u after %lu ms", r, took);

    // A call that never connects: the wait runs out, the dialog is hidden, the call hung up.
    RkTapiSetNumber("999");
    t0 = GetTickCount();
    r = InitComm(h, &s, 0);
    took = GetTickCount() - t0;
    check(r == 0xFFFF && took >= 4500 && took < 20000, "no connection: %u after %lu ms (the 5 s wait)", r, took);
    check(!RkUserAbortPress(nullptr), "the cancel dialog was hidden");
    RkTapiSetNumber(nullptr);

    SendMessageA(h, WM_CLOSE, 0, 0);
    check(WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0, "port thread ends");
    CloseHandle(thread);
}

// The user cancels while the call is set up: the dialog's button posts 1127 to the port
// window, which ends the open's wait at once.
DWORD WINAPI PressCancel(LPVOID pressed)
{
    for (int i = 0; i < 500; ++i) {
        if (RkUserAbortPress(nullptr)) {
            *static_cast<LONG *>(pressed) = 1;
            return 0;
        }
        Sleep(20);
    }
    return 0;
}

void TestCancel()
{
    // The port window on this thread: the open's own message loop runs the dialog.
    HWND h = CreateCommServerWindow(GetModuleHandleA(nullptr), nullptr);
    if (!check(h != nullptr, "port on this thread"))
        return;
    RkTapiSetNumber("999");
    LONG pressed = 0;
    HANDLE presser = CreateThread(nullptr, 0, PressCancel, &pressed, 0, nullptr);
    RkComSettings s = ModemSettings();
    DWORD t0 = GetTickCount();
    WORD r = InitComm(h, &s, 0);
    DWORD took = GetTickCount() - t0;
    WaitForSingleObject(presser, 15000);
    CloseHandle(presser);
    check(pressed == 1, "the cancel dialog was shown and its button pressed");
    check(r == 0xFFFF && took < 4500, "cancel ends the open before the wait runs out: %u after %lu ms", r, took);
    RkTapiSetNumber(nullptr);
    DestroyWindow(h);
}

}  // namespace

int main()
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    TestExport();
    TestCall();
    TestCancel();
    return wt::summary();
}
