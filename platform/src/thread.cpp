// Threads: creation, exit codes, cooperative suspension and priorities.
#include "kobj.h"

#include <errno.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <map>

namespace rkp {

void (*userThreadExitHook)(ThreadObj &t) = nullptr;

namespace {

// Thread ids are the platform's own, multiples of 4 as on Windows, never reused.
std::atomic<DWORD> nextTid{0x100};

struct ThreadMap {
    std::mutex lock;  // taken after engineLock() when both are needed
    std::map<DWORD, std::shared_ptr<ThreadObj>> live;
};
ThreadMap &threads() {
    static auto *m = new ThreadMap;
    return *m;
}

pid_t kernelTid() {
#ifdef SYS_gettid
    return pid_t(syscall(SYS_gettid));
#else
    return getpid();
#endif
}

// Win32 priorities to nice values; only a privileged process may go below 0.
int niceFor(int prio) {
    switch (prio) {
        case THREAD_PRIORITY_IDLE: return 19;
        case THREAD_PRIORITY_LOWEST: return 10;
        case THREAD_PRIORITY_BELOW_NORMAL: return 5;
        case THREAD_PRIORITY_ABOVE_NORMAL: return -5;
        case THREAD_PRIORITY_HIGHEST: return -10;
        case THREAD_PRIORITY_TIME_CRITICAL: return -20;
        default: return 0;
    }
}

// Priorities are relative to the nice value the process was started with.
int baseNice() {
    static const int base = [] {
        errno = 0;
        int n = getpriority(PRIO_PROCESS, 0);
        return errno ? 0 : n;
    }();
    return base;
}

[[maybe_unused]] const int baseNiceAtLoad = baseNice();  // before any thread changes its own

// The lowest nice value the OS refused to raise a thread to (none yet: INT_MIN). Without
// the privilege every boost would fail the same way, so the call is not repeated.
std::atomic<int> refusedNice{INT_MIN};

// t->prioLock held: brings the OS's value of thread t to the Win32 priority prio.
void applyPriority(ThreadObj &t, int prio) {
    int offset = niceFor(prio);
    if (t.ktid == 0 || offset == t.osNice) return;
    int nice = baseNice() + offset;
    nice = nice < -20 ? -20 : nice > 19 ? 19 : nice;
    bool raise = offset < t.osNice;
    if (raise && nice <= refusedNice.load(std::memory_order_relaxed)) return;
    int saved = errno;
    // Refused without privilege: the Win32 value is still kept and reported.
    if (setpriority(PRIO_PROCESS, id_t(t.ktid), nice) == 0) {
        t.osNice = offset;
    } else if (raise && (errno == EACCES || errno == EPERM)) {
        int seen = refusedNice.load(std::memory_order_relaxed);
        while (nice > seen && !refusedNice.compare_exchange_weak(seen, nice)) {
        }
    }
    errno = saved;
}

void threadEnded(ThreadObj &t);

// Readable after the thread's other thread-local objects are gone (trivially destructible).
thread_local bool tlsEnded = false;

struct Holder {
    std::shared_ptr<ThreadObj> t;
    ~Holder() {
        if (t) threadEnded(*t);
        tlsEnded = true;
    }
};
thread_local Holder tlsThread;

// Calls made after a thread's thread-local storage was torn down (a library's unload code
// at process exit runs then) act as one ended thread that lives as long as the process.
std::shared_ptr<ThreadObj> exitingThread() {
    static auto *keep = [] {
        auto t = std::make_shared<ThreadObj>();
        t->tid = nextTid.fetch_add(4);
        t->ktid = kernelTid();
        t->pendingExitCode = 0;
        return new std::shared_ptr<ThreadObj>(t);
    }();
    return *keep;
}

void registerThread(const std::shared_ptr<ThreadObj> &t) {
    std::lock_guard<std::mutex> g(threads().lock);
    threads().live[t->tid] = t;
}

void threadEnded(ThreadObj &t) {
    if (userThreadExitHook) userThreadExitHook(t);  // windows and queue of the thread
    std::lock_guard<std::mutex> g(engineLock());
    abandonMutexes(t);
    t.exitCode = t.pendingExitCode;
    t.exited = true;
    notifyWaiters(t);
    {
        std::lock_guard<std::mutex> g2(threads().lock);
        threads().live.erase(t.tid);
    }
}

struct Start {
    std::shared_ptr<ThreadObj> t;
    LPTHREAD_START_ROUTINE fn;
    LPVOID param;
};

void *threadMain(void *arg) {
    std::unique_ptr<Start> s(static_cast<Start *>(arg));
    tlsThread.t = s->t;
    ThreadObj &self = *s->t;
    {
        std::unique_lock<std::mutex> lk(engineLock());
        self.ktid = kernelTid();
        {
            std::lock_guard<std::mutex> pg(self.prioLock);
            applyPriority(self, self.priority);
        }
        parkIfSuspended(lk, self);  // CREATE_SUSPENDED: wait for ResumeThread
    }
    DWORD code = s->fn(s->param);
    self.pendingExitCode = code;
    return nullptr;  // the thread-local holder finishes the thread
}

}  // namespace

ThreadObj &currentThread() {
    // Almost every call of the platform asks: no reference count taken for it.
    if (!tlsEnded && tlsThread.t) return *tlsThread.t;
    return *currentThreadShared();
}

std::shared_ptr<ThreadObj> currentThreadShared() {
    if (tlsEnded) return exitingThread();
    if (!tlsThread.t) {
        auto t = std::make_shared<ThreadObj>();
        t->tid = nextTid.fetch_add(4);
        t->ktid = kernelTid();
        t->pendingExitCode = 0;
        registerThread(t);
        tlsThread.t = t;
    }
    return tlsThread.t;
}

std::shared_ptr<ThreadObj> findThread(DWORD tid) {
    if (!tlsEnded && tlsThread.t && tlsThread.t->tid == tid) return tlsThread.t;
    std::lock_guard<std::mutex> g(threads().lock);
    auto it = threads().live.find(tid);
    return it == threads().live.end() ? nullptr : it->second;
}

std::shared_ptr<ThreadObj> threadFromHandle(HANDLE h) {
    if (h == GetCurrentThread()) return currentThreadShared();
    return lookupAs<ThreadObj>(h, Kind::Thread);
}

void applyPendingPriority(ThreadObj &self) {
    if (!self.raisePending.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> g(self.prioLock);
    if (self.raisePending.exchange(false)) applyPriority(self, self.priority);
}

void parkIfSuspended(std::unique_lock<std::mutex> &lk, ThreadObj &self) {
    while (self.suspendCount > 0) self.parkCv.wait(lk);
}

}  // namespace rkp

using namespace rkp;

RKP_BEGIN_DECLS

RKP_API HANDLE WINAPI GetCurrentThread(void) { return (HANDLE)(LONG_PTR)-2; }
RKP_API HANDLE WINAPI GetCurrentProcess(void) { return (HANDLE)(LONG_PTR)-1; }
RKP_API DWORD WINAPI GetCurrentThreadId(void) { return currentThread().tid; }
RKP_API DWORD WINAPI GetCurrentProcessId(void) { return DWORD(getpid()); }

RKP_API DWORD WINAPI GetThreadId(HANDLE h) {
    auto t = threadFromHandle(h);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return t->tid;
}

RKP_API HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize,
                                   LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                   DWORD dwCreationFlags, LPDWORD lpThreadId) {
    if (!lpStartAddress) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    currentThread();  // the creator is known before its child
    auto t = std::make_shared<ThreadObj>();
    t->tid = nextTid.fetch_add(4);
    if (dwCreationFlags & CREATE_SUSPENDED) t->suspendCount = 1;
    HANDLE h = insertHandle(t);
    if (!h) return nullptr;
    registerThread(t);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (dwStackSize) {
        size_t sz = dwStackSize < size_t(PTHREAD_STACK_MIN) ? size_t(PTHREAD_STACK_MIN) : dwStackSize;
        sz = (sz + 0xFFFF) & ~size_t(0xFFFF);  // Windows rounds to 64 KiB as well
        pthread_attr_setstacksize(&attr, sz);
    }
    auto *s = new Start{t, lpStartAddress, lpParameter};
    pthread_t pt;
    int rc = pthread_create(&pt, &attr, threadMain, s);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete s;
        {
            std::lock_guard<std::mutex> g(threads().lock);
            threads().live.erase(t->tid);
        }
        CloseHandle(h);
        SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (lpThreadId) *lpThreadId = t->tid;
    return h;
}

RKP_API void WINAPI ExitThread(DWORD dwExitCode) {
    currentThread().pendingExitCode = dwExitCode;
    pthread_exit(nullptr);  // unwinds the stack; the thread-local holder finishes the thread
}

namespace {
struct BeginThreadEx {
    unsigned(__stdcall *fn)(void *);
    void *arg;
};
DWORD WINAPI beginThreadExTrampoline(LPVOID p) {
    std::unique_ptr<BeginThreadEx> b(static_cast<BeginThreadEx *>(p));
    auto fn = b->fn;
    void *arg = b->arg;
    b.reset();
    return fn(arg);
}
}  // namespace

RKP_API uintptr_t __cdecl _beginthreadex(void *security, unsigned stack_size,
                                         unsigned(__stdcall *start_address)(void *), void *arglist,
                                         unsigned initflag, unsigned *thrdaddr) {
    if (!start_address) {
        errno = EINVAL;
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto *b = new BeginThreadEx{start_address, arglist};
    DWORD tid = 0;
    HANDLE h = CreateThread(static_cast<LPSECURITY_ATTRIBUTES>(security), stack_size,
                            beginThreadExTrampoline, b, initflag, &tid);
    if (!h) {
        delete b;
        errno = EAGAIN;
        return 0;
    }
    if (thrdaddr) *thrdaddr = tid;
    return reinterpret_cast<uintptr_t>(h);
}

RKP_API void __cdecl _endthreadex(unsigned retval) { ExitThread(retval); }

RKP_API BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    auto t = threadFromHandle(hThread);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!lpExitCode) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(engineLock());
    *lpExitCode = t->exited ? t->exitCode : STILL_ACTIVE;
    return TRUE;
}

RKP_API void RkpSuspendPoint(void) {
    ThreadObj &self = currentThread();
    std::unique_lock<std::mutex> lk(engineLock());
    parkIfSuspended(lk, self);
}

// POSIX cannot stop a thread from outside. The count is raised at once, and the
// target does nothing more through the platform until it is resumed: a thread
// blocked in a wait does not come out of it (and takes no signal), and a running one
// parks at its next safe point: RkpSuspendPoint, a wait, Sleep, or a message call
// (SendNotifyMessage, PostMessage, SendMessage, PeekMessage...). As on Windows the
// call does not wait for the target to stop; code of the target's own that makes no
// platform call may run on until its next safe point.
RKP_API DWORD WINAPI SuspendThread(HANDLE hThread) {
    auto t = threadFromHandle(hThread);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return (DWORD)-1;
    }
    ThreadObj &self = currentThread();
    std::unique_lock<std::mutex> lk(engineLock());
    if (t->exited) {
        SetLastError(ERROR_ACCESS_DENIED);
        return (DWORD)-1;
    }
    DWORD prev = DWORD(t->suspendCount);
    if (t->suspendCount >= MAXIMUM_SUSPEND_COUNT) {
        SetLastError(ERROR_SIGNAL_REFUSED);
        return (DWORD)-1;
    }
    ++t->suspendCount;
    if (t.get() == &self) parkIfSuspended(lk, self);
    return prev;
}

RKP_API DWORD WINAPI ResumeThread(HANDLE hThread) {
    auto t = threadFromHandle(hThread);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return (DWORD)-1;
    }
    std::lock_guard<std::mutex> g(engineLock());
    // An ended thread still has its count, as on Windows: a caller that resumes until
    // the count is down is not sent into an endless loop by an error value.
    DWORD prev = DWORD(t->suspendCount);
    if (prev > 0 && --t->suspendCount == 0) {
        t->parkCv.notify_all();
        if (Waiter *w = t->currentWaiter) {
            // What the thread could not take while suspended it may take now.
            if (w->result == Waiter::kPending && trySatisfy(*w)) detachWaiter(*w);
            t->waitCv.notify_one();
        }
    }
    return prev;
}

RKP_API int WINAPI GetThreadPriority(HANDLE hThread) {
    auto t = threadFromHandle(hThread);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    return t->priority.load();
}

RKP_API BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority) {
    auto t = threadFromHandle(hThread);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    switch (nPriority) {
        case THREAD_PRIORITY_IDLE:
        case THREAD_PRIORITY_LOWEST:
        case THREAD_PRIORITY_BELOW_NORMAL:
        case THREAD_PRIORITY_NORMAL:
        case THREAD_PRIORITY_ABOVE_NORMAL:
        case THREAD_PRIORITY_HIGHEST:
        case THREAD_PRIORITY_TIME_CRITICAL:
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
    }
    if (t.get() == &currentThread()) {
        // The thread's own: a raise reaches the OS when the thread next blocks (a boost
        // undone before then costs nothing); a lowering at once.
        std::lock_guard<std::mutex> pg(t->prioLock);
        t->priority = nPriority;
        bool raise = niceFor(nPriority) < t->osNice;
        t->raisePending = raise;
        if (!raise) applyPriority(*t, nPriority);
        return TRUE;
    }
    std::lock_guard<std::mutex> g(engineLock());  // ktid and exited
    std::lock_guard<std::mutex> pg(t->prioLock);
    t->priority = nPriority;
    t->raisePending = false;
    if (!t->exited) applyPriority(*t, nPriority);
    return TRUE;
}

RKP_END_DECLS
