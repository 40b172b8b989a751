// Windows without a display: timers.
#include "user_internal.h"

namespace rkp {
namespace {

// One thread serves the timers of all queues. It holds engineLock() except while it waits on
// timerCv(), marks the timers that are due, and sleeps until the earliest next one.
void timerThreadMain() {
    std::unique_lock<std::mutex> lk(engineLock());
    for (;;) {
        auto now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        auto &qs = us().timerQueues;
        for (auto it = qs.begin(); it != qs.end();) {
            // The list holds queues weakly, so a timer doesn't keep the queue of a finished thread
            // alive. Entries that are gone or dead are removed during the scan.
            auto q = it->lock();
            if (!q || q->dead) {
                it = qs.erase(it);
                continue;
            }
            bool fired = false;
            for (auto &t : q->timers) {
                if (t.due <= now) {
                    t.fired = true;  // one WM_TIMER pending at most, as on Windows
                    // Counted from now, not from the old due time, so a late wake doesn't cause a
                    // burst: a 100 ms timer due at 1000 and seen at 1250 is next due at 1350.
                    t.due = now + std::chrono::milliseconds(t.elapse);
                    fired = true;
                }
                if (t.due < next) next = t.due;
            }
            if (fired) q->added(QS_TIMER);
            ++it;
        }
        // No timer is left anywhere, so there is no time to wait for; the notify in SetTimer ends
        // this sleep.
        if (next == Clock::time_point::max())
            timerCv().wait(lk);
        else
            timerCv().wait_until(lk, next);
    }
}

}  // namespace
}  // namespace rkp

using namespace rkp;

RKP_BEGIN_DECLS

RKP_API UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
    auto q = myQueue();
    if (uElapse < 10) uElapse = 10;  // USER_TIMER_MINIMUM
    if (uElapse > 0x7FFFFFFF) uElapse = 0x7FFFFFFF;
    std::lock_guard<std::mutex> g(engineLock());
    if (hWnd) {
        auto w = findLocked(hWnd);
        // A timer is stored in the calling thread's queue, so the window must belong to that same
        // queue.
        if (!w || w->queue != q) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
    } else {
        nIDEvent = ++us().nextThreadTimer;  // thread timers get an id of their own
    }
    auto due = Clock::now() + std::chrono::milliseconds(uElapse);
    bool replaced = false;
    // Setting a timer that exists restarts it with the new interval and procedure instead of
    // adding a second one. Its fired flag is kept, so a tick already pending is not lost.
    for (auto &t : q->timers) {
        if (t.hwnd == hWnd && t.id == nIDEvent) {
            t.elapse = uElapse;
            t.proc = lpTimerFunc;
            t.due = due;
            replaced = true;
        }
    }
    if (!replaced) q->timers.push_back(Timer{hWnd, nIDEvent, uElapse, lpTimerFunc, due, false});
    bool known = false;
    // Each queue may be listed only once, or the timer thread would scan its timers twice per
    // pass.
    for (auto &wq : us().timerQueues)
        if (wq.lock() == q) known = true;
    if (!known) us().timerQueues.push_back(q);
    // The thread starts with the first timer. The flag is set under the lock, so two callers can't
    // both start one.
    if (!us().timerThread) {
        us().timerThread = true;
        std::thread(timerThreadMain).detach();
    }
    // The new timer may be due before the time the thread is sleeping towards, so it has to wake
    // and work out its wait again.
    timerCv().notify_all();
    // Zero means failure, so a window timer with id 0 reports 1. It is still stored under id 0,
    // which is the id KillTimer looks for.
    return hWnd ? (nIDEvent ? nIDEvent : 1) : nIDEvent;
}

RKP_API BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
    auto q = myQueue();
    std::lock_guard<std::mutex> g(engineLock());
    // Only the calling thread's timers are searched. The timer thread isn't notified: at worst it
    // wakes at the old due time, finds nothing and sleeps again.
    for (auto it = q->timers.begin(); it != q->timers.end(); ++it) {
        if (it->hwnd == hWnd && it->id == uIDEvent) {
            q->timers.erase(it);
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

RKP_END_DECLS
