// The cancel dialog on POSIX: a frame window with a static text and a push button,
// windows of our own classes in the platform layer, laid out from the dialog's
// description. There is no display; a test "presses" the button with BM_CLICK or
// sends the dialog WM_COMMAND IDCANCEL as the button would.
#include "internal.h"

#include <map>
#include <mutex>

namespace rkui {

namespace {

const char kFrameClass[] = "RkUiUserAbort";
const char kStaticClass[] = "RkUiStatic";
const char kButtonClass[] = "RkUiButton";

// Dialog units to pixels for the system font (4 x 8 units per 8 x 16 pixel cell).
int dluX(int x) { return x * 2; }
int dluY(int y) { return y * 2; }

// The controls of each dialog, by frame window; any thread may look them up.
struct Controls {
    HWND item[2] = {nullptr, nullptr};
    int id[2] = {0, 0};
};
std::mutex g_controlsLock;
std::map<HWND, Controls> g_controls;

LRESULT CALLBACK buttonProc(HWND wnd, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case BM_CLICK:
    case WM_LBUTTONUP: {
        // The control id travels with the window (CreateWindowEx's hMenu).
        WORD id = static_cast<WORD>(GetWindowLongPtrA(wnd, GWLP_USERDATA));
        HWND parent = GetParent(wnd);
        if (parent)
            SendMessageA(parent, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(wnd));
        return 0;
    }
    case WM_KEYDOWN:
        if (wp == 0x20 /* space */ || wp == 0x0D /* return */)
            return SendMessageA(wnd, BM_CLICK, 0, 0);
        break;
    }
    return DefWindowProcA(wnd, msg, wp, lp);
}

LRESULT CALLBACK staticProc(HWND wnd, UINT msg, WPARAM wp, LPARAM lp)
{
    return DefWindowProcA(wnd, msg, wp, lp);
}

LRESULT CALLBACK frameProc(HWND wnd, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_COMMAND:
        if (LOWORD(wp) == IDCANCEL) {
            UaOnCancel(wnd);
            return 0;
        }
        break;
    case WM_KEYDOWN:
        // Escape cancels; return presses the default button, which is "Abbruch".
        if (wp == 0x1B || wp == 0x0D) {
            UaOnCancel(wnd);
            return 0;
        }
        break;
    case WM_CLOSE:
        // The system menu's close is the dialog's cancel.
        UaOnCancel(wnd);
        return 0;
    case kMsgQuietClose:
        DestroyWindow(wnd);
        return 0;
    case WM_DESTROY: {
        // The controls go with the frame, as children do.
        UaOnDestroyed(wnd);
        std::lock_guard<std::mutex> lk(g_controlsLock);
        g_controls.erase(wnd);
        return 0;
    }
    }
    return DefWindowProcA(wnd, msg, wp, lp);
}

bool registerClasses()
{
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        const struct {
            const char *name;
            WNDPROC proc;
        } classes[] = {{kFrameClass, frameProc}, {kStaticClass, staticProc}, {kButtonClass, buttonProc}};
        ok = true;
        for (const auto &c : classes) {
            WNDCLASSA wc = {};
            wc.lpfnWndProc = c.proc;
            wc.hInstance = SelfInstance();
            wc.lpszClassName = c.name;
            if (!RegisterClassA(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
                ok = false;
        }
    });
    return ok;
}

}  // namespace

HINSTANCE SelfInstance()
{
    return GetModuleHandleA(nullptr);
}

HWND UaCreate(HINSTANCE hInst, HWND hOwner)
{
    // The dialog and its texts are built in here; hInst only supplies strings.
    if (!registerClasses())
        return nullptr;
    const DialogDesc &d = kUserAbortDialog;
    HWND dlg = CreateWindowExA(WS_EX_DLGMODALFRAME, kFrameClass, d.title, d.style, dluX(d.x), dluY(d.y),
                               dluX(d.cx), dluY(d.cy), hOwner, nullptr, SelfInstance(), nullptr);
    if (!dlg)
        return nullptr;
    Controls c;
    for (int i = 0; i < 2; ++i) {
        const DialogItem &it = d.items[i];
        const char *cls = it.cls[0] == 'B' ? kButtonClass : kStaticClass;
        HWND h = CreateWindowExA(0, cls, it.text, it.style, dluX(it.x), dluY(it.y), dluX(it.cx), dluY(it.cy), dlg,
                                 reinterpret_cast<HMENU>(static_cast<UINT_PTR>(static_cast<WORD>(it.id))),
                                 SelfInstance(), nullptr);
        if (!h) {
            DestroyWindow(dlg);  // and the controls made so far
            return nullptr;
        }
        SetWindowLongPtrA(h, GWLP_USERDATA, static_cast<WORD>(it.id));
        c.item[i] = h;
        c.id[i] = it.id;
    }
    std::lock_guard<std::mutex> lk(g_controlsLock);
    g_controls[dlg] = c;
    return dlg;
}

HWND UaItem(HWND dlg, int id)
{
    std::lock_guard<std::mutex> lk(g_controlsLock);
    auto it = g_controls.find(dlg);
    if (it == g_controls.end())
        return nullptr;
    for (int i = 0; i < 2; ++i)
        if (static_cast<WORD>(it->second.id[i]) == static_cast<WORD>(id))
            return it->second.item[i];
    return nullptr;
}

}  // namespace rkui
