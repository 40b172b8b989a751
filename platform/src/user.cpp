// Windows without a display: the per-thread message queues, sent messages and the window
// table that the other user_*.cpp files build on.
#include "user_internal.h"

namespace rkp {

// The state is allocated on first use and deliberately never freed, so threads that end while the
// process is exiting can still reach the window table. The caller must hold engineLock() to touch
// its members.
UserState &us() {
    static auto *s = new UserState;
    return *s;
}
std::condition_variable &timerCv() {
    static auto *cv = new std::condition_variable;
    return *cv;
}

// The cast to unsigned char matters: tolower() is undefined for negative values, which plain char
// gives for bytes above 0x7F.
bool sameNoCase(const std::string &a, const char *b) {
    size_t n = strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
    return true;
}

// The returned pointer shares ownership, so the Window stays usable after the lock is released
// even if another thread drops it from the table. Its handle may be stale by then, so look it up
// again where that matters.
std::shared_ptr<Window> findLocked(HWND h) {
    auto it = us().windows.find(reinterpret_cast<uintptr_t>(h));
    return it == us().windows.end() ? nullptr : it->second;
}

std::shared_ptr<Window> findWindow(HWND h) {
    std::lock_guard<std::mutex> g(engineLock());
    return findLocked(h);
}

// A queue comes into being the first time its thread needs one. Until then PostThreadMessageA to
// that thread fails.
std::shared_ptr<MsgQueue> queueOfLocked(ThreadObj &t) {
    if (!t.queue) {
        t.queue = std::make_shared<MsgQueue>();
        t.queue->tid = t.tid;
    }
    return t.queue;
}

std::shared_ptr<MsgQueue> myQueue() {
    ThreadObj &self = currentThread();
    // Only the thread itself makes or drops its queue.
    if (self.queue) return self.queue;
    // The thread reads its own pointer unlocked, but other threads read it under engineLock(), so
    // storing a new queue needs the lock.
    std::lock_guard<std::mutex> g(engineLock());
    return queueOfLocked(self);
}

// Climbs from h towards the top. A window without WS_CHILD ends the climb, so a popup is not a
// child of its owner. The depth limit ends the loop should the parent links form a ring.
bool isChildLocked(HWND parent, HWND h) {
    for (int depth = 0; h && depth < 256; ++depth) {
        auto w = findLocked(h);
        if (!w || !(w->style & WS_CHILD)) return false;
        if (w->parent == parent) return true;
        h = w->parent;
    }
    return false;
}

bool rangeMatches(UINT msg, UINT mn, UINT mx) {
    if (mn == 0 && mx == 0) return true;
    if (msg == WM_QUIT) return true;  // WM_QUIT passes every range
    if (mn <= mx) return msg >= mn && msg <= mx;
    // With mn above mx the range wraps round: mn 0x400 and mx 0x10 accept 0x500 and 0x05 but not
    // 0x200.
    return msg >= mn || msg <= mx;
}

bool matchesLocked(const MSG &m, HWND filter, UINT mn, UINT mx) {
    // A filter of -1 selects thread messages, those with no window. A null filter skips the window
    // test altogether.
    if (filter == (HWND)(LONG_PTR)-1) {
        if (m.hwnd) return false;
    } else if (filter) {
        if (m.hwnd != filter && !isChildLocked(filter, m.hwnd)) return false;
    }
    return rangeMatches(m.message, mn, mx);
}

LRESULT callProc(const std::shared_ptr<Window> &w, UINT msg, WPARAM wp, LPARAM lp) {
    WNDPROC proc;
    {
        // The lock covers just the read of the pointer. engineLock() is not recursive and a
        // procedure may call back into the platform, so it has to run unlocked.
        std::lock_guard<std::mutex> g(engineLock());
        proc = w->proc;
    }
    return proc ? proc(w->h, msg, wp, lp) : DefWindowProcA(w->h, msg, wp, lp);
}

// Runs the messages other threads have sent to this thread, oldest first.
void processSent(MsgQueue &q) {
    DWORD self = currentThread().tid;
    for (;;) {
        std::shared_ptr<SentMsg> s;
        std::shared_ptr<Window> w;
        {
            std::lock_guard<std::mutex> g(engineLock());
            if (q.sent.empty()) return;
            s = q.sent.front();
            // The message leaves the queue before its procedure runs. If that procedure sends or
            // peeks, the nested processSent() goes on with the next message instead of running
            // this one again.
            q.sent.pop_front();
            w = findLocked(s->hwnd);
            if (w && w->tid != self) w.reset();
            // A count and not a flag, because these calls nest.
            if (w && !s->notify) ++q.inSend;
        }
        LRESULT r = 0;
        if (w) r = callProc(w, s->msg, s->wp, s->lp);
        // Declared before the guard and so destroyed after it: the wake-ups happen once the lock
        // is free.
        WakeAfterUnlock wakes;
        std::lock_guard<std::mutex> g(engineLock());
        if (w && !s->notify) --q.inSend;
        s->result = r;
        s->failed = !w;
        s->done = true;
        notifyWaiters(*s);
    }
}

// Ends what is waiting for a window that goes away. engineLock() held.
void dropWindowLocked(const std::shared_ptr<Window> &w) {
    // w must not refer to the table's own entry, which this erase destroys. userThreadExit()
    // passes copies, which also keeps its loop over the table clear of erasures.
    us().windows.erase(reinterpret_cast<uintptr_t>(w->h));
    if (w->cls) --w->cls->windows;
    if (auto &q = w->queue) {
        HWND h = w->h;
        for (auto it = q->posted.begin(); it != q->posted.end();)
            it = it->hwnd == h ? q->posted.erase(it) : it + 1;
        // A sender blocked in sendCrossThread() wakes, finds failed set and returns 0. Without
        // this it would wait for an answer that no one gives.
        for (auto it = q->sent.begin(); it != q->sent.end();) {
            if ((*it)->hwnd == h) {
                (*it)->done = (*it)->failed = true;
                notifyWaiters(**it);
                it = q->sent.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = q->timers.begin(); it != q->timers.end();)
            it = it->hwnd == h ? q->timers.erase(it) : it + 1;
        if (q->active == h) q->active = nullptr;
    }
}

void userThreadExit(ThreadObj &t) {
    std::lock_guard<std::mutex> g(engineLock());
    std::vector<std::shared_ptr<Window>> mine;
    for (auto &[h, w] : us().windows)
        if (w->tid == t.tid) mine.push_back(w);
    for (auto &w : mine) dropWindowLocked(w);  // no procedure runs: the thread is gone
    if (auto q = t.queue) {
        // Windows held elsewhere can keep this queue alive after the thread is gone; the flag
        // makes later posts and sends to it fail.
        q->dead = true;
        for (auto &s : q->sent) {
            s->done = s->failed = true;
            notifyWaiters(*s);
        }
        q->sent.clear();
        q->posted.clear();
        q->timers.clear();
    }
    t.queue.reset();
}

// Runs during static initialization. The hook pointer starts as a constant null, so the order in
// which the files are initialized cannot undo this assignment.
struct HookInstaller {
    HookInstaller() { userThreadExitHook = &userThreadExit; }
} hookInstaller;

bool peekImpl(MSG *out, HWND filter, UINT mn, UINT mx, UINT flags, MsgQueue &q) {
    ThreadObj &self = currentThread();
    // The lock-free way out for polling loops. A suspended thread must not take it, as it has to
    // park below. quietGen starts at the largest value and gen at 0, so the first call does the
    // full search.
    if (self.suspendCount.load() == 0 && q.quietGen.load() == q.gen.load()) return false;
    {
        std::unique_lock<std::mutex> lk(engineLock());
        parkIfSuspended(lk, self);
        // Looking at the queue makes what is in it old input (MsgWaitForMultipleObjects).
        bool unfiltered = !filter && !mn && !mx;
        q.changeBits &= ~DWORD(QS_POSTMESSAGE | QS_SENDMESSAGE | QS_TIMER | QS_PAINT | QS_INPUT |
                               QS_HOTKEY | (unfiltered ? QS_ALLPOSTMESSAGE : 0));
    }
    // Called with the lock free, since it takes the lock itself. Messages its procedures post are
    // already seen by the search below.
    processSent(q);
    std::lock_guard<std::mutex> g(engineLock());
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
        if (matchesLocked(*it, filter, mn, mx)) {
            *out = *it;
            if (flags & PM_REMOVE) q.posted.erase(it);
            return true;
        }
    }
    if (q.quit) {  // made when no posted message is left, whatever the filter
        *out = MSG{nullptr, WM_QUIT, WPARAM(q.quitCode), 0, GetTickCount(), {0, 0}};
        if (flags & PM_REMOVE) q.quit = false;
        return true;
    }
    for (auto &t : q.timers) {
        if (!t.fired) continue;
        MSG m{t.hwnd, WM_TIMER, t.id, reinterpret_cast<LPARAM>(t.proc), GetTickCount(), {0, 0}};
        if (!matchesLocked(m, filter, mn, mx)) continue;
        *out = m;
        // The timer stays in the list and only its mark is cleared. As fired is a bool, several
        // expiries before a look give one WM_TIMER.
        if (flags & PM_REMOVE) t.fired = false;
        return true;
    }
    // Quiet means nothing at all is there, not just nothing that matches: a message the filter
    // passed over must still be found by a later call with another filter. The lock keeps gen from
    // moving between the test and the store.
    if (q.posted.empty() && q.sent.empty() && !q.quit && q.changeBits == 0 && !(q.currentBits() & QS_TIMER))
        q.quietGen = q.gen.load();
    return false;
}

bool badFilter(HWND filter) {
    return filter && filter != (HWND)(LONG_PTR)-1 && !IsWindow(filter);
}

LRESULT sendCrossThread(const std::shared_ptr<Window> &w, UINT msg, WPARAM wp, LPARAM lp) {
    auto myq = myQueue();
    auto s = std::make_shared<SentMsg>();
    s->hwnd = w->h;
    s->msg = msg;
    s->wp = wp;
    s->lp = lp;
    {
        WakeAfterUnlock wakes;
        std::lock_guard<std::mutex> g(engineLock());
        auto q = w->queue;
        // The caller looked the window up under an earlier hold of the lock, so it may have been
        // destroyed since.
        if (!q || q->dead || !findLocked(w->h)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        q->sent.push_back(s);
        q->added(QS_SENDMESSAGE);
    }
    // Until the answer comes, run what others send to this thread (A -> B -> A).
    for (;;) {
        processSent(*myq);
        {
            std::lock_guard<std::mutex> g(engineLock());
            if (s->done) break;
            // Available looks at what is in the queue now, so a message that arrived after
            // processSent() returned ends the wait at once.
            myq->mode = MsgQueue::Mode::Available;
            myq->waitMask = QS_SENDMESSAGE;
        }
        waitObjects({s, myq}, false, INFINITE);
    }
    std::lock_guard<std::mutex> g(engineLock());
    if (s->failed) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return s->result;
}

}  // namespace rkp
