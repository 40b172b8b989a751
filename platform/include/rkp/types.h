/* Basic Win32 types, constants and error codes for the POSIX platform layer.
 * Widths follow the Windows data model: DWORD and LONG are 32 bits, pointer-sized
 * message parameters and handles are pointers. */
#ifndef RKP_TYPES_H
#define RKP_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define RKP_EXTERN_C extern "C"
/* Must be paired with RKP_END_DECLS: in C++ this opens a brace that the other closes, while in C
   both vanish, so a missing partner shows up only in C++ builds. */
#define RKP_BEGIN_DECLS extern "C" {
#define RKP_END_DECLS }
#else
#define RKP_EXTERN_C
#define RKP_BEGIN_DECLS
#define RKP_END_DECLS
#endif

/* Keeps the symbol exported even when the library is built with -fvisibility=hidden. */
#define RKP_API __attribute__((visibility("default")))

/* Calling conventions only mean something on 32-bit Windows. */
#define WINAPI
#define APIENTRY
#define CALLBACK
#define WINAPIV
#define __stdcall
#define __cdecl
#define _stdcall
#define PASCAL
#define far
#define near
#define FAR
#define NEAR
#define CONST const
#define VOID void
#define IN
#define OUT
#define OPTIONAL

typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned short WORD;
/* Fixed-width because unsigned long is 64 bits on LP64 systems, which would change structure
   layouts and 32-bit wraparound. */
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t DWORD64;
typedef int INT;
typedef unsigned int UINT;
typedef short SHORT;
typedef unsigned short USHORT;
typedef unsigned char UCHAR;
typedef char CHAR;
typedef char CCHAR;
typedef wchar_t WCHAR;
typedef float FLOAT;
/* One byte, unlike the int-sized BOOL, so pointers to the two are not interchangeable. */
typedef BYTE BOOLEAN;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef size_t SIZE_T;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef WORD ATOM;
typedef DWORD COLORREF;
/* Signed, so the codes below with the top bit set become negative: E_FAIL, 0x80004005, is
   -2147467259. */
typedef LONG HRESULT;
#define S_OK ((HRESULT)0)
#define E_UNEXPECTED ((HRESULT)0x8000FFFFL)
#define E_FAIL ((HRESULT)0x80004005L)
#define E_ACCESSDENIED ((HRESULT)0x80070005L)
#define E_INVALIDARG ((HRESULT)0x80070057L)

typedef void *PVOID, *LPVOID;
typedef const void *LPCVOID;
typedef BOOL *PBOOL, *LPBOOL;
typedef BYTE *PBYTE, *LPBYTE;
typedef WORD *PWORD, *LPWORD;
typedef DWORD *PDWORD, *LPDWORD;
typedef LONG *PLONG, *LPLONG;
typedef INT *PINT, *LPINT;
typedef UINT *PUINT;
typedef CHAR *PCHAR, *LPSTR, *PSTR;
typedef const CHAR *LPCSTR, *PCSTR;
typedef WCHAR *PWCHAR, *LPWSTR, *PWSTR;
typedef const WCHAR *LPCWSTR, *PCWSTR;
typedef CHAR TCHAR;
typedef LPSTR LPTSTR;
typedef LPCSTR LPCTSTR;
typedef ULONG_PTR *PULONG_PTR;

typedef void *HANDLE;
typedef HANDLE *PHANDLE, *LPHANDLE;

/* Gives each handle name its own struct pointer type, so the compiler rejects an HKEY where an
   HWND is expected. A plain HANDLE is void * and gets no such check. */
#define DECLARE_HANDLE(name) struct name##__ { int unused; }; typedef struct name##__ *name
DECLARE_HANDLE(HWND);
DECLARE_HANDLE(HINSTANCE);
DECLARE_HANDLE(HKEY);
DECLARE_HANDLE(HICON);
DECLARE_HANDLE(HMENU);
DECLARE_HANDLE(HBRUSH);
DECLARE_HANDLE(HDC);
DECLARE_HANDLE(HGDIOBJ);
DECLARE_HANDLE(HFONT);
typedef HICON HCURSOR;
typedef HINSTANCE HMODULE;
typedef HANDLE HGLOBAL;
typedef HANDLE HLOCAL;
typedef int HFILE;
typedef HKEY *PHKEY;
typedef LONG LSTATUS;
typedef DWORD REGSAM;
typedef int (*FARPROC)(void);

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULL
#ifdef __cplusplus
#define NULL nullptr
#else
#define NULL ((void *)0)
#endif
#endif

#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu
/* ClearCommError caps its 64-bit queue counts at this value before narrowing them; otherwise
   0x100000001 would be reported as 1. */
#define MAXDWORD 0xFFFFFFFFu
#define MAXWORD 0xFFFFu
/* All bits set, not NULL: CreateFileA returns this on failure, so a test for NULL misses the
   error. */
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define HFILE_ERROR ((HFILE)-1)

#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
/* Takes bits 16 to 31 even of a 64-bit argument: 0x12345678 gives 0x1234. */
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
#define LOBYTE(w) ((BYTE)(((DWORD_PTR)(w)) & 0xff))
#define HIBYTE(w) ((BYTE)((((DWORD_PTR)(w)) >> 8) & 0xff))
#define MAKEWORD(a, b) ((WORD)(((BYTE)(a)) | ((WORD)((BYTE)(b))) << 8))
/* The low word comes first: MAKELONG(0x5678, 0x1234) is 0x12345678. The high word is widened to
   DWORD before the shift, so 0x8000 and above do not shift into an int's sign bit. */
#define MAKELONG(a, b) ((LONG)(((WORD)(a)) | ((DWORD)((WORD)(b))) << 16))
/* The DWORD cast stops sign extension on 64-bit hosts: a high word of 0x8000 gives 0x80000000, not
   0xFFFFFFFF80000000. */
#define MAKEWPARAM(l, h) ((WPARAM)(DWORD)MAKELONG(l, h))
#define MAKELPARAM(l, h) ((LPARAM)(DWORD)MAKELONG(l, h))
/* Carries a 16-bit id in the pointer itself, so test with IS_INTRESOURCE before reading it as
   text. NULL passes that test too, as id 0. */
#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCE MAKEINTRESOURCEA
#define IS_INTRESOURCE(p) ((((ULONG_PTR)(p)) >> 16) == 0)
#define UNREFERENCED_PARAMETER(p) (void)(p)

/* Error codes (GetLastError). */
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_BAD_FORMAT 11L
#define ERROR_INVALID_ACCESS 12L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NOT_READY 21L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_HANDLE_EOF 38L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_BAD_NETPATH 53L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_BUSY 170L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_MORE_DATA 234L
#define WAIT_TIMEOUT 258L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_NOT_OWNER 288L
#define ERROR_TOO_MANY_POSTS 298L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_INCOMPLETE 996L
/* Not a failure: finishStart returns FALSE with this code once an overlapped request is queued.
   The OVERLAPPED, and a read's buffer, must then stay valid until the request ends. */
#define ERROR_IO_PENDING 997L
#define ERROR_NOACCESS 998L
#define ERROR_CANTOPEN 1011L
#define ERROR_CANTREAD 1012L
#define ERROR_BADKEY 1010L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_INVALID_MENU_HANDLE 1401L
#define ERROR_CANNOT_FIND_WND_CLASS 1407L
#define ERROR_WINDOW_OF_OTHER_THREAD 1408L
#define ERROR_CLASS_ALREADY_EXISTS 1410L
#define ERROR_CLASS_DOES_NOT_EXIST 1411L
#define ERROR_CLASS_HAS_WINDOWS 1412L
#define ERROR_INVALID_THREAD_ID 1444L
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#define ERROR_TIMEOUT 1460L
#define ERROR_NOT_FOUND 1168L
#define ERROR_ABANDONED_WAIT_0 735L
#define ERROR_SEM_TIMEOUT 121L
#define ERROR_DEVICE_NOT_CONNECTED 1167L
#define ERROR_CONNECTION_REFUSED 1225L
#define ERROR_HOST_UNREACHABLE 1232L
#define ERROR_INVALID_USER_BUFFER 1784L
#define ERROR_NO_UNICODE_TRANSLATION 1113L

/* Security attributes: the platform keeps the inheritance flag only; the
 * descriptor is checked for sanity but access on POSIX follows the object kind. */
typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    /* CreateFileA ignores this structure and opens its device with O_CLOEXEC. */
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

/* Its address identifies a pending request, so it must not be moved or reused before completion;
   startOverlapped refuses one still in use with ERROR_INVALID_PARAMETER. */
typedef struct _OVERLAPPED {
    /* Holds STATUS_PENDING while the request runs. GetOverlappedResult then takes 0 as success and
       returns another value as the last error. */
    ULONG_PTR Internal;      /* status of the operation */
    ULONG_PTR InternalHigh;  /* bytes transferred */
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    /* May be NULL; otherwise startOverlapped resets it when the request is queued. */
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

/* A 64-bit count in two halves with only 4-byte alignment: combine them by shifting rather than
   casting the pointer to ULONGLONG *. */
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *LPFILETIME;

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT, *PPOINT, *LPPOINT;

/* By Win32 convention right and bottom lie just outside: left 10 and right 30 make a width of 20. */
typedef struct tagRECT {
    LONG left, top, right, bottom;
} RECT, *PRECT, *LPRECT;

#endif
