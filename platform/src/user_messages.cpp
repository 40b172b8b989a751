// Windows without a display: posting, sending, peeking and dispatching messages, and message waits.
#include "user_internal.h"

using namespace rkp;

namespace {
// Queues a posted message within the queue's quota; engineLock() held.
BOOL postLocked(MsgQueue &q, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    // With 9999 messages queued one more is taken; at 10000 the post is refused and the queue is
    // left as it was.
    if (q.posted.size() >= kPostQuota) {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return FALSE;
    }
    q.posted.push_back(MSG{hWnd, Msg, wParam, lParam, GetTickCount(), {0, 0}});
    // Both bits are set because they are cleared differently: a filtered look in peekImpl() clears
    // QS_POSTMESSAGE but leaves QS_ALLPOSTMESSAGE as new input.
    q.added(QS_POSTMESSAGE | QS_ALLPOSTMESSAGE);
    return TRUE;
}
}  // namespace

RKP_BEGIN_DECLS

RKP_API BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    ThreadObj &self = currentThread();
    WakeAfterUnlock wakes;
    std::unique_lock<std::mutex> lk(engineLock());
    // Parking gives up the lock while it waits, so the window is looked up afterwards; a result
    // from before could be out of date.
    parkIfSuspended(lk, self);
    std::shared_ptr<MsgQueue> q;
    if (!hWnd) {
        // Makes the queue if the thread has none yet, unlike PostThreadMessageA, which refuses a
        // thread without one.
        q = queueOfLocked(self);  // a thread message to the calling thread
    } else {
        auto w = findLocked(hWnd);
        if (!w || !w->queue || w->queue->dead) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        q = w->queue;
    }
    return postLocked(*q, hWnd, Msg, wParam, lParam);
}

RKP_API BOOL WINAPI PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
    ThreadObj &self = currentThread();
    // The shared pointer keeps the thread object valid even if the thread ends before the lock is
    // taken. Its queue pointer is then null and the post fails below.
    auto t = findThread(idThread);
    WakeAfterUnlock wakes;
    std::unique_lock<std::mutex> lk(engineLock());
    parkIfSuspended(lk, self);
    if (!t || !t->queue || t->queue->dead) {
        SetLastError(ERROR_INVALID_THREAD_ID);  // no such thread, or it has no message queue
        return FALSE;
    }
    return postLocked(*t->queue, nullptr, Msg, wParam, lParam);
}

RKP_API LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    ThreadObj &self = currentThread();
    std::shared_ptr<Window> w;
    {
        std::unique_lock<std::mutex> lk(engineLock());
        parkIfSuspended(lk, self);
        w = findLocked(hWnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
    }
    // A thread's own window is called directly, without passing through the queue, and with the
    // lock already released as callProc() takes it again.
    if (w->tid == self.tid) return callProc(w, Msg, wParam, lParam);
    return sendCrossThread(w, Msg, wParam, lParam);
}

RKP_API BOOL WINAPI SendNotifyMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    ThreadObj &self = currentThread();
    std::shared_ptr<Window> w;
    {
        // The suspension check and the queueing are one step: a thread that
        // SuspendThread has returned for announces nothing more. The window's thread is
        // woken once the lock is free.
        WakeAfterUnlock wakes;
        std::unique_lock<std::mutex> lk(engineLock());
        parkIfSuspended(lk, self);
        w = findLocked(hWnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // For another thread's window the message goes into the same queue as those of
        // SendMessageA, so the two kinds run in the order they were sent.
        if (w->tid != self.tid) {
            if (!w->queue || w->queue->dead) {
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return FALSE;
            }
            auto s = std::make_shared<SentMsg>();
            s->hwnd = hWnd;
            s->msg = Msg;
            s->wp = wParam;
            s->lp = lParam;
            // Keeps processSent() from counting this message, so InSendMessage() does not report
            // it as a send that someone waits for.
            s->notify = true;
            w->queue->sent.push_back(std::move(s));
            w->queue->added(QS_SENDMESSAGE);
            return TRUE;
        }
    }
    callProc(w, Msg, wParam, lParam);  // the owning thread: the procedure runs now
    return TRUE;
}

RKP_API BOOL WINAPI PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax,
                                 UINT wRemoveMsg) {
    if (!lpMsg) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    if (badFilter(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    auto q = myQueue();
    return peekImpl(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, wRemoveMsg, *q) ? TRUE : FALSE;
}

// Despite the BOOL type there are three results: -1 for an error, 0 for WM_QUIT and 1 for any
// other message.
RKP_API BOOL WINAPI GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    if (!lpMsg) {
        SetLastError(ERROR_NOACCESS);
        return -1;
    }
    auto q = myQueue();
    for (;;) {
        // Checked again on each round, because the filter window may be destroyed while the thread
        // waits.
        if (badFilter(hWnd)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return -1;
        }
        uint64_t seen;
        {
            std::lock_guard<std::mutex> g(engineLock());
            seen = q->gen;  // anything arriving after this wakes the wait below
        }
        if (peekImpl(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, PM_REMOVE, *q))
            return lpMsg->message == WM_QUIT ? FALSE : TRUE;
        {
            std::lock_guard<std::mutex> g(engineLock());
            // Generation wakes for arrivals and not for what is present. A queued message that
            // fails the filter would satisfy Available at once and make this loop spin. If seen is
            // 7 and a post after the search makes gen 8, the wait ends immediately and the search
            // is repeated.
            q->mode = MsgQueue::Mode::Generation;
            q->seenGen = seen;
        }
        waitObjects({q}, false, INFINITE);
    }
}

RKP_API BOOL WINAPI TranslateMessage(const MSG *lpMsg) {
    (void)lpMsg;
    return FALSE;  // no keyboard: nothing to translate
}

RKP_API LRESULT WINAPI DispatchMessageA(const MSG *lpMsg) {
    if (!lpMsg) return 0;
    if (lpMsg->message == WM_TIMER && lpMsg->lParam) {
        // Only a procedure given to SetTimer is called: a posted WM_TIMER with some
        // other lParam must not make this call an arbitrary address.
        auto proc = reinterpret_cast<TIMERPROC>(lpMsg->lParam);
        // The procedure must match a timer still in this thread's queue by window, id and address.
        // A timer removed since the message was made no longer matches, and the message goes on to
        // the window procedure, if it has a window.
        bool known = false;
        {
            auto q = myQueue();
            std::lock_guard<std::mutex> g(engineLock());
            for (auto &t : q->timers)
                if (t.hwnd == lpMsg->hwnd && t.id == UINT_PTR(lpMsg->wParam) && t.proc == proc) known = true;
        }
        if (known) {
            // Called after the lock is released, so the timer procedure may use the platform, even
            // to change the timer list.
            proc(lpMsg->hwnd, WM_TIMER, UINT_PTR(lpMsg->wParam), GetTickCount());
            return 0;
        }
    }
    if (!lpMsg->hwnd) return 0;  // thread messages have no window to go to
    auto w = findWindow(lpMsg->hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // A procedure runs only on the thread that owns its window, so a message copied to another
    // thread is refused here.
    if (w->tid != GetCurrentThreadId()) {
        SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
        return 0;
    }
    return callProc(w, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

RKP_API void WINAPI PostQuitMessage(int nExitCode) {
    auto q = myQueue();
    std::lock_guard<std::mutex> g(engineLock());
    // Quit is a flag and not a queued message: it takes no quota, peekImpl() offers matching
    // posted messages first, and a second call before it is taken just replaces the exit code.
    q->quit = true;
    q->quitCode = nExitCode;
    q->added(QS_POSTMESSAGE | QS_ALLPOSTMESSAGE);
}

RKP_API DWORD WINAPI GetQueueStatus(UINT flags) {
    auto q = myQueue();
    std::lock_guard<std::mutex> g(engineLock());
    // The high word tells what is in the queue, the low word what of that is new since the last
    // look. With one unseen posted message and flags QS_POSTMESSAGE (0x0008) the first call gives
    // 0x00080008 and the next 0x00080000, as asking clears the new bits but removes no message.
    DWORD cur = q->currentBits() & flags;
    DWORD changed = q->changeBits & cur;
    q->changeBits &= ~DWORD(flags);
    return MAKELONG(changed, cur);
}

RKP_API BOOL WINAPI InSendMessage(void) {
    auto q = myQueue();
    std::lock_guard<std::mutex> g(engineLock());
    // Above zero while processSent() is running a message whose sender waits for the result. A
    // direct call to the thread's own window does not raise it.
    return q->inSend > 0 ? TRUE : FALSE;
}

RKP_API DWORD WINAPI MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE *pHandles,
                                                 DWORD dwMilliseconds, DWORD dwWakeMask,
                                                 DWORD dwFlags) {
    // The queue itself takes one place in the wait, so at most 63 handles fit within the limit of
    // 64.
    if (nCount > MAXIMUM_WAIT_OBJECTS - 1 || (dwFlags & ~DWORD(MWMO_WAITALL | MWMO_ALERTABLE | MWMO_INPUTAVAILABLE)) ||
        (dwWakeMask & ~DWORD(QS_ALLINPUT | QS_ALLPOSTMESSAGE))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    auto q = myQueue();
    {
        std::lock_guard<std::mutex> g(engineLock());
        // In Changes mode, input the thread has already looked at but left in the queue does not
        // end the wait; Available makes it count. The setting stays on the queue, so it has to be
        // written before every wait.
        q->mode = (dwFlags & MWMO_INPUTAVAILABLE) ? MsgQueue::Mode::Available : MsgQueue::Mode::Changes;
        q->waitMask = dwWakeMask;
    }
    return waitCore(nCount, pHandles, (dwFlags & MWMO_WAITALL) ? TRUE : FALSE, dwMilliseconds, q);
}

RKP_API DWORD WINAPI MsgWaitForMultipleObjects(DWORD nCount, const HANDLE *pHandles, BOOL fWaitAll,
                                               DWORD dwMilliseconds, DWORD dwWakeMask) {
    // MWMO_INPUTAVAILABLE is not passed, so this form waits for new input: a message peeked at
    // without PM_REMOVE does not wake it.
    return MsgWaitForMultipleObjectsEx(nCount, pHandles, dwMilliseconds, dwWakeMask,
                                       fWaitAll ? MWMO_WAITALL : 0);
}

RKP_END_DECLS
