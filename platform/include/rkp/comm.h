/* Comm devices: serial lines behind CreateFile, with overlapped I/O and comm events.
 * "COMn" ("\\.\COMn", "COMn:") names the device in registry value COMn under
 * HKEY_LOCAL_MACHINE\Software\Quendal\pelmira\rkcom\Ports, else /dev/ttyS<n-1>; any other
 * path naming a terminal device opens that device. Opens are exclusive. */
#ifndef RKP_COMM_H
#define RKP_COMM_H

#include "types.h"
#include "commtypes.h"

/* Access rights and creation flags (shared with other kernel-side headers). */
#ifndef GENERIC_READ
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#endif
#ifndef FILE_SHARE_READ
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u
#endif
#ifndef CREATE_NEW
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#endif
#ifndef FILE_ATTRIBUTE_NORMAL
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#endif
#ifndef FILE_FLAG_OVERLAPPED
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#endif
#ifndef FILE_TYPE_UNKNOWN
#define FILE_TYPE_UNKNOWN 0x0000u
#define FILE_TYPE_DISK 0x0001u
#define FILE_TYPE_CHAR 0x0002u
#define FILE_TYPE_PIPE 0x0003u
#define FILE_TYPE_REMOTE 0x8000u
#endif

/* OVERLAPPED.Internal while the operation is under way; afterwards it holds the Win32
 * error code of the result (0 for success) and InternalHigh the bytes transferred. */
#ifndef STATUS_PENDING
#define STATUS_PENDING ((DWORD)0x00000103L)
#endif
#ifndef HasOverlappedIoCompleted
/* An acquire load: the completing thread stores Internal last, with release. */
#define HasOverlappedIoCompleted(lpOverlapped) \
    (((DWORD)__atomic_load_n(&(lpOverlapped)->Internal, __ATOMIC_ACQUIRE)) != STATUS_PENDING)
#endif

/* GetCommModemStatus. */
#ifndef MS_CTS_ON
#define MS_CTS_ON 0x0010u
#define MS_DSR_ON 0x0020u
#define MS_RING_ON 0x0040u
#define MS_RLSD_ON 0x0080u
#endif

RKP_BEGIN_DECLS

RKP_API HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                  LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                  DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                                  HANDLE hTemplateFile);
RKP_API BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                             LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
RKP_API BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                              LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
RKP_API BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                        LPDWORD lpNumberOfBytesTransferred, BOOL bWait);
RKP_API BOOL WINAPI CancelIo(HANDLE hFile);
RKP_API BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);
RKP_API BOOL WINAPI FlushFileBuffers(HANDLE hFile);
RKP_API DWORD WINAPI GetFileType(HANDLE hFile);

RKP_API BOOL WINAPI WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED lpOverlapped);
RKP_API BOOL WINAPI SetCommMask(HANDLE hFile, DWORD dwEvtMask);
RKP_API BOOL WINAPI GetCommMask(HANDLE hFile, LPDWORD lpEvtMask);
RKP_API BOOL WINAPI SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue);
RKP_API BOOL WINAPI PurgeComm(HANDLE hFile, DWORD dwFlags);
RKP_API BOOL WINAPI SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts);
RKP_API BOOL WINAPI GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts);
RKP_API BOOL WINAPI GetCommState(HANDLE hFile, LPDCB lpDCB);
RKP_API BOOL WINAPI SetCommState(HANDLE hFile, LPDCB lpDCB);
RKP_API BOOL WINAPI ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat);
RKP_API BOOL WINAPI EscapeCommFunction(HANDLE hFile, DWORD dwFunc);
RKP_API BOOL WINAPI SetCommBreak(HANDLE hFile);
RKP_API BOOL WINAPI ClearCommBreak(HANDLE hFile);
RKP_API BOOL WINAPI GetCommModemStatus(HANDLE hFile, LPDWORD lpModemStat);

RKP_END_DECLS

#ifndef CreateFile
#define CreateFile CreateFileA
#endif

#endif
