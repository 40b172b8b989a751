/* RKUIEXT: the suite's library for diagnostic output, host message windows and the
 * cancel dialog. All functions use the C calling convention. */
#ifndef RKUIEXT_H
#define RKUIEXT_H

#include <windows.h>

#if defined(_WIN32)
#  if defined(RKUIEXT_BUILD)
#    define RKUIEXT_API __declspec(dllexport)
#  else
#    define RKUIEXT_API __declspec(dllimport)
#  endif
#else
#  define RKUIEXT_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Message the cancel dialog posts to the port window when the user cancels. */
#define RKUIEXT_WM_USERABORT (WM_USER + 103)

/* One diagnostic line, printf-style. Lengths follow the Windows data model: "%ld",
 * "%lu", "%lx" take 32-bit values (LONG, DWORD), "%lld"/"%I64d" 64-bit ones.
 * The line goes to the sink named by RKCOM_LOG: unset = nowhere, "stderr", or a
 * file that is appended to. Keeps the caller's last error and errno. */
RKUIEXT_API void __cdecl RkDebugOut(const char *fmt, ...);

/* A plain text at a level. */
RKUIEXT_API void __cdecl RkDebugOut2(int level, const char *text);

/* Shows message `id` of hInst's string table, with `code`, in a modeless message
 * window owned by hOwner, and returns at once. `style` is a MessageBox style. */
RKUIEXT_API int __cdecl PutMessage(HINSTANCE hInst, HWND hOwner, UINT id, UINT style, int code);

/* flag 1: creates the modeless cancel dialog ("USERABORT") on the calling thread,
 * its control texts set from `texts`, and returns its window at once. When the
 * user cancels, the dialog closes and posts RKUIEXT_WM_USERABORT to hPortWnd.
 * All arguments 0: removes the dialog if it is still there (returns NULL).
 * `texts`: entries of three 16-bit values (string id, control id, buffer size),
 * ended by an entry whose ids are 0. One dialog per process. */
RKUIEXT_API HWND __cdecl UserAbort(HINSTANCE hInst, HWND hPortWnd, HWND hOwner, int flag,
                                   const void *texts);

/* For tests. */

/* Receives the exact text (no time prefix) of every RkDebugOut (level 0) and
 * RkDebugOut2 call, besides the RKCOM_LOG sink. NULL removes it; once this
 * returns, the previous function is no longer running nor called. Calls are
 * serialised. The function must not call RkDebugSetCapture itself. */
typedef void (*RkDebugCaptureFn)(void *ctx, int level, const char *text);
RKUIEXT_API void __cdecl RkDebugSetCapture(RkDebugCaptureFn fn, void *ctx);

/* Sees every PutMessage call with the text the window shows. NULL removes it. */
typedef void (*RkPutMessageHookFn)(void *ctx, HINSTANCE hInst, UINT id, UINT style, int code,
                                   const char *text);
RKUIEXT_API void __cdecl RkPutMessageSetHook(RkPutMessageHookFn fn, void *ctx);

/* Presses "Abbruch" on the cancel dialog `dlg` (NULL: the current one), as the user
 * would. From another thread it waits until the dialog's thread, which must be
 * running its message loop, has handled the click. FALSE when there is no such
 * dialog. */
RKUIEXT_API BOOL __cdecl RkUserAbortPress(HWND dlg);

/* The control `id` (-1: the text, IDCANCEL: the button) of the cancel dialog `dlg`. */
RKUIEXT_API HWND __cdecl RkUserAbortItem(HWND dlg, int id);

#ifdef __cplusplus
}
#endif

#endif
