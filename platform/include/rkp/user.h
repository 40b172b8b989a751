/* User-interface services: window classes, windows without a display, per-thread
 * message queues, message waits, string, icon and cursor resources, message boxes. */
#ifndef RKP_USER_H
#define RKP_USER_H

#include "types.h"

/* The meaning of both parameters and of the result depends on the message. Messages that a
   procedure does not handle belong in DefWindowProcA. */
typedef LRESULT(CALLBACK *WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef void(CALLBACK *TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);

typedef struct tagWNDCLASSA {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
} WNDCLASSA, *PWNDCLASSA, *LPWNDCLASSA, WNDCLASS, *LPWNDCLASS;

/* WNDCLASSA plus cbSize in front and hIconSm at the end. In Win32 the caller sets cbSize to
   sizeof(WNDCLASSEXA) before registering. The leading field shifts the others, so the two
   structures cannot be cast to each other. */
typedef struct tagWNDCLASSEXA {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
    HICON hIconSm;
} WNDCLASSEXA, *PWNDCLASSEXA, *LPWNDCLASSEXA, WNDCLASSEX, *LPWNDCLASSEX;

typedef struct tagMSG {
    /* Null for a message posted to a thread instead of a window. Such a message has no window
       procedure to go to, so the message loop must handle it before dispatching. */
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG, *PMSG, *LPMSG;

typedef struct tagCREATESTRUCTA {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    /* Height comes before width and y before x, the reverse of the CreateWindowExA parameters.
       Positional initialisers written in parameter order would swap them. */
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCSTR lpszName;
    LPCSTR lpszClass;
    DWORD dwExStyle;
} CREATESTRUCTA, *LPCREATESTRUCTA, CREATESTRUCT, *LPCREATESTRUCT;

/* Window messages. */
#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_MOVE 0x0003
#define WM_SIZE 0x0005
#define WM_ACTIVATE 0x0006
#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_ENABLE 0x000A
#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_GETTEXTLENGTH 0x000E
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_QUERYENDSESSION 0x0011
/* Ends a message loop: GetMessageA returns 0 when it retrieves this message, which PostQuitMessage
   requests. */
#define WM_QUIT 0x0012
#define WM_QUERYOPEN 0x0013
#define WM_ERASEBKGND 0x0014
#define WM_ENDSESSION 0x0016
#define WM_SHOWWINDOW 0x0018
#define WM_ACTIVATEAPP 0x001C
#define WM_SETCURSOR 0x0020
#define WM_GETMINMAXINFO 0x0024
#define WM_SETFONT 0x0030
#define WM_GETFONT 0x0031
#define WM_WINDOWPOSCHANGING 0x0046
#define WM_WINDOWPOSCHANGED 0x0047
#define WM_NOTIFY 0x004E
#define WM_GETICON 0x007F
#define WM_SETICON 0x0080
#define WM_NCCREATE 0x0081
#define WM_NCDESTROY 0x0082
#define WM_NCCALCSIZE 0x0083
#define WM_NCACTIVATE 0x0086
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_CHAR 0x0102
#define WM_SYSKEYDOWN 0x0104
#define WM_SYSKEYUP 0x0105
#define WM_SYSCHAR 0x0106
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_SYSCOMMAND 0x0112
#define WM_TIMER 0x0113
#define WM_MOUSEMOVE 0x0200
#define WM_LBUTTONDOWN 0x0201
#define WM_LBUTTONUP 0x0202
#define WM_DEVICECHANGE 0x0219
/* By Win32 convention 0x0400 to 0x7FFF are private to a window class, and 0x8000 to 0xBFFF, from
   WM_APP, are private to the application. */
#define WM_USER 0x0400
#define WM_APP 0x8000

/* Window styles. */
#define WS_OVERLAPPED 0x00000000L
/* With a 64-bit long this constant is positive, while a LONG style holding the same bit is
   negative. Test it with a mask, not by comparing for equality. */
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_MINIMIZE 0x20000000L
#define WS_VISIBLE 0x10000000L
#define WS_DISABLED 0x08000000L
#define WS_CLIPSIBLINGS 0x04000000L
#define WS_CLIPCHILDREN 0x02000000L
#define WS_MAXIMIZE 0x01000000L
/* Two bits, WS_BORDER | WS_DLGFRAME. A window with just a border also gives a nonzero result for
   style & WS_CAPTION, so compare the masked value with WS_CAPTION itself. */
#define WS_CAPTION 0x00C00000L
#define WS_BORDER 0x00800000L
#define WS_DLGFRAME 0x00400000L
#define WS_VSCROLL 0x00200000L
#define WS_HSCROLL 0x00100000L
#define WS_SYSMENU 0x00080000L
#define WS_THICKFRAME 0x00040000L
#define WS_GROUP 0x00020000L
#define WS_TABSTOP 0x00010000L
/* Shares its bit with WS_GROUP, as WS_MAXIMIZEBOX does with WS_TABSTOP. Whether the bit means a
   title-bar button or dialog navigation depends on the kind of window. */
#define WS_MINIMIZEBOX 0x00020000L
#define WS_MAXIMIZEBOX 0x00010000L
#define WS_TILED WS_OVERLAPPED
#define WS_ICONIC WS_MINIMIZE
#define WS_SIZEBOX WS_THICKFRAME
#define WS_OVERLAPPEDWINDOW \
    (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
#define WS_POPUPWINDOW (WS_POPUP | WS_BORDER | WS_SYSMENU)
#define WS_CHILDWINDOW WS_CHILD
#define WS_EX_DLGMODALFRAME 0x00000001L
#define WS_EX_TOPMOST 0x00000008L
#define WS_EX_TOOLWINDOW 0x00000080L
#define WS_EX_WINDOWEDGE 0x00000100L
#define WS_EX_CLIENTEDGE 0x00000200L
#define WS_EX_APPWINDOW 0x00040000L

/* Class styles. */
#define CS_VREDRAW 0x0001
#define CS_HREDRAW 0x0002
#define CS_DBLCLKS 0x0008
#define CS_OWNDC 0x0020
#define CS_CLASSDC 0x0040
#define CS_PARENTDC 0x0080
#define CS_NOCLOSE 0x0200
#define CS_SAVEBITS 0x0800
#define CS_BYTEALIGNCLIENT 0x1000
#define CS_BYTEALIGNWINDOW 0x2000
#define CS_GLOBALCLASS 0x4000

/* The smallest int, chosen outside the range of real coordinates so that it can stand for a
   default position or size. */
#define CW_USEDEFAULT ((int)0x80000000)
#define HWND_DESKTOP ((HWND)0)
#define HWND_BROADCAST ((HWND)0xffff)
#define HWND_MESSAGE ((HWND)(LONG_PTR)-3)

/* ShowWindow. */
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_MAXIMIZE 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
#define SW_SHOWNA 8
#define SW_RESTORE 9
#define SW_SHOWDEFAULT 10
#define SW_FORCEMINIMIZE 11

/* Window longs. */
#define GWL_WNDPROC (-4)
/* Negative indexes pick built-in window values; in Win32, indexes from 0 up are byte offsets into
   the cbWndExtra bytes of the window. */
#define GWL_HINSTANCE (-6)
#define GWL_HWNDPARENT (-8)
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWL_USERDATA (-21)
#define GWL_ID (-12)
/* Same numbers as the GWL_ names, meant for the LongPtr functions. GetWindowLongA and
   SetWindowLongA carry a 32-bit LONG, which cannot hold a 64-bit procedure address or data
   pointer. */
#define GWLP_WNDPROC (-4)
#define GWLP_HINSTANCE (-6)
#define GWLP_HWNDPARENT (-8)
#define GWLP_USERDATA (-21)
#define GWLP_ID (-12)

/* Queue status and message waits. */
#define QS_KEY 0x0001
#define QS_MOUSEMOVE 0x0002
#define QS_MOUSEBUTTON 0x0004
#define QS_POSTMESSAGE 0x0008
#define QS_TIMER 0x0010
#define QS_PAINT 0x0020
#define QS_SENDMESSAGE 0x0040
#define QS_HOTKEY 0x0080
#define QS_ALLPOSTMESSAGE 0x0100
#define QS_RAWINPUT 0x0400
#define QS_MOUSE (QS_MOUSEMOVE | QS_MOUSEBUTTON)
#define QS_INPUT (QS_MOUSE | QS_KEY | QS_RAWINPUT)
#define QS_ALLEVENTS (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY)
/* Differs from QS_ALLEVENTS by QS_SENDMESSAGE alone: 0x04FF against 0x04BF. Neither includes
   QS_ALLPOSTMESSAGE, which must be added by name. */
#define QS_ALLINPUT (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY | QS_SENDMESSAGE)
#define MWMO_WAITALL 0x0001
#define MWMO_ALERTABLE 0x0002
/* In Win32 a message wait normally wakes for input that is new since the queue was last examined.
   This flag also makes it return for input already seen but left in the queue. */
#define MWMO_INPUTAVAILABLE 0x0004

/* PeekMessage. */
#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001
#define PM_NOYIELD 0x0002

/* Cursors and icons (system resources). */
#define IDC_ARROW MAKEINTRESOURCEA(32512)
#define IDC_IBEAM MAKEINTRESOURCEA(32513)
#define IDC_WAIT MAKEINTRESOURCEA(32514)
#define IDC_CROSS MAKEINTRESOURCEA(32515)
#define IDC_UPARROW MAKEINTRESOURCEA(32516)
#define IDC_SIZENWSE MAKEINTRESOURCEA(32642)
#define IDC_SIZENESW MAKEINTRESOURCEA(32643)
#define IDC_SIZEWE MAKEINTRESOURCEA(32644)
#define IDC_SIZENS MAKEINTRESOURCEA(32645)
#define IDC_SIZEALL MAKEINTRESOURCEA(32646)
#define IDC_NO MAKEINTRESOURCEA(32648)
#define IDC_HAND MAKEINTRESOURCEA(32649)
#define IDC_APPSTARTING MAKEINTRESOURCEA(32650)
#define IDC_HELP MAKEINTRESOURCEA(32651)
/* Icon and cursor numbers overlap: 32512 is also IDC_ARROW. What is loaded depends on whether the
   number goes to LoadIconA or LoadCursorA. */
#define IDI_APPLICATION MAKEINTRESOURCEA(32512)
#define IDI_HAND MAKEINTRESOURCEA(32513)
#define IDI_QUESTION MAKEINTRESOURCEA(32514)
#define IDI_EXCLAMATION MAKEINTRESOURCEA(32515)
#define IDI_ASTERISK MAKEINTRESOURCEA(32516)
#define IDI_WINLOGO MAKEINTRESOURCEA(32517)
#define IDI_SHIELD MAKEINTRESOURCEA(32518)
#define IDI_WARNING IDI_EXCLAMATION
#define IDI_ERROR IDI_HAND
#define IDI_INFORMATION IDI_ASTERISK

/* Message boxes. */
#define MB_OK 0x00000000L
#define MB_OKCANCEL 0x00000001L
#define MB_ABORTRETRYIGNORE 0x00000002L
#define MB_YESNOCANCEL 0x00000003L
#define MB_YESNO 0x00000004L
#define MB_RETRYCANCEL 0x00000005L
#define MB_CANCELTRYCONTINUE 0x00000006L
#define MB_ICONHAND 0x00000010L
#define MB_ICONQUESTION 0x00000020L
/* Equal to MB_ICONHAND | MB_ICONQUESTION as bits, because the icon field holds a number and not
   flags. Compare the value masked with MB_ICONMASK. */
#define MB_ICONEXCLAMATION 0x00000030L
#define MB_ICONASTERISK 0x00000040L
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONINFORMATION MB_ICONASTERISK
#define MB_ICONSTOP MB_ICONHAND
#define MB_DEFBUTTON1 0x00000000L
#define MB_DEFBUTTON2 0x00000100L
#define MB_DEFBUTTON3 0x00000200L
#define MB_DEFBUTTON4 0x00000300L
#define MB_APPLMODAL 0x00000000L
#define MB_SYSTEMMODAL 0x00001000L
#define MB_TASKMODAL 0x00002000L
#define MB_SETFOREGROUND 0x00010000L
#define MB_TOPMOST 0x00040000L
/* The masks split the style into fields. MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 is 0x124,
   which gives type 4, icon 0x20 and default button 0x100. */
#define MB_TYPEMASK 0x0000000FL
#define MB_ICONMASK 0x000000F0L
#define MB_DEFMASK 0x00000F00L
#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7
#define IDCLOSE 8
#define IDHELP 9
#define IDTRYAGAIN 10
#define IDCONTINUE 11

/* System colours (class backgrounds take COLOR_x + 1). */
#define COLOR_SCROLLBAR 0
#define COLOR_BACKGROUND 1
#define COLOR_ACTIVECAPTION 2
#define COLOR_INACTIVECAPTION 3
#define COLOR_MENU 4
/* As a class background this is passed as (HBRUSH)(5 + 1). The added 1 keeps colour 0,
   COLOR_SCROLLBAR, apart from a null brush. */
#define COLOR_WINDOW 5
#define COLOR_WINDOWFRAME 6
#define COLOR_MENUTEXT 7
#define COLOR_WINDOWTEXT 8
#define COLOR_BTNFACE 15

/* Lets the ATOM returned by a registration stand in for the class name. The result is a number in
   a pointer and must not be read as a string. */
#define MAKEINTATOM(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))

RKP_BEGIN_DECLS

/* Window classes. */
RKP_API ATOM WINAPI RegisterClassA(const WNDCLASSA *lpWndClass);
RKP_API ATOM WINAPI RegisterClassExA(const WNDCLASSEXA *lpWndClass);
RKP_API BOOL WINAPI UnregisterClassA(LPCSTR lpClassName, HINSTANCE hInstance);
RKP_API int WINAPI GetClassNameA(HWND hWnd, LPSTR lpClassName, int nMaxCount);

/* Windows. */
RKP_API HWND WINAPI CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName,
                                    DWORD dwStyle, int X, int Y, int nWidth, int nHeight,
                                    HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                                    LPVOID lpParam);
/* Being a macro, it replaces the name wherever it is followed by arguments, so no address of a
   CreateWindowA function can be taken. The extended style is fixed at 0. */
#define CreateWindowA(c, n, s, x, y, w, h, p, m, i, l) \
    CreateWindowExA(0L, c, n, s, x, y, w, h, p, m, i, l)
RKP_API BOOL WINAPI DestroyWindow(HWND hWnd);
/* By the Win32 contract the result says whether the window was visible before the call, not
   whether the call succeeded. */
RKP_API BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow);
RKP_API BOOL WINAPI IsWindow(HWND hWnd);
RKP_API BOOL WINAPI IsWindowVisible(HWND hWnd);
RKP_API BOOL WINAPI IsWindowEnabled(HWND hWnd);
RKP_API BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable);
RKP_API BOOL WINAPI IsChild(HWND hWndParent, HWND hWnd);
RKP_API HWND WINAPI GetParent(HWND hWnd);
RKP_API DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);
RKP_API BOOL WINAPI SetWindowTextA(HWND hWnd, LPCSTR lpString);
RKP_API int WINAPI GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount);
RKP_API int WINAPI GetWindowTextLengthA(HWND hWnd);
/* A stored value of 0 looks like a failure. To tell them apart, a caller sets the last error to 0
   first and checks it afterwards. */
RKP_API LONG_PTR WINAPI GetWindowLongPtrA(HWND hWnd, int nIndex);
RKP_API LONG_PTR WINAPI SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
RKP_API LONG WINAPI GetWindowLongA(HWND hWnd, int nIndex);
RKP_API LONG WINAPI SetWindowLongA(HWND hWnd, int nIndex, LONG dwNewLong);
RKP_API LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
/* For a procedure that replaced another one: it hands on messages to the procedure it displaced,
   which SetWindowLongPtrA returned. */
RKP_API LRESULT WINAPI CallWindowProcA(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam,
                                       LPARAM lParam);
RKP_API HWND WINAPI GetActiveWindow(void);
RKP_API HWND WINAPI SetActiveWindow(HWND hWnd);
RKP_API HWND WINAPI GetLastActivePopup(HWND hWnd);
RKP_API HWND WINAPI GetDesktopWindow(void);

/* Messages. */
RKP_API BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
/* Returns after the receiver has processed the message, so it has a result to give. PostMessageA
   queues the message and returns at once, so pointers passed that way must outlive the call. */
RKP_API LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
RKP_API BOOL WINAPI SendNotifyMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
RKP_API BOOL WINAPI PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
RKP_API BOOL WINAPI PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax,
                                 UINT wRemoveMsg);
/* The BOOL has three outcomes in Win32: positive for a message, 0 for WM_QUIT and -1 for an error.
   A loop that tests for nonzero keeps running on an error. */
RKP_API BOOL WINAPI GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
RKP_API BOOL WINAPI TranslateMessage(const MSG *lpMsg);
RKP_API LRESULT WINAPI DispatchMessageA(const MSG *lpMsg);
RKP_API void WINAPI PostQuitMessage(int nExitCode);
RKP_API DWORD WINAPI GetQueueStatus(UINT flags);
RKP_API BOOL WINAPI InSendMessage(void);
/* Messages count as one more object after the handles: with nCount 2, a result of WAIT_OBJECT_0 +
   2 means that queue input arrived, not that a handle was signalled. */
RKP_API DWORD WINAPI MsgWaitForMultipleObjects(DWORD nCount, const HANDLE *pHandles, BOOL fWaitAll,
                                               DWORD dwMilliseconds, DWORD dwWakeMask);
RKP_API DWORD WINAPI MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE *pHandles,
                                                 DWORD dwMilliseconds, DWORD dwWakeMask,
                                                 DWORD dwFlags);
RKP_API UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc);
RKP_API BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent);

/* Resources. */
RKP_API int WINAPI LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax);
/* The predefined IDC_ cursors are asked for with a null hInstance; a module handle selects that
   module's own resources. */
RKP_API HCURSOR WINAPI LoadCursorA(HINSTANCE hInstance, LPCSTR lpCursorName);
RKP_API HICON WINAPI LoadIconA(HINSTANCE hInstance, LPCSTR lpIconName);
RKP_API HCURSOR WINAPI SetCursor(HCURSOR hCursor);
RKP_API HCURSOR WINAPI GetCursor(void);
RKP_API BOOL WINAPI MessageBeep(UINT uType);
RKP_API int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);

RKP_END_DECLS

#endif
