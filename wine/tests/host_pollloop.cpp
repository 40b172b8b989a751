// Polls in a loop on a port whose receive watcher is active: a few thousand framed exchanges
// with RKLogTransmitAndPollComm against the simulator on COM3 (framed, echoing). Each poll
// pauses the watcher; the watcher parks at its own safe point, so a poll never waits for a
// thread that was stopped inside a system call (holding the window system's lock, say).
// A watchdog ends the program as failed when the loop stops making progress.
#include "peer.h"

#include <rkcom.h>

#include <atomic>
#include <cstdio>
#include <cstring>

using wt::check;

namespace {

const WORD kFramedPort = 2;  // COM3
const int kPolls = 3000;
const DWORD kStallMs = 20000;

std::atomic<int> g_progress{0};
std::atomic<bool> g_done{false};

DWORD WINAPI Watchdog(LPVOID)
{
    int last = -1;
    DWORD since = GetTickCount();
    while (!g_done) {
        Sleep(200);
        int now = g_progress;
        if (now != last) {
            last = now;
            since = GetTickCount();
        } else if (GetTickCount() - since > kStallMs) {
            std::printf("FAIL: the poll loop hangs at poll %d of %d\n", now, kPolls);
            std::fflush(stdout);
            ExitProcess(3);
        }
    }
    return 0;
}

}  // namespace

int main()
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    HWND h = nullptr;
    HANDLE th = nullptr;
    if (!check(RkCreateComWnd(&h, &th) == 1 && h, "RkCreateComWnd port for the framed instrument"))
        return wt::summary();
    RkComSettings s;
    s.wPort = kFramedPort;
    s.wBaudCode = 8;
    s.wDataBits = 1;
    s.wStopBits = 0;
    s.wParity = 2;
    if (!check(SendMessageA(h, CSM_INITCOMM, 1, reinterpret_cast<LPARAM>(&s)) == 0, "COM3 opens"))
        return wt::summary();
    SetLogComm(h, 1, 0);
    SetAdressPair(h, 1, 1);
    SetPollTimeOut(h, 2000);

    HANDLE dog = CreateThread(nullptr, 0, Watchdog, nullptr, 0, nullptr);
    int answered = 0, first = -1;
    DWORD t0 = GetTickCount();
    for (int i = 0; i < kPolls; ++i) {
        char req[16];
        int n = std::snprintf(req, sizeof req, "P%05d", i);
        BYTE dest[400] = {};
        WORD r = RKLogTransmitAndPollComm(h, reinterpret_cast<const BYTE *>(req), static_cast<WORD>(n), dest, 0);
        if (r == n && std::memcmp(dest, req, n) == 0)
            ++answered;
        else if (first < 0)
            first = i;
        g_progress = i + 1;
    }
    DWORD took = GetTickCount() - t0;
    g_done = true;
    WaitForSingleObject(dog, 5000);
    CloseHandle(dog);
    check(answered == kPolls, "%d framed polls with the watcher active: every echo came back (%d, first miss %d, %lu ms)",
          kPolls, answered, first, took);

    check(SendMessageA(h, CSM_EXITCOMM, 0, 0) == 1, "COM3 closes");
    SendMessageA(h, WM_CLOSE, 0, 0);
    check(WaitForSingleObject(th, 5000) == WAIT_OBJECT_0, "the port's thread ends");
    CloseHandle(th);
    return wt::summary();
}
