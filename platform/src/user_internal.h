// The window system's parts, shared by the files that implement it:
//   user.cpp            per-thread queues, sent messages, the window table (this file's core)
//   user_windows.cpp    classes and windows
//   user_messages.cpp   posting, sending, peeking and dispatching, message waits
//   user_timers.cpp     timers
//   user_resources.cpp  strings, icons, cursors, beeps and message boxes
#pragma once

#include "kobj.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <deque>
#include <map>
#include <thread>
#include <unordered_map>
#include <condition_variable>

namespace rkp {


using Clock = std::chrono::steady_clock;

constexpr size_t kPostQuota = 10000;  // posted messages a queue holds, as on Windows

// A message sent to a window of another thread, waiting to run there.
struct SentMsg : Waitable {
    SentMsg() : Waitable(Kind::Other) {}
    bool isSignaled(DWORD) const override { return done; }
    HWND hwnd = nullptr;
    UINT msg = 0;
    WPARAM wp = 0;
    LPARAM lp = 0;
    LRESULT result = 0;
    bool done = false;
    bool failed = false;
    bool notify = false;  // SendNotifyMessage: nobody waits for the result
};

struct Timer {
    HWND hwnd;
    UINT_PTR id;
    DWORD elapse;
    TIMERPROC proc;
    Clock::time_point due;
    bool fired;
};

// A thread's message queue. It takes part in the thread's own waits as input;
// which input counts is set by the owner right before each wait.
struct MsgQueue : Waitable {
    enum class Mode { Changes, Available, Generation };
    MsgQueue() : Waitable(Kind::Other) {}
    bool isSignaled(DWORD) const override {
        switch (mode) {
            case Mode::Changes: return (changeBits & waitMask) != 0;
            case Mode::Available: return (currentBits() & waitMask) != 0;
            case Mode::Generation: return gen != seenGen;
        }
        return false;
    }
    DWORD currentBits() const {
        DWORD b = 0;
        if (!posted.empty() || quit) b |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
        if (!sent.empty()) b |= QS_SENDMESSAGE;
        for (auto &t : timers)
            if (t.fired) b |= QS_TIMER;
        return b;
    }
    // Something arrived: it is new input until the owner looks at its queue.
    void added(DWORD bits) {
        changeBits |= bits;
        ++gen;
        notifyWaiters(*this);
    }

    DWORD tid = 0;
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentMsg>> sent;
    std::vector<Timer> timers;
    DWORD changeBits = 0;
    bool quit = false;
    int quitCode = 0;
    bool dead = false;
    // Changed under engineLock(); PeekMessage reads them without it: a queue found empty
    // at quietGen (nothing posted, sent, fired or new) is still empty while gen has not moved.
    std::atomic<uint64_t> gen{0};
    std::atomic<uint64_t> quietGen{~uint64_t(0)};
    Mode mode = Mode::Changes;
    DWORD waitMask = 0;
    uint64_t seenGen = 0;
    HWND active = nullptr;
    int inSend = 0;
};

struct WndClass {
    std::string name;
    ATOM atom = 0;
    UINT style = 0;
    WNDPROC proc = nullptr;
    int clsExtra = 0, wndExtra = 0;
    HINSTANCE inst = nullptr;
    HICON icon = nullptr, iconSm = nullptr;
    HCURSOR cursor = nullptr;
    HBRUSH background = nullptr;
    int windows = 0;
};

struct Window {
    HWND h = nullptr;
    std::shared_ptr<WndClass> cls;
    DWORD tid = 0;
    std::shared_ptr<MsgQueue> queue;
    WNDPROC proc = nullptr;
    DWORD style = 0, exStyle = 0;
    std::string text;
    LONG_PTR userData = 0, id = 0;
    HWND parent = nullptr, owner = nullptr, lastPopup = nullptr;
    HINSTANCE inst = nullptr;
    std::vector<unsigned char> extra;
    RECT rect{0, 0, 0, 0};
    bool destroying = false;
};

struct UserState {  // engineLock() held
    std::unordered_map<uintptr_t, std::shared_ptr<Window>> windows;
    std::vector<std::shared_ptr<WndClass>> classes;
    uintptr_t nextWindow = 0x4000;  // window handles: (n << 2) | 2, never reused
    ATOM nextAtom = 0xC000;
    HWND desktop = nullptr;
    std::vector<std::weak_ptr<MsgQueue>> timerQueues;
    bool timerThread = false;
    UINT_PTR nextThreadTimer = 0x7FFF;
};
// Shared helpers (user.cpp). "Locked": engineLock() held by the caller.
UserState &us();
std::condition_variable &timerCv();
bool sameNoCase(const std::string &a, const char *b);
std::shared_ptr<Window> findLocked(HWND h);
std::shared_ptr<Window> findWindow(HWND h);
std::shared_ptr<MsgQueue> queueOfLocked(ThreadObj &t);
std::shared_ptr<MsgQueue> myQueue();
bool isChildLocked(HWND parent, HWND h);
bool rangeMatches(UINT msg, UINT mn, UINT mx);
bool matchesLocked(const MSG &m, HWND filter, UINT mn, UINT mx);
LRESULT callProc(const std::shared_ptr<Window> &w, UINT msg, WPARAM wp, LPARAM lp);
void processSent(MsgQueue &q);
void dropWindowLocked(const std::shared_ptr<Window> &w);
bool peekImpl(MSG *out, HWND filter, UINT mn, UINT mx, UINT flags, MsgQueue &q);
bool badFilter(HWND filter);
LRESULT sendCrossThread(const std::shared_ptr<Window> &w, UINT msg, WPARAM wp, LPARAM lp);

}  // namespace rkp
