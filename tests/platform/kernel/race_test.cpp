// Events changed and waited for by many threads at once, and a thread's own priority
// boost: the races of the quick paths that take no lock.
#include "common.h"

#include <errno.h>
#include <sys/resource.h>

using namespace kt;

namespace {

// Spins (yielding) until cond holds; false after a generous bound.
bool spinUntil(const std::function<bool()> &cond, int ms = 20000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace

// One setter hands out signals one at a time to waiters that wait in different ways.
// Each set must be taken by exactly one of them: a set that a waiter registering at that
// moment missed would stay unseen (the blocking mix then hangs), a set that released two
// would count twice.
enum class How { Infinite, Timed, Poll, AnyOfTwo, AllOfTwo };

TEST(EventRace, EverySetOfAnAutoResetEventIsTakenOnce) {
    const struct {
        const char *name;
        std::vector<How> waiters;
    } mixes[] = {
        {"one blocking waiter", {How::Infinite}},
        {"blocking waits only", {How::Infinite, How::Infinite, How::AnyOfTwo}},
        {"timed, polling, any and all", {How::Timed, How::Poll, How::AnyOfTwo, How::AllOfTwo}},
    };
    for (const auto &mix : mixes) {
        SCOPED_TRACE(mix.name);
        HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE on = CreateEventA(nullptr, TRUE, TRUE, nullptr);
        constexpr int kRounds = 3000;
        std::atomic<int> taken{0};
        std::atomic<bool> stop{false};
        std::vector<HANDLE> waiters;
        for (How how : mix.waiters) {
            waiters.push_back(startThread([&, how] {
                HANDLE any[2] = {never, e};
                HANDLE all[2] = {e, on};
                while (!stop) {
                    bool got = false;
                    switch (how) {
                        case How::Infinite: got = WaitForSingleObject(e, INFINITE) == WAIT_OBJECT_0; break;
                        case How::Timed: got = WaitForSingleObject(e, 20) == WAIT_OBJECT_0; break;
                        case How::Poll:
                            got = WaitForSingleObject(e, 0) == WAIT_OBJECT_0;
                            if (!got) std::this_thread::yield();
                            break;
                        case How::AnyOfTwo:
                            got = WaitForMultipleObjects(2, any, FALSE, INFINITE) == WAIT_OBJECT_0 + 1;
                            break;
                        case How::AllOfTwo: got = WaitForMultipleObjects(2, all, TRUE, 20) == WAIT_OBJECT_0; break;
                    }
                    if (got) ++taken;
                }
                return DWORD(0);
            }));
        }
        int lostAt = 0, twice = 0;
        for (int i = 1; i <= kRounds; ++i) {
            ResetEvent(e);  // nothing to reset: every set was taken
            ASSERT_TRUE(SetEvent(e));
            if (!spinUntil([&] { return taken.load() >= i; })) {
                lostAt = i;
                break;
            }
            if (taken.load() > i) ++twice;
        }
        int total = taken.load();
        stop = true;
        for (HANDLE t : waiters) {
            // Blocked waiters are let out by more sets.
            while (WaitForSingleObject(t, 10) == WAIT_TIMEOUT) SetEvent(e);
            CloseHandle(t);
        }
        EXPECT_EQ(lostAt, 0) << "a set was never taken";
        EXPECT_EQ(twice, 0) << "a set released more than one waiter";
        EXPECT_EQ(total, lostAt ? lostAt - 1 : kRounds);
        EXPECT_EQ(WaitForSingleObject(on, 0), WAIT_OBJECT_0) << "a wait for all leaves a manual event set";
        CloseHandle(e);
        CloseHandle(never);
        CloseHandle(on);
    }
}

// A set that nobody waits for stays until one wait takes it.
TEST(EventRace, SetWithoutWaiterStaysUntilTaken) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(SetEvent(e));
    ASSERT_TRUE(SetEvent(e));
    std::atomic<DWORD> first{0xDEAD}, second{0xDEAD};
    HANDLE t = startThread([&] {
        first = WaitForSingleObject(e, 0);
        second = WaitForSingleObject(e, 0);
        return DWORD(0);
    });
    EXPECT_EQ(WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
    CloseHandle(t);
    EXPECT_EQ(first.load(), WAIT_OBJECT_0);
    EXPECT_EQ(second.load(), DWORD(WAIT_TIMEOUT)) << "two sets of a set event are one signal";
    CloseHandle(e);
}

// Two events are never set at the same moment (one is reset before the other is set);
// a wait for both must never be satisfied, however the toggling meets the wait. Set
// events between the two in the wait make the moments between looking at one and at the
// other longer.
TEST(EventRace, WaitForAllNeverTakesAPartialSet) {
    std::vector<HANDLE> filler;
    for (int i = 0; i < MAXIMUM_WAIT_OBJECTS - 2; ++i) filler.push_back(CreateEventA(nullptr, TRUE, TRUE, nullptr));
    for (BOOL manual : {TRUE, FALSE}) {
        SCOPED_TRACE(manual ? "manual-reset" : "auto-reset");
        HANDLE a = CreateEventA(nullptr, manual, FALSE, nullptr);
        HANDLE b = CreateEventA(nullptr, manual, FALSE, nullptr);
        std::vector<HANDLE> all{a};
        all.insert(all.end(), filler.begin(), filler.end());
        all.push_back(b);
        std::atomic<bool> done{false};
        std::atomic<int> taken{0}, waits{0};
        std::vector<HANDLE> waiters;
        for (int k = 0; k < 2; ++k) {
            waiters.push_back(startThread([&, k] {
                while (!done) {
                    if (WaitForMultipleObjects(DWORD(all.size()), all.data(), TRUE, k == 0 ? 0 : 1) ==
                        WAIT_OBJECT_0)
                        ++taken;
                    ++waits;
                }
                return DWORD(0);
            }));
        }
        for (int i = 0; i < 20000; ++i) {
            SetEvent(a);
            ResetEvent(a);
            SetEvent(b);
            ResetEvent(b);
        }
        done = true;
        for (HANDLE t : waiters) {
            EXPECT_EQ(WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
            CloseHandle(t);
        }
        EXPECT_EQ(taken.load(), 0) << "a wait for all was satisfied by events set one after the other ("
                                   << waits.load() << " waits)";
        // Both set: the wait for all is satisfied and, for auto-reset events, takes both.
        SetEvent(a);
        SetEvent(b);
        EXPECT_EQ(WaitForMultipleObjects(DWORD(all.size()), all.data(), TRUE, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(a, 0), manual ? WAIT_OBJECT_0 : DWORD(WAIT_TIMEOUT));
        EXPECT_EQ(WaitForSingleObject(b, 0), manual ? WAIT_OBJECT_0 : DWORD(WAIT_TIMEOUT));
        CloseHandle(a);
        CloseHandle(b);
    }
    for (HANDLE h : filler) CloseHandle(h);
}

// A pulse releases only the waiters there are; with none it leaves the event reset,
// even right after the event was set by a set that took no lock.
TEST(EventRace, PulseWithoutWaitersOnlyResets) {
    for (BOOL manual : {TRUE, FALSE}) {
        HANDLE e = CreateEventA(nullptr, manual, FALSE, nullptr);
        SetEvent(e);
        PulseEvent(e);
        EXPECT_EQ(WaitForSingleObject(e, 0), DWORD(WAIT_TIMEOUT));
        PulseEvent(e);
        EXPECT_EQ(WaitForSingleObject(e, 0), DWORD(WAIT_TIMEOUT));
        CloseHandle(e);
    }
}

namespace {

// The calling thread's nice value (Linux: per thread).
int ownNice() {
    errno = 0;
    int n = getpriority(PRIO_PROCESS, 0);
    return errno ? -100 : n;
}

// May this process raise a thread's priority to nice n? Tried on a thread of its own.
bool canRaiseTo(int n) {
    bool ok = false;
    std::thread([&] { ok = setpriority(PRIO_PROCESS, 0, n) == 0; }).join();
    return ok;
}

int clampNice(int n) { return n < -20 ? -20 : n > 19 ? 19 : n; }

}  // namespace

// A thread's boost of its own priority reaches the OS when the thread next blocks; one
// undone before then never does, and a lowering takes effect at once. The Win32 value is
// reported as set throughout.
TEST(ThreadPriority, OwnRaiseReachesTheOsWhenTheThreadBlocks) {
    HANDLE t = startThread([] {
        int base = ownNice();
        EXPECT_NE(base, -100);
        HANDLE self = GetCurrentThread();

        EXPECT_TRUE(SetThreadPriority(self, THREAD_PRIORITY_TIME_CRITICAL));
        EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_TIME_CRITICAL);
        EXPECT_EQ(ownNice(), base) << "not yet: the thread has not blocked";
        EXPECT_TRUE(SetThreadPriority(self, THREAD_PRIORITY_NORMAL));
        Sleep(1);
        EXPECT_EQ(ownNice(), base) << "a boost undone before blocking never reaches the OS";
        EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_NORMAL);

        int high = clampNice(base - 10);
        bool privileged = canRaiseTo(high);
        EXPECT_TRUE(SetThreadPriority(self, THREAD_PRIORITY_HIGHEST));
        HANDLE never = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        EXPECT_EQ(WaitForSingleObject(never, 1), DWORD(WAIT_TIMEOUT));
        EXPECT_EQ(ownNice(), privileged ? high : base) << "applied when the thread blocked";
        EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_HIGHEST);
        // Refused without privilege: the next boosts do not try again, and still report.
        EXPECT_TRUE(SetThreadPriority(self, THREAD_PRIORITY_TIME_CRITICAL));
        Sleep(1);
        EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_TIME_CRITICAL);
        if (!privileged) EXPECT_EQ(ownNice(), base);

        EXPECT_TRUE(SetThreadPriority(self, THREAD_PRIORITY_NORMAL));
        EXPECT_EQ(ownNice(), base) << "a lowering reaches the OS at once";
        EXPECT_TRUE(SetThreadPriority(self, THREAD_PRIORITY_BELOW_NORMAL));
        EXPECT_EQ(ownNice(), clampNice(base + 5));
        EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_BELOW_NORMAL);
        CloseHandle(never);
        return DWORD(0);
    });
    EXPECT_EQ(WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
    CloseHandle(t);
}

// Handles are looked up without the table's lock while others close them and their slots
// go to new objects: a closed handle must never reach the object that took its slot.
TEST(HandleRace, AClosedHandleNeverNamesTheObjectInItsSlot) {
    std::atomic<HANDLE> closed{nullptr};
    std::atomic<bool> stop{false};
    std::atomic<long> wrongSets{0}, tries{0};
    std::vector<std::thread> lookers;
    for (int i = 0; i < 3; ++i) {
        lookers.emplace_back([&] {
            while (!stop) {
                HANDLE h = closed.load();
                if (!h) continue;
                ++tries;
                if (SetEvent(h)) ++wrongSets;
            }
        });
    }
    auto slotOf = [](HANDLE h) { return (uintptr_t)h & 0x3FFFFC; };
    int signalled = 0, reused = 0;
    for (int round = 0; round < 200; ++round) {
        // More than enough closed slots wait that new objects take the oldest of them,
        // the one closed first in the round before.
        std::vector<HANDLE> fresh;
        for (int k = 0; k < 80; ++k) fresh.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        for (HANDLE f : fresh) {
            ASSERT_NE(f, nullptr);
            if (closed.load() && slotOf(f) == slotOf(closed.load())) ++reused;
        }
        for (int spin = 0; spin < 50; ++spin) std::this_thread::yield();
        for (HANDLE f : fresh)
            if (WaitForSingleObject(f, 0) == WAIT_OBJECT_0) ++signalled;
        closed = nullptr;
        for (HANDLE f : fresh) ASSERT_TRUE(CloseHandle(f));
        closed = fresh[0];
    }
    stop = true;
    for (auto &t : lookers) t.join();
    EXPECT_EQ(wrongSets.load(), 0) << "a closed handle was set";
    EXPECT_EQ(signalled, 0) << "a set through a closed handle reached a new event";
    EXPECT_GT(reused, 0) << "slots were reused (else the test shows nothing)";
    EXPECT_GT(tries.load(), 0);
}
