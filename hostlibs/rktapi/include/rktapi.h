/* rktapi: the suite's modem library. It dials a number on a Hayes-compatible modem and
 * hands the connected line to the start/stop routine the caller names. All functions use
 * the C calling convention.
 *
 * Settings, under HKEY_LOCAL_MACHINE\Software\Quendal\pelmira\rktapi:
 *   "Line"           the modem's serial line: "COM6", or a device name CreateFile opens
 *   "Number"         the number to dial (digits and the dial modifiers , W P T * #)
 *   "Init"           init string sent after ATZ (default "ATE0V1"); "" sends none
 *   "Dial"           dial command (default "ATDT")
 *   "Baud"           DWORD, the line speed to the modem (default 115200)
 *   "ConnectTimeOut" DWORD ms to wait for the modem's result after dialling (default 60000)
 *   "GuardTime"      DWORD ms of silence around the escape "+++" (default 1000) */
#ifndef RKTAPI_H
#define RKTAPI_H

#include <windows.h>

#if defined(_WIN32)
#  if defined(RKTAPI_BUILD)
#    define RKTAPI_API __declspec(dllexport)
#  else
#    define RKTAPI_API __declspec(dllimport)
#  endif
#else
#  define RKTAPI_API __attribute__((visibility("default")))
#endif

/* The start/stop routine a call's line is handed to: flag 1 with the port and the line's
 * communications handle once the call is connected (the routine owns the handle when it
 * returns nonzero); flag 0 when the call has ended: after a hang-up the routine releases
 * the line it holds (result 1; the handle is then closed), and a call that failed before
 * it connected is reported the same way, with a null handle. */
typedef int (__cdecl *RKTAPI_STARTSTOP)(int flag, HWND hPort, void *hComm);

#ifdef __cplusplus
extern "C" {
#endif

/* Nonzero when a modem line is configured ("Line" is set). The argument is reserved (0). */
RKTAPI_API int __cdecl InitializeTAPI(int reserved);

/* Opens the modem line and starts the call on a thread of its own: ATZ, the init string,
 * the dial command with the number; the modem's CONNECT hands the line to pfn(1, hPort,
 * handle). BUSY, NO CARRIER, NO DIALTONE, NO ANSWER, ERROR, no result in time or a line
 * that stops answering end the attempt: the line is closed and pfn(0, hPort, NULL) reports
 * it. Returns nonzero when the call is being set up, 0 when the line cannot be opened, no
 * number is set or a call is already under way (one call at a time). */
RKTAPI_API int __cdecl DialCall(RKTAPI_STARTSTOP pfn, HWND hPort);

/* Ends the call: a call still being dialled is abandoned; a connected one is hung up
 * (guard time, "+++", guard time, "ATH", DTR dropped) and its line released through
 * pfn(0, hPort, NULL); the handle is not touched after that, whatever pfn answers (a line
 * the routine took is the routine's to close). Returns 1 when there was a call, 0 otherwise. */
RKTAPI_API int __cdecl HangupCall(void);

/* Not part of the suite's interface: the number the following calls dial instead of the
 * "Number" setting; NULL or "" goes back to the setting. */
RKTAPI_API void __cdecl RkTapiSetNumber(const char *number);

#ifdef __cplusplus
}
#endif

#endif
