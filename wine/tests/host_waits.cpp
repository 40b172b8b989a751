// The message-pumping waits of rkcom.dll under Wine, from a host's user-interface thread:
// a port window and client windows on this thread, messages posted to them.
#include "peer.h"

#include <rkcom.h>

#include <string>

#include "waits_cases.h"

using wt::check;

namespace {

// Runs the waits on the thread that owns the port and the client windows, so a posted message
// reaches ClientProc only if something on this thread pumps. Each test posts first, times the
// wait, then compares the result, the elapsed time and what is left in the queue or counted by
// ClientProc. Flushes and time-outs are seen through the log file that RKCOM_LOG names.
const UINT kM = WM_USER + 300;      // the message waited for
const UINT kSetEvent = WM_USER + 310;  // its handler sets g_event
HANDLE g_event;
int g_dispatched = 0;
int g_sets = 0;

LRESULT CALLBACK ClientProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == kM || msg == kM + 1) {
        g_dispatched++;
        return 0;
    }
    if (msg == kSetEvent) {
        g_sets++;
        SetEvent(g_event);
        return 0;
    }
    return DefWindowProcA(h, msg, wParam, lParam);
}

HWND MakeWindow(const char *title)
{
    static bool registered = false;
    if (!registered) {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = ClientProc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "RkWaitClient";
        RegisterClassA(&wc);
        registered = true;
    }
    return CreateWindowExA(0, "RkWaitClient", title, WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                           GetModuleHandleA(nullptr), nullptr);
}

// Dispatches whatever is queued for this thread, so leftovers of one case can't satisfy or disturb
// the next. A WM_QUIT is taken out and dropped.
void Drain()
{
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE))
        if (m.message != WM_QUIT)
            DispatchMessageA(&m);
}

// Rereads the whole log on each call and returns the number of matches, or -1 if the variable is
// unset or too long or the file can't be opened. Callers compare counts from before and after a
// wait.
int CountInLog(const char *text)
{
    char name[MAX_PATH + 1];
    DWORD n = GetEnvironmentVariableA("RKCOM_LOG", name, sizeof name);
    if (n == 0 || n >= sizeof name)
        return -1;
    // Sharing write and delete lets the open succeed while another handle still has the log open
    // for writing.
    HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    std::string all;
    char buf[4096];
    DWORD got;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0)
        all.append(buf, got);
    CloseHandle(h);
    int count = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
        count++;
    return count;
}

void TestPumpUntilMessage(HWND port, HWND second, HWND third)
{
    for (const auto &c : rkcases::kPumpCases) {
        Drain();
        g_dispatched = 0;
        HWND target = c.to == rkcases::PostTo::Second ? second
                      : c.to == rkcases::PostTo::Port ? port
                      : c.to == rkcases::PostTo::Third ? third
                                                        : nullptr;
        UINT posted = c.sameNumber ? kM : kM + 1;
        if (target)
            PostMessageA(target, posted, 0, 0);
        int flushes = CountInLog("Flush\n"), timeOuts = CountInLog("---TO---\n");
        DWORD start = GetTickCount();
        WORD r = WaitPelmiraMessageTimed(port, c.nullSecond ? nullptr : second, kM, c.timeOut);
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // gives 32 ms.
        DWORD took = GetTickCount() - start;
        MSG m;
        // Peeks without removing, filtered to this window and number, so it sees only the message
        // posted for this case. With no target nothing was posted, and queued is false.
        bool queued = target && PeekMessageA(&m, target, posted, posted, PM_NOREMOVE);
        check(r == c.result, "%s: result %u (%u, %lu ms)", c.what, c.result, r, took);
        check(queued == c.stillQueued, "%s: message %s queued afterwards", c.what, c.stillQueued ? "still" : "no longer");
        // GetTickCount advances in coarse steps, so a full wait can measure short; hence the 20 ms
        // allowance below: 185 ms passes for a time-out of 200.
        if (r == 1)
            check(took < c.timeOut, "%s: before the time-out", c.what);
        else
            check(took + 20 >= c.timeOut && took < c.timeOut + 2000, "%s: after about %lu ms (%lu)", c.what, c.timeOut, took);
        // Both counts must grow. An unreadable log gives -1 before and after, which reads as no
        // flush and fails the time-out cases.
        bool flushed = CountInLog("Flush\n") > flushes && CountInLog("---TO---\n") > timeOuts;
        check(flushed == (r == 0), "%s: %s", c.what, r == 0 ? "time-out flushes the port and logs ---TO---" : "no flush");
    }
    Drain();

    // The plain form waits 5500 ms.
    DWORD start = GetTickCount();
    WORD r = WaitPelmiraMessage(port, second, kM);
    DWORD took = GetTickCount() - start;
    check(r == 0 && took >= 5400 && took < 8000, "WaitPelmiraMessage without the message: 0 after about 5500 ms (%lu)", took);
}

void TestObjectWaits(HWND second)
{
    g_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    for (const auto &c : rkcases::kObjectWaitCases) {
        Drain();
        // Comes after Drain, which may dispatch a leftover kSetEvent and signal the event; g_sets
        // is zeroed after it for the same reason.
        ResetEvent(g_event);
        if (c.signalledBefore)
            SetEvent(g_event);
        g_sets = 0;
        if (c.setByMessage)
            PostMessageA(second, kSetEvent, 0, 0);
        DWORD start = GetTickCount();
        // When setByMessage is given without signalledBefore, only ClientProc can signal the
        // event, so the wait succeeds only by dispatching the message itself.
        DWORD r = WaitWithMessageLoop(g_event, c.timeOut);
        DWORD took = GetTickCount() - start;
        check(r == c.result && took >= c.minMs && took <= c.maxMs, "%s (result %lu, %lu ms)", c.what, r, took);
        if (c.setByMessage)
            check(g_sets == 1, "%s: the message was dispatched once (%d)", c.what, g_sets);
    }
    CloseHandle(g_event);

    DWORD start = GetTickCount();
    check(Delay(0) == 1 && GetTickCount() - start < 500, "Delay(0): 1 at once");
    PostMessageA(second, kM + 1, 0, 0);
    g_dispatched = 0;
    start = GetTickCount();
    DWORD r = Delay(150);
    DWORD took = GetTickCount() - start;
    MSG m;
    check(r == 1 && took >= 130, "Delay(150): 1 after 150 ms (%lu)", took);
    // The message was posted before Delay, so an unchanged counter and a message still queued
    // together show that it was neither dispatched nor discarded.
    check(g_dispatched == 0 && PeekMessageA(&m, second, kM + 1, kM + 1, PM_NOREMOVE), "Delay pumps no messages");
    Drain();
}

}  // namespace

int main()
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    HWND second = MakeWindow("second");
    HWND third = MakeWindow("third");
    HWND port = CreateCommServerWindow(GetModuleHandleA(nullptr), nullptr);
    if (!check(second && third && port, "windows and a port on this thread"))
        return wt::summary();
    check(CountInLog("Rkcom::RkLibMain") > 0, "RKCOM_LOG collects the library's lines");
    TestPumpUntilMessage(port, second, third);
    TestObjectWaits(second);
    DestroyWindow(port);
    DestroyWindow(second);
    DestroyWindow(third);
    return wt::summary();
}
