// Windows without a display: classes, windows, per-thread message queues, sent and
// posted messages, message waits, timers and resources.
#include "kobj.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <deque>
#include <map>
#include <thread>
#include <unordered_map>

namespace rkp {
namespace {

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

}  // namespace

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
    uint64_t gen = 0;
    Mode mode = Mode::Changes;
    DWORD waitMask = 0;
    uint64_t seenGen = 0;
    HWND active = nullptr;
    int inSend = 0;
};

namespace {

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
UserState &us() {
    static auto *s = new UserState;
    return *s;
}
std::condition_variable &timerCv() {
    static auto *cv = new std::condition_variable;
    return *cv;
}

bool sameNoCase(const std::string &a, const char *b) {
    size_t n = strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
    return true;
}

std::shared_ptr<Window> findLocked(HWND h) {
    auto it = us().windows.find(reinterpret_cast<uintptr_t>(h));
    return it == us().windows.end() ? nullptr : it->second;
}

std::shared_ptr<Window> findWindow(HWND h) {
    std::lock_guard<std::mutex> g(engineLock());
    return findLocked(h);
}

std::shared_ptr<MsgQueue> queueOfLocked(ThreadObj &t) {
    if (!t.queue) {
        t.queue = std::make_shared<MsgQueue>();
        t.queue->tid = t.tid;
    }
    return t.queue;
}

std::shared_ptr<MsgQueue> myQueue() {
    ThreadObj &self = currentThread();
    std::lock_guard<std::mutex> g(engineLock());
    return queueOfLocked(self);
}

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
    return msg >= mn || msg <= mx;
}

bool matchesLocked(const MSG &m, HWND filter, UINT mn, UINT mx) {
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
            q.sent.pop_front();
            w = findLocked(s->hwnd);
            if (w && w->tid != self) w.reset();
            if (w && !s->notify) ++q.inSend;
        }
        LRESULT r = 0;
        if (w) r = callProc(w, s->msg, s->wp, s->lp);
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
    us().windows.erase(reinterpret_cast<uintptr_t>(w->h));
    if (w->cls) --w->cls->windows;
    if (auto &q = w->queue) {
        HWND h = w->h;
        for (auto it = q->posted.begin(); it != q->posted.end();)
            it = it->hwnd == h ? q->posted.erase(it) : it + 1;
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

struct HookInstaller {
    HookInstaller() { userThreadExitHook = &userThreadExit; }
} hookInstaller;

bool peekImpl(MSG *out, HWND filter, UINT mn, UINT mx, UINT flags, MsgQueue &q) {
    ThreadObj &self = currentThread();
    {
        std::unique_lock<std::mutex> lk(engineLock());
        parkIfSuspended(lk, self);
        // Looking at the queue makes what is in it old input (MsgWaitForMultipleObjects).
        bool unfiltered = !filter && !mn && !mx;
        q.changeBits &= ~DWORD(QS_POSTMESSAGE | QS_SENDMESSAGE | QS_TIMER | QS_PAINT | QS_INPUT |
                               QS_HOTKEY | (unfiltered ? QS_ALLPOSTMESSAGE : 0));
    }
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
        if (flags & PM_REMOVE) t.fired = false;
        return true;
    }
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
        std::lock_guard<std::mutex> g(engineLock());
        auto q = w->queue;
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
            myq->mode = MsgQueue::Mode::Available;
            myq->waitMask = QS_SENDMESSAGE;
        }
        waitObjects({s, myq}, false, INFINITE);
    }
    std::lock_guard<std::mutex> g(engineLock());
    if (s->failed) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return s->result;
}

void timerThreadMain() {
    std::unique_lock<std::mutex> lk(engineLock());
    for (;;) {
        auto now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        auto &qs = us().timerQueues;
        for (auto it = qs.begin(); it != qs.end();) {
            auto q = it->lock();
            if (!q || q->dead) {
                it = qs.erase(it);
                continue;
            }
            bool fired = false;
            for (auto &t : q->timers) {
                if (t.due <= now) {
                    t.fired = true;  // one WM_TIMER pending at most, as on Windows
                    t.due = now + std::chrono::milliseconds(t.elapse);
                    fired = true;
                }
                if (t.due < next) next = t.due;
            }
            if (fired) q->added(QS_TIMER);
            ++it;
        }
        if (next == Clock::time_point::max())
            timerCv().wait(lk);
        else
            timerCv().wait_until(lk, next);
    }
}

HWND newWindowHandleLocked() {
    uintptr_t n = us().nextWindow++;
    return reinterpret_cast<HWND>((n << 2) | 2);
}

std::shared_ptr<WndClass> findClassLocked(LPCSTR name, HINSTANCE inst, bool localOnly) {
    auto matchName = [&](const WndClass &c) {
        if (IS_INTRESOURCE(name)) return c.atom == ATOM(reinterpret_cast<uintptr_t>(name));
        return sameNoCase(c.name, name);
    };
    for (auto &c : us().classes)
        if (!(c->style & CS_GLOBALCLASS) && c->inst == inst && matchName(*c)) return c;
    if (localOnly) return nullptr;
    for (auto &c : us().classes)
        if ((c->style & CS_GLOBALCLASS) && matchName(*c)) return c;
    return nullptr;
}

ATOM registerClass(const WNDCLASSEXA &wc) {
    if (!wc.lpszClassName || (!IS_INTRESOURCE(wc.lpszClassName) && !*wc.lpszClassName) ||
        IS_INTRESOURCE(wc.lpszClassName) || !wc.lpfnWndProc || wc.cbClsExtra < 0 || wc.cbWndExtra < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    HINSTANCE inst = wc.hInstance ? wc.hInstance : GetModuleHandleA(nullptr);
    currentThread();
    std::lock_guard<std::mutex> g(engineLock());
    for (auto &c : us().classes) {
        if (!sameNoCase(c->name, wc.lpszClassName)) continue;
        // The same name twice for one module, or a second application-global class.
        if (c->inst == inst || ((wc.style & CS_GLOBALCLASS) && (c->style & CS_GLOBALCLASS))) {
            SetLastError(ERROR_CLASS_ALREADY_EXISTS);
            return 0;
        }
    }
    auto c = std::make_shared<WndClass>();
    c->name = wc.lpszClassName;
    c->atom = us().nextAtom++;
    c->style = wc.style;
    c->proc = wc.lpfnWndProc;
    c->clsExtra = wc.cbClsExtra;
    c->wndExtra = wc.cbWndExtra;
    c->inst = inst;
    c->icon = wc.hIcon;
    c->iconSm = wc.hIconSm;
    c->cursor = wc.hCursor;
    c->background = wc.hbrBackground;
    us().classes.push_back(c);
    return c->atom;
}

bool activates(int cmd) {
    switch (cmd) {
        case SW_SHOWNORMAL:
        case SW_SHOWMAXIMIZED:
        case SW_SHOW:
        case SW_RESTORE:
        case SW_SHOWDEFAULT:
        case SW_SHOWMINIMIZED:
            return true;
        default:
            return false;
    }
}

void activateLocked(const std::shared_ptr<Window> &w) {
    if (!w->queue || (w->style & WS_CHILD)) return;
    w->queue->active = w->h;
    if (w->owner)
        if (auto o = findLocked(w->owner)) o->lastPopup = w->h;
}

// Resources.
struct Resources {
    std::mutex lock;
    std::map<std::pair<uintptr_t, UINT>, std::string> strings;
    std::map<std::pair<uintptr_t, std::string>, uintptr_t> icons, cursors;
    uintptr_t nextHandle = 0x10000001;
};
Resources &res() {
    static auto *r = new Resources;
    return *r;
}
std::atomic<RKP_MESSAGEBOX_HOOK> messageBoxHook{nullptr};
std::atomic<RKP_BEEP_HOOK> beepHook{nullptr};
std::atomic<HCURSOR> currentCursor{nullptr};

std::string resourceKey(LPCSTR name) {
    if (IS_INTRESOURCE(name)) return "#" + std::to_string(uintptr_t(name));
    std::string s(name);
    if (s.size() > 1 && s[0] == '#') return "#" + std::to_string(strtoul(s.c_str() + 1, nullptr, 10));
    for (auto &ch : s) ch = char(std::toupper((unsigned char)ch));  // resource names ignore case
    return s;
}

bool systemCursorId(uintptr_t id) {
    return (id >= 32512 && id <= 32516) || (id >= 32640 && id <= 32651);
}
bool systemIconId(uintptr_t id) { return id >= 32512 && id <= 32518; }

HANDLE registerResource(std::map<std::pair<uintptr_t, std::string>, uintptr_t> Resources::*which,
                        HINSTANCE inst, LPCSTR name) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!inst) inst = GetModuleHandleA(nullptr);
    Resources &r = res();
    std::lock_guard<std::mutex> g(r.lock);
    auto key = std::make_pair(reinterpret_cast<uintptr_t>(inst), resourceKey(name));
    auto &m = r.*which;
    auto it = m.find(key);
    if (it != m.end()) return reinterpret_cast<HANDLE>(it->second);
    uintptr_t h = r.nextHandle;
    r.nextHandle += 16;  // odd values: never a kernel or window handle
    m[key] = h;
    return reinterpret_cast<HANDLE>(h);
}

HANDLE loadResource(std::map<std::pair<uintptr_t, std::string>, uintptr_t> Resources::*which,
                    HINSTANCE inst, LPCSTR name, bool cursor) {
    if (!name) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    if (!inst) {
        uintptr_t id = reinterpret_cast<uintptr_t>(name);
        if (IS_INTRESOURCE(name) && (cursor ? systemCursorId(id) : systemIconId(id)))
            return reinterpret_cast<HANDLE>((cursor ? 0x7E000000u : 0x7F000000u) | (id << 4) | 1);
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    Resources &r = res();
    std::lock_guard<std::mutex> g(r.lock);
    auto &m = r.*which;
    auto it = m.find(std::make_pair(reinterpret_cast<uintptr_t>(inst), resourceKey(name)));
    if (it == m.end()) {
        bool anyOfType = false;
        for (auto &[k, v] : m)
            if (k.first == reinterpret_cast<uintptr_t>(inst)) anyOfType = true;
        SetLastError(anyOfType ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<HANDLE>(it->second);
}

}  // namespace
}  // namespace rkp

using namespace rkp;

RKP_BEGIN_DECLS

RKP_API ATOM WINAPI RegisterClassA(const WNDCLASSA *wc) {
    if (!wc) {
        SetLastError(ERROR_NOACCESS);
        return 0;
    }
    WNDCLASSEXA ex{sizeof(WNDCLASSEXA), wc->style, wc->lpfnWndProc, wc->cbClsExtra, wc->cbWndExtra,
                   wc->hInstance, wc->hIcon, wc->hCursor, wc->hbrBackground, wc->lpszMenuName,
                   wc->lpszClassName, nullptr};
    return registerClass(ex);
}

RKP_API ATOM WINAPI RegisterClassExA(const WNDCLASSEXA *wc) {
    if (!wc) {
        SetLastError(ERROR_NOACCESS);
        return 0;
    }
    if (wc->cbSize != sizeof(WNDCLASSEXA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return registerClass(*wc);
}

RKP_API BOOL WINAPI UnregisterClassA(LPCSTR lpClassName, HINSTANCE hInstance) {
    if (!lpClassName) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    HINSTANCE inst = hInstance ? hInstance : GetModuleHandleA(nullptr);
    std::lock_guard<std::mutex> g(engineLock());
    auto &cs = us().classes;
    for (auto it = cs.begin(); it != cs.end(); ++it) {
        WndClass &c = **it;
        bool nameOk = IS_INTRESOURCE(lpClassName) ? c.atom == ATOM(reinterpret_cast<uintptr_t>(lpClassName))
                                                  : sameNoCase(c.name, lpClassName);
        if (!nameOk || c.inst != inst) continue;
        if (c.windows > 0) {
            SetLastError(ERROR_CLASS_HAS_WINDOWS);
            return FALSE;
        }
        cs.erase(it);
        return TRUE;
    }
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
}

RKP_API int WINAPI GetClassNameA(HWND hWnd, LPSTR buf, int n) {
    auto w = findWindow(hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (!buf || n <= 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::string name = w->cls ? w->cls->name : "#32769";
    size_t len = std::min(name.size(), size_t(n - 1));
    memcpy(buf, name.data(), len);
    buf[len] = 0;
    return int(len);
}

RKP_API HWND WINAPI CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName,
                                    DWORD dwStyle, int X, int Y, int nWidth, int nHeight,
                                    HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam) {
    if (!lpClassName) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    ThreadObj &self = currentThread();
    HINSTANCE inst = hInstance ? hInstance : GetModuleHandleA(nullptr);
    std::shared_ptr<Window> w = std::make_shared<Window>();
    {
        std::lock_guard<std::mutex> g(engineLock());
        auto cls = findClassLocked(lpClassName, inst, false);
        if (!cls) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        HWND parent = hWndParent == HWND_MESSAGE ? nullptr : hWndParent;
        if (parent && !findLocked(parent)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        if ((dwStyle & WS_CHILD) && !parent && hWndParent != HWND_MESSAGE) {
            SetLastError(1406);  // ERROR_TLW_WITH_WSCHILD
            return nullptr;
        }
        w->h = newWindowHandleLocked();
        w->cls = cls;
        w->tid = self.tid;
        w->queue = queueOfLocked(self);
        w->proc = cls->proc;
        w->style = dwStyle & ~DWORD(WS_VISIBLE);  // shown after WM_CREATE
        w->exStyle = dwExStyle;
        if (dwStyle & WS_CHILD) {
            w->parent = parent;
            w->id = reinterpret_cast<LONG_PTR>(hMenu);
        } else {
            w->owner = parent;
        }
        w->inst = inst;
        w->extra.assign(size_t(cls->wndExtra), 0);
        int x = X == CW_USEDEFAULT ? 0 : X, y = X == CW_USEDEFAULT ? 0 : Y;
        int cx = nWidth == CW_USEDEFAULT ? ((dwStyle & (WS_POPUP | WS_CHILD)) ? 0 : 640) : nWidth;
        int cy = nWidth == CW_USEDEFAULT ? ((dwStyle & (WS_POPUP | WS_CHILD)) ? 0 : 480) : nHeight;
        w->rect = RECT{x, y, x + cx, y + cy};
        ++cls->windows;
        us().windows[reinterpret_cast<uintptr_t>(w->h)] = w;
    }
    CREATESTRUCTA cs{lpParam, inst, hMenu, hWndParent, w->rect.bottom - w->rect.top,
                     w->rect.right - w->rect.left, w->rect.top, w->rect.left, LONG(dwStyle),
                     lpWindowName, lpClassName, dwExStyle};
    if (!callProc(w, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
        if (IsWindow(w->h)) {
            callProc(w, WM_NCDESTROY, 0, 0);
            std::lock_guard<std::mutex> g(engineLock());
            dropWindowLocked(w);
        }
        return nullptr;
    }
    if (!IsWindow(w->h)) return nullptr;
    if (callProc(w, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(w->h);
        return nullptr;
    }
    if (!IsWindow(w->h)) return nullptr;
    if (dwStyle & WS_VISIBLE) ShowWindow(w->h, SW_SHOW);
    return w->h;
}

RKP_API BOOL WINAPI DestroyWindow(HWND hWnd) {
    ThreadObj &self = currentThread();
    std::shared_ptr<Window> w;
    std::vector<HWND> owned, children;
    {
        std::lock_guard<std::mutex> g(engineLock());
        w = findLocked(hWnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (w->tid != self.tid) {
            SetLastError(ERROR_ACCESS_DENIED);  // only the thread that made it may destroy it
            return FALSE;
        }
        if (w->destroying) return TRUE;
        w->destroying = true;
        for (auto &[h, o] : us().windows) {
            if (o->owner == hWnd && !(o->style & WS_CHILD)) owned.push_back(o->h);
            if (o->parent == hWnd && (o->style & WS_CHILD)) children.push_back(o->h);
        }
    }
    for (HWND o : owned) DestroyWindow(o);  // owned windows go first
    {
        std::lock_guard<std::mutex> g(engineLock());
        w->style &= ~DWORD(WS_VISIBLE);
        if (w->queue && w->queue->active == hWnd) w->queue->active = nullptr;
    }
    // WM_DESTROY to the window, then to its children as they go; WM_NCDESTROY last.
    callProc(w, WM_DESTROY, 0, 0);
    for (HWND c : children) {
        auto cw = findWindow(c);
        if (!cw) continue;
        if (cw->tid == self.tid) {
            DestroyWindow(c);
        } else {
            std::lock_guard<std::mutex> g(engineLock());
            dropWindowLocked(cw);
        }
    }
    callProc(w, WM_NCDESTROY, 0, 0);
    std::lock_guard<std::mutex> g(engineLock());
    dropWindowLocked(w);
    return TRUE;
}

RKP_API BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) {
    std::shared_ptr<Window> w;
    bool was, now;
    {
        std::lock_guard<std::mutex> g(engineLock());
        w = findLocked(hWnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        was = (w->style & WS_VISIBLE) != 0;
        now = nCmdShow != SW_HIDE;
        if (now)
            w->style |= WS_VISIBLE;
        else
            w->style &= ~DWORD(WS_VISIBLE);
        if (nCmdShow == SW_MINIMIZE || nCmdShow == SW_SHOWMINIMIZED || nCmdShow == SW_SHOWMINNOACTIVE)
            w->style |= WS_MINIMIZE;
        else if (nCmdShow != SW_HIDE)
            w->style &= ~DWORD(WS_MINIMIZE);
        if (now && activates(nCmdShow)) activateLocked(w);
        if (!now && w->queue && w->queue->active == hWnd) w->queue->active = nullptr;
    }
    if (was != now && w->tid == GetCurrentThreadId()) callProc(w, WM_SHOWWINDOW, now, 0);
    return was ? TRUE : FALSE;
}

RKP_API BOOL WINAPI IsWindow(HWND hWnd) { return findWindow(hWnd) ? TRUE : FALSE; }

RKP_API BOOL WINAPI IsWindowVisible(HWND hWnd) {
    std::lock_guard<std::mutex> g(engineLock());
    for (int depth = 0; depth < 256; ++depth) {
        auto w = findLocked(hWnd);
        if (!w || !(w->style & WS_VISIBLE)) return FALSE;
        if (!(w->style & WS_CHILD) || !w->parent) return TRUE;
        hWnd = w->parent;
    }
    return FALSE;
}

RKP_API BOOL WINAPI IsWindowEnabled(HWND hWnd) {
    auto w = findWindow(hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(engineLock());
    return (w->style & WS_DISABLED) ? FALSE : TRUE;
}

RKP_API BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable) {
    auto w = findWindow(hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    bool wasDisabled;
    {
        std::lock_guard<std::mutex> g(engineLock());
        wasDisabled = (w->style & WS_DISABLED) != 0;
        if (bEnable)
            w->style &= ~DWORD(WS_DISABLED);
        else
            w->style |= WS_DISABLED;
    }
    if (wasDisabled == (bEnable != FALSE)) SendMessageA(hWnd, WM_ENABLE, bEnable ? TRUE : FALSE, 0);
    return wasDisabled ? TRUE : FALSE;
}

RKP_API BOOL WINAPI IsChild(HWND hWndParent, HWND hWnd) {
    std::lock_guard<std::mutex> g(engineLock());
    return isChildLocked(hWndParent, hWnd) ? TRUE : FALSE;
}

RKP_API HWND WINAPI GetParent(HWND hWnd) {
    auto w = findWindow(hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(engineLock());
    if (w->style & WS_CHILD) return w->parent;
    if (w->style & WS_POPUP) return w->owner;
    return nullptr;
}

RKP_API DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
    auto w = findWindow(hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (lpdwProcessId) *lpdwProcessId = GetCurrentProcessId();
    return w->tid;
}

RKP_API BOOL WINAPI SetWindowTextA(HWND hWnd, LPCSTR lpString) {
    if (!IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return SendMessageA(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString)) ? TRUE : FALSE;
}

RKP_API int WINAPI GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount) {
    if (!IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (!lpString || nMaxCount <= 0) return 0;
    lpString[0] = 0;
    return int(SendMessageA(hWnd, WM_GETTEXT, WPARAM(nMaxCount), reinterpret_cast<LPARAM>(lpString)));
}

RKP_API int WINAPI GetWindowTextLengthA(HWND hWnd) {
    if (!IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return int(SendMessageA(hWnd, WM_GETTEXTLENGTH, 0, 0));
}

RKP_API LONG_PTR WINAPI GetWindowLongPtrA(HWND hWnd, int nIndex) {
    std::lock_guard<std::mutex> g(engineLock());
    auto w = findLocked(hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    switch (nIndex) {
        case GWLP_USERDATA: return w->userData;
        case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(w->proc);
        case GWLP_HINSTANCE: return reinterpret_cast<LONG_PTR>(w->inst);
        case GWLP_HWNDPARENT: return reinterpret_cast<LONG_PTR>((w->style & WS_CHILD) ? w->parent : w->owner);
        case GWLP_ID: return w->id;
        case GWL_STYLE: return LONG_PTR(LONG(w->style));
        case GWL_EXSTYLE: return LONG_PTR(LONG(w->exStyle));
        default: break;
    }
    if (nIndex < 0 || size_t(nIndex) + sizeof(LONG_PTR) > w->extra.size()) {
        SetLastError(1413);  // ERROR_INVALID_INDEX
        return 0;
    }
    LONG_PTR v;
    memcpy(&v, w->extra.data() + nIndex, sizeof v);
    return v;
}

RKP_API LONG_PTR WINAPI SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
    std::lock_guard<std::mutex> g(engineLock());
    auto w = findLocked(hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    LONG_PTR old;
    switch (nIndex) {
        case GWLP_USERDATA: old = w->userData; w->userData = dwNewLong; return old;
        case GWLP_WNDPROC:
            if (!dwNewLong) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return 0;
            }
            old = reinterpret_cast<LONG_PTR>(w->proc);
            w->proc = reinterpret_cast<WNDPROC>(dwNewLong);
            return old;
        case GWLP_HINSTANCE:
            old = reinterpret_cast<LONG_PTR>(w->inst);
            w->inst = reinterpret_cast<HINSTANCE>(dwNewLong);
            return old;
        case GWLP_ID: old = w->id; w->id = dwNewLong; return old;
        case GWL_STYLE: old = LONG(w->style); w->style = DWORD(dwNewLong); return old;
        case GWL_EXSTYLE: old = LONG(w->exStyle); w->exStyle = DWORD(dwNewLong); return old;
        case GWLP_HWNDPARENT:
            old = reinterpret_cast<LONG_PTR>(w->owner);
            if (!(w->style & WS_CHILD)) w->owner = reinterpret_cast<HWND>(dwNewLong);
            return old;
        default: break;
    }
    if (nIndex < 0 || size_t(nIndex) + sizeof(LONG_PTR) > w->extra.size()) {
        SetLastError(1413);  // ERROR_INVALID_INDEX
        return 0;
    }
    memcpy(&old, w->extra.data() + nIndex, sizeof old);
    memcpy(w->extra.data() + nIndex, &dwNewLong, sizeof dwNewLong);
    return old;
}

RKP_API LONG WINAPI GetWindowLongA(HWND hWnd, int nIndex) {
    if (nIndex < 0) return LONG(GetWindowLongPtrA(hWnd, nIndex));
    std::lock_guard<std::mutex> g(engineLock());
    auto w = findLocked(hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (size_t(nIndex) + sizeof(LONG) > w->extra.size()) {
        SetLastError(1413);  // ERROR_INVALID_INDEX
        return 0;
    }
    LONG v;
    memcpy(&v, w->extra.data() + nIndex, sizeof v);
    return v;
}

RKP_API LONG WINAPI SetWindowLongA(HWND hWnd, int nIndex, LONG dwNewLong) {
    if (nIndex < 0) return LONG(SetWindowLongPtrA(hWnd, nIndex, dwNewLong));
    std::lock_guard<std::mutex> g(engineLock());
    auto w = findLocked(hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (size_t(nIndex) + sizeof(LONG) > w->extra.size()) {
        SetLastError(1413);
        return 0;
    }
    LONG old;
    memcpy(&old, w->extra.data() + nIndex, sizeof old);
    memcpy(w->extra.data() + nIndex, &dwNewLong, sizeof dwNewLong);
    return old;
}

RKP_API LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    switch (Msg) {
        case WM_NCCREATE: {
            auto *cs = reinterpret_cast<const CREATESTRUCTA *>(lParam);
            if (cs && cs->lpszName && !IS_INTRESOURCE(cs->lpszName)) {
                std::lock_guard<std::mutex> g(engineLock());
                if (auto w = findLocked(hWnd)) w->text = cs->lpszName;
            }
            return TRUE;
        }
        case WM_CLOSE:
            DestroyWindow(hWnd);
            return 0;
        case WM_SETTEXT: {
            std::lock_guard<std::mutex> g(engineLock());
            auto w = findLocked(hWnd);
            if (!w) return FALSE;
            w->text = lParam ? reinterpret_cast<const char *>(lParam) : "";
            return TRUE;
        }
        case WM_GETTEXT: {
            char *buf = reinterpret_cast<char *>(lParam);
            if (!buf || wParam == 0) return 0;
            std::lock_guard<std::mutex> g(engineLock());
            auto w = findLocked(hWnd);
            if (!w) {
                buf[0] = 0;
                return 0;
            }
            size_t n = std::min(w->text.size(), size_t(wParam) - 1);
            memcpy(buf, w->text.data(), n);
            buf[n] = 0;
            return LRESULT(n);
        }
        case WM_GETTEXTLENGTH: {
            std::lock_guard<std::mutex> g(engineLock());
            auto w = findLocked(hWnd);
            return w ? LRESULT(w->text.size()) : 0;
        }
        case WM_QUERYENDSESSION:
        case WM_QUERYOPEN:
        case WM_NCACTIVATE:
            return TRUE;
        default:
            return 0;
    }
}

RKP_API LRESULT WINAPI CallWindowProcA(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam,
                                       LPARAM lParam) {
    if (!lpPrevWndFunc) return 0;
    return lpPrevWndFunc(hWnd, Msg, wParam, lParam);
}

RKP_API HWND WINAPI GetActiveWindow(void) {
    auto q = myQueue();
    std::lock_guard<std::mutex> g(engineLock());
    if (q->active && !findLocked(q->active)) q->active = nullptr;
    return q->active;
}

RKP_API HWND WINAPI SetActiveWindow(HWND hWnd) {
    auto q = myQueue();
    std::lock_guard<std::mutex> g(engineLock());
    auto w = findLocked(hWnd);
    if (!w || w->queue != q) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    HWND prev = q->active && findLocked(q->active) ? q->active : nullptr;
    activateLocked(w);
    return prev;
}

RKP_API HWND WINAPI GetLastActivePopup(HWND hWnd) {
    std::lock_guard<std::mutex> g(engineLock());
    auto w = findLocked(hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    if (w->lastPopup) {
        auto p = findLocked(w->lastPopup);
        if (p && (p->style & WS_VISIBLE)) return p->h;
    }
    return hWnd;
}

RKP_API HWND WINAPI GetDesktopWindow(void) {
    std::lock_guard<std::mutex> g(engineLock());
    if (!us().desktop) {
        auto w = std::make_shared<Window>();
        w->h = newWindowHandleLocked();
        w->style = WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN;
        w->rect = RECT{0, 0, 1024, 768};
        us().windows[reinterpret_cast<uintptr_t>(w->h)] = w;
        us().desktop = w->h;
    }
    return us().desktop;
}

RKP_API BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    ThreadObj &self = currentThread();
    std::unique_lock<std::mutex> lk(engineLock());
    parkIfSuspended(lk, self);
    std::shared_ptr<MsgQueue> q;
    if (!hWnd) {
        q = queueOfLocked(self);  // a thread message to the calling thread
    } else {
        auto w = findLocked(hWnd);
        if (!w || !w->queue || w->queue->dead) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        q = w->queue;
    }
    if (q->posted.size() >= kPostQuota) {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return FALSE;
    }
    q->posted.push_back(MSG{hWnd, Msg, wParam, lParam, GetTickCount(), {0, 0}});
    q->added(QS_POSTMESSAGE | QS_ALLPOSTMESSAGE);
    return TRUE;
}

RKP_API BOOL WINAPI PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
    ThreadObj &self = currentThread();
    auto t = findThread(idThread);
    std::unique_lock<std::mutex> lk(engineLock());
    parkIfSuspended(lk, self);
    if (!t || !t->queue || t->queue->dead) {
        SetLastError(ERROR_INVALID_THREAD_ID);  // no such thread, or it has no message queue
        return FALSE;
    }
    auto &q = t->queue;
    if (q->posted.size() >= kPostQuota) {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return FALSE;
    }
    q->posted.push_back(MSG{nullptr, Msg, wParam, lParam, GetTickCount(), {0, 0}});
    q->added(QS_POSTMESSAGE | QS_ALLPOSTMESSAGE);
    return TRUE;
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
    if (w->tid == self.tid) return callProc(w, Msg, wParam, lParam);
    return sendCrossThread(w, Msg, wParam, lParam);
}

RKP_API BOOL WINAPI SendNotifyMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    ThreadObj &self = currentThread();
    std::shared_ptr<Window> w;
    {
        // The suspension check and the queueing are one step: a thread that
        // SuspendThread has returned for announces nothing more.
        std::unique_lock<std::mutex> lk(engineLock());
        parkIfSuspended(lk, self);
        w = findLocked(hWnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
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

RKP_API BOOL WINAPI GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    if (!lpMsg) {
        SetLastError(ERROR_NOACCESS);
        return -1;
    }
    auto q = myQueue();
    for (;;) {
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
        bool known = false;
        {
            auto q = myQueue();
            std::lock_guard<std::mutex> g(engineLock());
            for (auto &t : q->timers)
                if (t.hwnd == lpMsg->hwnd && t.id == UINT_PTR(lpMsg->wParam) && t.proc == proc) known = true;
        }
        if (known) {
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
    if (w->tid != GetCurrentThreadId()) {
        SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
        return 0;
    }
    return callProc(w, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

RKP_API void WINAPI PostQuitMessage(int nExitCode) {
    auto q = myQueue();
    std::lock_guard<std::mutex> g(engineLock());
    q->quit = true;
    q->quitCode = nExitCode;
    q->added(QS_POSTMESSAGE | QS_ALLPOSTMESSAGE);
}

RKP_API DWORD WINAPI GetQueueStatus(UINT flags) {
    auto q = myQueue();
    std::lock_guard<std::mutex> g(engineLock());
    DWORD cur = q->currentBits() & flags;
    DWORD changed = q->changeBits & cur;
    q->changeBits &= ~DWORD(flags);
    return MAKELONG(changed, cur);
}

RKP_API BOOL WINAPI InSendMessage(void) {
    auto q = myQueue();
    std::lock_guard<std::mutex> g(engineLock());
    return q->inSend > 0 ? TRUE : FALSE;
}

RKP_API DWORD WINAPI MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE *pHandles,
                                                 DWORD dwMilliseconds, DWORD dwWakeMask,
                                                 DWORD dwFlags) {
    if (nCount > MAXIMUM_WAIT_OBJECTS - 1 || (dwFlags & ~DWORD(MWMO_WAITALL | MWMO_ALERTABLE | MWMO_INPUTAVAILABLE)) ||
        (dwWakeMask & ~DWORD(QS_ALLINPUT | QS_ALLPOSTMESSAGE))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    auto q = myQueue();
    {
        std::lock_guard<std::mutex> g(engineLock());
        q->mode = (dwFlags & MWMO_INPUTAVAILABLE) ? MsgQueue::Mode::Available : MsgQueue::Mode::Changes;
        q->waitMask = dwWakeMask;
    }
    return waitCore(nCount, pHandles, (dwFlags & MWMO_WAITALL) ? TRUE : FALSE, dwMilliseconds, q);
}

RKP_API DWORD WINAPI MsgWaitForMultipleObjects(DWORD nCount, const HANDLE *pHandles, BOOL fWaitAll,
                                               DWORD dwMilliseconds, DWORD dwWakeMask) {
    return MsgWaitForMultipleObjectsEx(nCount, pHandles, dwMilliseconds, dwWakeMask,
                                       fWaitAll ? MWMO_WAITALL : 0);
}

RKP_API UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
    auto q = myQueue();
    if (uElapse < 10) uElapse = 10;  // USER_TIMER_MINIMUM
    if (uElapse > 0x7FFFFFFF) uElapse = 0x7FFFFFFF;
    std::lock_guard<std::mutex> g(engineLock());
    if (hWnd) {
        auto w = findLocked(hWnd);
        if (!w || w->queue != q) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
    } else {
        nIDEvent = ++us().nextThreadTimer;  // thread timers get an id of their own
    }
    auto due = Clock::now() + std::chrono::milliseconds(uElapse);
    bool replaced = false;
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
    for (auto &wq : us().timerQueues)
        if (wq.lock() == q) known = true;
    if (!known) us().timerQueues.push_back(q);
    if (!us().timerThread) {
        us().timerThread = true;
        std::thread(timerThreadMain).detach();
    }
    timerCv().notify_all();
    return hWnd ? (nIDEvent ? nIDEvent : 1) : nIDEvent;
}

RKP_API BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
    auto q = myQueue();
    std::lock_guard<std::mutex> g(engineLock());
    for (auto it = q->timers.begin(); it != q->timers.end(); ++it) {
        if (it->hwnd == hWnd && it->id == uIDEvent) {
            q->timers.erase(it);
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

RKP_API BOOL RkpRegisterString(HINSTANCE hInstance, UINT uID, const char *text) {
    if (!text) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!hInstance) hInstance = GetModuleHandleA(nullptr);
    Resources &r = res();
    std::lock_guard<std::mutex> g(r.lock);
    auto key = std::make_pair(reinterpret_cast<uintptr_t>(hInstance), uID);
    if (*text)
        r.strings[key] = text;
    else
        r.strings.erase(key);  // string tables hold no empty strings
    return TRUE;
}

RKP_API int WINAPI LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax) {
    if (!lpBuffer || cchBufferMax <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!hInstance) hInstance = GetModuleHandleA(nullptr);
    Resources &r = res();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.strings.find(std::make_pair(reinterpret_cast<uintptr_t>(hInstance), uID));
    if (it == r.strings.end()) {
        lpBuffer[0] = 0;
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    size_t n = std::min(it->second.size(), size_t(cchBufferMax - 1));
    memcpy(lpBuffer, it->second.data(), n);
    lpBuffer[n] = 0;
    return int(n);
}

RKP_API HICON RkpRegisterIcon(HINSTANCE hInstance, LPCSTR name) {
    return reinterpret_cast<HICON>(registerResource(&Resources::icons, hInstance, name));
}
RKP_API HCURSOR RkpRegisterCursor(HINSTANCE hInstance, LPCSTR name) {
    return reinterpret_cast<HCURSOR>(registerResource(&Resources::cursors, hInstance, name));
}
RKP_API HCURSOR WINAPI LoadCursorA(HINSTANCE hInstance, LPCSTR lpCursorName) {
    return reinterpret_cast<HCURSOR>(loadResource(&Resources::cursors, hInstance, lpCursorName, true));
}
RKP_API HICON WINAPI LoadIconA(HINSTANCE hInstance, LPCSTR lpIconName) {
    return reinterpret_cast<HICON>(loadResource(&Resources::icons, hInstance, lpIconName, false));
}
RKP_API HCURSOR WINAPI SetCursor(HCURSOR hCursor) { return currentCursor.exchange(hCursor); }
RKP_API HCURSOR WINAPI GetCursor(void) { return currentCursor.load(); }

RKP_API void RkpSetMessageBeepHook(RKP_BEEP_HOOK hook) { beepHook.store(hook); }
RKP_API BOOL WINAPI MessageBeep(UINT uType) {
    if (RKP_BEEP_HOOK h = beepHook.load()) h(uType);
    return TRUE;
}

RKP_API void RkpSetMessageBoxHook(RKP_MESSAGEBOX_HOOK hook) { messageBoxHook.store(hook); }
RKP_API int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
    if (RKP_MESSAGEBOX_HOOK h = messageBoxHook.load()) return h(hWnd, lpText, lpCaption, uType);
    fprintf(stderr, "MessageBox [%s]: %s\n", lpCaption ? lpCaption : "Error", lpText ? lpText : "");
    fflush(stderr);
    // No one to press a button: the answer is the default button, as Enter would give.
    static const int buttons[][3] = {
        {IDOK, 0, 0},           {IDOK, IDCANCEL, 0},     {IDABORT, IDRETRY, IDIGNORE},
        {IDYES, IDNO, IDCANCEL}, {IDYES, IDNO, 0},        {IDRETRY, IDCANCEL, 0},
        {IDCANCEL, IDTRYAGAIN, IDCONTINUE}};
    UINT type = uType & MB_TYPEMASK;
    if (type > 6) type = 0;
    UINT def = (uType & MB_DEFMASK) >> 8;
    if (def > 2 || buttons[type][def] == 0) def = 0;
    return buttons[type][def];
}

RKP_END_DECLS
