// The transport kit: what every transport builds on, so that a new one is a file pair and a
// row in the table (table.h) instead of a copy of the serial transport.
//   RkWatcher      the receive watcher thread of a byte-stream line, with cooperative pauses
//                  and a bounded stop
//   RkOverlappedIo overlapped writes and reads with their bounds, the in-queue count and the
//                  wait for the first byte
//   RkUnwind       the clean-up steps of an Open that fails half-way, run once
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <vector>

#include "util/lock.h"

struct COMSERVER;
class RkWatch;

// What a watcher thread runs. It loops while w.Running(), calls w.SafePoint() before each
// wait and w.Announce() for each arrival, and returns its exit code. After a blocking call it
// tests Running() before it touches the port record again: once Close has given up waiting,
// the port record may be gone (the RkWatch itself stays valid until the body returns).
typedef DWORD (*RkWatchBody)(RkWatch &w);

// The state a watcher thread shares with its port; reference-counted between the two, so
// that a watcher that outlives its Close never reads freed memory.
class RkWatch {
public:
    COMSERVER *const pcs;  // the port record the watcher serves
    const HWND hWnd;       // its window, where announcements go
    const HANDLE hComm;    // the line, as it was when the watcher started
    void *const arg;       // the transport's own

    // How polls hold the line's input (null: they do not), and the handle they hold it on.
    void (*const hold)(HANDLE h, bool on);
    const HANDLE holdHandle;

    bool Running() const { return run_.load(); }
    // Parks while a poll has paused the watcher (not when polls hold the line's input: the
    // watcher's wait is then safe during a poll); false once the watcher is to end.
    bool SafePoint();
    // Tells the port window that bytes arrived (CSM_RX_CHARS), unless a poll runs: then it
    // waits for the poll to end first.
    void Announce();

private:
    friend class RkWatcher;
    RkWatch(COMSERVER *p, HANDLE comm, void *a, RkWatchBody b, void (*hold)(HANDLE, bool), HANDLE holdOn);
    ~RkWatch();
    void Release();
    // Waits while paused; true, with cs_ held, once no pause is in effect; false (without
    // it) once the watcher is to end.
    bool ParkUntilFree() RK_TRY_ACQUIRE(true, cs_);

    RkWatchBody body_;
    std::atomic<bool> run_{true};
    std::atomic<LONG> refs_{1};
    RkLock cs_;  // leaf: guards nPause_ and makes "not paused, announce" one step
    int nPause_ RK_GUARDED_BY(cs_) = 0;
    bool parked_ RK_GUARDED_BY(cs_) = false;  // the watcher waits for hResume_
    HANDLE hResume_;  // manual reset; reset by a watcher that parks, set by the end of the pause
                      // it parked in or when the watcher is to end
    static DWORD WINAPI Main(LPVOID param);
};

// The receive watcher of one port: a member of the port record, started by a transport's
// Open and stopped by its Close.
class RkWatcher {
public:
    RkWatcher() = default;
    ~RkWatcher();
    RkWatcher(const RkWatcher &) = delete;
    RkWatcher &operator=(const RkWatcher &) = delete;

    // Starts body on a thread of its own: created suspended, given prio, resumed. The thread
    // handle goes to the port record's hWatchThread.
    bool Start(COMSERVER *pcs, RkWatchBody body, void *arg = nullptr,
               int prio = THREAD_PRIORITY_TIME_CRITICAL);
    // For a line that is a comm device: a poll's pause then also holds the line's input, so
    // that the bytes the poll takes do not end the watcher's comm wait (it is woken only for
    // bytes the poll left unread). Set before Start.
    void HoldLineInPolls(bool on);
    // The same for a line whose input another call holds (a driver library's own), on h.
    void HoldInputInPolls(void (*hold)(HANDLE h, bool on), HANDLE h) {
        hold_ = hold;
        holdHandle_ = h;
    }
    // Clears the port's fOpen, ends the thread's wait with endWait (called with the line
    // handle, e.g. SetCommMask(h, 0)), and waits for it at most 2 s; a thread stopped from
    // outside (SuspendThread) is resumed and waited for once more. Never waits longer than
    // that: a thread still running then is left to end by itself, and false is returned.
    bool Stop(void (*endWait)(HANDLE hComm));
    bool Active();
    // Whether a poll's pause is in effect.
    bool Paused();

    // A poll's pause: while one is held the watcher announces nothing. Taken before csRx.
    class Pause {
    public:
        explicit Pause(RkWatcher &w);
        ~Pause();
        Pause(const Pause &) = delete;
        Pause &operator=(const Pause &) = delete;

    private:
        RkWatch *w_;
    };

private:
    RkLock cs_;  // leaf: guards w_
    RkWatch *w_ RK_GUARDED_BY(cs_) = nullptr;
    void (*hold_)(HANDLE h, bool on) = nullptr;
    HANDLE holdHandle_ = nullptr;  // null: the line of the port record
};

// The calls a wait for the first byte makes on a line: the system's comm calls, or a driver
// library's Win32-style copies of them. cancel may be null: the read's time-outs then bound it.
struct RkLineCalls {
    BOOL (*setTimeouts)(HANDLE h, COMMTIMEOUTS *t);
    BOOL (*read)(HANDLE h, void *buf, DWORD cb, DWORD *n, OVERLAPPED *ov);
    BOOL (*result)(HANDLE h, OVERLAPPED *ov, DWORD *n, BOOL wait);
    DWORD (*lastError)(HANDLE h);
    BOOL (*cancel)(HANDLE h);
};

// Overlapped I/O on a COM-style handle with the port record's ovRead and ovWrite. A byte
// that WaitForInput took off the line is handed out first by Read.
class RkOverlappedIo {
public:
    explicit RkOverlappedIo(COMSERVER *pcs) : pcs_(pcs) {}
    ~RkOverlappedIo();
    RkOverlappedIo(const RkOverlappedIo &) = delete;
    RkOverlappedIo &operator=(const RkOverlappedIo &) = delete;

    // Creates the events of ovRead and ovWrite (manual reset); false when one is missing.
    bool OpenEvents();
    void CloseEvents();
    // Writes within ms; a write still pending then is cancelled and collected (its OVERLAPPED
    // is reused by the next one) and counts as 0 bytes. A failed write wrote nothing.
    LONG Write(HANDLE h, const void *data, DWORD cb, DWORD ms);
    // Reads what is there, waiting at most ms for a read that is pending.
    LONG Read(HANDLE h, void *buf, DWORD cb, DWORD ms);
    // cbInQue of a COMSTAT just filled for the line, with the byte kept by WaitForInput.
    DWORD InQueue(const COMSTAT *cs);
    // Forgets the kept byte (flush, open, close).
    void Drop();
    // Waits at most ms for the first received byte and keeps it; returns as soon as one came.
    void WaitForInput(HANDLE h, DWORD ms);
    // Waits at most ms in the caller's thread for input that a watcher pause holds, taking
    // nothing: true once bytes wait or ms passed; false where the line has no such wait
    // (Windows) or is gone.
    bool AwaitHeldInput(HANDLE h, DWORD ms);
    // The same through calls of a driver library: a one-byte read that the comm time-outs end
    // at the first byte or after ms; the line's own time-outs are restored after it.
    void WaitFirstByte(HANDLE h, DWORD ms, const RkLineCalls &calls, const COMMTIMEOUTS &restore);
    // Hands out the byte kept by a wait (0 or 1 bytes) for a read of cb bytes into buf.
    LONG TakeKept(void *buf, DWORD cb);

private:
    COMSERVER *pcs_;
    RkLock mPending_;
    int nPending_ RK_GUARDED_BY(mPending_) = 0;
    BYTE bPending_ RK_GUARDED_BY(mPending_) = 0;
    OVERLAPPED ovWait_{};
};

// Closes a COM-style line that a watcher serves: stops the watcher (ending its comm wait),
// then, between two receive runs of the port's thread, clears fOpen, lets lastWords do what
// the link needs before the line goes (may be null), closes hComm and io's events. False when
// the line was not open.
bool RkCloseLine(COMSERVER *pcs, RkOverlappedIo &io, void (*lastWords)(HANDLE hComm));

// Clean-up steps an Open registers as it goes; they run once, last first, unless Keep() was
// called (or earlier, by Run()).
class RkUnwind {
public:
    RkUnwind() = default;
    ~RkUnwind() { Run(); }
    RkUnwind(const RkUnwind &) = delete;
    RkUnwind &operator=(const RkUnwind &) = delete;
    void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }
    void Keep() { steps_.clear(); }
    void Run() {
        while (!steps_.empty()) {
            auto step = std::move(steps_.back());
            steps_.pop_back();
            step();
        }
    }

private:
    std::vector<std::function<void()>> steps_;
};
