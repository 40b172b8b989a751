// Windows, classes, the queue of one thread, resources and message boxes.
#include "common.h"

#include <string.h>

using namespace kt;

namespace {

// Points at the running test's local vector; null turns logging off. A test that sets it must
// clear it before that vector goes away, because later windows of the class use the same
// procedure.
std::vector<std::pair<HWND, UINT>> *g_log = nullptr;

// Records just these five messages, so tests can compare whole sequences without depending on
// whatever else a window receives. Everything except a refused WM_CREATE goes on to
// DefWindowProcA.
LRESULT CALLBACK loggingProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (g_log && (m == WM_NCCREATE || m == WM_CREATE || m == WM_DESTROY || m == WM_NCDESTROY || m == WM_CLOSE))
        g_log->push_back({h, m});
    if (m == WM_CREATE) {
        // The last argument of CreateWindowExA arrives here as lpCreateParams. A test passes -1
        // there to make this procedure refuse the window.
        auto *cs = reinterpret_cast<CREATESTRUCTA *>(l);
        if (cs->lpCreateParams == reinterpret_cast<void *>(-1)) return -1;  // refuse creation
    }
    return DefWindowProcA(h, m, w, l);
}

// Keeps the class registered for one test. Windows of the class must be destroyed before this
// object, since unregistering a class that still has windows fails. `atom` is 0 if registration
// failed.
struct LoggingClass {
    LoggingClass() {
        WNDCLASSA wc{};
        wc.lpfnWndProc = loggingProc;
        wc.lpszClassName = "KernelLogging";
        wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
        // A class brush can be given as a system colour index plus one; the offset keeps index 0
        // apart from a null brush.
        wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
        // Room for two 8-byte values, at offsets 0 and 8. TextLongsAndShow uses the second one and
        // then tries an offset that runs past the end.
        wc.cbWndExtra = 16;
        atom = RegisterClassA(&wc);
    }
    ~LoggingClass() { UnregisterClassA("KernelLogging", nullptr); }
    ATOM atom;
};

// Throws away what is queued for this thread without dispatching it, so that a test can count on
// seeing just its own messages.
void drain() {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
}

}  // namespace

TEST(Window, CreationAndDestructionMessagesInOrder) {
    LoggingClass cls;
    ASSERT_NE(cls.atom, 0);
    std::vector<std::pair<HWND, UINT>> log;
    // Must be set before the first window is made, because the creation messages are sent while
    // CreateWindowExA is still running.
    g_log = &log;
    HWND parent = CreateWindowExA(0, "kernellogging", "Parent", WS_POPUP, CW_USEDEFAULT, CW_USEDEFAULT,
                                  300, 200, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(parent, nullptr) << "class names ignore case";
    // Uses the atom in place of the name, so both ways of finding a class are covered.
    HWND child = CreateWindowExA(0, MAKEINTATOM(cls.atom), "Child", WS_CHILD, 0, 0, 10, 10, parent,
                                 nullptr, nullptr, nullptr);
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(IsChild(parent, child));
    EXPECT_EQ(GetParent(child), parent);
    std::vector<std::pair<HWND, UINT>> created = {
        {parent, WM_NCCREATE}, {parent, WM_CREATE}, {child, WM_NCCREATE}, {child, WM_CREATE}};
    EXPECT_EQ(log, created);
    log.clear();
    // Left in the queue on purpose; the PeekMessageA at the end checks that destroying the window
    // removed it.
    PostMessageA(parent, WM_USER, 0, 0);
    // The window belongs to this thread, so the procedure runs inside the call and the whole
    // destruction is over when it returns.
    SendMessageA(parent, WM_CLOSE, 0, 0);  // DefWindowProc destroys it
    // WM_DESTROY goes from parent to child, while WM_NCDESTROY goes from child to parent, so the
    // parent is the last to finish.
    std::vector<std::pair<HWND, UINT>> destroyed = {
        {parent, WM_CLOSE}, {parent, WM_DESTROY}, {child, WM_DESTROY}, {child, WM_NCDESTROY}, {parent, WM_NCDESTROY}};
    EXPECT_EQ(log, destroyed);
    EXPECT_FALSE(IsWindow(parent));
    EXPECT_FALSE(IsWindow(child));
    MSG m;
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) << "its posted messages went with it";
    // `log` is about to go out of scope and must not stay reachable from loggingProc.
    g_log = nullptr;
}

TEST(Window, StaleHandlesStayInvalid) {
    LoggingClass cls;
    HWND first = CreateWindowExA(0, "KernelLogging", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(DestroyWindow(first));
    std::vector<HWND> later;
    // Many windows are made and kept alive, to give a handle that is reused too soon the chance to
    // equal `first`.
    for (int i = 0; i < 50; ++i)
        later.push_back(
            CreateWindowExA(0, "KernelLogging", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr));
    for (HWND h : later) EXPECT_NE(h, first);
    EXPECT_FALSE(IsWindow(first));
    SetLastError(0);
    EXPECT_FALSE(DestroyWindow(first));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(PostMessageA(first, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_EQ(SendMessageA(first, WM_USER, 0, 0), 0);
    // 0 is also a legal stored value, so the last error is what tells the failure apart.
    EXPECT_EQ(GetWindowLongPtrA(first, GWLP_USERDATA), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_EQ(GetWindowThreadProcessId(first, nullptr), 0u);
    EXPECT_FALSE(IsWindow(nullptr));
    EXPECT_FALSE(IsWindow((HWND)(uintptr_t)0x12345));
    // These must be gone before `cls` unregisters their class.
    for (HWND h : later) DestroyWindow(h);
}

TEST(Window, CreateRefusedByWmCreate) {
    LoggingClass cls;
    std::vector<std::pair<HWND, UINT>> log;
    g_log = &log;
    HWND h = CreateWindowExA(0, "KernelLogging", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                             reinterpret_cast<void *>(-1));
    EXPECT_EQ(h, nullptr);
    // WM_NCCREATE, the refused WM_CREATE, then WM_DESTROY and WM_NCDESTROY: a refused window is
    // still taken down in the normal order.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[2].second, UINT(WM_DESTROY));
    EXPECT_EQ(log[3].second, UINT(WM_NCDESTROY));
    // The caller got null, so the log is the one place where the handle of the short-lived window
    // can be found.
    EXPECT_FALSE(IsWindow(log[0].first));
    g_log = nullptr;
}

TEST(Window, TextLongsAndShow) {
    LoggingClass cls;
    HWND h = CreateWindowExA(0, "KernelLogging", "COMx:", WS_POPUP | WS_DISABLED, CW_USEDEFAULT,
                             CW_USEDEFAULT, 300, 200, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    char buf[8];
    EXPECT_EQ(GetWindowTextA(h, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "COMx:");
    EXPECT_EQ(GetWindowTextA(h, buf, 3), 2) << "n-1 characters and the terminator";
    EXPECT_STREQ(buf, "CO");
    EXPECT_TRUE(SetWindowTextA(h, "Port 3"));
    EXPECT_EQ(GetWindowTextLengthA(h), 6);
    // The setter returns the value it replaces: 0 at first, then 1234 when 99 is stored.
    EXPECT_EQ(SetWindowLongPtrA(h, GWLP_USERDATA, 1234), 0);
    EXPECT_EQ(SetWindowLongPtrA(h, GWLP_USERDATA, 99), 1234);
    EXPECT_EQ(GetWindowLongPtrA(h, GWLP_USERDATA), 99);
    EXPECT_EQ(SetWindowLongPtrA(h, 8, 5), 0) << "window extra bytes";
    EXPECT_EQ(GetWindowLongPtrA(h, 8), 5);
    SetLastError(0);
    // An 8-byte read at offset 12 would need bytes 12 to 19, but the class reserves 16. A result
    // of 0 alone proves nothing, hence the check of the last error.
    EXPECT_EQ(GetWindowLongPtrA(h, 12), 0) << "beyond the extra bytes";
    EXPECT_NE(GetLastError(), 0u);
    EXPECT_EQ(GetWindowLongPtrA(h, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(loggingProc));
    EXPECT_EQ(DWORD(GetWindowLongA(h, GWL_STYLE)), DWORD(WS_POPUP | WS_DISABLED));
    EXPECT_FALSE(IsWindowEnabled(h));
    // ShowWindow returns whether the window was visible before, not whether the call worked.
    // Hiding a hidden window and showing it for the first time therefore both give FALSE.
    EXPECT_FALSE(ShowWindow(h, SW_HIDE)) << "was hidden";
    EXPECT_FALSE(IsWindowVisible(h));
    EXPECT_FALSE(ShowWindow(h, SW_SHOW));
    EXPECT_TRUE(IsWindowVisible(h));
    EXPECT_EQ(GetActiveWindow(), h);
    EXPECT_EQ(GetLastActivePopup(h), h);
    EXPECT_TRUE(ShowWindow(h, SW_HIDE));
    // Showing the window made it active; hiding it again leaves this thread without an active
    // window.
    EXPECT_EQ(GetActiveWindow(), nullptr);
    DWORD pid = 0;
    EXPECT_EQ(GetWindowThreadProcessId(h, &pid), GetCurrentThreadId());
    EXPECT_EQ(pid, GetCurrentProcessId());
    char cname[32];
    EXPECT_EQ(GetClassNameA(h, cname, sizeof cname), 13);
    EXPECT_STREQ(cname, "KernelLogging");
    DestroyWindow(h);
}

TEST(WindowClass, RegistrationErrors) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "KernelDup";
    ATOM a = RegisterClassA(&wc);
    ASSERT_NE(a, 0);
    SetLastError(0);
    EXPECT_EQ(RegisterClassA(&wc), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CLASS_ALREADY_EXISTS));
    wc.lpszClassName = "KERNELDUP";
    EXPECT_EQ(RegisterClassA(&wc), 0) << "names ignore case";
    // A live window keeps its class in use, so unregistering is refused until the window has been
    // destroyed.
    HWND h = CreateWindowExA(0, "KernelDup", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(UnregisterClassA("KernelDup", nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CLASS_HAS_WINDOWS));
    DestroyWindow(h);
    EXPECT_TRUE(UnregisterClassA("KernelDup", nullptr));
    EXPECT_FALSE(UnregisterClassA("KernelDup", nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CLASS_DOES_NOT_EXIST));
    EXPECT_EQ(CreateWindowExA(0, "KernelDup", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CANNOT_FIND_WND_CLASS));
    EXPECT_EQ(RegisterClassA(nullptr), 0);
    WNDCLASSEXA ex{};
    // cbSize has to match the size of the structure; 3 cannot.
    ex.cbSize = 3;
    EXPECT_EQ(RegisterClassExA(&ex), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

    // A local class belongs to its module; a global one is found from any module.
    HINSTANCE lib = RkpRegisterModule("kernel-test-lib.dll");
    ASSERT_NE(lib, nullptr);
    // Registering the same name twice gives the same module handle, and GetModuleHandleA finds it
    // without the ".dll" ending too.
    EXPECT_EQ(RkpRegisterModule("kernel-test-lib.dll"), lib);
    EXPECT_EQ(GetModuleHandleA("kernel-test-lib"), lib);
    wc.lpszClassName = "KernelLocal";
    // With an instance and no CS_GLOBALCLASS style the class is local to `lib`. Creating a window
    // with a null instance misses it; passing `lib` finds it.
    wc.hInstance = lib;
    ASSERT_NE(RegisterClassA(&wc), 0);
    EXPECT_EQ(CreateWindowExA(0, "KernelLocal", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr);
    h = CreateWindowExA(0, "KernelLocal", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, lib, nullptr);
    EXPECT_NE(h, nullptr);
    DestroyWindow(h);
    UnregisterClassA("KernelLocal", lib);
}

TEST(Queue, PeekWithAWindowFilterLeavesOtherMessages) {
    Handler none;
    HWND w1 = makeWindow(&none), w2 = makeWindow(&none);
    // Removes anything that making the windows may have queued, so the four posts below are the
    // whole queue.
    drain();
    PostMessageA(w1, WM_USER + 1, 1, 0);
    PostMessageA(w2, WM_USER + 2, 2, 0);
    PostMessageA(nullptr, WM_USER + 3, 3, 0);  // a thread message
    PostMessageA(w1, WM_USER + 5, 5, 0);
    MSG m;
    // The filter reaches past the older message for w1 and takes the second entry; the other three
    // stay in their order.
    ASSERT_TRUE(PeekMessageA(&m, w2, 0, 0, PM_REMOVE | PM_NOYIELD));
    EXPECT_EQ(m.hwnd, w2);
    EXPECT_EQ(m.message, UINT(WM_USER + 2));
    EXPECT_FALSE(PeekMessageA(&m, w2, 0, 0, PM_REMOVE));
    // With both ends of the range at WM_USER + 5, the older WM_USER + 1 for the same window is
    // skipped.
    ASSERT_TRUE(PeekMessageA(&m, w1, WM_USER + 5, WM_USER + 5, PM_REMOVE)) << "a range filter";
    EXPECT_EQ(m.wParam, WPARAM(5));
    ASSERT_TRUE(PeekMessageA(&m, (HWND)(LONG_PTR)-1, 0, 0, PM_REMOVE)) << "thread messages only";
    EXPECT_EQ(m.hwnd, nullptr);
    EXPECT_EQ(m.message, UINT(WM_USER + 3));
    // PM_NOREMOVE leaves the message in place, so the next call must return the same one.
    ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(m.message, UINT(WM_USER + 1));
    ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, UINT(WM_USER + 1));
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    SetLastError(0);
    // A filter on an invalid window fails with an error, which the return value alone does not
    // tell from an empty queue.
    EXPECT_FALSE(PeekMessageA(&m, (HWND)(uintptr_t)0x5556, 0, 0, PM_REMOVE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(PeekMessageA(nullptr, nullptr, 0, 0, PM_REMOVE));
    DestroyWindow(w1);
    DestroyWindow(w2);
}

TEST(Queue, GetMessageQuitComesAfterPostedMessages) {
    Handler none;
    HWND w = makeWindow(&none);
    drain();
    // Posted first but delivered last: the quit request is held apart from the posted messages and
    // given out when none are left.
    PostQuitMessage(7);
    PostMessageA(w, WM_USER + 1, 0, 0);
    MSG m;
    EXPECT_EQ(GetMessageA(&m, nullptr, 0, 0), TRUE);
    EXPECT_EQ(m.message, UINT(WM_USER + 1));
    EXPECT_EQ(GetMessageA(&m, nullptr, 0, 0), FALSE);
    EXPECT_EQ(m.message, UINT(WM_QUIT));
    EXPECT_EQ(m.wParam, WPARAM(7));
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) << "WM_QUIT is given once";
    // WM_QUIT posted like an ordinary thread message also makes GetMessageA return FALSE, and its
    // wParam carries the exit code.
    PostThreadMessageA(GetCurrentThreadId(), WM_QUIT, 3, 0);
    EXPECT_EQ(GetMessageA(&m, nullptr, 0, 0), FALSE);
    EXPECT_EQ(m.wParam, WPARAM(3));
    SetLastError(0);
    // An error gives -1, which counts as true, so a loop that tests the result for nonzero would
    // not stop on it.
    EXPECT_EQ(GetMessageA(&m, (HWND)(uintptr_t)0x5556, 0, 0), -1);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
    DestroyWindow(w);
}

TEST(Queue, DispatchAndQuota) {
    int seen = 0;
    // The handler captures `seen` by reference and is handed to the window by address, so both
    // must stay alive until DestroyWindow.
    Handler h = [&](HWND wnd, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == WM_USER + 7) return ++seen;
        return DefWindowProcA(wnd, m, wp, lp);
    };
    HWND w = makeWindow(&h);
    drain();
    PostMessageA(w, WM_USER + 7, 0, 0);
    MSG m;
    ASSERT_TRUE(GetMessageA(&m, w, 0, 0));
    // The message is not a keystroke, so there is nothing to translate.
    EXPECT_FALSE(TranslateMessage(&m));
    // DispatchMessageA passes on the result of the procedure, which is the count after its first
    // call.
    EXPECT_EQ(DispatchMessageA(&m), 1);
    EXPECT_EQ(DispatchMessageA(nullptr), 0);
    // The post comes first in the condition, so a failed one is not counted: 10000 succeed, the
    // next fails and sets the error checked below. The bound of 20000 ends the loop if no limit
    // applies.
    int posted = 0;
    while (PostMessageA(w, WM_USER + 8, 0, 0) && posted < 20000) ++posted;
    EXPECT_EQ(posted, 10000) << "a queue holds 10000 posted messages";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_QUOTA));
    DestroyWindow(w);
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
}

TEST(Resources, StringsIconsCursors) {
    HINSTANCE host = RkpRegisterModule("kernel-test-host.exe");
    ASSERT_TRUE(RkpRegisterString(host, 708, "COM3:"));
    char buf[96];
    EXPECT_EQ(LoadStringA(host, 708, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "COM3:");
    // Four bytes hold three characters and the terminator.
    EXPECT_EQ(LoadStringA(host, 708, buf, 4), 3);
    EXPECT_STREQ(buf, "COM");
    SetLastError(0);
    // Filled first, so that the empty string checked below proves that a failed load still writes
    // the terminator.
    strcpy(buf, "junk");
    EXPECT_EQ(LoadStringA(host, 709, buf, sizeof buf), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_NAME_NOT_FOUND));
    EXPECT_STREQ(buf, "");
    RkpRegisterString(host, 710, "");
    EXPECT_EQ(LoadStringA(host, 710, buf, sizeof buf), 0) << "an empty string is no string";
    // String numbers belong to a module: 708 exists in `host` and not here.
    EXPECT_EQ(LoadStringA(RkpRegisterModule("other.dll"), 708, buf, sizeof buf), 0);

    HCURSOR arrow = LoadCursorA(nullptr, IDC_ARROW), wait = LoadCursorA(nullptr, IDC_WAIT);
    EXPECT_NE(arrow, nullptr);
    EXPECT_NE(wait, nullptr);
    EXPECT_NE(arrow, wait);
    EXPECT_EQ(LoadCursorA(nullptr, IDC_ARROW), arrow);
    // SetCursor returns the cursor it replaces, so a known one is set before the results are
    // compared.
    SetCursor(arrow);
    EXPECT_EQ(SetCursor(wait), arrow);
    EXPECT_EQ(SetCursor(arrow), wait);
    EXPECT_EQ(GetCursor(), arrow);
    HICON icon = RkpRegisterIcon(host, "COMMSERV");
    EXPECT_NE(icon, nullptr);
    EXPECT_EQ(LoadIconA(host, "CommServ"), icon) << "resource names ignore case";
    SetLastError(0);
    EXPECT_EQ(LoadIconA(host, "Missing"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_NAME_NOT_FOUND));
    EXPECT_NE(LoadIconA(nullptr, IDI_APPLICATION), nullptr);
    EXPECT_FALSE(CloseHandle((HANDLE)icon)) << "not a kernel handle";
}

namespace {
std::string g_boxText;
// Stands in for the user: records caption and text, and answers No to yes/no boxes and OK to the
// rest. MB_TYPEMASK strips the icon and default-button bits, so these do not affect the choice.
int boxHook(HWND, const char *text, const char *caption, UINT type) {
    g_boxText = std::string(caption) + "|" + text;
    return (type & MB_TYPEMASK) == MB_YESNO ? IDNO : IDOK;
}
UINT g_beep = 0;
// Stores the type plus one, so that 0 still means "not called" even for MB_OK, whose value is 0.
void beepHook(UINT t) { g_beep = t + 1; }
}  // namespace

TEST(MessageBox, HookAndDefaultButtons) {
    RkpSetMessageBoxHook(boxHook);
    EXPECT_EQ(MessageBoxA(nullptr, "Failed to create event for thread!", "TTY Error!", MB_ICONEXCLAMATION), IDOK);
    EXPECT_EQ(g_boxText, "TTY Error!|Failed to create event for thread!");
    // IDNO can only have come from the hook, since the same box without a hook gives IDYES further
    // down.
    EXPECT_EQ(MessageBoxA(nullptr, "q", "c", MB_YESNO), IDNO);
    RkpSetMessageBoxHook(nullptr);
    // Without a hook the answer is that of the default button. MB_DEFBUTTON2 picks Cancel in an
    // OK/Cancel box and Retry in Abort/Retry/Ignore. An OK box has no third button, so
    // MB_DEFBUTTON3 falls back to OK.
    struct Case {
        UINT type;
        int answer;
    } cases[] = {{MB_OK, IDOK},
                 {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
                 {MB_YESNO, IDYES},
                 {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
                 {MB_RETRYCANCEL, IDRETRY},
                 {MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, IDRETRY},
                 {MB_OK | MB_DEFBUTTON3, IDOK}};
    for (auto &c : cases) EXPECT_EQ(MessageBoxA(nullptr, "text", "caption", c.type), c.answer) << c.type;
    RkpSetMessageBeepHook(beepHook);
    EXPECT_TRUE(MessageBeep(MB_ICONEXCLAMATION));
    EXPECT_EQ(g_beep, UINT(MB_ICONEXCLAMATION + 1));
    // The hooks outlast a test, so each is removed after use.
    RkpSetMessageBeepHook(nullptr);
}
