// Threads: exit codes, suspension with the safe point, priorities.
#include "common.h"

#include <errno.h>
#include <sys/resource.h>

using namespace kt;

namespace {

// The destructor's write into the caller's flag is the evidence that the frame holding this object
// was unwound. The flag is borrowed, so it must outlive the thread that sets it.
struct SetOnDestroy {
    std::atomic<bool> *flag;
    ~SetOnDestroy() { *flag = true; }
};

// Calls ExitThread one frame below the thread function while `s` is still alive. The flag turns
// true only if leaving the thread runs the destructors of its frames.
void exitFromDeepInside(DWORD code, std::atomic<bool> *unwound) {
    SetOnDestroy s{unwound};
    ExitThread(code);
}

// Returns its input plus one, so the exit code shows both that the argument arrived and that the
// return value came back.
unsigned __stdcall crtThread(void *arg) {
    return *static_cast<unsigned *>(arg) + 1;
}

}  // namespace

TEST(Thread, ExitCodesAndWaitableHandles) {
    // Holds the thread in its wait, so that STILL_ACTIVE and the timed-out wait can be observed
    // before it ends.
    HANDLE go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    DWORD tid = 0;
    std::atomic<DWORD> seenTid{0};
    HANDLE t = startThread(
        [&] {
            seenTid = GetCurrentThreadId();
            WaitForSingleObject(go, INFINITE);
            return DWORD(42);
        },
        0, &tid);
    ASSERT_NE(t, nullptr);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, DWORD(STILL_ACTIVE));
    EXPECT_EQ(WaitForSingleObject(t, 50), DWORD(WAIT_TIMEOUT));
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0) << "an ended thread stays signalled";
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(seenTid.load(), tid);
    EXPECT_EQ(GetThreadId(t), tid);
    EXPECT_NE(tid, GetCurrentThreadId());
    // Cleared first, so that the error read below must come from SuspendThread.
    SetLastError(0);
    EXPECT_EQ(SuspendThread(t), DWORD(-1)) << "an ended thread cannot be suspended";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(ResumeThread(t), 0u) << "resuming an ended thread gives its count, not an error";
    // The handle is still open here, but the ID no longer names a thread that can receive
    // messages.
    EXPECT_FALSE(PostThreadMessageA(tid, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_THREAD_ID));
    EXPECT_FALSE(GetExitCodeThread(t, nullptr));
    CloseHandle(t);
    CloseHandle(go);
}

TEST(Thread, ExitThreadUnwindsAndSetsTheCode) {
    std::atomic<bool> unwound{false};
    HANDLE t = startThread([&]() -> DWORD {
        exitFromDeepInside(7, &unwound);
        // Reached only if ExitThread returned; the exit code would then be 99 instead of 7.
        return 99;
    });
    ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 7u);
    EXPECT_TRUE(unwound.load());
    CloseHandle(t);
}

TEST(Thread, BeginThreadEx) {
    // `arg` lives on this stack and the thread reads it through a pointer, so the wait below must
    // finish before the test returns. 41 goes in and 42 comes out.
    unsigned arg = 41, tid = 0;
    uintptr_t h = _beginthreadex(nullptr, 0, crtThread, &arg, 0, &tid);
    ASSERT_NE(h, 0u);
    EXPECT_NE(tid, 0u);
    ASSERT_EQ(WaitForSingleObject((HANDLE)h, 5000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread((HANDLE)h, &code);
    EXPECT_EQ(code, 42u);
    // A handle from _beginthreadex is not closed by the runtime, so the caller closes it like one
    // from CreateThread.
    CloseHandle((HANDLE)h);
}

TEST(Thread, CreateSuspendedRunsOnlyAfterResume) {
    std::atomic<bool> ran{false};
    HANDLE t = startThread(
        [&] {
            ran = true;
            return DWORD(0);
        },
        CREATE_SUSPENDED);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_TIME_CRITICAL)) << "the library raises it before resuming";
    // Gives a thread that started too early enough time to set `ran`.
    Sleep(150);
    EXPECT_FALSE(ran.load());
    // Both calls return the count from before the call. Here it goes 1 to 2, then 2 to 1, and the
    // last resume takes it from 1 to 0, which lets the thread run.
    EXPECT_EQ(SuspendThread(t), 1u) << "created suspended: count 1";
    EXPECT_EQ(ResumeThread(t), 2u);
    Sleep(100);
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(ResumeThread(t), 1u);
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(ran.load());
    // The priority set before the first instruction ran can still be read after the thread has
    // ended, as long as the handle is open.
    EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_TIME_CRITICAL);
    CloseHandle(t);
}

TEST(Thread, PrioritiesKeepWin32Values) {
    HANDLE go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE t = startThread([&] { return WaitForSingleObject(go, INFINITE); });
    EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_NORMAL);
    // TIME_CRITICAL comes last again so that the loop ends on a known value, which the loop over
    // bad values then expects to find unchanged.
    for (int p : {THREAD_PRIORITY_TIME_CRITICAL, THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_ABOVE_NORMAL,
                  THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_LOWEST,
                  THREAD_PRIORITY_IDLE, THREAD_PRIORITY_TIME_CRITICAL}) {
        SCOPED_TRACE(p);
        EXPECT_TRUE(SetThreadPriority(t, p)) << "missing privilege never fails the call";
        EXPECT_EQ(GetThreadPriority(t), p);
    }
    // The valid values are -2 to 2, 15 and -15. 3 and -3 lie just outside the small range, 14 and
    // 16 on both sides of 15, and -16 just below -15.
    for (int bad : {3, -3, 14, 16, -16}) {
        SetLastError(0);
        EXPECT_FALSE(SetThreadPriority(t, bad));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_TIME_CRITICAL);
    }
    // The changes made to `t` must not have leaked into the calling thread.
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL));
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_ABOVE_NORMAL);
    // Later tests may run on this same thread and expect it to start at normal priority.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
    SetEvent(go);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    CloseHandle(go);
}

// The receive watcher's shape: block in a wait, then announce through the platform.
// A thread suspended while blocked does not come out of its wait, and the
// announcement does not happen, until it is resumed.
TEST(Suspend, BlockedThreadStaysInItsWaitUntilResumed) {
    HANDLE rx = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::atomic<int> announced{0};
    std::atomic<bool> stop{false};
    HANDLE t = startThread([&] {
        while (!stop) {
            if (WaitForSingleObject(rx, INFINITE) != WAIT_OBJECT_0) break;
            RkpSuspendPoint();
            ++announced;
        }
        return DWORD(0);
    });
    Sleep(100);
    // Two nested suspensions bring the count to 2, so one resume must not be enough to release the
    // thread.
    EXPECT_EQ(SuspendThread(t), 0u);
    EXPECT_EQ(SuspendThread(t), 1u);
    SetEvent(rx);
    Sleep(200);
    EXPECT_EQ(announced.load(), 0);
    // This zero-timeout wait takes the signal of the auto-reset event itself. It succeeds only if
    // the suspended thread left the signal alone, and it is why the event has to be set again
    // below.
    EXPECT_EQ(WaitForSingleObject(rx, 0), WAIT_OBJECT_0) << "a suspended waiter takes no signal";
    SetEvent(rx);
    EXPECT_EQ(ResumeThread(t), 2u);
    Sleep(100);
    EXPECT_EQ(announced.load(), 0) << "still suspended once";
    EXPECT_EQ(ResumeThread(t), 1u);
    EXPECT_TRUE(eventually([&] { return announced.load() == 1; }));
    EXPECT_EQ(ResumeThread(t), 0u) << "resuming a running thread changes nothing";
    // Set before the event, so that the thread sees it after its last round. The other way round,
    // it could test `stop` too early and go back into an endless wait.
    stop = true;
    SetEvent(rx);
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    CloseHandle(t);
    CloseHandle(rx);
}

TEST(Suspend, RunningThreadParksAtItsSafePoint) {
    HANDLE rx = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::atomic<bool> working{false};
    std::atomic<int> announced{0};
    HANDLE t = startThread([&] {
        WaitForSingleObject(rx, INFINITE);
        // Raised before the sleep, so that the suspension below arrives while the thread is busy
        // and not inside a platform wait.
        working = true;
        // Work of its own without a safe point (not a platform call).
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        RkpSuspendPoint();
        ++announced;
        return DWORD(0);
    });
    SetEvent(rx);
    ASSERT_TRUE(eventually([&] { return working.load(); }));
    EXPECT_EQ(SuspendThread(t), 0u);
    // Well past the 100 ms of work, so the thread has had time to reach RkpSuspendPoint and would
    // have announced if it had not parked there.
    Sleep(300);
    EXPECT_EQ(announced.load(), 0);
    EXPECT_EQ(WaitForSingleObject(t, 0), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(ResumeThread(t), 1u);
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(announced.load(), 1);
    CloseHandle(t);
    CloseHandle(rx);
}

TEST(Suspend, TimedWaitOfASuspendedThreadEndsAfterResume) {
    HANDLE never = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // A marker that differs from the WAIT_TIMEOUT expected later, so "not returned yet" can be
    // told from a result.
    std::atomic<DWORD> r{0xDEAD};
    HANDLE t = startThread([&] {
        r = WaitForSingleObject(never, 100);
        return DWORD(0);
    });
    Sleep(30);
    SuspendThread(t);
    // With the 30 ms before it, this runs far beyond the 100 ms timeout, so the wait expires while
    // the thread is suspended.
    Sleep(300);
    EXPECT_EQ(r.load(), 0xDEADu) << "a suspended thread does not return from its wait";
    ResumeThread(t);
    EXPECT_TRUE(eventually([&] { return r.load() != 0xDEADu; }));
    EXPECT_EQ(r.load(), DWORD(WAIT_TIMEOUT));
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    CloseHandle(never);
}

TEST(Suspend, SelfSuspension) {
    std::atomic<int> stage{0};
    HANDLE t = startThread([&] {
        stage = 1;
        // The call comes back only after another thread resumes this one, and then gives the count
        // from before it. Stage 2 means that count was 0, stage 3 that it was not.
        DWORD prev = SuspendThread(GetCurrentThread());
        stage = prev == 0 ? 2 : 3;
        return DWORD(0);
    });
    ASSERT_TRUE(eventually([&] { return stage.load() == 1; }));
    Sleep(100);
    EXPECT_EQ(stage.load(), 1);
    EXPECT_EQ(ResumeThread(t), 1u);
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(stage.load(), 2);
    CloseHandle(t);
}

TEST(Suspend, SleepIsASafePoint) {
    std::atomic<int> ticks{0};
    std::atomic<bool> stop{false};
    HANDLE t = startThread([&] {
        while (!stop) {
            Sleep(5);
            ++ticks;
        }
        return DWORD(0);
    });
    ASSERT_TRUE(eventually([&] { return ticks.load() > 3; }));
    SuspendThread(t);
    int at = ticks.load();
    Sleep(200);
    // A thread that had already left its Sleep when it was suspended may still count one tick
    // before the next Sleep stops it.
    EXPECT_LE(ticks.load(), at + 1);
    ResumeThread(t);
    EXPECT_TRUE(eventually([&] { return ticks.load() > at + 3; }));
    stop = true;
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
}

TEST(Thread, LowerPriorityReachesTheOs) {
    // Lowering needs no privilege, so the OS value can be checked everywhere.
    errno = 0;
    int base = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    HANDLE go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // Outside the nice range of -20 to 19, so a thread that stored nothing is noticed.
    std::atomic<int> seen{-100};
    HANDLE t = startThread([&] {
        WaitForSingleObject(go, INFINITE);
        seen = getpriority(PRIO_PROCESS, 0);  // this thread's own nice value on Linux
        return DWORD(0);
    });
    // Done while the thread is still blocked on `go`, so the new value is in place before the
    // thread reads it.
    ASSERT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_LOWEST));
    SetEvent(go);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    CloseHandle(go);
    // The lowest priority adds 10 to the nice value, capped at 19: a base of 0 gives 10, a base of
    // 12 gives 19.
    EXPECT_EQ(seen.load(), std::min(base + 10, 19));
}
