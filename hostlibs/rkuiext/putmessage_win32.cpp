// The message window on Windows: a small popup of our own class with the text and
// an OK button, modeless, run by the caller's message loop.
#include "internal.h"

#include <mutex>

namespace rkui {

namespace {

// The popup holds a static text and an OK button as child windows, and no list of open popups is
// kept. A click on OK reaches messageProc as WM_COMMAND, and destroying the popup takes its
// children with it. The window belongs to the thread that created it, so that thread must dispatch
// messages.
const char kMessageClass[] = "RkUiMessage";

LRESULT CALLBACK messageProc(HWND wnd, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_COMMAND:
        // IDCANCEL has no button here; a loop using IsDialogMessage sends it for Esc.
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
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = messageProc;
        wc.hInstance = SelfInstance();
        wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
        // A system colour used as class brush is passed as its index plus one.
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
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
    // An owner handle that is no longer a window is replaced by null, so the message still
    // appears, unowned.
    HWND wnd = CreateWindowExA(WS_EX_DLGMODALFRAME, kMessageClass, "", WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU,
                               CW_USEDEFAULT, CW_USEDEFAULT, 360, 150, IsWindow(hOwner) ? hOwner : nullptr, nullptr,
                               SelfInstance(), nullptr);
    if (!wnd)
        return nullptr;
    CreateWindowExA(0, "STATIC", text, WS_CHILD | WS_VISIBLE, 16, 16, 320, 48, wnd, nullptr, SelfInstance(), nullptr);
    // For a child window the menu argument carries the control id.
    CreateWindowExA(0, "BUTTON", "OK", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 140, 76, 72, 26, wnd,
                    reinterpret_cast<HMENU>(static_cast<UINT_PTR>(IDOK)), SelfInstance(), nullptr);
    // Without icon bits in style there is no sound.
    if (style & MB_ICONMASK)
        MessageBeep(style & MB_ICONMASK);
    SetWindowTextA(wnd, text);
    return wnd;
}

void MessageWindowDestroyed(HWND) {}

}  // namespace rkui
