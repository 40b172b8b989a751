// The transport kit: receive watcher, overlapped I/O.
#include "transport/kit.h"

#include <new>

#include "rkuiext.h"
#include "rkcomi.h"

#if !defined(_WIN32)
#include <rkp/extras.h>
#endif

// A poll that reads the line itself keeps its bytes from the watcher's comm wait and waits
// for input in its own thread. Windows' serial driver has no such seam: there the watcher is
// woken and parks until the poll ends.
static void HoldLine(HANDLE h, bool on) {
#if defined(_WIN32)
    (void)h;
    (void)on;
#else
    RkpHoldCommInput(h, on ? TRUE : FALSE);
#endif
}

static bool WaitLineInput(HANDLE h, DWORD ms) {
#if defined(_WIN32)
    (void)h;
    (void)ms;
    return false;
#else
    DWORD queued = 0;
    return RkpWaitCommInput(h, ms, &queued) != FALSE;
#endif
}

// ---- receive watcher ------------------------------------------------------------------

RkWatch::RkWatch(COMSERVER *p, HANDLE comm, void *a, RkWatchBody b, void (*h)(HANDLE, bool), HANDLE holdOn)
    : pcs(p), hWnd(p->hWndPort), hComm(comm), arg(a), hold(h), holdHandle(holdOn), body_(b) {
    hResume_ = CreateEventA(nullptr, TRUE, TRUE, nullptr);
}

RkWatch::~RkWatch() {
    if (hResume_) CloseHandle(hResume_);
}

void RkWatch::Release() {
    if (--refs_ == 0) delete this;
}

// The analysis cannot follow a lock taken and let go in a loop and kept on one way out.
bool RkWatch::ParkUntilFree() RK_NO_TSA {
    for (;;) {
        cs_.Enter();
        if (!run_) {
            cs_.Leave();
            return false;
        }
        if (nPause_ == 0) return true;
        // Only a watcher that parks costs the pause an event: most polls find it in its wait.
        ResetEvent(hResume_);
        if (!run_) {  // Stop set the event before the reset: it is to end
            cs_.Leave();
            return false;
        }
        parked_ = true;
        cs_.Leave();
        // The end of the pause and Stop both set the event.
        WaitForSingleObject(hResume_, INFINITE);
    }
}

bool RkWatch::SafePoint() {
    // With the line's input held, the wait is no hazard to a poll: the bytes it takes do not
    // end it. Going into it at once keeps back-to-back polls from waking a parked watcher at
    // the end of each one, only for it to park again at the next.
    if (hold) return run_.load();
    if (!ParkUntilFree()) return false;
    cs_.Leave();
    return true;
}

void RkWatch::Announce() {
    // Held across the send, so that a pause asked for meanwhile begins after it: a poll
    // never overlaps an announcement. SendNotifyMessage does not wait for the window's thread.
    if (!ParkUntilFree()) return;
    SendNotifyMessageA(hWnd, CSM_RX_CHARS, 0, 0);
    cs_.Leave();
}

DWORD WINAPI RkWatch::Main(LPVOID param) {
    auto *w = static_cast<RkWatch *>(param);
    DWORD rc = w->body_(*w);
    w->Release();
    return rc;
}

RkWatcher::~RkWatcher() {
    // Close stops the watcher before the port record goes; this only drops a reference
    // that a failed Stop could not.
    if (w_) {
        w_->run_ = false;
        SetEvent(w_->hResume_);
        w_->Release();
    }
}

bool RkWatcher::Start(COMSERVER *pcs, RkWatchBody body, void *arg, int prio) {
    auto *w = new (std::nothrow) RkWatch(pcs, pcs->hComm, arg, body, hold_, holdHandle_ ? holdHandle_ : pcs->hComm);
    if (!w) return false;
    if (!w->hResume_) {
        delete w;
        return false;
    }
    w->refs_ = 2;  // this slot's and the thread's
    DWORD tid;
    HANDLE t = CreateThread(nullptr, 0, &RkWatch::Main, w, CREATE_SUSPENDED, &tid);
    if (!t) {
        delete w;
        return false;
    }
    {
        RkGuard g(cs_);
        w_ = w;
    }
    pcs->hWatchThread = t;
    SetThreadPriority(t, prio);
    ResumeThread(t);
    return true;
}

void RkWatcher::HoldLineInPolls(bool on) {
    hold_ = on ? HoldLine : nullptr;
    holdHandle_ = nullptr;
}

bool RkWatcher::Active() {
    RkGuard g(cs_);
    return w_ != nullptr;
}

bool RkWatcher::Paused() {
    RkGuard g(cs_);
    if (!w_) return false;
    RkGuard wl(w_->cs_);
    return w_->nPause_ > 0;
}

bool RkWatcher::Stop(void (*endWait)(HANDLE hComm)) {
    RkWatch *w;
    {
        RkGuard g(cs_);
        w = w_;
        w_ = nullptr;
    }
    if (!w) return true;
    COMSERVER *pcs = w->pcs;
    pcs->fOpen = 0;
    // Not under the watch's lock: a watcher stopped from outside (SuspendThread) may hold it.
    w->run_ = false;
    SetEvent(w->hResume_);  // a parked watcher leaves at once
    if (endWait) endWait(w->hComm);
    bool ended = true;
    if (HANDLE t = pcs->hWatchThread) {
        if (WaitForSingleObject(t, 2000) != WAIT_OBJECT_0) {
            RkDebugOut("Watcher still running\n");
            // Released from a suspension it was given from outside, it sees the end.
            for (DWORD n = ResumeThread(t); n != static_cast<DWORD>(-1) && n > 1; n = ResumeThread(t)) {
            }
            if (endWait) endWait(w->hComm);
            ended = WaitForSingleObject(t, 2000) == WAIT_OBJECT_0;
            // Left to end by itself: it holds its own reference to what it uses.
            if (!ended) RkDebugOut("Watcher left running\n");
        }
        CloseHandle(t);
        pcs->hWatchThread = nullptr;
    }
    w->Release();
    return ended;
}

RkWatcher::Pause::Pause(RkWatcher &wr) {
    {
        RkGuard g(wr.cs_);
        w_ = wr.w_;
        if (w_) ++w_->refs_;
    }
    if (!w_) return;
    // Held first: a watcher going into its wait meanwhile is not ended by the poll's bytes.
    if (w_->hold) w_->hold(w_->holdHandle, true);
    // Waits for an announcement under way to be sent.
    w_->cs_.Enter();
    ++w_->nPause_;
    w_->cs_.Leave();
}

RkWatcher::Pause::~Pause() {
    if (!w_) return;
    w_->cs_.Enter();
    if ((--w_->nPause_ == 0 && w_->parked_) || !w_->run_) {
        w_->parked_ = false;
        SetEvent(w_->hResume_);
    }
    w_->cs_.Leave();
    // After the resume: a watcher woken by what the poll left unread announces at once.
    if (w_->hold) w_->hold(w_->holdHandle, false);
    w_->Release();
}

// ---- overlapped I/O -------------------------------------------------------------------

RkOverlappedIo::~RkOverlappedIo() {
    if (ovWait_.hEvent) CloseHandle(ovWait_.hEvent);
}

bool RkOverlappedIo::OpenEvents() {
    pcs_->ovRead = OVERLAPPED{};
    pcs_->ovWrite = OVERLAPPED{};
    pcs_->ovRead.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!pcs_->ovRead.hEvent) return false;
    pcs_->ovWrite.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!pcs_->ovWrite.hEvent) {
        CloseEvents();
        return false;
    }
    if (!ovWait_.hEvent) ovWait_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Drop();
    return true;
}

void RkOverlappedIo::CloseEvents() {
    if (pcs_->ovRead.hEvent) CloseHandle(pcs_->ovRead.hEvent);
    if (pcs_->ovWrite.hEvent) CloseHandle(pcs_->ovWrite.hEvent);
    pcs_->ovRead.hEvent = nullptr;
    pcs_->ovWrite.hEvent = nullptr;
}

LONG RkOverlappedIo::Write(HANDLE h, const void *data, DWORD cb, DWORD ms) {
    OVERLAPPED *ov = &pcs_->ovWrite;
    DWORD written = 0;
    // WriteFile and ReadFile reset the event as they start.
    if (!WriteFile(h, data, cb, &written, ov)) {
        if (GetLastError() == ERROR_IO_PENDING) {
            if (WaitForSingleObject(ov->hEvent, ms) != WAIT_OBJECT_0) {
                RkDebugOut("GLE %08lx\n", static_cast<unsigned long>(GetLastError()));
                // The OVERLAPPED is reused by the next write: end this one first.
                CancelIo(h);
                GetOverlappedResult(h, ov, &written, TRUE);
                return 0;
            }
            GetOverlappedResult(h, ov, &written, FALSE);
            return static_cast<LONG>(written);
        }
        // A failed write wrote nothing.
        RkDebugOut("GLE %08lx\n", static_cast<unsigned long>(GetLastError()));
        return 0;
    }
    RkDebugOut("GLE %08lx\n", static_cast<unsigned long>(GetLastError()));
    return static_cast<LONG>(written);
}

LONG RkOverlappedIo::TakeKept(void *buf, DWORD cb) {
    RkGuard lk(mPending_);
    if (cb == 0 || !nPending_) return 0;
    static_cast<BYTE *>(buf)[0] = bPending_;
    nPending_ = 0;
    return 1;
}

LONG RkOverlappedIo::Read(HANDLE h, void *buf, DWORD cb, DWORD ms) {
    if (cb == 0) return 0;
    OVERLAPPED *ov = &pcs_->ovRead;
    BYTE *out = static_cast<BYTE *>(buf);
    LONG got = TakeKept(buf, cb);
    if (got == static_cast<LONG>(cb)) return got;
    DWORD n = 0;
    if (ReadFile(h, out + got, cb - got, &n, ov)) return got + static_cast<LONG>(n);
    if (GetLastError() != ERROR_IO_PENDING) return got;
    if (WaitForSingleObject(ov->hEvent, ms) == WAIT_OBJECT_0) {
        GetOverlappedResult(h, ov, &n, FALSE);
        return got + static_cast<LONG>(n);
    }
    CancelIo(h);
    GetOverlappedResult(h, ov, &n, TRUE);
    return got + static_cast<LONG>(n);
}

DWORD RkOverlappedIo::InQueue(const COMSTAT *cs) {
    RkGuard lk(mPending_);
    return cs->cbInQue + nPending_;
}

void RkOverlappedIo::Drop() {
    RkGuard lk(mPending_);
    nPending_ = 0;
}

static BOOL SysSetTimeouts(HANDLE h, COMMTIMEOUTS *t) { return SetCommTimeouts(h, t); }
static BOOL SysRead(HANDLE h, void *buf, DWORD cb, DWORD *n, OVERLAPPED *ov) { return ReadFile(h, buf, cb, n, ov); }
static BOOL SysResult(HANDLE h, OVERLAPPED *ov, DWORD *n, BOOL wait) { return GetOverlappedResult(h, ov, n, wait); }
static DWORD SysLastError(HANDLE) { return GetLastError(); }
static BOOL SysCancel(HANDLE h) { return CancelIo(h); }
static const RkLineCalls kSysLine{SysSetTimeouts, SysRead, SysResult, SysLastError, SysCancel};

void RkOverlappedIo::WaitForInput(HANDLE h, DWORD ms) {
    {
        RkGuard lk(mPending_);
        if (nPending_) return;
    }
    if (pcs_->fOpen && ovWait_.hEvent && WaitLineInput(h, ms)) return;
    WaitFirstByte(h, ms, kSysLine, COMMTIMEOUTS{MAXDWORD, 0, 0, 0, 0});
}

bool RkOverlappedIo::AwaitHeldInput(HANDLE h, DWORD ms) { return pcs_->fOpen && WaitLineInput(h, ms); }

// Waits for the first byte with a read that returns as soon as one arrives (the comm
// time-outs' "wait for the first byte" mode), and keeps that byte for Read.
void RkOverlappedIo::WaitFirstByte(HANDLE h, DWORD ms, const RkLineCalls &calls, const COMMTIMEOUTS &restore) {
    {
        RkGuard lk(mPending_);
        if (nPending_) return;
    }
    if (!pcs_->fOpen || !ovWait_.hEvent) {
        Sleep(ms);
        return;
    }
    COMMTIMEOUTS wait{MAXDWORD, MAXDWORD, ms ? ms : 1, restore.WriteTotalTimeoutMultiplier,
                      restore.WriteTotalTimeoutConstant};
    COMMTIMEOUTS back = restore;
    if (!calls.setTimeouts(h, &wait)) {
        Sleep(ms);
        return;
    }
    BYTE b = 0;
    DWORD n = 0;
    ResetEvent(ovWait_.hEvent);
    BOOL ok = calls.read(h, &b, 1, &n, &ovWait_);
    if (!ok && calls.lastError(h) == ERROR_IO_PENDING) {
        if (calls.cancel && WaitForSingleObject(ovWait_.hEvent, ms + 1000) != WAIT_OBJECT_0) calls.cancel(h);
        ok = calls.result(h, &ovWait_, &n, TRUE);
    }
    calls.setTimeouts(h, &back);
    if (ok && n == 1) {
        RkGuard lk(mPending_);
        bPending_ = b;
        nPending_ = 1;
    }
}

static void EndCommWait(HANDLE h) { SetCommMask(h, 0); }

bool RkCloseLine(COMSERVER *pcs, RkOverlappedIo &io, void (*lastWords)(HANDLE hComm)) {
    if (!pcs->fOpen) return false;
    // Clears fOpen; the watcher cannot be killed, it ends by itself once it sees that.
    pcs->watcher.Stop(EndCommWait);
    // A host thread may close while the port's thread runs a receive engine: the line goes
    // away only between two runs, never under one.
    RkRxGuard rx(pcs);
    pcs->fOpen = 0;
    if (lastWords) lastWords(pcs->hComm);
    CloseHandle(pcs->hComm);
    pcs->hComm = INVALID_HANDLE_VALUE;
    io.CloseEvents();
    io.Drop();
    return true;
}
