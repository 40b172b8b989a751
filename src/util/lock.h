// A critical section with a scoped guard; the library's own locks use these so that
// both builds share them. Clang checks their use (-Wthread-safety) where it compiles.
#pragma once

#include <windows.h>

#if defined(__clang__)
#define RK_TSA(x) __attribute__((x))
#else
#define RK_TSA(x)
#endif
#define RK_GUARDED_BY(l) RK_TSA(guarded_by(l))

class RK_TSA(capability("mutex")) RkLock {
public:
    RkLock() { InitializeCriticalSection(&cs_); }
    ~RkLock() { DeleteCriticalSection(&cs_); }
    RkLock(const RkLock &) = delete;
    RkLock &operator=(const RkLock &) = delete;
    void Enter() RK_TSA(acquire_capability()) { EnterCriticalSection(&cs_); }
    void Leave() RK_TSA(release_capability()) { LeaveCriticalSection(&cs_); }
    CRITICAL_SECTION *get() RK_TSA(lock_returned(this)) { return &cs_; }

private:
    CRITICAL_SECTION cs_;
};

// Scoped hold of an RkLock or of a plain critical section. Only the RkLock form is known to
// Clang's analysis; plain critical sections are not capabilities.
class RK_TSA(scoped_lockable) RkGuard {
public:
    explicit RkGuard(CRITICAL_SECTION *cs) RK_TSA(no_thread_safety_analysis) : cs_(cs) { EnterCriticalSection(cs_); }
    explicit RkGuard(RkLock &l) RK_TSA(acquire_capability(l)) : cs_(l.get()) { EnterCriticalSection(cs_); }
    ~RkGuard() RK_TSA(release_capability()) RK_TSA(no_thread_safety_analysis) { LeaveCriticalSection(cs_); }
    RkGuard(const RkGuard &) = delete;
    RkGuard &operator=(const RkGuard &) = delete;

private:
    CRITICAL_SECTION *cs_;
};
