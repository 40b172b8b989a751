// The cancel dialog as the modem transport shows it: RKUIEXT's UserAbort with rkcom.dll's
// instance, its "USERABORT" dialog and its strings 721 and 702, under Wine's dialog manager.
#include "peer.h"

#include <rkcom.h>

#include <string>

#include "rkuiext.h"

using wt::check;

namespace {

const UINT kUserAbort = WM_USER + 103;  // what the dialog posts to the port window on cancel
int g_aborts = 0;

LRESULT CALLBACK PortProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == kUserAbort) {
        g_aborts++;
        return 0;
    }
    return DefWindowProcA(h, msg, wParam, lParam);
}

std::string Text(HWND h)
{
    char buf[128] = {};
    if (h) GetWindowTextA(h, buf, sizeof buf);
    return buf;
}

void Pump(DWORD ms)
{
    DWORD start = GetTickCount();
    while (GetTickCount() - start < ms) {
        MSG m;
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageA(&m);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
}

}  // namespace

int main()
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    HMODULE lib = GetModuleHandleA("rkcom.dll");
    // rkcom.dll is loaded through its import library; one call keeps the import.
    check(lib != nullptr && GetComFlags(nullptr) == 0, "rkcom.dll is loaded");

    WNDCLASSA wc = {};
    wc.lpfnWndProc = PortProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "RkDialogPort";
    RegisterClassA(&wc);
    HWND port = CreateWindowExA(0, "RkDialogPort", "port", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, wc.hInstance, nullptr);
    if (!check(port != nullptr, "a window standing for the port window"))
        return wt::summary();

    // The library's table of the dialog's texts: string id, control id, buffer size.
    const WORD texts[] = {721, 0xFFFF, 64, 702, IDCANCEL, 64, 0, 0, 64};
    HWND dlg = UserAbort(lib, port, nullptr, 1, texts);
    check(dlg != nullptr && IsWindow(dlg), "UserAbort shows the dialog and returns at once");
    Pump(100);
    check(IsWindowVisible(dlg), "the dialog is visible");
    check(Text(RkUserAbortItem(dlg, -1)) == "Cancel this", "the text shows string 721 (%s)", Text(RkUserAbortItem(dlg, -1)).c_str());
    check(Text(RkUserAbortItem(dlg, IDCANCEL)) == "Cancel", "the button shows string 702 (%s)",
          Text(RkUserAbortItem(dlg, IDCANCEL)).c_str());
    RECT r = {0, 0, 120, 40}, wr = {};
    MapDialogRect(dlg, &r);
    GetClientRect(dlg, &wr);
    check(wr.right == r.right && wr.bottom == r.bottom, "its client area is 120 by 40 dialog units (%ld x %ld, expect %ld x %ld)",
          wr.right, wr.bottom, r.right, r.bottom);
    LONG style = GetWindowLongA(RkUserAbortItem(dlg, IDCANCEL), GWL_STYLE);
    check((style & 0x0F) == BS_DEFPUSHBUTTON, "the button is the default push button (%#lx)", style);

    check(RkUserAbortPress(dlg), "pressing the button");
    Pump(200);
    check(g_aborts == 1, "posts 1127 to the port window once (%d)", g_aborts);
    check(!IsWindow(dlg), "and closes the dialog");

    // Shown again, then hidden by the call with all arguments 0: no cancel message.
    dlg = UserAbort(lib, port, nullptr, 1, texts);
    check(dlg != nullptr, "shown again");
    UserAbort(nullptr, nullptr, nullptr, 0, nullptr);
    Pump(200);
    check(!IsWindow(dlg) && g_aborts == 1, "the hide call removes it without a cancel");

    DestroyWindow(port);
    return wt::summary();
}
