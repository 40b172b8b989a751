/* The FTDI D2XX driver library: the types, status codes and Win32-style calls rkcom uses.
 * The library is not linked; rkcom looks these names up at run time. On POSIX our own
 * provider (librkftd2xx) exports the same calls. */
#ifndef RK_FTD2XX_H
#define RK_FTD2XX_H

#include <windows.h>

typedef PVOID FT_HANDLE;
typedef ULONG FT_STATUS;

/* Status codes. */
#define FT_OK 0
#define FT_INVALID_HANDLE 1
#define FT_DEVICE_NOT_FOUND 2
#define FT_DEVICE_NOT_OPENED 3
#define FT_IO_ERROR 4
#define FT_INSUFFICIENT_RESOURCES 5
#define FT_INVALID_PARAMETER 6
#define FT_NOT_SUPPORTED 17
#define FT_OTHER_ERROR 18

/* FT_ListDevices flags; the open flags also go into FT_W32_CreateFile's flags. */
#define FT_LIST_NUMBER_ONLY 0x80000000u
#define FT_LIST_BY_INDEX 0x40000000u
#define FT_LIST_ALL 0x20000000u
#define FT_OPEN_BY_SERIAL_NUMBER 1
#define FT_OPEN_BY_DESCRIPTION 2

/* Buffer sizes the callers pass for a serial number and a description. */
#define FT_SERIAL_ROOM 64
#define FT_DESCRIPTION_ROOM 256

/* The line structures of the W32 calls have the layout of the Win32 ones. */
typedef DCB FTDCB;
typedef COMSTAT FTCOMSTAT;
typedef COMMTIMEOUTS FTTIMEOUTS;

typedef FT_STATUS(WINAPI *PFN_FT_ListDevices)(PVOID pArg1, PVOID pArg2, DWORD Flags);
typedef BOOL(WINAPI *PFN_FT_W32_WriteFile)(FT_HANDLE h, LPVOID lpBuffer, DWORD nBytes, LPDWORD lpWritten,
                                           LPOVERLAPPED lpOverlapped);
typedef BOOL(WINAPI *PFN_FT_W32_GetOverlappedResult)(FT_HANDLE h, LPOVERLAPPED lpOverlapped, LPDWORD lpTransferred,
                                                     BOOL bWait);
typedef BOOL(WINAPI *PFN_FT_W32_ReadFile)(FT_HANDLE h, LPVOID lpBuffer, DWORD nBytes, LPDWORD lpRead,
                                          LPOVERLAPPED lpOverlapped);
typedef BOOL(WINAPI *PFN_FT_W32_ClearCommError)(FT_HANDLE h, LPDWORD lpErrors, FTCOMSTAT *lpStat);
typedef BOOL(WINAPI *PFN_FT_W32_SetCommMask)(FT_HANDLE h, ULONG ulEventMask);
typedef BOOL(WINAPI *PFN_FT_W32_WaitCommEvent)(FT_HANDLE h, ULONG *lpEventMask, LPOVERLAPPED lpOverlapped);
typedef DWORD(WINAPI *PFN_FT_W32_GetLastError)(FT_HANDLE h);
typedef FT_HANDLE(WINAPI *PFN_FT_W32_CreateFile)(LPCSTR lpName, DWORD dwAccess, DWORD dwShareMode,
                                                 LPSECURITY_ATTRIBUTES lpSecurity, DWORD dwCreate,
                                                 DWORD dwAttrsAndFlags, HANDLE hTemplate);
typedef FT_STATUS(WINAPI *PFN_FT_SetLatencyTimer)(FT_HANDLE h, UCHAR ucLatency);
typedef BOOL(WINAPI *PFN_FT_W32_GetCommState)(FT_HANDLE h, FTDCB *lpDcb);
typedef BOOL(WINAPI *PFN_FT_W32_SetCommState)(FT_HANDLE h, FTDCB *lpDcb);
typedef BOOL(WINAPI *PFN_FT_W32_SetCommTimeouts)(FT_HANDLE h, FTTIMEOUTS *lpTimeouts);
typedef BOOL(WINAPI *PFN_FT_W32_CloseHandle)(FT_HANDLE h);

#endif
