// Internal interface shared by the parts of the platform layer.
#pragma once

#include <windows.h>

#include <memory>
#include <mutex>
#include <vector>

namespace rkp {

enum class Kind { Event, Mutex, Semaphore, Thread, Comm, File, Other };

// A kernel object behind a HANDLE. The handle table keeps one reference per open
// handle; onClose() runs when a handle to it is closed, before that reference drops.
struct Object : std::enable_shared_from_this<Object> {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    virtual void onClose() {}
    const Kind kind;
};

struct Waiter;

// Objects a thread can wait for. Their signal state is read and changed only with
// engineLock() held; after a change that may satisfy a wait, call notifyWaiters().
struct Waitable : Object {
    using Object::Object;
    // Would a wait by thread tid be satisfied now?
    virtual bool isSignaled(DWORD tid) const = 0;
    // Consume the signal for thread tid (auto-reset, mutex ownership).
    // Returns true when the object was an abandoned mutex.
    virtual bool acquire(DWORD tid) { (void)tid; return false; }
    std::vector<Waiter *> waiters;
};

std::mutex &engineLock();
void notifyWaiters(Waitable &w);  // engineLock() held

// Handle table. insertHandle returns NULL (last error ERROR_NOT_ENOUGH_MEMORY) when full.
HANDLE insertHandle(std::shared_ptr<Object> obj);
std::shared_ptr<Object> lookupHandle(HANDLE h);  // null for unknown or closed handles

template <class T>
std::shared_ptr<T> lookupAs(HANDLE h, Kind k) {
    auto o = lookupHandle(h);
    if (!o || o->kind != k) return nullptr;
    return std::static_pointer_cast<T>(o);
}

// One wait engine for WaitForSingleObject, WaitForMultipleObjects and
// MsgWaitForMultipleObjects. `extra`, when given, takes part as the object after the
// handles (the calling thread's message queue).
DWORD waitCore(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD ms,
               const std::shared_ptr<Waitable> &extra);

// Reported once per process through OutputDebugStringA.
void debugOnce(const char *key, const char *text);

// COM port n was named on a line of the registry file that was left out: it has no device.
bool registryPortLost(unsigned n);

}  // namespace rkp
