// Messages between threads: sent, notified and posted messages, message waits.
#include "common.h"

using namespace kt;

namespace {

// A thread that owns a window and serves it the way a port thread does: it waits
// with MsgWaitForMultipleObjects and drains its queue, until WM_QUIT.
struct WindowThread {
    // The window gets the address of this member, not of the constructor's argument, so it stays
    // valid for as long as the object does.
    Handler handler;
    std::atomic<HWND> hwnd{nullptr};
    DWORD tid = 0;
    HANDLE thread = nullptr;
    // Manual-reset, and created before the constructor's body starts the thread that signals it.
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Returns only when the worker has made its window, so `hwnd` and `tid` can be used at once.
    // With `pump` false the worker ends straight after creating the window.
    explicit WindowThread(Handler h, bool pump = true) : handler(std::move(h)) {
        thread = startThread(
            [this, pump] {
                hwnd = makeWindow(&handler, "worker");
                SetEvent(ready);
                if (!pump) return DWORD(0);
                for (;;) {
                    // This wait wakes for new input, not for messages already seen, so the inner
                    // loop has to empty the queue before waiting again. Messages sent by other
                    // threads are handled inside PeekMessageA and do not come out of it.
                    MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_ALLINPUT);
                    MSG m;
                    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
                        if (m.message == WM_QUIT) return DWORD(m.wParam);
                        DispatchMessageA(&m);
                    }
                }
            },
            0, &tid);
        WaitForSingleObject(ready, INFINITE);
    }
    // The posted WM_QUIT ends the worker's loop. If the worker has already ended, the post fails
    // and the wait returns at once, so a test may stop the worker early itself. Whatever the
    // handler captures by reference must be declared before this object, so that it is destroyed
    // later.
    ~WindowThread() {
        PostThreadMessageA(tid, WM_QUIT, 0, 0);
        WaitForSingleObject(thread, 10000);
        CloseHandle(thread);
        CloseHandle(ready);
    }
};

}  // namespace

TEST(SendMessage, CrossThreadWhileTargetWaitsInMsgWait) {
    std::atomic<DWORD> ranOn{0};
    WindowThread w([&](HWND h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == WM_USER + 1) {
            ranOn = GetCurrentThreadId();
            return LRESULT(wp * 2 + lp);
        }
        return DefWindowProcA(h, m, wp, lp);
    });
    Sleep(50);  // the worker is in its wait now
    // The procedure computes 20 * 2 + 2 on the worker, and the result travels back to this thread.
    EXPECT_EQ(SendMessageA(w.hwnd, WM_USER + 1, 20, 2), 42);
    EXPECT_EQ(ranOn.load(), w.tid) << "the procedure runs on the window's thread";
    EXPECT_EQ(GetWindowThreadProcessId(w.hwnd, nullptr), w.tid);
    char title[32] = "x";
    // Reads the title of a window owned by another thread; 6 is the length of "worker".
    EXPECT_EQ(GetWindowTextA(w.hwnd, title, sizeof title), 6);
    EXPECT_STREQ(title, "worker");
}

TEST(SendMessage, NestedSendBackToTheSenderDoesNotDeadlock) {
    // A sends to B; B's procedure sends to A's window; A runs it while it waits.
    std::atomic<DWORD> aRanOn{0};
    Handler aHandler = [&](HWND h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == WM_USER + 2) {
            aRanOn = GetCurrentThreadId();
            // True because the call comes from another thread's send; back in the test body it is
            // false again.
            EXPECT_TRUE(InSendMessage());
            return 100 + LRESULT(wp);
        }
        return DefWindowProcA(h, m, wp, lp);
    };
    // This window belongs to the test thread, so the procedure can run only when that thread
    // handles incoming sends, here while it is blocked in its own SendMessageA.
    HWND a = makeWindow(&aHandler, "A");
    WindowThread b([&](HWND h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == WM_USER + 1) return SendMessageA(a, WM_USER + 2, wp + 1, 0) + 1000;
        return DefWindowProcA(h, m, wp, lp);
    });
    // B gets 5 and sends 6 to A, A returns 106, and B adds 1000, which makes 1106.
    EXPECT_EQ(SendMessageA(b.hwnd, WM_USER + 1, 5, 0), 1106);
    EXPECT_EQ(aRanOn.load(), GetCurrentThreadId());
    EXPECT_FALSE(InSendMessage());
    DestroyWindow(a);
}

TEST(SendMessage, FailsCleanlyWhenTheTargetThreadEnds) {
    HANDLE letGo = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    Handler h;
    std::atomic<HWND> wnd{nullptr};
    HANDLE t = startThread([&] {
        wnd = makeWindow(&h, "never pumped");
        WaitForSingleObject(letGo, INFINITE);
        // Leaves time for the send below to be queued while the window still exists; the thread
        // then ends without having handled it.
        Sleep(150);
        return DWORD(0);  // ends without looking at its queue
    });
    ASSERT_TRUE(eventually([&] { return wnd.load() != nullptr; }));
    SetEvent(letGo);
    double t0 = nowSeconds();
    SetLastError(0);
    EXPECT_EQ(SendMessageA(wnd, WM_USER, 0, 0), 0);
    // The sender must be released when the target thread ends, about 150 ms after the event,
    // instead of waiting for a reply that cannot come.
    EXPECT_LT(nowSeconds() - t0, 5.0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
    WaitForSingleObject(t, INFINITE);
    EXPECT_FALSE(IsWindow(wnd)) << "a thread's windows end with it";
    EXPECT_FALSE(PostMessageA(wnd, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(SendNotifyMessageA(wnd, WM_USER, 0, 0));
    CloseHandle(t);
    CloseHandle(letGo);
}

TEST(SendMessage, FailsCleanlyWhenTheWindowIsDestroyedFirst) {
    std::atomic<bool> got{false};
    // Tells the handler that the sender is about to send. It is set just before SendMessageA, as
    // the call itself blocks, so the handler adds a short sleep to let the message reach the
    // queue.
    HANDLE sent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE inHandler = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    WindowThread w([&](HWND h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == WM_USER + 3) {
            // Destroys itself while another send waits in its queue.
            SetEvent(inHandler);
            WaitForSingleObject(sent, 5000);
            Sleep(50);
            DestroyWindow(h);
            return 1;
        }
        if (m == WM_USER + 4) got = true;
        return DefWindowProcA(h, m, wp, lp);
    });
    HWND target = w.hwnd;
    // Posted and not sent, because the handler waits for events that this thread still has to
    // bring about.
    PostMessageA(target, WM_USER + 3, 0, 0);
    ASSERT_EQ(WaitForSingleObject(inHandler, 5000), WAIT_OBJECT_0);  // not looking at its queue now
    HANDLE sender = startThread([&] {
        SetEvent(sent);
        // The last error belongs to a thread, so it must be read on the sender. The && makes sure
        // that this happens after the send has returned; the exit code carries the verdict back.
        return DWORD(SendMessageA(target, WM_USER + 4, 0, 0) == 0 && GetLastError() == ERROR_INVALID_WINDOW_HANDLE);
    });
    ASSERT_EQ(WaitForSingleObject(sender, 5000), WAIT_OBJECT_0);
    DWORD ok = 0;
    GetExitCodeThread(sender, &ok);
    EXPECT_EQ(ok, 1u);
    // The waiting message must be dropped with its window, not delivered late.
    EXPECT_FALSE(got.load());
    CloseHandle(sender);
    CloseHandle(sent);
    CloseHandle(inHandler);
}

TEST(SendNotifyMessage, DirectOnTheOwningThreadQueuedOtherwise) {
    std::atomic<int> calls{0};
    std::atomic<DWORD> ranOn{0};
    Handler h = [&](HWND wnd, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == WM_USER + 66) {
            ++calls;
            ranOn = GetCurrentThreadId();
            return 0;
        }
        return DefWindowProcA(wnd, m, wp, lp);
    };
    HWND wnd = makeWindow(&h, "port");
    // The test thread owns the window, so the call acts like a plain SendMessageA.
    EXPECT_TRUE(SendNotifyMessageA(wnd, WM_USER + 66, 0, 0));
    EXPECT_EQ(calls.load(), 1) << "same thread: the procedure ran before the call returned";

    HANDLE t = startThread([&] { return DWORD(SendNotifyMessageA(wnd, WM_USER + 66, 0, 0)); });
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0) << "another thread does not wait for it";
    DWORD ok = 0;
    GetExitCodeThread(t, &ok);
    EXPECT_EQ(ok, DWORD(TRUE));
    CloseHandle(t);
    EXPECT_EQ(calls.load(), 1) << "queued until this thread looks at its queue";
    // The high word tells which kinds of input are waiting in the queue, so the notification can
    // be seen before it is handled.
    EXPECT_EQ(GetQueueStatus(QS_SENDMESSAGE) >> 16, DWORD(QS_SENDMESSAGE));
    MSG m;
    // The call runs the procedure for the waiting notification, which raises `calls` to 2, and
    // still reports that there is no message to fetch.
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) << "sent messages are never returned";
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(ranOn.load(), GetCurrentThreadId());
    DestroyWindow(wnd);
}

TEST(MsgWait, NewInputOnlyAndInputAvailable) {
    Handler h;
    HWND wnd = makeWindow(&h);
    PostMessageA(wnd, WM_USER + 1, 0, 0);
    PostMessageA(wnd, WM_USER + 2, 0, 0);
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0) << "new input";
    MSG m;
    // Taking one message marks everything queued at that moment as seen, including the second
    // post.
    ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, UINT(WM_USER + 1));
    // The second message is still queued, but it has been seen: no wake-up for it.
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT), DWORD(WAIT_TIMEOUT));
    // MWMO_INPUTAVAILABLE also counts input that has been seen but not removed, so the same queue
    // now ends the wait.
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 100, QS_ALLINPUT, MWMO_INPUTAVAILABLE), WAIT_OBJECT_0);
    ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(m.message, UINT(WM_USER + 2));
    ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));

    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE poster = startThread([&] {
        Sleep(100);
        return DWORD(PostMessageA(wnd, WM_USER + 3, 0, 0));
    });
    double t0 = nowSeconds();
    // With one handle, WAIT_OBJECT_0 means the handle and WAIT_OBJECT_0 + 1 means input. The post
    // after 100 ms must end the wait long before the 5 s timeout.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
    EXPECT_LT(nowSeconds() - t0, 4.0);
    // WM_USER + 3 has not been fetched yet, so the next wait finds both a signalled handle and a
    // queued message.
    SetEvent(e);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0) << "handles come first";
    WaitForSingleObject(poster, INFINITE);
    CloseHandle(poster);
    CloseHandle(e);
    DestroyWindow(wnd);
}

TEST(MsgWait, SentMessagesWakeOnlyWhenAskedFor) {
    Handler h;
    HWND wnd = makeWindow(&h);
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
    // Leaves one sent message waiting: a notification from another thread returns before the
    // window's thread has handled it.
    HANDLE t = startThread([&] { return DWORD(SendNotifyMessageA(wnd, WM_USER + 5, 0, 0)); });
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    // The mask asks for posted messages alone, so the waiting sent message does not end this wait.
    // With QS_SENDMESSAGE the same queue does.
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_POSTMESSAGE), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_SENDMESSAGE), WAIT_OBJECT_0);
    // Handles the sent message and returns nothing, after which no input is left to wake the last
    // wait.
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT), DWORD(WAIT_TIMEOUT));
    DestroyWindow(wnd);
}

TEST(PostThreadMessage, NeedsAQueue) {
    HANDLE go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE hasQueue = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<UINT> got{0};
    std::atomic<WPARAM> gotW{0};
    DWORD tid = 0;
    // Blocks on `go` before its first message call, so the thread is known to be running without a
    // queue when the first post is tried.
    HANDLE t = startThread(
        [&] {
            WaitForSingleObject(go, INFINITE);
            MSG m;
            PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue, as on Windows
            SetEvent(hasQueue);
            // The comparison with 0 leaves out both WM_QUIT and the error value -1; a null window
            // marks a message posted to the thread itself.
            if (GetMessageA(&m, nullptr, 0, 0) > 0 && m.hwnd == nullptr) {
                got = m.message;
                gotW = m.wParam;
            }
            return DWORD(0);
        },
        0, &tid);
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageA(tid, WM_USER, 1, 0)) << "no queue yet";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_THREAD_ID));
    EXPECT_FALSE(PostThreadMessageA(0x7FFFFFF0, WM_USER, 1, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_THREAD_ID));
    SetEvent(go);
    // Posting before the thread has made its queue would fail just as the first attempt did.
    WaitForSingleObject(hasQueue, INFINITE);
    EXPECT_TRUE(PostThreadMessageA(tid, WM_USER + 9, 77, 0));
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(got.load(), UINT(WM_USER + 9));
    EXPECT_EQ(gotW.load(), WPARAM(77));
    CloseHandle(t);
    CloseHandle(go);
    CloseHandle(hasQueue);
}

TEST(Window, DestroyOnlyFromTheOwningThread) {
    Handler h;
    HWND wnd = makeWindow(&h);
    // The exit code is the error, or 0 if the window was destroyed. GetLastError has to run on the
    // thread whose call failed.
    HANDLE t = startThread([&] { return DWORD(DestroyWindow(wnd) ? 0 : GetLastError()); });
    WaitForSingleObject(t, INFINITE);
    DWORD err = 0;
    GetExitCodeThread(t, &err);
    EXPECT_EQ(err, DWORD(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(IsWindow(wnd));
    CloseHandle(t);
    EXPECT_TRUE(DestroyWindow(wnd));
}

TEST(Suspend, WatcherDoesNotAnnounceWhileSuspended) {
    // The serial watcher's pattern: wait for the line, then SendNotifyMessage to the
    // port window; a poller suspends it, reads the line itself, and resumes it.
    std::atomic<int> announcements{0};
    Handler port = [&](HWND h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == WM_USER + 66) {
            ++announcements;
            return 0;
        }
        return DefWindowProcA(h, m, wp, lp);
    };
    HWND wnd = makeWindow(&port, "COMx:");
    HANDLE rx = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::atomic<bool> open{true};
    HANDLE watcher = startThread([&] {
        while (open) {
            if (WaitForSingleObject(rx, INFINITE) != WAIT_OBJECT_0) break;
            // Checked again after the wait, so that the wake-up used for closing does not send one
            // more announcement.
            if (!open) break;
            SendNotifyMessageA(wnd, WM_USER + 66, 0, 0);
        }
        return DWORD(1);
    });
    SetEvent(rx);
    // The window belongs to this thread, so announcements are counted only while this thread
    // handles its messages.
    pumpFor(200);
    EXPECT_EQ(announcements.load(), 1);
    // In each round the count stays put during the suspension and rises by one after the resume: 1
    // then 2 in the first round, 3 then 4 in the last.
    for (int round = 0; round < 3; ++round) {
        // A previous count of 0 in every round shows that the suspensions and resumes are
        // balanced.
        EXPECT_EQ(SuspendThread(watcher), 0u);
        // The event keeps its signal while the watcher is suspended, so the wake-up is delayed and
        // not lost.
        SetEvent(rx);  // bytes arrive during the poll
        pumpFor(150);
        EXPECT_EQ(announcements.load(), 1 + round) << "nothing announced while suspended";
        EXPECT_EQ(ResumeThread(watcher), 1u);
        pumpFor(150);
        EXPECT_EQ(announcements.load(), 2 + round);
    }
    // Cleared before the event is set, so that the watcher wakes up to find it false and leaves
    // its loop.
    open = false;
    SetEvent(rx);
    EXPECT_EQ(WaitForSingleObject(watcher, 5000), WAIT_OBJECT_0);
    CloseHandle(watcher);
    CloseHandle(rx);
    DestroyWindow(wnd);
}

TEST(Timer, WmTimerArrivesAndStops) {
    int ticks = 0;
    Handler h = [&](HWND wnd, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == WM_TIMER && wp == 5) ++ticks;
        return DefWindowProcA(wnd, m, wp, lp);
    };
    HWND wnd = makeWindow(&h);
    EXPECT_NE(SetTimer(wnd, 5, 30, nullptr), 0u);
    pumpFor(400);
    // At 30 ms, about 13 ticks fit into 400 ms. The wide bounds allow for a slow machine, but not
    // for a timer that fires once or far too often.
    EXPECT_GE(ticks, 2);
    EXPECT_LE(ticks, 20);
    EXPECT_TRUE(KillTimer(wnd, 5));
    int at = ticks;
    pumpFor(150);
    EXPECT_EQ(ticks, at);
    // Stopping a timer that no longer exists reports failure.
    EXPECT_FALSE(KillTimer(wnd, 5));
    DestroyWindow(wnd);
}

namespace {
std::atomic<int> g_timerProcCalls{0};
void CALLBACK timerProc(HWND, UINT, UINT_PTR, DWORD) { ++g_timerProcCalls; }
}  // namespace

TEST(Timer, ThreadTimerProcAndForgedTimerMessages) {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
    // Without a window the requested ID is ignored and a new one is returned, so KillTimer and the
    // check of wParam must use that one.
    UINT_PTR id = SetTimer(nullptr, 0, 20, timerProc);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(GetMessageA(&m, nullptr, WM_TIMER, WM_TIMER), TRUE);
    EXPECT_EQ(m.wParam, id);
    // There is no window to receive the message; DispatchMessageA calls the timer procedure
    // carried in lParam instead.
    DispatchMessageA(&m);
    EXPECT_EQ(g_timerProcCalls.load(), 1);
    EXPECT_TRUE(KillTimer(nullptr, id));
    // A WM_TIMER whose lParam is no timer procedure is not called through.
    MSG forged{nullptr, WM_TIMER, id, reinterpret_cast<LPARAM>(&m), 0, {0, 0}};
    // The lParam here is the address of a local MSG, which is data and not a function, so the
    // dispatch has to give 0 and leave the count alone.
    EXPECT_EQ(DispatchMessageA(&forged), 0);
    EXPECT_EQ(g_timerProcCalls.load(), 1);
}

TEST(SendMessage, ManySendersAndPostersKeepOrderAndResults) {
    std::atomic<long> sum{0};
    // Written by the worker alone and read by the test after the worker has ended, so it needs no
    // lock. Starting at -1 lets the check "last + 1" accept 0 as the first number of each sender.
    std::vector<int> lastPosted(4, -1);
    std::atomic<bool> outOfOrder{false};
    WindowThread w([&](HWND h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == WM_USER + 1) {
            sum += long(wp);
            return LRESULT(wp) + 1;
        }
        if (m == WM_USER + 2) {  // posted: per sender, in the order posted
            int sender = int(wp), seq = int(lp);
            if (seq != lastPosted[sender] + 1) outOfOrder = true;
            lastPosted[sender] = seq;
            return 0;
        }
        return DefWindowProcA(h, m, wp, lp);
    });
    std::vector<HANDLE> ts;
    std::atomic<int> wrong{0};
    for (int s = 0; s < 4; ++s)
        ts.push_back(startThread([&, s] {
            for (int i = 0; i < 300; ++i) {
                // Each send must get its own reply, i + 1. A reply handed to the wrong sender
                // would show up here.
                if (SendMessageA(w.hwnd, WM_USER + 1, WPARAM(i), 0) != LRESULT(i) + 1) ++wrong;
                PostMessageA(w.hwnd, WM_USER + 2, WPARAM(s), LPARAM(i));
            }
            return DWORD(0);
        }));
    EXPECT_EQ(WaitForMultipleObjects(DWORD(ts.size()), ts.data(), TRUE, 60000), WAIT_OBJECT_0);
    for (auto h : ts) CloseHandle(h);
    EXPECT_EQ(wrong.load(), 0);
    // The numbers 0 to 299 add up to 44850 for each sender, so four senders give 179400. Every
    // send has been answered by now, so the sum is final.
    EXPECT_EQ(sum.load(), 4L * (299L * 300L / 2));
    // The posts are drained by the worker; wait for the last ones.
    EXPECT_EQ(SendMessageA(w.hwnd, WM_NULL, 0, 0), 0);
    EXPECT_TRUE(eventually([&] { return SendMessageA(w.hwnd, WM_USER + 1, 0, 0) == 1 && !outOfOrder; }));
    Sleep(100);
    EXPECT_FALSE(outOfOrder.load());
    // Ends the worker before `lastPosted` is read. WM_QUIT is queued behind the posts, so those
    // are handled first.
    PostThreadMessageA(w.tid, WM_QUIT, 0, 0);
    WaitForSingleObject(w.thread, 10000);
    for (int s = 0; s < 4; ++s) EXPECT_EQ(lastPosted[s], 299) << s;
}

TEST(Queue, GetQueueStatusReportsNewAndPresentInput) {
    Handler h;
    HWND wnd = makeWindow(&h);
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
    // Starts from a known state: nothing waiting and nothing new.
    EXPECT_EQ(GetQueueStatus(QS_ALLINPUT), 0u);
    PostMessageA(wnd, WM_USER, 0, 0);
    // The high word reports what is in the queue, the low word what has arrived since the last
    // check. The call itself clears the "new" mark, so the second query differs only in its low
    // word.
    DWORD st = GetQueueStatus(QS_ALLINPUT);
    EXPECT_EQ(HIWORD(st) & QS_POSTMESSAGE, DWORD(QS_POSTMESSAGE)) << "in the queue";
    EXPECT_EQ(LOWORD(st) & QS_POSTMESSAGE, DWORD(QS_POSTMESSAGE)) << "and new";
    st = GetQueueStatus(QS_ALLINPUT);
    EXPECT_EQ(HIWORD(st) & QS_POSTMESSAGE, DWORD(QS_POSTMESSAGE));
    EXPECT_EQ(LOWORD(st) & QS_POSTMESSAGE, 0u) << "no longer new";
    // The message is still queued but no longer new, so this wait does not count it.
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_POSTMESSAGE), DWORD(WAIT_TIMEOUT));
    DestroyWindow(wnd);
    EXPECT_EQ(HIWORD(GetQueueStatus(QS_ALLINPUT)), 0u) << "destroying the window took its message";
}
