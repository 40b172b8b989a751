// Events, mutexes, semaphores, critical sections and the wait engine.
#include "common.h"

using namespace kt;

namespace {

// Starts a thread that waits on h for ms and records the result.
struct WaitThread {
    // 0xDEAD means that the wait has not returned yet. It differs from every result
    // WaitForSingleObject can give: 0, 0x80, 0x102 and 0xFFFFFFFF.
    std::atomic<DWORD> result{0xDEADu};
    HANDLE thread = nullptr;
    // The thread writes through this, so the object must outlive it, and each test calls join
    // before its WaitThread leaves scope. Starting the thread in the body, not in an initializer,
    // means both members are set up before it can run.
    WaitThread(HANDLE h, DWORD ms = INFINITE) {
        thread = startThread([this, h, ms] {
            result = WaitForSingleObject(h, ms);
            return DWORD(0);
        });
    }
    bool done() const { return result.load() != 0xDEADu; }
    // Call this once, as it closes the handle. The 10 second limit turns a waiter that was never
    // released into a failed expectation instead of a hang.
    void join() {
        EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
        CloseHandle(thread);
    }
};

// Lets freshly started threads get into their waits.
void settle() { Sleep(150); }

}  // namespace

TEST(Event, AutoResetReleasesExactlyOneOfTwoWaiters) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    WaitThread a(e), b(e);
    settle();
    ASSERT_TRUE(SetEvent(e));
    ASSERT_TRUE(eventually([&] { return a.done() || b.done(); }));
    // The extra pause gives a wrongly released second waiter time to show itself; checking at once
    // could miss it.
    Sleep(200);
    EXPECT_EQ(int(a.done()) + int(b.done()), 1) << "one signal releases one waiter";
    EXPECT_EQ(WaitForSingleObject(e, 0), DWORD(WAIT_TIMEOUT)) << "the signal was consumed";
    ASSERT_TRUE(SetEvent(e));
    EXPECT_TRUE(eventually([&] { return a.done() && b.done(); }));
    EXPECT_EQ(a.result.load(), WAIT_OBJECT_0);
    EXPECT_EQ(b.result.load(), WAIT_OBJECT_0);
    a.join();
    b.join();
    CloseHandle(e);
}

TEST(Event, TwoQuickSetsReleaseTwoBlockedWaiters) {
    // Each SetEvent hands the signal to a waiter at once, as on Windows; a second
    // SetEvent before the first waiter ran is not lost.
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    WaitThread a(e), b(e);
    settle();
    SetEvent(e);
    SetEvent(e);
    // If the two sets merged into one signal, one waiter would stay blocked. If a set were kept in
    // the event as well as handed over, the poll below would succeed.
    EXPECT_TRUE(eventually([&] { return a.done() && b.done(); }));
    EXPECT_EQ(WaitForSingleObject(e, 0), DWORD(WAIT_TIMEOUT));
    a.join();
    b.join();
    CloseHandle(e);
}

TEST(Event, ResetAfterSetDoesNotTakeBackAReleasedWaiter) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    WaitThread a(e);
    settle();
    SetEvent(e);
    // The reset may come before the released thread has run. The release must therefore be settled
    // inside SetEvent; a waiter that looked at the event again on waking would find it reset and
    // go back to sleep.
    ResetEvent(e);
    EXPECT_TRUE(eventually([&] { return a.done(); }));
    EXPECT_EQ(a.result.load(), WAIT_OBJECT_0);
    a.join();
    CloseHandle(e);
}

TEST(Event, ManualResetReleasesBothAndStaysSignalled) {
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    WaitThread a(e), b(e);
    settle();
    SetEvent(e);
    EXPECT_TRUE(eventually([&] { return a.done() && b.done(); }));
    // Polling twice shows that a successful wait does not consume a manual-reset event. It takes
    // the explicit reset to clear it.
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    ResetEvent(e);
    EXPECT_EQ(WaitForSingleObject(e, 0), DWORD(WAIT_TIMEOUT));
    a.join();
    b.join();
    CloseHandle(e);
}

TEST(Event, InitialStateAndPulse) {
    HANDLE on = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(on, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(on, 0), DWORD(WAIT_TIMEOUT));
    HANDLE m = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    WaitThread a(m);
    // The waiter has to be blocked before the pulse, because a pulse leaves nothing behind for a
    // thread that arrives later.
    settle();
    PulseEvent(m);
    EXPECT_TRUE(eventually([&] { return a.done(); }));
    EXPECT_EQ(WaitForSingleObject(m, 0), DWORD(WAIT_TIMEOUT)) << "a pulse leaves the event reset";
    a.join();
    CloseHandle(on);
    CloseHandle(m);
}

TEST(Event, NamedEventsAreSharedAndTyped) {
    HANDLE a = CreateEventA(nullptr, TRUE, FALSE, "kernel-test-event");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    // This create asks for a different reset mode and initial state, yet it succeeds and returns a
    // second handle to the existing event. The last error is what tells the caller that the object
    // was already there.
    HANDLE b = CreateEventA(nullptr, FALSE, TRUE, "kernel-test-event");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    EXPECT_NE(a, b);
    SetEvent(a);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0) << "one object behind both handles";
    SetLastError(0);
    // Events and mutexes share one set of names, so a name held by an event cannot be used to
    // create a mutex.
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, "kernel-test-event"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    HANDLE o = OpenEventA(EVENT_ALL_ACCESS, FALSE, "kernel-test-event");
    EXPECT_NE(o, nullptr);
    // Three handles refer to the event by now. All of them must be closed before the name can
    // disappear, which the next open checks.
    CloseHandle(o);
    CloseHandle(a);
    CloseHandle(b);
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, "kernel-test-event"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND)) << "the name goes with the last handle";
}

TEST(Wait, WaitAllIsAtomic) {
    HANDLE a = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE b = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE both[2] = {a, b};
    SetEvent(a);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 50), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0) << "a failed wait for all takes nothing";
    std::atomic<DWORD> r{0xDEAD};
    HANDLE t = startThread([&] {
        r = WaitForMultipleObjects(2, both, TRUE, 5000);
        return DWORD(0);
    });
    settle();
    // With b still unset, the blocked thread must not consume a. The poll below takes that signal
    // itself, which is why a has to be set again before b can complete the wait.
    SetEvent(a);
    Sleep(100);
    EXPECT_EQ(r.load(), 0xDEADu);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0) << "the waiter held nothing back";
    SetEvent(a);
    SetEvent(b);
    EXPECT_TRUE(eventually([&] { return r.load() != 0xDEADu; }));
    EXPECT_EQ(r.load(), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(a, 0), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(b, 0), DWORD(WAIT_TIMEOUT));
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    CloseHandle(a);
    CloseHandle(b);
}

TEST(Wait, WaitAnyReturnsLowestSignalledIndex) {
    HANDLE e[3];
    for (auto &h : e) h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Index 2 is set before index 1, so a result of 1 shows that position in the array decides,
    // not the order of setting. Manual-reset events keep the first poll from changing what the
    // second one sees.
    SetEvent(e[2]);
    SetEvent(e[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 1);
    SetEvent(e[0]);
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0);
    for (auto h : e) CloseHandle(h);
}

TEST(Wait, TimeoutIsHonoured) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    double t0 = nowSeconds();
    EXPECT_EQ(WaitForSingleObject(e, 150), DWORD(WAIT_TIMEOUT));
    double spent = nowSeconds() - t0;
    // The lower bound is 10 ms under the requested 150 to allow for clock rounding, and the upper
    // one leaves room for a busy machine.
    EXPECT_GE(spent, 0.14);
    EXPECT_LT(spent, 2.0);
    CloseHandle(e);
}

TEST(Wait, BadArguments) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE dup[2] = {e, e};
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(2, dup, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(WaitForMultipleObjects(2, dup, FALSE, 0), DWORD(WAIT_TIMEOUT)) << "the same handle twice is fine for any";
    EXPECT_EQ(WaitForMultipleObjects(0, dup, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    // The count must be rejected before the array is read, because dup holds just two handles.
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, dup, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(WaitForMultipleObjects(1, nullptr, FALSE, 0), WAIT_FAILED);
    // One unknown handle fails the whole call, even though e is valid and comes first.
    HANDLE mixed[2] = {e, (HANDLE)(uintptr_t)0x7777770};
    EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    CloseHandle(e);
}

// Every kind of bad handle gets the Win32 failure value and ERROR_INVALID_HANDLE.
TEST(Handles, BadHandlesFailCleanly) {
    // The order matters: closing first lets the next create reuse the slot, so the old value is
    // tested while a live object may occupy the same place.
    HANDLE closed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    CloseHandle(closed);
    HANDLE fresh = CreateEventA(nullptr, FALSE, FALSE, nullptr);  // may reuse the slot
    EXPECT_NE(fresh, closed) << "a closed handle does not name the next object";
    Handler none;
    HWND wnd = makeWindow(&none);
    // Each row is a value that must be refused by every call in the loop. The window and the
    // pointer are real values of another kind, so being nonzero or pointing at live memory is not
    // enough to pass as a kernel handle.
    struct Case {
        const char *what;
        HANDLE h;
    } cases[] = {{"null", nullptr},
                 {"closed", closed},
                 {"never issued", (HANDLE)(uintptr_t)0x00ABCDE0},
                 {"unaligned", (HANDLE)(uintptr_t)0x00000005},
                 {"INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE},
                 {"a window", (HANDLE)wnd},
                 {"a pointer", (HANDLE)&none}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(c.h));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(c.h, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
        SetLastError(0);
        EXPECT_FALSE(SetEvent(c.h));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(ResetEvent(c.h));
        SetLastError(0);
        EXPECT_FALSE(ReleaseMutex(c.h));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
        SetLastError(0);
        // Suspend and resume report failure as DWORD(-1) because 0 is a valid answer: the previous
        // suspend count of a running thread.
        EXPECT_EQ(SuspendThread(c.h), DWORD(-1));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
        EXPECT_EQ(ResumeThread(c.h), DWORD(-1));
        DWORD code = 1234;
        EXPECT_FALSE(GetExitCodeThread(c.h, &code));
        // A failed call must leave the output variable as the caller set it.
        EXPECT_EQ(code, 1234u);
        EXPECT_EQ(GetThreadPriority(c.h), THREAD_PRIORITY_ERROR_RETURN);
        EXPECT_FALSE(SetThreadPriority(c.h, 0));
        EXPECT_FALSE(ReleaseSemaphore(c.h, 1, nullptr));
    }
    DestroyWindow(wnd);
    CloseHandle(fresh);
}

TEST(Handles, WrongKindIsAnInvalidHandle) {
    HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    SetLastError(0);
    // The handle is live but names a mutex. A mismatch of kind gives the same error as an unknown
    // handle, so callers cannot tell the two apart by the code.
    EXPECT_FALSE(SetEvent(m));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(ReleaseMutex(e));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(SuspendThread(e), DWORD(-1));
    CloseHandle(m);
    CloseHandle(e);
    EXPECT_TRUE(CloseHandle(GetCurrentThread())) << "the pseudo handle closes as a no-op";
}

TEST(Mutex, RecursiveAndOwnedByOneThread) {
    HANDLE m = CreateMutexA(nullptr, TRUE, nullptr);
    ASSERT_NE(m, nullptr);
    // The mutex was created owned, so the count is already 1. These two waits by the owner return
    // at once and raise it to 3, which is why three releases are needed below.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    std::atomic<DWORD> other{0xDEAD}, otherRelease{0xDEAD}, otherErr{0};
    HANDLE t = startThread([&] {
        otherRelease = ReleaseMutex(m);
        otherErr = GetLastError();
        other = WaitForSingleObject(m, 100);
        return DWORD(0);
    });
    // The other thread must finish before the releases start; otherwise its 100 ms wait could find
    // the mutex free and succeed.
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    EXPECT_EQ(otherRelease.load(), DWORD(FALSE));
    EXPECT_EQ(otherErr.load(), DWORD(ERROR_NOT_OWNER));
    EXPECT_EQ(other.load(), DWORD(WAIT_TIMEOUT));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(m)) << "three takes, three releases";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_OWNER));
    // A fresh thread takes the mutex to prove it is really free. A wait from this thread would
    // succeed even if it still owned the mutex.
    WaitThread w(m, 1000);
    w.join();
    EXPECT_EQ(w.result.load(), WAIT_OBJECT_0);
    CloseHandle(m);
}

TEST(Mutex, AbandonedWhenTheOwnerThreadEnds) {
    HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
    HANDLE t = startThread([&] {
        WaitForSingleObject(m, INFINITE);
        WaitForSingleObject(m, INFINITE);
        return DWORD(0);  // ends owning it twice
    });
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    // WAIT_ABANDONED still grants ownership. The count starts again at 1 instead of keeping the
    // dead owner's 2, so one release succeeds and the next fails.
    EXPECT_EQ(WaitForSingleObject(m, 1000), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(m)) << "the abandoned mutex now belongs to this thread, once";
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0) << "abandonment is reported once";
    ReleaseMutex(m);
    CloseHandle(m);
}

TEST(Mutex, AbandonedMutexWakesABlockedWaiterWithIndex) {
    HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE t = startThread([&] {
        WaitForSingleObject(m, INFINITE);
        // The signal is sent once the mutex is held. Without it the main thread could take m first
        // and get WAIT_OBJECT_0 + 1 instead of the abandoned result.
        SetEvent(go);
        // The pause lets the main thread block, so that it is the end of this thread that has to
        // wake it.
        Sleep(150);
        return DWORD(0);
    });
    WaitForSingleObject(go, INFINITE);
    HANDLE both[2] = {e, m};
    // e stays unset at index 0 and m sits at index 1, so the result is 0x80 + 1 = 0x81.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 5000), WAIT_ABANDONED_0 + 1);
    ReleaseMutex(m);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    CloseHandle(m);
    CloseHandle(e);
    CloseHandle(go);
}

TEST(Mutex, NamedInsideTheProcess) {
    HANDLE a = CreateMutexA(nullptr, TRUE, "kernel-test-mutex");
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    HANDLE b = CreateMutexA(nullptr, TRUE, "kernel-test-mutex");
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    // Ownership belongs to the thread, not to the handle, so a release through b undoes the take
    // made through a. Had the second create raised the count to 2, the release through a below
    // would succeed.
    EXPECT_TRUE(ReleaseMutex(b)) << "one mutex: taken once by the first create";
    EXPECT_FALSE(ReleaseMutex(a)) << "the second create did not take it again";
    std::atomic<DWORD> r{0};
    // The check runs on another thread because a recursive take would hide a mutex still owned by
    // this one. 0xBAD separates a failed open from a failed wait.
    HANDLE t = startThread([&] {
        HANDLE o = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "kernel-test-mutex");
        r = o ? WaitForSingleObject(o, 0) : 0xBAD;
        if (o) {
            ReleaseMutex(o);
            CloseHandle(o);
        }
        return DWORD(0);
    });
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    EXPECT_EQ(r.load(), WAIT_OBJECT_0);
    CloseHandle(a);
    CloseHandle(b);
    EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "kernel-test-mutex"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    // A backslash ends a namespace prefix in an object name, and an unknown prefix is reported as
    // a missing path.
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, "no\\such\\namespace"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
}

TEST(Semaphore, CountsAndLimit) {
    HANDLE s = CreateSemaphoreA(nullptr, 1, 2, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), DWORD(WAIT_TIMEOUT));
    LONG prev = -1;
    // The count goes from 0 to its limit of 2, and prev receives the value before the release. One
    // more would make 3, so the next release fails as a whole.
    EXPECT_TRUE(ReleaseSemaphore(s, 2, &prev));
    EXPECT_EQ(prev, 0);
    SetLastError(0);
    EXPECT_FALSE(ReleaseSemaphore(s, 1, &prev));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_TOO_MANY_POSTS));
    // The initial count may not exceed the maximum; 3 against 2 is refused.
    EXPECT_EQ(CreateSemaphoreA(nullptr, 3, 2, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    CloseHandle(s);
}

TEST(CriticalSection, RecursiveAndExclusive) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);
    // A successful try counts as an entry like the others, making three, and each needs its own
    // leave below.
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    std::atomic<int> otherTry{-1};
    HANDLE t = startThread([&] {
        otherTry = TryEnterCriticalSection(&cs);
        LeaveCriticalSection(&cs);  // not the owner: changes nothing
        return DWORD(0);
    });
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    EXPECT_EQ(otherTry.load(), FALSE);
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);

    // The counter is a plain long with separate read and write steps, so two threads inside the
    // section at once could lose an increment. The exact total of 4 * 20000 = 80000 depends on
    // exclusion. The threads can get in at all only if the three leaves above freed the section.
    long counter = 0;
    std::vector<HANDLE> ts;
    for (int i = 0; i < 4; ++i)
        ts.push_back(startThread([&] {
            for (int k = 0; k < 20000; ++k) {
                EnterCriticalSection(&cs);
                long v = counter;
                counter = v + 1;
                LeaveCriticalSection(&cs);
            }
            return DWORD(0);
        }));
    EXPECT_EQ(WaitForMultipleObjects(DWORD(ts.size()), ts.data(), TRUE, 30000), WAIT_OBJECT_0);
    for (auto h : ts) CloseHandle(h);
    EXPECT_EQ(counter, 80000);
    // Deletion comes after the wait for all four threads, since none of them may still be using
    // the section.
    DeleteCriticalSection(&cs);
}

TEST(Idle, WaitsCostNoCpu) {
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Nothing sets e, so this thread ends through its own 2000 ms timeout and not through a
    // signal.
    HANDLE waiter = startThread([&] { return WaitForSingleObject(e, 2000); });
    // This thread blocks in two ways: first in the combined wait for the event or input, then in
    // GetMessageA once that wait times out. Both fall within the measured time.
    HANDLE msgWaiter = startThread([&] {
        MsgWaitForMultipleObjects(1, &e, FALSE, 2000, QS_ALLINPUT);
        MSG m;
        GetMessageA(&m, nullptr, 0, 0);  // ends with the WM_QUIT posted below
        return DWORD(0);
    });
    Sleep(100);
    // Measurement starts after the threads have had 100 ms to block, which keeps their startup out
    // of the figure. The CPU time is for the whole process, so one spinning thread would add about
    // 2 seconds over a 2 second window, far above the limit of roughly 0.5.
    double cpu0 = processCpuSeconds(), t0 = nowSeconds();
    Sleep(2000);
    double cpu = processCpuSeconds() - cpu0, wall = nowSeconds() - t0;
    EXPECT_LT(cpu, 0.25 * wall) << "blocked waits must not spin";
    EXPECT_LT(cpu, 0.5);
    DWORD tid = GetThreadId(msgWaiter);
    // Posting can fail while the target thread has no message queue, so it is retried until it is
    // accepted. Without the WM_QUIT, GetMessageA would keep the thread blocked and the final wait
    // would time out.
    EXPECT_TRUE(eventually([&] { return PostThreadMessageA(tid, WM_QUIT, 0, 0) != FALSE; }));
    HANDLE both[2] = {waiter, msgWaiter};
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 5000), WAIT_OBJECT_0);
    CloseHandle(waiter);
    CloseHandle(msgWaiter);
    CloseHandle(e);
}
