// The cancel dialog on Windows: the "USERABORT" dialog resource of the module that
// asks for it (rkcom.dll has it), else the same dialog built in memory.
#include "internal.h"

#include <cstring>
#include <vector>

namespace rkui {

namespace {

INT_PTR CALLBACK dialogProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_INITDIALOG:
        return TRUE;
    case WM_COMMAND:
        // Also what the dialog manager makes of Escape and of the system menu's close.
        if (LOWORD(wp) == IDCANCEL) {
            UaOnCancel(dlg);
            return TRUE;
        }
        break;
    case kMsgQuietClose:
        DestroyWindow(dlg);
        return TRUE;
    case WM_DESTROY:
        UaOnDestroyed(dlg);
        return TRUE;
    }
    return FALSE;
}

void put16(std::vector<WORD> &t, WORD w) { t.push_back(w); }
void put32(std::vector<WORD> &t, DWORD d)
{
    t.push_back(LOWORD(d));
    t.push_back(HIWORD(d));
}
void putText(std::vector<WORD> &t, const char *s)
{
    while (*s)
        t.push_back(static_cast<BYTE>(*s++));  // the texts are plain ASCII
    t.push_back(0);
}
void align32(std::vector<WORD> &t)
{
    if (t.size() % 2)
        t.push_back(0);
}

// A DLGTEMPLATE with its items, from the description.
std::vector<WORD> buildTemplate(const DialogDesc &d)
{
    std::vector<WORD> t;
    put32(t, d.style | DS_MODALFRAME);
    put32(t, 0);
    put16(t, 2);
    put16(t, d.x);
    put16(t, d.y);
    put16(t, d.cx);
    put16(t, d.cy);
    put16(t, 0);  // no menu
    put16(t, 0);  // standard class
    putText(t, d.title);
    for (const DialogItem &it : d.items) {
        align32(t);
        put32(t, it.style);
        put32(t, 0);
        put16(t, it.x);
        put16(t, it.y);
        put16(t, it.cx);
        put16(t, it.cy);
        put16(t, static_cast<WORD>(it.id));
        put16(t, 0xFFFF);
        put16(t, std::strcmp(it.cls, "BUTTON") == 0 ? 0x0080 : 0x0082);
        putText(t, it.text);
        put16(t, 0);  // no creation data
    }
    return t;
}

}  // namespace

HINSTANCE SelfInstance()
{
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&SelfInstance), &self);
    return self;
}

HWND UaCreate(HINSTANCE hInst, HWND hOwner)
{
    HWND dlg = nullptr;
    if (hInst && FindResourceA(hInst, "USERABORT", MAKEINTRESOURCEA(5) /* RT_DIALOG */))
        dlg = CreateDialogParamA(hInst, "USERABORT", hOwner, dialogProc, 0);
    if (!dlg) {
        static const std::vector<WORD> tmpl = buildTemplate(kUserAbortDialog);
        dlg = CreateDialogIndirectParamA(SelfInstance(), reinterpret_cast<LPCDLGTEMPLATEA>(tmpl.data()), hOwner,
                                         dialogProc, 0);
    }
    return dlg;
}

HWND UaItem(HWND dlg, int id)
{
    if (!dlg || !IsWindow(dlg))
        return nullptr;
    // Control ids of a DIALOG resource are 16 bits: compare those, so that -1 finds 0xFFFF.
    for (HWND c = GetWindow(dlg, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
        if (static_cast<WORD>(GetDlgCtrlID(c)) == static_cast<WORD>(id))
            return c;
    return nullptr;
}

}  // namespace rkui
