// A Windows host of rkcom.dll, run under Wine: a client window, a message loop and the
// exported calls through the import library, as the suite's programs use them.
//
// Needs the prefix made by wine/run.sh: COM1 a pseudo-terminal whose far end wine/ptypeer
// serves, COM2 the peer's control line, no COM20, the settings of wine/rkcom-test.reg, and
// RKCOM_LOG naming the log file of this run.
#include "peer.h"

#include <rkcom.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "port_control_cases.h"
#include "rkuiext.h"

using wt::check;

namespace {

// Port numbers here are zero-based: 0 is COM1, as TestSerial uses it, so 19 names COM20.
const WORD kMissingPort = 19;  // COM20: not mapped in the prefix

// ---- the host's client window and message loop -------------------------------------------

struct Note {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
};
// Filled by ClientProc in arrival order, on the thread that made the client window. A test clears
// it before the step whose notifications it counts, otherwise earlier ones would be counted too.
std::vector<Note> g_notes;
// PumpUntil raises this for a WM_QUIT it takes off the queue, so a test can compare the count
// before and after an action that must not end the host's loop.
int g_quits = 0;

LRESULT CALLBACK ClientProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // The range is 1074 to 1091, which covers the port's notifications such as 1077 and 1083. They
    // are recorded and answered with 0 here; anything outside it gets the default handling.
    if (msg >= WM_USER + 50 && msg <= WM_USER + 67) {
        g_notes.push_back({msg, wParam, lParam});
        return 0;
    }
    return DefWindowProcA(h, msg, wParam, lParam);
}

HWND MakeClient()
{
    // The RegisterClassA result is not looked at because a failure shows up as a null window,
    // which main checks. The window has no WS_VISIBLE and exists just to receive messages.
    WNDCLASSA wc = {};
    wc.lpfnWndProc = ClientProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "RkTestClient";
    RegisterClassA(&wc);
    return CreateWindowExA(0, "RkTestClient", "client", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                           nullptr, wc.hInstance, nullptr);
}

// Runs the thread's messages until pred holds or ms have passed.
template <class Pred>
bool PumpUntil(Pred pred, DWORD ms)
{
    // The elapsed time is an unsigned difference of tick counts, so it stays right when
    // GetTickCount wraps round to 0 during the wait.
    DWORD start = GetTickCount();
    for (;;) {
        MSG m;
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
            // A WM_QUIT is counted and swallowed instead of ending the pump. The tests after it
            // still need a working message loop on this thread.
            if (m.message == WM_QUIT) {
                g_quits++;
                continue;
            }
            TranslateMessage(&m);
            DispatchMessageA(&m);
        }
        // The predicate is asked after the queue has been emptied, so it sees what the handlers
        // just did. It is also asked at least once when ms is 0.
        if (pred())
            return true;
        DWORD spent = GetTickCount() - start;
        if (spent >= ms)
            return false;
        // The wait ends at new input or after at most 50 ms, so a predicate that depends on
        // another thread is asked again even if no message comes. With 980 of 1000 ms spent it
        // waits 20 ms, which keeps to the deadline.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, ms - spent < 50 ? ms - spent : 50, QS_ALLINPUT);
    }
}
void Pump(DWORD ms)
{
    // The predicate is constantly false, so this dispatches messages for the full time; use it
    // where the point is that something does not arrive.
    PumpUntil([] { return false; }, ms);
}

int CountNotes(UINT msg)
{
    int n = 0;
    for (const Note &x : g_notes)
        n += x.msg == msg;
    return n;
}

// The host's completeness test: a text message ends with CR.
std::atomic<int> g_completeCalls{0};
BOOL CALLBACK IsComplete(HWND, WORD cb, LPBYTE buf)
{
    // The call itself is counted, whatever the answer, so a test can tell that the library asked.
    // The cb > 0 test keeps an empty buffer from being read at index -1. "hello\r" has cb 6 and CR
    // at index 5, so it is complete; "ab" is not.
    g_completeCalls++;
    return cb > 0 && buf[cb - 1] == '\r';
}

// Sees CSM_RX_CHARS arriving at a port window before the library handles it.
WNDPROC g_portProc;
std::atomic<int> g_rxChars{0};
LRESULT CALLBACK PortSpy(HWND h, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == CSM_RX_CHARS)
        g_rxChars++;
    // Everything is passed on to the window procedure that PortSpy replaced, so the port behaves
    // as without the spy. g_portProc holds one procedure, so one port at a time can be watched
    // this way.
    return CallWindowProcA(g_portProc, h, msg, wParam, lParam);
}

std::string WindowText(HWND h)
{
    // The buffer starts zeroed, so a failed call gives an empty string. A title longer than 127
    // characters is cut.
    char buf[128] = {};
    GetWindowTextA(h, buf, sizeof buf);
    return buf;
}

std::string ClassOf(HWND h)
{
    char buf[64] = {};
    GetClassNameA(h, buf, sizeof buf);
    return buf;
}

std::string ReadLog()
{
    char name[MAX_PATH + 1];
    DWORD n = GetEnvironmentVariableA("RKCOM_LOG", name, sizeof name);
    // 0 means the variable is missing or empty. A result as large as the buffer means the path did
    // not fit, and the buffer then holds no usable name. Both cases read as an empty log, so a
    // LogHas check fails instead of the program.
    if (n == 0 || n >= sizeof name)
        return "";
    // All three sharing modes are granted so that the open also succeeds while the library still
    // holds the log open for writing.
    HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return "";
    std::string text;
    char buf[4096];
    DWORD got;
    // At the end of the file ReadFile succeeds with 0 bytes, so the got > 0 test is what ends the
    // loop.
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0)
        text.append(buf, got);
    CloseHandle(h);
    return text;
}
bool LogHas(const char *line)
{
    // The whole file is read again on each call, so lines written since the last look are found.
    // It is a plain substring search: callers include the final newline so that "Prio 2\n" does
    // not match a line ending in "Prio 20".
    return ReadLog().find(line) != std::string::npos;
}

RkComSettings SerialSettings(WORD port)
{
    // dwSize and wPhysComm are left to the constructor, which sets 16 and 2; it leaves the line
    // fields uninitialised, so all five have to be assigned here.
    RkComSettings s;
    s.wPort = port;
    s.wBaudCode = 3;  // 9600
    s.wDataBits = 1;
    s.wStopBits = 0;
    s.wParity = 2;
    return s;
}

HMODULE Rkcom()
{
    // GetModuleHandleA does not raise the module's reference count, so callers must not free the
    // handle.
    return GetModuleHandleA("rkcom.dll");
}

// ---- the library as loaded: resources and window class ------------------------------------

void TestResources()
{
    HMODULE lib = Rkcom();
    if (!check(lib != nullptr, "rkcom.dll is loaded through the import library"))
        return;

    WNDCLASSA wc = {};
    bool have = GetClassInfoA(lib, "ComServer", &wc) != 0;
    check(have, "window class \"ComServer\" is registered for the library instance");
    // 0x4203 is 0x0001 + 0x0002 + 0x0200 + 0x4000, the four styles named in the message. The
    // comparison is exact, so an additional style bit fails it as well.
    check(have && wc.style == 0x4203, "class style CS_VREDRAW|CS_HREDRAW|CS_NOCLOSE|CS_GLOBALCLASS (%#x)", wc.style);
    check(have && wc.hbrBackground == reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1), "class background COLOR_WINDOW + 1");
    check(have && wc.hIcon != nullptr, "class icon is the library's \"COMMSERV\"");
    check(have && wc.cbClsExtra == 0 && wc.cbWndExtra == 0, "no class or window extra bytes");

    HICON icon = LoadIconA(lib, "CommServ");
    ICONINFO ii = {};
    BITMAP bm = {};
    // A monochrome icon has no colour bitmap, so the mask is measured instead. GetIconInfo hands
    // out new bitmaps that the caller owns, which is why both are deleted below.
    bool iconOk = icon && GetIconInfo(icon, &ii) && GetObjectA(ii.hbmColor ? ii.hbmColor : ii.hbmMask, sizeof bm, &bm);
    check(iconOk && bm.bmWidth == 32, "icon \"CommServ\" loads by name, 32 pixels wide (%ld)", bm.bmWidth);
    if (ii.hbmColor) DeleteObject(ii.hbmColor);
    if (ii.hbmMask) DeleteObject(ii.hbmMask);
    // Resource names are matched without regard to case, so this finds the same icon that was
    // loaded above as "CommServ".
    HRSRC icoGroup = FindResourceA(lib, "COMMSERV", RT_GROUP_ICON);
    const BYTE *grp = icoGroup ? static_cast<const BYTE *>(LockResource(LoadResource(lib, icoGroup))) : nullptr;
    // GRPICONDIR: reserved, type, count; then entries: width, height, colours, ...
    check(grp && grp[4] == 1 && grp[6] == 32 && grp[7] == 32 && grp[8] == 16, "icon resource: one image, 32x32, 16 colours");

    char text[64];
    check(LoadStringA(lib, 702, text, sizeof text) > 0 && std::string(text) == "Cancel", "string 702 \"Cancel\"");
    check(LoadStringA(lib, 721, text, sizeof text) > 0 && std::string(text) == "Cancel this", "string 721 \"Cancel this\"");
    // Because the library lacks string 708, a port title taken from that string has to come from
    // the host module; TestCreateDestroy relies on this.
    check(LoadStringA(lib, 708, text, sizeof text) == 0, "the library has no string 708");

    HRSRC dlg = FindResourceA(lib, "USERABORT", RT_DIALOG);
    const BYTE *p = dlg ? static_cast<const BYTE *>(LockResource(LoadResource(lib, dlg))) : nullptr;
    if (!check(p != nullptr, "dialog resource \"USERABORT\""))
        return;
    // DLGTEMPLATE (a DIALOG statement, not DIALOGEX), then menu, class and title as
    // 0-terminated UTF-16 (or 0xFFFF and an ordinal), then the items, each DWORD-aligned.
    auto word = [](const BYTE *q) { return *reinterpret_cast<const WORD *>(q); };
    auto dword = [](const BYTE *q) { return *reinterpret_cast<const DWORD *>(q); };
    DWORD style = dword(p);
    // The fixed header holds style at 0, extended style at 4, the item count at 8 and the four
    // coordinates from 10 to 17, so the variable part starts at offset 18.
    WORD items = word(p + 8);
    short x = word(p + 10), y = word(p + 12), cx = word(p + 14), cy = word(p + 16);
    check(style == (WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU), "USERABORT style popup, visible, caption, system menu (%#lx)",
          style);
    check(x == 100 && y == 90 && cx == 120 && cy == 40, "USERABORT at 100,90 size 120x40 (%d,%d %dx%d)", x, y, cx, cy);
    check(items == 2, "USERABORT holds two controls (%u)", items);
    const BYTE *q = p + 18;
    // Returns the position after one menu, class or text field. An ordinal takes 4 bytes (0xFFFF
    // and the number); a string runs to its zero word, so an absent one takes just 2. Characters
    // are narrowed to char, which is enough for the ASCII texts compared here.
    auto skipSz = [&](const BYTE *r, std::string *out) {
        if (word(r) == 0xFFFF)
            return r + 4;
        while (word(r)) {
            if (out) *out += static_cast<char>(word(r));
            r += 2;
        }
        return r + 2;
    };
    std::string title;
    q = skipSz(q, nullptr);
    q = skipSz(q, nullptr);
    q = skipSz(q, &title);
    check(title.empty(), "USERABORT has an empty title");
    // A template with a font carries a point size word and a face name after the title. The style
    // check above expects none, but a failed check does not stop the walk, and without this skip
    // the items would then be read from the wrong offset.
    if (style & DS_SETFONT) {
        q += 2;
        q = skipSz(q, nullptr);
    }
    // The expected controls in template order. Class ordinal 0x0082 is a static control and 0x0080
    // a button. kindMask keeps just the bits that tell the kind of control, so WS_ bits in the
    // style do not matter. id is signed because the static's 0xFFFF has to compare equal to -1.
    struct Want {
        WORD cls;
        DWORD kind, kindMask;
        short id, x, y, cx, cy;
        const char *text;
    } want[2] = {{0x0082, SS_CENTER, 0x1F, -1, 2, 6, 116, 12, "Vorgang abbrechen"},
                 {0x0080, BS_DEFPUSHBUTTON, 0x0F, IDCANCEL, 42, 22, 36, 14, "Abbruch"}};
    // The second condition keeps the walk inside the template if it holds fewer than two items.
    for (int i = 0; i < 2 && i < items; i++) {
        // Rounds up to the next multiple of 4: an address ending in 0x2E becomes 0x30, and one
        // ending in 0x30 stays. The texts before an item have varying lengths, so without this the
        // fields could be read two bytes early.
        q = reinterpret_cast<const BYTE *>((reinterpret_cast<UINT_PTR>(q) + 3) & ~UINT_PTR(3));
        DWORD is = dword(q);
        short ix = word(q + 8), iy = word(q + 10), icx = word(q + 12), icy = word(q + 14), id = word(q + 16);
        const BYTE *r = q + 18;
        // A control whose class is given by name yields 0, which matches neither expected ordinal
        // and so fails the check.
        WORD cls = word(r) == 0xFFFF ? word(r + 2) : 0;
        r = skipSz(r, nullptr);
        std::string t;
        r = skipSz(r, &t);
        WORD extra = word(r);
        r += 2 + extra;
        const Want &w = want[i];
        check(cls == w.cls && (is & w.kindMask) == w.kind && id == w.id, "control %d: class %#x style %#lx id %d", i, cls,
              is, id);
        check(ix == w.x && iy == w.y && icx == w.cx && icy == w.cy, "control %d at %d,%d size %dx%d", i, ix, iy, icx, icy);
        check(t == w.text, "control %d text \"%s\"", i, t.c_str());
        q = r;
    }
    check(FindResourceA(lib, MAKEINTRESOURCEA(1), RT_VERSION) != nullptr, "version resource");
}

// The settings record's constructor, called as the host's compiler calls it.
void TestSettingsConstructor()
{
    alignas(4) BYTE raw[sizeof(RkComSettings)];
    // The bytes are filled with a pattern first, so a field the constructor does not write still
    // reads 0xA5A5 and can be told from one it set to zero.
    memset(raw, 0xA5, sizeof raw);
    RkComSettings *s = new (raw) RkComSettings;
    check(sizeof(RkComSettings) == 16, "_RkComSettings is 16 bytes");
    check(s->dwSize == 16 && s->wPhysComm == 2, "constructor sets dwSize 16 and wPhysComm 2 (%lu, %u)", s->dwSize,
          s->wPhysComm);
    check(s->wPort == 0xA5A5 && s->wBaudCode == 0xA5A5 && s->wDataBits == 0xA5A5 && s->wStopBits == 0xA5A5 &&
              s->wParity == 0xA5A5,
          "constructor leaves the line fields untouched");

    // Microsoft's constructor returns the record in EAX; hosts built with it rely on that.
    FARPROC f = GetProcAddress(Rkcom(), "??0_RkComSettings@@QAE@XZ");
    if (!check(f != nullptr, "constructor exported as ??0_RkComSettings@@QAE@XZ"))
        return;
    // thiscall passes the object pointer in ECX, so the exported function has to be called through
    // this type; under another convention it would not find the record. The declared return type
    // picks up what the function leaves in EAX.
    typedef RkComSettings *(__attribute__((thiscall)) * MsvcCtor)(RkComSettings *);
    // A different pattern from the first round, so the 0x5A5A in wPort can't be left over from the
    // earlier construction.
    memset(raw, 0x5A, sizeof raw);
    RkComSettings *r = reinterpret_cast<MsvcCtor>(reinterpret_cast<void *>(f))(reinterpret_cast<RkComSettings *>(raw));
    check(r == reinterpret_cast<RkComSettings *>(raw) && r->dwSize == 16 && r->wPhysComm == 2 && r->wPort == 0x5A5A,
          "called thiscall by name, it fills the record and returns it");
}

// ---- ports created both ways, destroyed --------------------------------------------------

void TestCreateDestroy(HWND client)
{
    HINSTANCE self = GetModuleHandleA(nullptr);
    ComServerParams params = {client, IsComplete};
    HWND a = CreateCommServerWindow(self, &params);
    check(a && IsWindow(a), "CreateCommServerWindow makes a port window");
    check(ClassOf(a) == "ComServer", "its class is \"ComServer\" (%s)", ClassOf(a).c_str());
    check(WindowText(a) == "COM-Test:", "its title is string 708 of the host module (%s)", WindowText(a).c_str());
    check(!IsWindowVisible(a), "the port window is hidden");
    LONG style = GetWindowLongA(a, GWL_STYLE);
    // 0x80000000 + 0x08000000 + 0x00400000 + 0x00080000 gives 0x88480000. The mask requires these
    // four bits and tolerates others that the system may add.
    check((style & 0x88480000) == 0x88480000, "style WS_POPUP|WS_DISABLED|WS_DLGFRAME|WS_SYSMENU (%#lx)", style);
    check(GetWindowThreadProcessId(a, nullptr) == GetCurrentThreadId(), "the window lives on the calling thread");

    HWND b = CreateCommServerWindow(GetModuleHandleA("kernel32.dll"), nullptr);
    check(b && WindowText(b) == "COMx:", "a host module without string 708 gives \"COMx:\" (%s)", WindowText(b).c_str());
    HWND c = CreateCommServerWindow(self, nullptr);
    check(c != nullptr, "a third port, null parameter block");

    HWND w = reinterpret_cast<HWND>(0x1234);
    // Neither value is a real handle. They are recognisable patterns, and a refused call must
    // leave them in the variable whose pointer was valid.
    HANDLE t = reinterpret_cast<HANDLE>(0x5678);
    check(RkCreateComWnd(&w, nullptr) == 0 && w == reinterpret_cast<HWND>(0x1234),
          "RkCreateComWnd with a null thread pointer: 0, window output untouched");
    check(RkCreateComWnd(nullptr, &t) == 0 && t == reinterpret_cast<HANDLE>(0x5678), "RkCreateComWnd with a null window pointer: 0");
    HWND d = nullptr;
    HANDLE td = nullptr;
    check(RkCreateComWnd(&d, &td) == 1 && d && td, "RkCreateComWnd makes a port with a thread");
    DWORD tid = GetWindowThreadProcessId(d, nullptr);
    // Three facts are tied together: the window has an owner thread, that thread is not this one,
    // and it is the one whose handle was returned. The last matters because callers wait on that
    // handle to see the port end.
    check(tid != 0 && tid != GetCurrentThreadId() && tid == GetThreadId(td), "that port's window lives on the returned thread");
    check(WindowText(d) == "COMx:", "an RkCreateComWnd port is titled \"COMx:\" (%s)", WindowText(d).c_str());
    check(GetThreadPriority(td) == THREAD_PRIORITY_TIME_CRITICAL, "its thread runs time-critical (%d)", GetThreadPriority(td));

    // Every port answers as a new port.
    for (HWND p : {a, b, c, d}) {
        WORD v = 0;
        check(GetComFlagsExt(p, &v) == rkcases::kNewFlags && v == rkcases::kNewFlagsValue, "port %p: flags 0, value 1000", (void *)p);
    }

    // Destroying the middle one of three host ports leaves the others in place.
    int quitsBefore = g_quits;
    check(DestroyWindow(b) && !IsWindow(b), "DestroyWindow ends a host-thread port");
    // Gives a WM_QUIT posted by the destroyed port the chance to be taken off the queue and
    // counted in g_quits; the comparison below means nothing without it.
    Pump(100);
    check(g_quits == quitsBefore, "the host thread's message loop is not told to quit");
    WORD v = 0;
    check(GetComFlagsExt(b, &v) == 0 && v == 0, "the destroyed port is no longer found");
    // The two ports get different flags and values, so a lookup that confused them after the
    // middle one went away would show up as swapped results.
    SetComFlags(a, 0x0010, 11);
    SetComFlags(c, 0x0020, 22);
    WORD va = 0, vc = 0;
    check(GetComFlagsExt(a, &va) == 0x0010 && va == 11 && GetComFlagsExt(c, &vc) == 0x0020 && vc == 22,
          "the first and the third port stay findable, each with its own state");

    // WM_CLOSE from another thread destroys an RkCreateComWnd port, and its thread ends.
    SendMessageA(d, WM_CLOSE, 0, 0);
    DWORD wr = WaitForSingleObject(td, 5000);
    check(wr == WAIT_OBJECT_0, "WM_CLOSE ends the port's thread (wait %lu)", wr);
    check(!IsWindow(d) && GetComFlags(d) == 0, "and the port is gone");
    CloseHandle(td);

    // DestroyWindow works only on windows of the calling thread. These two were made here; the
    // port on its own thread had to be sent WM_CLOSE instead.
    DestroyWindow(a);
    DestroyWindow(c);
    check(GetComFlags(a) == 0 && GetComFlags(c) == 0, "all ports destroyed");
}

// ---- port control without a line ---------------------------------------------------------

void TestPortControl(HWND client)
{
    ComServerParams params = {client, IsComplete};
    HWND p = CreateCommServerWindow(GetModuleHandleA(nullptr), &params);
    if (!check(p != nullptr, "port for the control tests"))
        return;

    for (const auto &c : rkcases::kFlagsCases) {
        // 0xBEEF makes sure that the value read back was written by GetComFlagsExt and is not left
        // from the previous round.
        WORD v = 0xBEEF;
        WORD r = SetComFlags(p, c.flags, c.value);
        WORD f = GetComFlagsExt(p, &v);
        check(r == 0 && f == c.flags && v == c.value && GetComFlags(p) == c.flags, "SetComFlags(%#x, %u): %u, reads %#x %u", c.flags,
              c.value, r, f, v);
    }
    // Back to the flags and value of a new port, so that the last table row does not influence the
    // steps below.
    SetComFlags(p, 0, rkcases::kNewFlagsValue);

    for (const auto &s : rkcases::kTrailingSteps) {
        // The setter answers the value it replaces, so the rows form a chain: each expects what
        // the row before it set. They have to run in table order on a port whose setting has not
        // been changed yet.
        WORD r = RkSetComNumTrailingBytesOnPoll(p, s.set);
        check(r == s.previous, "RkSetComNumTrailingBytesOnPoll(%u) answers the previous %u (%u)", s.set, s.previous, r);
    }
    for (const auto &s : rkcases::kPollTimeOutSteps) {
        WORD r = SetPollTimeOut(p, s.set);
        check(r == s.previous, "SetPollTimeOut(%u) answers the previous %u (%u)", s.set, s.previous, r);
    }
    check(SetAdressPair(p, 1, 2) == 1 && SetAdressPair(p, 0x10, 0) == 1, "SetAdressPair answers 1");
    check(RkGetLastError(p) == 0, "RkGetLastError of a new port is 0");
    for (const auto &c : rkcases::kPhysCases) {
        WORD r = SetPhysComm(p, c.type);
        // The type read back is compared with a column of its own, because it need not equal the
        // type that was set.
        check(r == 1 && GetPhysComm(p) == c.reported, "SetPhysComm(%u): 1, GetPhysComm %u", c.type, GetPhysComm(p));
    }

    // Handles that name no port.
    for (HWND none : {HWND(nullptr), client}) {
        // One handle is null and the other is a real window that is not a port, so both kinds of
        // wrong handle are covered.
        WORD v = 0x4242;
        check(GetComFlags(none) == 0 && GetComFlagsExt(none, &v) == 0 && v == 0x4242 && RkGetLastError(none) == 0,
              "handle %p names no port: getters answer 0, variable untouched", (void *)none);
    }
    // The port p exists at this point, but its number is 65535 until its first open attempt, so
    // looking up 0 does not find it.
    check(RkMapComPort(255) == nullptr && RkMapComPort(0) == nullptr, "RkMapComPort finds no port that never opened a line");

    // Port window messages.
    check(SendMessageA(p, CSM_GET_PORTNO, 0, 0) == rkcases::kNewPortNo, "1088 on a port never opened: 65535");
    check(SendMessageA(p, CSM_RX_CHARS, 0, 0) == 0, "1090 on a port that is not open: 0");
    check(SendMessageA(p, CSM_EXITCOMM, 0, 0) == 0, "1075 on a closed port: 0");
    check(ExitComm(p) == 0, "ExitComm on a closed port: 0");
    check(SendMessageA(p, WM_USER + 55, 0, 0) == 0 && SendMessageA(p, WM_USER + 65, 0, 0) == 0, "1079 and 1089 answer 0");

    // Time-out check: nothing within twice the poll time-out of the last activity, 1083 after.
    g_notes.clear();
    SetPollTimeOut(p, 500);  // limit 1000 ms
    // Restarts the activity clock, so the check that follows falls well inside the 1000 ms limit
    // however long the earlier steps took.
    SetComFlags(p, COMF_RESETCLOCK, rkcases::kNewFlagsValue);
    SendMessageA(p, CSM_CHECK_TIMEOUT, 0, 0);
    Pump(20);
    check(CountNotes(CSM_TIMEOUT) == 0, "1084 right after COMF_RESETCLOCK reports nothing");
    // 1300 ms is past the limit of twice 500 ms, with 300 ms to spare for coarse timers.
    Sleep(1300);
    SendMessageA(p, CSM_CHECK_TIMEOUT, 0, 0);
    // The second check shows that a report neither restarts the clock nor silences later ones: two
    // checks must give two notes.
    SendMessageA(p, CSM_CHECK_TIMEOUT, 0, 0);
    Pump(20);
    check(CountNotes(CSM_TIMEOUT) == 2, "each 1084 past the limit reports 1083 to the client (%d)", CountNotes(CSM_TIMEOUT));
    SetComFlags(p, 0, rkcases::kNewFlagsValue);

    // The port lock: a second thread waits while this one holds it.
    check(RkEnterComSection(p) == 1 && RkEnterComSection(p) == 1, "RkEnterComSection twice on one thread: 1, 1");
    struct Arg {
        HWND port;
        // 0 means the thread has not run yet, 1 that it is about to ask for the lock, 2 that it
        // got it. Atomic because one thread writes it while the other reads.
        std::atomic<int> stage;
    } arg{p, {0}};
    struct Body {
        static DWORD WINAPI Run(LPVOID v)
        {
            Arg *a = static_cast<Arg *>(v);
            a->stage = 1;
            DWORD r = RkEnterComSection(a->port);
            a->stage = 2;
            RkLeaveComSection(a->port);
            return r;
        }
    };
    HANDLE th = CreateThread(nullptr, 0, Body::Run, &arg, 0, nullptr);
    // Gives the new thread time to reach the lock. The check then wants exactly 1: 0 would mean
    // that it had not started, and 2 that the lock did not hold it back.
    Sleep(300);
    check(arg.stage == 1, "another thread's RkEnterComSection waits while the lock is held");
    // The first of two leaves. The lock was entered twice, so it is still held once after this and
    // the other thread must stay at stage 1.
    RkLeaveComSection(p);
    Sleep(100);
    check(arg.stage == 1, "and still waits until the holder has left as often as it entered");
    check(RkLeaveComSection(p) == 1, "RkLeaveComSection: 1");
    DWORD wr = WaitForSingleObject(th, 5000);
    DWORD code = 0;
    // The thread returns the result of its own RkEnterComSection as exit code, so the 1 checked
    // below is that call's answer.
    GetExitCodeThread(th, &code);
    check(wr == WAIT_OBJECT_0 && arg.stage == 2 && code == 1, "then it gets the lock (result %lu)", code);
    CloseHandle(th);

    DestroyWindow(p);
}

// ---- the registry of the prefix ------------------------------------------------------------

void TestRegistry()
{
    HKEY k;
    DWORD prio = 0, dwto = 0, cb = 4;
    bool open = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quendal\\pelmira\\rkcom", 0, KEY_READ, &k) == ERROR_SUCCESS;
    if (check(open, "the prefix holds HKLM\\Software\\Quendal\\pelmira\\rkcom")) {
        RegQueryValueExA(k, "Prio", nullptr, nullptr, reinterpret_cast<BYTE *>(&prio), &cb);
        // RegQueryValueExA overwrites cb with the size of the data it found, so the size of the
        // buffer is set again before the next query.
        cb = 4;
        RegQueryValueExA(k, "dwto0", nullptr, nullptr, reinterpret_cast<BYTE *>(&dwto), &cb);
        RegCloseKey(k);
    }
    // Both variables start at 0, so a missing key or value fails here too instead of comparing
    // uninitialised memory.
    check(prio == 2 && dwto == 0x00C80064, "values Prio 2 and dwto0 0x00c80064 (%lu, %#lx)", prio, dwto);
    check(LogHas("Prio 2\n"), "the library read \"Prio\" at load: log \"Prio 2\"");
    check(LogHas("Rkcom::RkLibMain Boost 2\n"), "and took it as its boost priority: log \"Rkcom::RkLibMain Boost 2\"");
}

// ---- a serial line: COM1 on a pseudo-terminal ------------------------------------------------

void TestSerial(HWND client, wt::Peer &peer)
{
    ComServerParams params = {client, IsComplete};
    HWND p = CreateCommServerWindow(GetModuleHandleA(nullptr), &params);
    if (!check(p != nullptr, "port for the serial tests"))
        return;
    // Puts PortSpy in front of the library's window procedure. The port belongs to this thread, so
    // its messages are dispatched here, and none can arrive between the exchange and the
    // assignment of g_portProc.
    g_portProc = reinterpret_cast<WNDPROC>(SetWindowLongPtrA(p, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(PortSpy)));

    // A port that does not exist.
    HANDLE probe = CreateFileA("\\\\.\\COM20", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // The premise of the checks below: if COM20 could be opened, the 0xFFFF they expect would say
    // nothing about missing ports.
    check(probe == INVALID_HANDLE_VALUE, "COM20 does not exist in the prefix");
    if (probe != INVALID_HANDLE_VALUE) CloseHandle(probe);
    RkComSettings missing = SerialSettings(kMissingPort);
    check(InitComm(p, &missing, 1) == 0xFFFF, "InitComm on a missing COM port: 0xFFFF");
    check(SendMessageA(p, CSM_INITCOMM, 1, reinterpret_cast<LPARAM>(&missing)) == 0xFFFF, "1074 on a missing COM port: 65535");
    struct Seen {
        int calls = 0;
        UINT id = 0, style = 0;
        int code = 0;
    } seen;
    // A lambda passed as a plain function pointer can't capture, so the record travels through the
    // context pointer. The hook is set after the two silent attempts, and calls == 1 therefore
    // counts the message of the one open that is not silent.
    RkPutMessageSetHook(
        [](void *ctx, HINSTANCE, UINT id, UINT style, int code, const char *) {
            Seen *s = static_cast<Seen *>(ctx);
            s->calls++;
            s->id = id;
            s->style = style;
            s->code = code;
        },
        &seen);
    check(InitComm(p, &missing, 0) == 0xFFFF, "not silent: 0xFFFF too");
    // The hook is removed before this function goes on, because its context points to a local
    // variable.
    RkPutMessageSetHook(nullptr, nullptr);
    check(seen.calls == 1 && seen.id == 2481 && seen.style == MB_ICONEXCLAMATION && seen.code == -1,
          "and the host message 2481, MB_ICONEXCLAMATION, code -1 (calls %d, id %u, style %#x, code %d)", seen.calls, seen.id,
          seen.style, seen.code);
    Pump(50);
    check(SendMessageA(p, CSM_GET_PORTNO, 0, 0) == kMissingPort, "1088 answers the number of the last open attempt (%ld)",
          (long)SendMessageA(p, CSM_GET_PORTNO, 0, 0));

    RkComSettings s = SerialSettings(0);
    // A value other than 0 is set before the open, so that the answer 0 further down proves that
    // opening the port reset it.
    RkSetComNumTrailingBytesOnPoll(p, 5);
    check(SendMessageA(p, CSM_INITCOMM, 1, reinterpret_cast<LPARAM>(&s)) == 0, "1074 opens COM1: 0");
    check(SendMessageA(p, CSM_GET_PORTNO, 0, 0) == 0, "1088 answers 0 for COM1");
    check(LogHas("szPort :\\\\.\\COM1:\n"), "the device name logged as \"szPort :\\\\.\\COM1:\"");
    check(LogHas("Timeout c80064 Port 0\n"), "\"dwto0\" read at open: log \"Timeout c80064 Port 0\"");
    for (const auto &c : rkcases::kMapCases) {
        DWORD arg = rkcases::MapArg(c, 0);
        HWND found = RkMapComPort(arg);
        check(c.finds ? found == p : found == nullptr, "RkMapComPort(%#lx) %s", arg, c.finds ? "finds the port" : "finds none");
    }
    check(RkSetComNumTrailingBytesOnPoll(p, 9) == 0, "InitComm resets the trailing bytes to 0");

    // While nothing arrives the receive watcher waits in WaitCommEvent: an open, idle port
    // costs no processor time.
    auto cpuMs = [] {
        FILETIME c, e, k, u;
        GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u);
        // FILETIME counts units of 100 ns, so 10000 of them are one millisecond. The high half is
        // widened before the shift; a 32-bit shift by 32 would be undefined.
        auto ms = [](const FILETIME &f) { return ((ULONGLONG)f.dwHighDateTime << 32 | f.dwLowDateTime) / 10000; };
        return ms(k) + ms(u);
    };
    // The times cover all threads of the process. This one sleeps in between, so a watcher that
    // polled in a busy loop would show close to 1000 ms against the limit of 300.
    ULONGLONG cpu0 = cpuMs();
    Sleep(1000);
    ULONGLONG cpu = cpuMs() - cpu0;
    check(cpu < 300, "an idle open port uses no processor time (%llu ms in 1000 ms)", cpu);

    // Bytes arrive: the watcher hands 1090 to the port window, the text engine collects the
    // message, asks the host's test and reports 1077 to the client.
    peer.drop();
    g_notes.clear();
    g_rxChars = 0;
    g_completeCalls = 0;
    check(peer.send("hello\r"), "the peer sends \"hello\\r\"");
    // The port window lives on this thread, so its messages are handled only while the thread
    // pumps. A plain Sleep here would leave the received bytes unprocessed.
    bool done = PumpUntil([] { return CountNotes(CSM_TEXT_DONE) > 0; }, 5000);
    check(g_rxChars > 0, "CSM_RX_CHARS (1090) reached the port window (%d)", g_rxChars.load());
    check(g_completeCalls > 0, "the host's completeness test was asked (%d)", g_completeCalls.load());
    check(done, "1077 (CSM_TEXT_DONE) reached the client window");
    for (const Note &n : g_notes)
        if (n.msg == CSM_TEXT_DONE) {
            check(n.wParam == 6, "with the message length 6 (%u)", (unsigned)n.wParam);
            break;
        }
    BYTE got[400] = {};
    check(RKCopyReceipt(p, 6, got) == 6 && memcmp(got, "hello\r", 6) == 0, "RKCopyReceipt hands over \"hello\\r\"");
    // The answer is 321 although the message had 6 bytes: the count is bounded by the size of the
    // receipt, not by the length of the message. The buffer of 400 holds what was asked for.
    check(RKCopyReceipt(p, 400, got) == 321, "RKCopyReceipt copies at most 321 bytes");

    // Bytes written through the text engine reach the far end.
    check(RKLogTransmitFn(p, reinterpret_cast<const BYTE *>("ping\r"), 5) == 1, "RKLogTransmitFn: 1");
    // The peer reports the bytes in hexadecimal: 70 69 6e 67 is "ping" and 0d the CR.
    check(peer.receive(5, 3000) == "70696e670d", "the peer receives \"ping\\r\"");

    // A second message, sent in pieces.
    g_notes.clear();
    peer.send("ab");
    // Pumps long enough for the two bytes to be collected and IsComplete to refuse them, as the
    // last one is not CR.
    Pump(300);
    check(CountNotes(CSM_TEXT_DONE) == 0, "an incomplete message is not reported");
    peer.send("c\r");
    check(PumpUntil([] { return CountNotes(CSM_TEXT_DONE) > 0; }, 5000), "the completed message is");

    // Closing. Announcements of bytes that came before the close are handled first.
    Pump(200);
    // Read after the pump above, so that announcements made before the close are already in the
    // count and a later rise can only come from after it.
    int rxBefore = g_rxChars;
    check(SendMessageA(p, CSM_EXITCOMM, 0, 0) == 1, "1075 closes the line: 1");
    check(ExitComm(p) == 0, "a second close: 0");
    peer.send("late\r");
    Pump(300);
    check(g_rxChars == rxBefore, "no 1090 once the line is closed");
    // Closing does not clear the number, so RkMapComPort finds a port that was opened once even
    // while its line is closed. Destroying the window is what ends this, as checked further down.
    check(SendMessageA(p, CSM_GET_PORTNO, 0, 0) == 0 && RkMapComPort(0) == p, "the port keeps its number after ExitComm");

    // Open and close again, directly.
    check(InitComm(p, &s, 1) == 0, "InitComm reopens COM1: 0");
    check(ExitComm(p) == 1, "ExitComm: 1");
    DestroyWindow(p);
    check(RkMapComPort(0) == nullptr, "a destroyed port is not found by number");

    // A port on its own thread, opened and closed by messages from this one.
    HWND d = nullptr;
    HANDLE td = nullptr;
    if (check(RkCreateComWnd(&d, &td) == 1 && d, "RkCreateComWnd port for a serial open")) {
        // SendMessageA returns after the port's thread has handled the message, so a pointer to
        // the local settings record may be passed to it.
        check(SendMessageA(d, CSM_INITCOMM, 1, reinterpret_cast<LPARAM>(&s)) == 0, "1074 from another thread opens COM1: 0");
        check(SendMessageA(d, CSM_GET_PORTNO, 0, 0) == 0 && RkMapComPort(0) == d, "1088: 0, RkMapComPort(0) finds it");
        peer.send("x\r");  // no client and no completeness test: the bytes stay on the line
        // Sleep is enough here, unlike for the port above, because this window's messages are
        // handled by its own thread.
        Sleep(200);
        check(SendMessageA(d, CSM_EXITCOMM, 0, 0) == 1, "1075: 1");
        SendMessageA(d, WM_CLOSE, 0, 0);
        check(WaitForSingleObject(td, 5000) == WAIT_OBJECT_0, "its thread ends with the window");
        CloseHandle(td);
    }
}

}  // namespace

int main()
{
    // Without buffering, results already printed are not lost if the process ends abruptly.
    setvbuf(stdout, nullptr, _IONBF, 0);
    HWND client = MakeClient();
    if (!check(client != nullptr, "client window (error %lu)", GetLastError()))
        return wt::summary();

    TestResources();
    TestSettingsConstructor();
    TestCreateDestroy(client);
    TestPortControl(client);
    TestRegistry();

    wt::Peer peer;
    if (check(peer.open("\\\\.\\COM2"), "control line of the pty peer on COM2"))
        TestSerial(client, peer);

    // The client goes last because the ports made with it as their client report to this window.
    DestroyWindow(client);
    return wt::summary();
}
