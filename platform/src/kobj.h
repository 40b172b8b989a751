// Kernel objects of the platform layer: threads, the wait engine, mutexes.
#pragma once

#include "internal.h"

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <string>

namespace rkp {

struct MsgQueue;
struct ThreadObj;

struct Waiter {
    ThreadObj *thread = nullptr;
    std::vector<Waitable *> objs;
    bool waitAll = false;
    DWORD result = kPending;
    static constexpr DWORD kPending = 0xFFFFFFFEu;
};

// A thread known to the platform: created by CreateThread, or any other thread on its
// first platform call. Its handle is signalled when the thread has ended.
struct ThreadObj : Waitable {
    ThreadObj() : Waitable(Kind::Thread) {}
    bool isSignaled(DWORD) const override { return exited; }

    DWORD tid = 0;
    pid_t ktid = 0;  // kernel thread id, 0 until the thread runs
    bool exited = false;
    DWORD exitCode = STILL_ACTIVE;
    DWORD pendingExitCode = 0;
    std::atomic<int> suspendCount{0};  // changed under engineLock(); read without it by fast paths
    std::atomic<int> priority{THREAD_PRIORITY_NORMAL};  // the Win32 value, as set
    // What the OS has: the nice offset applied, and a raise of the thread's own that waits
    // for its next blocking call. prioLock is taken after engineLock() when both are held.
    std::mutex prioLock;
    int osNice = 0;
    std::atomic<bool> raisePending{false};
    Waiter *currentWaiter = nullptr;
    // The thread's waits block on it. It lives with the thread object, so that a waker may
    // notify it after letting engineLock() go (a stray notify is a spurious wake-up).
    std::condition_variable waitCv;
    std::condition_variable parkCv;
    std::shared_ptr<MsgQueue> queue;  // created on first use of a message call
    std::vector<std::weak_ptr<Waitable>> ownedMutexes;
};

// The calling thread's object (created on first use). Safe with engineLock() held.
ThreadObj &currentThread();
std::shared_ptr<ThreadObj> currentThreadShared();
// A live thread by id, or null.
std::shared_ptr<ThreadObj> findThread(DWORD tid);
// A thread handle, the pseudo handle included.
std::shared_ptr<ThreadObj> threadFromHandle(HANDLE h);

// The calling thread is about to block: a raise of its own priority reaches the OS now.
void applyPendingPriority(ThreadObj &self);

// engineLock() held: parks the calling thread while its suspend count is nonzero.
void parkIfSuspended(std::unique_lock<std::mutex> &lk, ThreadObj &self);

// The wait engine on objects already resolved. Returns WAIT_OBJECT_0 + i,
// WAIT_ABANDONED_0 + i or WAIT_TIMEOUT. Takes engineLock() itself.
DWORD waitObjects(const std::vector<std::shared_ptr<Waitable>> &objs, bool waitAll, DWORD ms);
// engineLock() held: satisfies the waiter now when it can (used after a resume).
bool trySatisfy(Waiter &w);
void detachWaiter(Waiter &w);

// engineLock() held: waits on cv until woken or the deadline, then parks when the
// thread was suspended meanwhile.
void blockedWait(std::unique_lock<std::mutex> &lk, std::condition_variable &cv,
                 const std::chrono::steady_clock::time_point *deadline);

// While one of these is alive on a thread, the wakes notifyWaiters() finds are sent when it
// goes. Declared before engineLock() is taken, it lets the woken thread find the lock free
// rather than run into it while its waker still holds it (two more switches per wake).
class WakeAfterUnlock {
public:
    WakeAfterUnlock() : outer_(current) { current = this; }
    ~WakeAfterUnlock() {
        current = outer_;
        for (int i = 0; i < n_; ++i) threads_[i]->waitCv.notify_one();
    }
    WakeAfterUnlock(const WakeAfterUnlock &) = delete;
    WakeAfterUnlock &operator=(const WakeAfterUnlock &) = delete;
    // False when there is no room: the caller wakes the thread at once.
    static bool defer(ThreadObj &t) {
        WakeAfterUnlock *w = current;
        if (!w || w->n_ == kMax) return false;
        w->threads_[w->n_++] = std::static_pointer_cast<ThreadObj>(t.shared_from_this());
        return true;
    }

private:
    static constexpr int kMax = 4;
    static thread_local WakeAfterUnlock *current;
    WakeAfterUnlock *outer_;
    std::shared_ptr<ThreadObj> threads_[kMax];
    int n_ = 0;
};

// Mutex state shared by plain and machine-wide mutexes.
struct MutexObj : Waitable {
    MutexObj() : Waitable(Kind::Mutex) {}
    bool isSignaled(DWORD tid) const override;
    bool acquire(DWORD tid) override;
    // Process-level part of ownership (machine-wide mutexes); engineLock() held.
    virtual bool processReady() const { return true; }
    virtual void processTaken() {}
    virtual void processRelease(bool abandoned) { (void)abandoned; }
    // A wait that looked at this mutex is over; engineLock() held.
    virtual void waitOver() {}
    DWORD owner = 0;
    DWORD count = 0;
    bool abandoned = false;
};
// engineLock() held: the thread ends owning its mutexes.
void abandonMutexes(ThreadObj &t);

// Named objects: one namespace for events, mutexes and semaphores, keyed by name
// ("Global\\" kept for machine-wide names). engineLock() held.
std::map<std::string, std::weak_ptr<Waitable>> &namedObjects();
std::string normaliseName(const char *name, bool *global, DWORD *err);

// Machine-wide mutex ("Global\\" names); sets last error like CreateMutexA.
HANDLE createGlobalMutex(const std::string &name, BOOL initialOwner, bool openOnly);

// Thread-exit work of the window manager (queues and windows of the thread).
extern void (*userThreadExitHook)(ThreadObj &t);

}  // namespace rkp
