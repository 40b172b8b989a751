// The cancel dialog: one per process, shown modeless on the caller's thread, whose
// own message loop runs it. Cancelling closes it and posts RKUIEXT_WM_USERABORT
// to the port window; the hide call removes it without a word.
#include "internal.h"

#include <cstring>
#include <mutex>

namespace rkui {

const DialogDesc kUserAbortDialog = {
    100, 90, 120, 40, WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU, "",
    {
        {"STATIC", -1, "Vorgang abbrechen", 2, 6, 116, 12, WS_CHILD | WS_VISIBLE | WS_GROUP | SS_CENTER},
        {"BUTTON", IDCANCEL, "Abbruch", 42, 22, 36, 14,
         WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON},
    },
};

const char *BuiltinString(UINT id)
{
    switch (id) {
    case 702: return "Cancel";
    case 721: return "Cancel this";
    default: return nullptr;
    }
}

namespace {

struct Current {
    HWND dlg = nullptr;
    HWND port = nullptr;
};
std::mutex g_lock;
Current g_current;

// Takes the current dialog away from the state and closes it without a word.
void quietClose(const Current &c)
{
    if (!c.dlg || !IsWindow(c.dlg))
        return;
    if (GetWindowThreadProcessId(c.dlg, nullptr) == GetCurrentThreadId())
        DestroyWindow(c.dlg);
    else
        PostMessageA(c.dlg, kMsgQuietClose, 0, 0);  // its own thread destroys it
}

void applyTexts(HWND dlg, HINSTANCE hInst, const void *texts)
{
    // Entries of three 16-bit values: string id, control id, buffer size.
    const WORD *e = static_cast<const WORD *>(texts);
    for (int n = 0; e && n < 64; ++n, e += 3) {
        WORD stringId = e[0], controlId = e[1], size = e[2];
        if (stringId == 0 && controlId == 0)
            break;
        if (stringId == 0)
            continue;
        char buf[1024];
        int cap = size < 2 ? 2 : (size > sizeof buf ? static_cast<int>(sizeof buf) : size);
        const char *text = nullptr;
        if (LoadStringA(hInst, stringId, buf, cap) > 0)
            text = buf;
        else
            text = BuiltinString(stringId);
        // The control id is a 16-bit value: -1 is 0xFFFF.
        HWND ctl = text ? UaItem(dlg, static_cast<SHORT>(controlId)) : nullptr;
        if (ctl)
            SetWindowTextA(ctl, text);
    }
}

}  // namespace

void UaOnCancel(HWND dlg)
{
    HWND port = nullptr;
    bool current = false;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        if (g_current.dlg == dlg) {
            port = g_current.port;
            g_current = Current{};
            current = true;
        }
    }
    DestroyWindow(dlg);
    // A dialog that was hidden meanwhile no longer speaks for the port.
    if (current && port)
        PostMessageA(port, RKUIEXT_WM_USERABORT, 0, 0);
}

void UaOnDestroyed(HWND dlg)
{
    std::lock_guard<std::mutex> lk(g_lock);
    if (g_current.dlg == dlg)
        g_current = Current{};
}

}  // namespace rkui

using namespace rkui;

extern "C" RKUIEXT_API HWND __cdecl UserAbort(HINSTANCE hInst, HWND hPortWnd, HWND hOwner, int flag,
                                              const void *texts)
{
    Current old;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        old = g_current;
        g_current = Current{};
    }
    // Hide call, or a new dialog replacing one still shown.
    quietClose(old);
    if (!flag)
        return nullptr;

    HWND dlg = UaCreate(hInst, hOwner);
    if (!dlg) {
        RkDebugOut("UserAbort: no dialog (%lu)\n", GetLastError());
        return nullptr;
    }
    applyTexts(dlg, hInst, texts);
    Current c;
    c.dlg = dlg;
    c.port = hPortWnd;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        old = g_current;  // a show on another thread in the meantime loses
        g_current = c;
    }
    quietClose(old);
    return dlg;
}

extern "C" RKUIEXT_API BOOL __cdecl RkUserAbortPress(HWND dlg)
{
    if (!dlg) {
        std::lock_guard<std::mutex> lk(g_lock);
        dlg = g_current.dlg;
    }
    if (!dlg || !IsWindow(dlg))
        return FALSE;
    HWND button = UaItem(dlg, IDCANCEL);
    if (!button)
        return FALSE;
    // As a click would: the button tells the dialog.
    SendMessageA(button, BM_CLICK, 0, 0);
    return TRUE;
}

extern "C" RKUIEXT_API HWND __cdecl RkUserAbortItem(HWND dlg, int id)
{
    return UaItem(dlg, id);
}
