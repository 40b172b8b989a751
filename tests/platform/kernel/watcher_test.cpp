// Suspension against the real thing: a receive watcher on a pseudo-terminal, blocked
// in GetOverlappedResult on WaitCommEvent, announcing with SendNotifyMessage, and a
// poller that suspends it, reads the line itself and resumes it.
#include "common.h"
#include "support/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

using namespace kt;

namespace {

// The line as the watcher meets it: the slave opened only by the code under test.
struct Pty : rktest::Pty {
    Pty() : rktest::Pty(Options{false, false, false}) {}
    void send(const char *s) const { write(s); }
};

}  // namespace

// The test's own thread creates the window and is also the poller. A SendNotifyMessage from the
// watcher waits until this thread handles its messages, so the count moves during the pumpFor
// calls and each check follows one.
TEST(Watcher, SuspendedWatcherAnnouncesNothingWhileThePollerReads) {
    Pty pty;
    ASSERT_FALSE(pty.slave().empty());
    HANDLE com = CreateFileA(pty.slave().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(com, INVALID_HANDLE_VALUE) << GetLastError();
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(com, &dcb));
    dcb.BaudRate = CBR_115200;
    dcb.ByteSize = 8;
    dcb.fBinary = 1;
    SetCommState(com, &dcb);
    COMMTIMEOUTS to{MAXDWORD, 0, 0, 0, 1000};  // reads return at once with what is there
    ASSERT_TRUE(SetCommTimeouts(com, &to));

    std::atomic<int> announced{0};
    Handler port = [&](HWND h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == WM_USER + 66) {
            ++announced;
            return 0;
        }
        return DefWindowProcA(h, m, wp, lp);
    };
    HWND wnd = makeWindow(&port, "COMx:");
    std::atomic<bool> open{true};
    HANDLE watcher = startThread([&] {
        OVERLAPPED ov{};
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!SetCommMask(com, EV_RXCHAR)) return DWORD(0);
        while (open) {
            // WaitCommEvent writes mask when the wait completes, possibly long after it returned.
            // Blocking in GetOverlappedResult before the turn ends keeps this local alive until
            // then.
            DWORD mask = 0, n = 0;
            if (WaitCommEvent(com, &mask, &ov)) {
                if (mask & EV_RXCHAR) SendNotifyMessageA(wnd, WM_USER + 66, 0, 0);
            } else if (GetLastError() == ERROR_IO_PENDING) {
                // A wait ended by SetCommMask leaves mask without EV_RXCHAR, so shutdown is not
                // announced as received data.
                if (GetOverlappedResult(com, &ov, &n, TRUE) && (mask & EV_RXCHAR))
                    SendNotifyMessageA(wnd, WM_USER + 66, 0, 0);
            }
        }
        CloseHandle(ov.hEvent);
        return DWORD(1);
    });
    SetThreadPriority(watcher, THREAD_PRIORITY_TIME_CRITICAL);

    auto readAll = [&] {
        std::string got;
        OVERLAPPED ov{};
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        char buf[256];
        DWORD n = 0;
        // Stops at five bytes or after 50 tries 20 ms apart, about one second. "hello" ends it
        // early, while the single "z" below runs through all tries.
        for (int i = 0; i < 50 && got.size() < 5; ++i) {
            if (!ReadFile(com, buf, sizeof buf, &n, &ov)) {
                // n is zeroed on a failed read so that the append below adds nothing.
                if (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(com, &ov, &n, TRUE)) n = 0;
            }
            got.append(buf, n);
            if (got.size() < 5) Sleep(20);
        }
        CloseHandle(ov.hEvent);
        return got;
    };

    Sleep(100);
    pty.send("hello");
    pumpFor(300);
    EXPECT_GE(announced.load(), 1) << "the watcher announces received bytes";
    EXPECT_EQ(readAll(), "hello");
    pumpFor(100);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        int before = announced.load();
        // The result is the suspend count before the call: 0 here for a running thread, and 1 from
        // the ResumeThread that releases it.
        EXPECT_EQ(SuspendThread(watcher), 0u);
        pty.send("abcde");
        pumpFor(250);
        EXPECT_EQ(announced.load(), before) << "nothing announced while suspended";
        EXPECT_EQ(readAll(), "abcde") << "the poller reads the line itself";
        pumpFor(100);
        EXPECT_EQ(announced.load(), before);
        EXPECT_EQ(ResumeThread(watcher), 1u);
        pumpFor(200);  // the watcher may now announce what it saw
        int after = announced.load();
        // The wait pending at suspension can complete once for "abcde", although the poller has
        // already taken the bytes. More than one announcement would mean stale events.
        EXPECT_LE(after, before + 1);
        pty.send("z");
        pumpFor(300);
        EXPECT_GT(announced.load(), after) << "resumed, it announces again";
        EXPECT_EQ(readAll().substr(0, 1), "z");
    }

    // Cleared before the mask changes, so that the woken watcher finds the flag down and leaves
    // its loop.
    open = false;
    SetCommMask(com, 0);  // ends the pending wait
    // Joined before the closes below, since the thread uses com and wnd by reference.
    EXPECT_EQ(WaitForSingleObject(watcher, 5000), WAIT_OBJECT_0);
    CloseHandle(watcher);
    CloseHandle(com);
    DestroyWindow(wnd);
}
