// Windows without a display: classes and windows.
#include "user_internal.h"

namespace rkp {
namespace {

// The low two bits are always 10, so a handle is never null and never odd like the icon and cursor
// handles: counter 5 gives 22. The caller holds engineLock(), which guards the counter.
HWND newWindowHandleLocked() {
    uintptr_t n = us().nextWindow++;
    return reinterpret_cast<HWND>((n << 2) | 2);
}

// Searches the module's own classes first and application-global ones second, so a local class
// hides a global one of the same name. The name may also be an atom. With localOnly set, the
// global pass is skipped.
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
    // A new class needs a real, nonempty name. Atoms are accepted when looking a class up, but not
    // when registering one.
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
    // Atoms are handed out in rising order and not given back by UnregisterClassA, so an old atom
    // doesn't quickly come to mean another class.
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

// Tells which show commands also make the window active. SW_SHOWMINIMIZED does, while SW_MINIMIZE
// and the "no activate" commands fall to the default.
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

// Records the window as active in its own thread's queue; there is no active window for the whole
// process. Children and windows without a queue are ignored. The owner remembers the window for
// GetLastActivePopup. The caller holds engineLock().
void activateLocked(const std::shared_ptr<Window> &w) {
    if (!w->queue || (w->style & WS_CHILD)) return;
    w->queue->active = w->h;
    if (w->owner)
        if (auto o = findLocked(w->owner)) o->lastPopup = w->h;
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
    // The older structure has no small icon, so that field is null. Filling in the extended form
    // lets both entry points share registerClass().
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
        // The module must match even for an application-global class, so only the module that
        // registered it can remove it by name.
        if (!nameOk || c.inst != inst) continue;
        // CreateWindowExA raises this count for each window it makes. A class in use must stay
        // registered.
        if (c.windows > 0) {
            SetLastError(ERROR_CLASS_HAS_WINDOWS);
            return FALSE;
        }
        // Erasing ends the use of both the iterator and the reference c, so the function returns
        // at once.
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
    // The desktop window is created without a class, so it reports the name Windows uses for its
    // desktop class.
    std::string name = w->cls ? w->cls->name : "#32769";
    // A name too long for the buffer is cut, not refused: "Button" with n = 4 gives "But" and
    // returns 3.
    size_t len = std::min(name.size(), size_t(n - 1));
    memcpy(buf, name.data(), len);
    buf[len] = 0;
    return int(len);
}

// Builds the window and enters it in the table under the lock, then sends WM_NCCREATE and
// WM_CREATE with the lock released. The handle therefore already works inside both messages. The
// procedure can cancel creation with 0 from the first or -1 from the second, and the result is
// then null.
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
        // HWND_MESSAGE is a marker, not a window, so it must not reach the lookup. Such a window
        // is stored without parent or owner.
        HWND parent = hWndParent == HWND_MESSAGE ? nullptr : hWndParent;
        if (parent && !findLocked(parent)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        // A child needs a parent to live in; only the HWND_MESSAGE marker excuses it from naming a
        // real one.
        if ((dwStyle & WS_CHILD) && !parent && hWndParent != HWND_MESSAGE) {
            SetLastError(1406);  // ERROR_TLW_WITH_WSCHILD
            return nullptr;
        }
        w->h = newWindowHandleLocked();
        w->cls = cls;
        w->tid = self.tid;
        w->queue = queueOfLocked(self);
        // The procedure is copied into the window, so replacing it with SetWindowLongPtrA changes
        // this window and not the others of its class.
        w->proc = cls->proc;
        w->style = dwStyle & ~DWORD(WS_VISIBLE);  // shown after WM_CREATE
        w->exStyle = dwExStyle;
        // For a child, hMenu carries the control id and not a menu, and hWndParent is its parent.
        // For other windows the same argument names the owner.
        if (dwStyle & WS_CHILD) {
            w->parent = parent;
            w->id = reinterpret_cast<LONG_PTR>(hMenu);
        } else {
            w->owner = parent;
        }
        w->inst = inst;
        w->extra.assign(size_t(cls->wndExtra), 0);
        // CW_USEDEFAULT in X also overrides Y, and in nWidth it overrides nHeight. An overlapped
        // window with both defaults gets the rectangle 0, 0, 640, 480; a popup or child gets an
        // empty one.
        int x = X == CW_USEDEFAULT ? 0 : X, y = X == CW_USEDEFAULT ? 0 : Y;
        int cx = nWidth == CW_USEDEFAULT ? ((dwStyle & (WS_POPUP | WS_CHILD)) ? 0 : 640) : nWidth;
        int cy = nWidth == CW_USEDEFAULT ? ((dwStyle & (WS_POPUP | WS_CHILD)) ? 0 : 480) : nHeight;
        w->rect = RECT{x, y, x + cx, y + cy};
        // Must go up in the same hold of the lock that found the class, or UnregisterClassA could
        // remove the class in between.
        ++cls->windows;
        us().windows[reinterpret_cast<uintptr_t>(w->h)] = w;
    }
    // The structure lists height before width and y before x, which is why the differences come in
    // this order. The style is the one the caller asked for, so the procedure sees WS_VISIBLE
    // although the window is not yet shown.
    CREATESTRUCTA cs{lpParam, inst, hMenu, hWndParent, w->rect.bottom - w->rect.top,
                     w->rect.right - w->rect.left, w->rect.top, w->rect.left, LONG(dwStyle),
                     lpWindowName, lpClassName, dwExStyle};
    if (!callProc(w, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
        // The procedure may have destroyed the window itself, and then there is nothing left to
        // undo. Otherwise it gets WM_NCDESTROY but no WM_DESTROY, since WM_CREATE was never sent.
        if (IsWindow(w->h)) {
            callProc(w, WM_NCDESTROY, 0, 0);
            std::lock_guard<std::mutex> g(engineLock());
            dropWindowLocked(w);
        }
        return nullptr;
    }
    // A procedure can accept the message and still have destroyed its window, so the handle is
    // checked after each of the two calls.
    if (!IsWindow(w->h)) return nullptr;
    if (callProc(w, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(w->h);
        return nullptr;
    }
    if (!IsWindow(w->h)) return nullptr;
    // WS_VISIBLE was left out of the stored style, so ShowWindow sees a real change and sends
    // WM_SHOWWINDOW.
    if (dwStyle & WS_VISIBLE) ShowWindow(w->h, SW_SHOW);
    return w->h;
}

// Takes the window down in stages: owned windows, WM_DESTROY, children, WM_NCDESTROY, and only
// then removal from the table. The lock is dropped around each procedure call, so the state may
// change between stages.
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
        // A procedure that calls DestroyWindow again while handling WM_DESTROY ends up here.
        // Without the flag it would recurse without end.
        if (w->destroying) return TRUE;
        w->destroying = true;
        // The handles are copied out first, because the destruction below changes the table and
        // runs procedures that need the lock, neither of which may happen during this loop.
        for (auto &[h, o] : us().windows) {
            if (o->owner == hWnd && !(o->style & WS_CHILD)) owned.push_back(o->h);
            if (o->parent == hWnd && (o->style & WS_CHILD)) children.push_back(o->h);
        }
    }
    for (HWND o : owned) DestroyWindow(o);  // owned windows go first
    {
        std::lock_guard<std::mutex> g(engineLock());
        // Hidden before WM_DESTROY goes out, so the handler already finds the window invisible and
        // no longer active.
        w->style &= ~DWORD(WS_VISIBLE);
        if (w->queue && w->queue->active == hWnd) w->queue->active = nullptr;
    }
    // WM_DESTROY to the window, then to its children as they go; WM_NCDESTROY last.
    callProc(w, WM_DESTROY, 0, 0);
    for (HWND c : children) {
        // The WM_DESTROY handler may have destroyed some children already, so each handle is
        // looked up again.
        auto cw = findWindow(c);
        if (!cw) continue;
        if (cw->tid == self.tid) {
            DestroyWindow(c);
        } else {
            // A child made by another thread can't have its procedure run here. It is dropped
            // without WM_DESTROY or WM_NCDESTROY from this thread.
            std::lock_guard<std::mutex> g(engineLock());
            dropWindowLocked(cw);
        }
    }
    callProc(w, WM_NCDESTROY, 0, 0);
    std::lock_guard<std::mutex> g(engineLock());
    dropWindowLocked(w);
    return TRUE;
}

// Changes the visible and minimized bits, and the active window if the command asks for it. The
// result is whether the window was visible before, not whether the call worked.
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
        // Hiding leaves WS_MINIMIZE alone, so a minimized window is still minimized when asked
        // about while hidden. Any other command that doesn't minimize clears it.
        if (nCmdShow == SW_MINIMIZE || nCmdShow == SW_SHOWMINIMIZED || nCmdShow == SW_SHOWMINNOACTIVE)
            w->style |= WS_MINIMIZE;
        else if (nCmdShow != SW_HIDE)
            w->style &= ~DWORD(WS_MINIMIZE);
        if (now && activates(nCmdShow)) activateLocked(w);
        if (!now && w->queue && w->queue->active == hWnd) w->queue->active = nullptr;
    }
    // Sent only when visibility really changed, so showing a visible window is silent. When called
    // from another thread, the style changes but no message is sent.
    if (was != now && w->tid == GetCurrentThreadId()) callProc(w, WM_SHOWWINDOW, now, 0);
    return was ? TRUE : FALSE;
}

RKP_API BOOL WINAPI IsWindow(HWND hWnd) { return findWindow(hWnd) ? TRUE : FALSE; }

RKP_API BOOL WINAPI IsWindowVisible(HWND hWnd) {
    std::lock_guard<std::mutex> g(engineLock());
    // A child is visible only if each window above it is, so the walk goes up until it meets a
    // window that isn't a child. The limit of 256 levels ends it even if the parent links form a
    // loop.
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
    // Equal values mean a change: a disabled window being enabled (true, true) or an enabled one
    // being disabled (false, false). The lock is released first because SendMessageA takes it.
    if (wasDisabled == (bEnable != FALSE)) SendMessageA(hWnd, WM_ENABLE, bEnable ? TRUE : FALSE, 0);
    // The result is the earlier state, TRUE if the window was disabled, and not a sign of success.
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
    // WS_CHILD is tested first, so it wins if both style bits are set. An overlapped window gives
    // null even when it has an owner.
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
    // The text travels as a message, so a procedure that handles WM_SETTEXT itself sees and
    // decides it. DefWindowProcA is what stores it in the window.
    return SendMessageA(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString)) ? TRUE : FALSE;
}

RKP_API int WINAPI GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount) {
    if (!IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (!lpString || nMaxCount <= 0) return 0;
    // Terminated before the send, so the caller reads an empty string if the procedure doesn't
    // handle WM_GETTEXT.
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
        // The cast through LONG extends the sign, as a 32-bit style would on Windows: with a
        // 64-bit LONG_PTR, 0x80000000 comes back as 0xFFFFFFFF80000000.
        case GWL_STYLE: return LONG_PTR(LONG(w->style));
        case GWL_EXSTYLE: return LONG_PTR(LONG(w->exStyle));
        default: break;
    }
    // Other indexes are byte offsets into the extra bytes, and the whole value must fit. With 16
    // extra bytes and an 8-byte LONG_PTR, offset 8 is the last good one: 9 + 8 = 17 is refused.
    // Unknown negative indexes must be caught before the conversion to size_t.
    if (nIndex < 0 || size_t(nIndex) + sizeof(LONG_PTR) > w->extra.size()) {
        SetLastError(1413);  // ERROR_INVALID_INDEX
        return 0;
    }
    LONG_PTR v;
    // The offset need not be aligned, so the value is copied and not read through a pointer.
    memcpy(&v, w->extra.data() + nIndex, sizeof v);
    return v;
}

// Stores a value and returns the one it replaces, in a single hold of the lock. A result of 0 may
// be an old value of 0 or a failure, and success doesn't reset the last error.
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
            // A window must keep a procedure to call, so null is refused. The old one is returned
            // so that the new procedure can pass messages on to it through CallWindowProcA.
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
        // The bits are stored as given. Changing WS_VISIBLE or WS_DISABLED this way sends no
        // message and doesn't touch the active window.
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
    // Named fields are shared with the pointer-sized version and cut to 32 bits. Offsets are
    // handled below because only 4 bytes need to fit: with 16 extra bytes, offset 12 is good here
    // but not there.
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
    // This has to come before the lock is taken, since SetWindowLongPtrA takes it too.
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
            // The name pointer may hold a small integer id instead of an address, and such a value
            // must not be read as text.
            if (cs && cs->lpszName && !IS_INTRESOURCE(cs->lpszName)) {
                std::lock_guard<std::mutex> g(engineLock());
                if (auto w = findLocked(hWnd)) w->text = cs->lpszName;
            }
            // TRUE lets CreateWindowExA go on. A window procedure that returns 0 for this message
            // without calling here cancels its own creation.
            return TRUE;
        }
        case WM_CLOSE:
            // The lock isn't held here, as DestroyWindow needs it and calls the procedure again
            // for WM_DESTROY.
            DestroyWindow(hWnd);
            return 0;
        case WM_SETTEXT: {
            std::lock_guard<std::mutex> g(engineLock());
            auto w = findLocked(hWnd);
            if (!w) return FALSE;
            // A null text clears the title and still counts as success.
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
            // wParam counts the terminator but the result doesn't: "Title" with wParam 4 gives
            // "Tit" and returns 3. A wParam of 0 was turned away above, because subtracting 1 from
            // it would wrap to a huge size.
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
        // This covers WM_CREATE as well: 0 is not the -1 that would make CreateWindowExA destroy
        // the window.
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
    // The active window may be gone by now, so a handle that no longer resolves is cleared before
    // it can be returned.
    if (q->active && !findLocked(q->active)) q->active = nullptr;
    return q->active;
}

RKP_API HWND WINAPI SetActiveWindow(HWND hWnd) {
    auto q = myQueue();
    std::lock_guard<std::mutex> g(engineLock());
    auto w = findLocked(hWnd);
    // A thread can activate only windows of its own queue, since the active window is kept per
    // queue.
    if (!w || w->queue != q) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    HWND prev = q->active && findLocked(q->active) ? q->active : nullptr;
    // The previous window is read before this line because activateLocked() overwrites it. For a
    // child window it does nothing, and the active window stays as it was.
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
    // activateLocked() sets this on the owner. The popup may since have been hidden or destroyed,
    // and the answer then is the window that was asked about.
    if (w->lastPopup) {
        auto p = findLocked(w->lastPopup);
        if (p && (p->style & WS_VISIBLE)) return p->h;
    }
    return hWnd;
}

RKP_API HWND WINAPI GetDesktopWindow(void) {
    std::lock_guard<std::mutex> g(engineLock());
    // Created on first use and then kept, so later calls return the same handle. It gets no class,
    // queue or procedure, which is why PostMessageA refuses it.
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

RKP_END_DECLS
