// The message window on POSIX: a popup of our own class whose window text is the
// message. Without a display nobody reads it, so only a few are kept: the oldest
// goes when more would pile up. WM_CLOSE closes one.
#include "internal.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace rkui {

namespace {

// MessageWindowCreate registers the class, creates the window and records it in g_windows under
// g_lock. Destruction comes back through messageProc: WM_DESTROY calls MessageWindowDestroyed,
// which takes g_lock again to drop the handle. So no window may be destroyed while g_lock is held.
const char kMessageClass[] = "RkUiMessage";
constexpr size_t kMaxWindows = 8;

std::mutex g_lock;
std::vector<HWND> g_windows;  // oldest first

LRESULT CALLBACK messageProc(HWND wnd, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_COMMAND:
        if (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL) {
            DestroyWindow(wnd);
            return 0;
        }
        break;
    case kMsgQuietClose:
        DestroyWindow(wnd);
        return 0;
    case WM_DESTROY:
        MessageWindowDestroyed(wnd);
        return 0;
    }
    return DefWindowProcA(wnd, msg, wp, lp);
}

bool registerClass()
{
    // The result of the one attempt is kept, so after a failed registration later calls return
    // false without trying again.
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = messageProc;
        wc.hInstance = SelfInstance();
        wc.lpszClassName = kMessageClass;
        ok = RegisterClassA(&wc) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    });
    return ok;
}

}  // namespace

HWND MessageWindowCreate(HWND hOwner, UINT style, const char *text)
{
    if (!registerClass())
        return nullptr;
    HWND wnd = CreateWindowExA(WS_EX_DLGMODALFRAME, kMessageClass, text,
                               WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU, CW_USEDEFAULT, CW_USEDEFAULT,
                               320, 120, IsWindow(hOwner) ? hOwner : nullptr, nullptr, SelfInstance(), nullptr);
    if (!wnd)
        return nullptr;
    SetWindowLongPtrA(wnd, GWLP_USERDATA, static_cast<LONG_PTR>(style));
    HWND oldest = nullptr;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        g_windows.erase(std::remove_if(g_windows.begin(), g_windows.end(), [](HWND h) { return !IsWindow(h); }),
                        g_windows.end());
        // With eight live windows the front one leaves the list and the new one joins, so the size
        // stays at eight.
        if (g_windows.size() >= kMaxWindows) {
            oldest = g_windows.front();
            g_windows.erase(g_windows.begin());
        }
        g_windows.push_back(wnd);
    }
    // Done after g_lock is released, because DestroyWindow can run WM_DESTROY, and so
    // MessageWindowDestroyed, before it returns; std::mutex is not recursive. Only the owning
    // thread may destroy a window, so another thread's window gets a posted kMsgQuietClose.
    if (oldest) {
        if (GetWindowThreadProcessId(oldest, nullptr) == GetCurrentThreadId())
            DestroyWindow(oldest);
        else
            PostMessageA(oldest, kMsgQuietClose, 0, 0);
    }
    return wnd;
}

// An evicted window has already left the list, so the erase then finds nothing.
void MessageWindowDestroyed(HWND wnd)
{
    std::lock_guard<std::mutex> lk(g_lock);
    g_windows.erase(std::remove(g_windows.begin(), g_windows.end(), wnd), g_windows.end());
}

}  // namespace rkui
