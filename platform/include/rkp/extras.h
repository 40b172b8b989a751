/* The platform's extras, not part of Win32: what POSIX hosts and tests use to stand in for
 * what Windows gets from elsewhere (resources, the debugger, suspension from outside), all
 * named Rkp*. */
#ifndef RKP_EXTRAS_H
#define RKP_EXTRAS_H

#include "rkp/types.h"

RKP_BEGIN_DECLS

/* ---- threads, debugger output, modules, time ---- */

/* Safe point of cooperative suspension. POSIX cannot stop a thread from outside, so
 * SuspendThread raises the count and the thread stops at its next safe point: here,
 * where it parks until ResumeThread brings the count back to 0; in a wait, which it
 * does not leave (and in which it takes no signal) while suspended; in Sleep; and at
 * the message calls (SendNotifyMessageA, PostMessageA, SendMessageA, PeekMessageA,
 * GetMessageA...). A thread that SuspendThread has returned for thus does nothing more
 * through the platform until it is resumed. */
RKP_API void RkpSuspendPoint(void);

/* Debugger output goes to this hook when one is set (NULL removes it); otherwise to
 * stderr when the environment variable RKCOM_DEBUGGER_OUT is set, else nowhere. */
typedef void (*RKP_DEBUG_OUTPUT_HOOK)(const char *text);
RKP_API void RkpSetDebugOutputHook(RKP_DEBUG_OUTPUT_HOOK hook);

/* A module handle for a host or library that is not loaded with LoadLibraryA, so that
 * it can register its strings and icons; the same name gives the same handle, and
 * GetModuleHandleA finds it by that name. */
RKP_API HMODULE RkpRegisterModule(const char *name);

/* Shifts GetTickCount by a constant, to test the 32-bit wrap. */
RKP_API void RkpSetTickOffset(DWORD offset);

/* ---- resources, message boxes and beeps ---- */

/* A module's string table entry, as a resource script would give it; an empty text
 * counts as no string. */
RKP_API BOOL RkpRegisterString(HINSTANCE hInstance, UINT uID, const char *text);
/* A module's icon or cursor resource by name or MAKEINTRESOURCE id; returns its
 * stand-in handle, which LoadIconA/LoadCursorA then give out. */
RKP_API HICON RkpRegisterIcon(HINSTANCE hInstance, LPCSTR name);
RKP_API HCURSOR RkpRegisterCursor(HINSTANCE hInstance, LPCSTR name);
/* Message boxes go to this hook when one is set (NULL removes it); otherwise the text
 * is written to stderr and the default button is the answer. */
typedef int (*RKP_MESSAGEBOX_HOOK)(HWND hWnd, const char *text, const char *caption, UINT type);
RKP_API void RkpSetMessageBoxHook(RKP_MESSAGEBOX_HOOK hook);
/* MessageBeep calls go to this hook when one is set. */
typedef void (*RKP_BEEP_HOOK)(UINT type);
RKP_API void RkpSetMessageBeepHook(RKP_BEEP_HOOK hook);

/* ---- comm devices ---- */

/* A thread that polls a line itself holds its input (hold TRUE; FALSE ends the hold; holds
 * nest). While a hold is in effect, arriving bytes wake a thread waiting in RkpWaitCommInput
 * or in a pending read rather than the device's own service thread, and they raise no
 * EV_RXCHAR or EV_RXFLAG. When the last hold ends, a pending (or the next) WaitCommEvent is
 * told of those arrivals only if some of the bytes are still unread: what the pollers took is
 * nobody's news. Where the kernel wakes one waiter of a line at a time, a hold costs no system
 * call, and ClearCommError under it asks the kernel for nothing (cbOutQue then leaves out what
 * the kernel still sends). FALSE for a handle that is not an open comm device. */
RKP_API BOOL RkpHoldCommInput(HANDLE hFile, BOOL hold);

/* Waits in the calling thread, at most dwMilliseconds, until received bytes are in the
 * device's input queue, taking what the line has into it; *lpQueued (may be NULL) gets the
 * count queued, 0 when none came in time. FALSE for a handle that is not an open comm device
 * or one closed meanwhile. */
RKP_API BOOL RkpWaitCommInput(HANDLE hFile, DWORD dwMilliseconds, LPDWORD lpQueued);

/* A carrier detect (DCD) for a terminal device that has none, such as a pseudo-terminal, as
 * a modem on it would give: state 1 on, 0 off, -1 back to the device's own signal.
 * GetCommModemStatus of every handle on that device reports it as MS_RLSD_ON, and a change
 * raises EV_RLSD on them. FALSE when the name is no character device. */
RKP_API BOOL RkpSetCommCarrier(const char *device, int state);

/* ---- registry ---- */

/* Names the device that COMn stands for in this process, without a registry file: comName
 * "COMn" (n 1 to 256; also "\\.\COMn"), device the path the comm layer opens, taken as
 * written (a device path such as "/dev/ttyUSB0"); NULL drops the name again. The name stands
 * as the value "COMn" under HKEY_LOCAL_MACHINE\Software\Quendal\pelmira\rkcom\Ports for
 * every registry call and open that comes after, over the value of the same name from the
 * environment variable RKCOM_PORTS ("COM3=/dev/ttyUSB0;COM4=/dev/ttyS1", read whenever the
 * registry is loaded) and from the registry file. FALSE, last error ERROR_INVALID_PARAMETER,
 * for a name that is no COM port or an empty device. */
RKP_API BOOL RkpSetComDevice(const char *comName, const char *device);

/* Forget the loaded view, so that the next registry call reads the file
 * named by RKCOM_REGISTRY again. Keys opened before keep the view they were opened in. */
RKP_API void RkpRegistryReload(void);

RKP_END_DECLS

#endif
