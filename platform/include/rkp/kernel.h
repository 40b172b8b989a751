/* Kernel services: handles, waits, events, mutexes, semaphores, critical sections,
 * threads, tick count, last error, interlocked operations, global memory, modules
 * and debugger output. */
#ifndef RKP_KERNEL_H
#define RKP_KERNEL_H

#include "types.h"

/* Error codes not in the base set. */
#ifndef ERROR_SIGNAL_REFUSED
#define ERROR_SIGNAL_REFUSED 156L
#endif
#ifndef ERROR_NOT_LOCKED
#define ERROR_NOT_LOCKED 158L
#endif
#ifndef ERROR_FILENAME_EXCED_RANGE
#define ERROR_FILENAME_EXCED_RANGE 206L
#endif
#ifndef ERROR_NOT_ENOUGH_QUOTA
#define ERROR_NOT_ENOUGH_QUOTA 1816L
#endif
#ifndef ERROR_INVALID_ORDINAL
#define ERROR_INVALID_ORDINAL 182L
#endif

/* Waits. */
#define WAIT_OBJECT_0 0x00000000u
/* In a wait on several handles the handle's index is added to the base, so 0x82 means an abandoned
   mutex at index 2. Such a wait still grants ownership, but the data the mutex guards may be half
   updated. */
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_IO_COMPLETION 0x000000C0u
#define WAIT_FAILED 0xFFFFFFFFu
/* The limit keeps result ranges apart: indexes 0 to 63 give 0x00 to 0x3F when signaled and 0x80 to
   0xBF when abandoned, just below WAIT_IO_COMPLETION. */
#define MAXIMUM_WAIT_OBJECTS 64
#define STATUS_WAIT_0 ((DWORD)0x00000000L)
#define STATUS_ABANDONED_WAIT_0 ((DWORD)0x00000080L)
/* comm.h defines the same macro under a guard. The two definitions must stay identical token for
   token, or including comm.h before this header causes a conflicting redefinition. */
#define STATUS_PENDING ((DWORD)0x00000103L)
/* The same number as STATUS_PENDING, 0x103. A thread that ends with exit code 259 cannot be told
   from a running one by its code; waiting on its handle can tell. */
#define STILL_ACTIVE 259

/* Access rights (kept for the signatures; access on POSIX follows the object). */
#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)
#define MUTEX_MODIFY_STATE 0x0001
#define MUTEX_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1)
#define SEMAPHORE_MODIFY_STATE 0x0002
#define SEMAPHORE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)

/* Threads. */
#define CREATE_SUSPENDED 0x00000004
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000
#define MAXIMUM_SUSPEND_COUNT 0x7F
#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
/* Lies far outside the priority range, since negative values such as -1 are valid priorities and
   could not signal failure. */
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

typedef DWORD(WINAPI *PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

/* Global memory. */
#define GMEM_FIXED 0x0000
#define GMEM_MOVEABLE 0x0002
#define GMEM_NOCOMPACT 0x0010
#define GMEM_NODISCARD 0x0020
#define GMEM_ZEROINIT 0x0040
#define GMEM_MODIFY 0x0080
#define GMEM_DISCARDABLE 0x0100
#define GMEM_SHARE 0x2000
#define GMEM_DDESHARE 0x2000
#define GMEM_INVALID_HANDLE 0x8000
/* GHND is 0x42 and GPTR is 0x40. Moveable memory is reached through GlobalLock, whereas fixed
   memory's handle is itself the pointer. */
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)
/* Masks the lock count out of a GlobalFlags result. The allocation flags GMEM_MOVEABLE and
   GMEM_ZEROINIT share these low bits, so they cannot be tested in that result. */
#define GMEM_LOCKCOUNT 0x00FF

/* Critical sections. The layout follows Windows; the platform keeps its own state
 * behind LockSemaphore. OwningThread holds the owner's thread id. */
typedef struct _RTL_CRITICAL_SECTION {
    PVOID DebugInfo;
    LONG LockCount;
    LONG RecursionCount;
    /* An id kept in a handle-typed field: compare it with a thread id, and do not wait on it or
       close it. */
    HANDLE OwningThread;
    HANDLE LockSemaphore;
    ULONG_PTR SpinCount;
} RTL_CRITICAL_SECTION, *PRTL_CRITICAL_SECTION, CRITICAL_SECTION, *PCRITICAL_SECTION,
    *LPCRITICAL_SECTION;

RKP_BEGIN_DECLS

/* Last error (per thread). */
RKP_API DWORD WINAPI GetLastError(void);
/* Since the value belongs to the calling thread, another thread cannot overwrite it, but a later
   call in the same thread can; read it before doing anything else. */
RKP_API void WINAPI SetLastError(DWORD dwErrCode);

/* Handles and waits. */
RKP_API BOOL WINAPI CloseHandle(HANDLE hObject);
RKP_API DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
RKP_API DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll,
                                            DWORD dwMilliseconds);

/* Events. */
RKP_API HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                   BOOL bInitialState, LPCSTR lpName);
RKP_API HANDLE WINAPI OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
RKP_API BOOL WINAPI SetEvent(HANDLE hEvent);
RKP_API BOOL WINAPI ResetEvent(HANDLE hEvent);
/* Wakes only threads waiting at that moment and leaves the event reset, so a thread about to wait
   misses the pulse. SetEvent has no such gap. */
RKP_API BOOL WINAPI PulseEvent(HANDLE hEvent);

/* Mutexes. Plain (and "Local\\") names are shared inside the process; "Global\\"
 * names by every process and user of the machine, through lock files in
 * /dev/shm/rkcom-mutex (or /tmp/rkcom-mutex; the environment variable
 * RKCOM_MUTEX_DIR names another directory). Names are case-sensitive. */
RKP_API HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                                   LPCSTR lpName);
RKP_API HANDLE WINAPI OpenMutexA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
/* Ownership is recursive and belongs to a thread: the owner releases once for each successful
   wait, and also once for an initial ownership. */
RKP_API BOOL WINAPI ReleaseMutex(HANDLE hMutex);

/* Semaphores. */
RKP_API HANDLE WINAPI CreateSemaphoreA(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes,
                                       LONG lInitialCount, LONG lMaximumCount, LPCSTR lpName);
/* A release that would push the count past its maximum fails and leaves the count unchanged. */
RKP_API BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount,
                                     LPLONG lpPreviousCount);

/* Critical sections (recursive). */
RKP_API void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
RKP_API BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection,
                                                          DWORD dwSpinCount);
RKP_API void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
RKP_API BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
RKP_API void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
RKP_API void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

/* Threads. */
RKP_API HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                   LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                   DWORD dwCreationFlags, LPDWORD lpThreadId);
RKP_API __attribute__((noreturn)) void WINAPI ExitThread(DWORD dwExitCode);
RKP_API BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
RKP_API HANDLE WINAPI GetCurrentThread(void);
RKP_API DWORD WINAPI GetCurrentThreadId(void);
RKP_API DWORD WINAPI GetThreadId(HANDLE Thread);
RKP_API HANDLE WINAPI GetCurrentProcess(void);
RKP_API DWORD WINAPI GetCurrentProcessId(void);
RKP_API DWORD WINAPI SuspendThread(HANDLE hThread);
/* Returns the count before the call, as SuspendThread does: after two suspensions the first resume
   returns 2 and the thread stays parked, the second returns 1 and lets it run. */
RKP_API DWORD WINAPI ResumeThread(HANDLE hThread);
RKP_API int WINAPI GetThreadPriority(HANDLE hThread);
RKP_API BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority);

/* Time. */
RKP_API DWORD WINAPI GetTickCount(void);
RKP_API ULONGLONG WINAPI GetTickCount64(void);
RKP_API void WINAPI Sleep(DWORD dwMilliseconds);

/* Global memory. */
RKP_API HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
/* On failure the result is NULL and the old block stays allocated, so keep the old handle until
   the result is checked. */
RKP_API HGLOBAL WINAPI GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags);
RKP_API LPVOID WINAPI GlobalLock(HGLOBAL hMem);
RKP_API BOOL WINAPI GlobalUnlock(HGLOBAL hMem);
/* Success is NULL; a failed call returns the handle it was given. */
RKP_API HGLOBAL WINAPI GlobalFree(HGLOBAL hMem);
RKP_API SIZE_T WINAPI GlobalSize(HGLOBAL hMem);
RKP_API HGLOBAL WINAPI GlobalHandle(LPCVOID pMem);
RKP_API UINT WINAPI GlobalFlags(HGLOBAL hMem);

/* Modules. LoadLibraryA opens shared objects with dlopen; a name ending in ".dll" that
 * dlopen cannot find is tried as "lib<name>.so" and "<name>.so". */
RKP_API HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName);
RKP_API HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName);
RKP_API FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
RKP_API BOOL WINAPI FreeLibrary(HMODULE hLibModule);
RKP_API DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);

/* Debugger output. */
RKP_API void WINAPI OutputDebugStringA(LPCSTR lpOutputString);
RKP_API void WINAPI OutputDebugStringW(LPCWSTR lpOutputString);

RKP_END_DECLS

/* _beginthreadex and _endthreadex (process.h). */
RKP_BEGIN_DECLS
RKP_API uintptr_t __cdecl _beginthreadex(void *security, unsigned stack_size,
                                         unsigned(__stdcall *start_address)(void *), void *arglist,
                                         unsigned initflag, unsigned *thrdaddr);
/* Ends the calling thread without closing the handle _beginthreadex returned; that remains the
   creator's to close. */
RKP_API __attribute__((noreturn)) void __cdecl _endthreadex(unsigned retval);
RKP_END_DECLS

/* Interlocked operations (full barriers, as on Windows). */
static inline LONG InterlockedIncrement(LONG volatile *p) {
    /* Returns the new value, not the old one. */
    return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}
/* Also returns the new value, so when several threads drop references, exactly one sees 0 and can
   free the object. Rereading *p afterwards would lose that guarantee. */
static inline LONG InterlockedDecrement(LONG volatile *p) {
    return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}
static inline LONG InterlockedExchange(LONG volatile *p, LONG v) {
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
/* Returns the value before the addition, unlike InterlockedIncrement: adding 5 to 10 stores 15 and
   returns 10. */
static inline LONG InterlockedExchangeAdd(LONG volatile *p, LONG v) {
    return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
static inline LONG InterlockedCompareExchange(LONG volatile *p, LONG exchange, LONG comparand) {
    /* On a mismatch the builtin writes the current value into comparand; on a match comparand
       already equals it. Either way comparand ends as the old value. With *p at 5, comparand 5 and
       exchange 9 store 9 and return 5; comparand 4 stores nothing and also returns 5. The fourth
       argument, 0, asks for the strong form, which does not fail spuriously. */
    __atomic_compare_exchange_n(p, &comparand, exchange, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
static inline PVOID InterlockedExchangePointer(PVOID volatile *p, PVOID v) {
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
/* The swap took place exactly when the result equals the comparand passed in. Equality covers only
   the pointer value, so a pointer that changed and came back in between goes unnoticed. */
static inline PVOID InterlockedCompareExchangePointer(PVOID volatile *p, PVOID exchange,
                                                      PVOID comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

#endif
