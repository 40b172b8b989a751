// A critical section with a scoped guard; the library's own locks use these so that both
// builds share them. Clang's thread-safety analysis checks their use: the locks are
// capabilities, the fields they guard say so (RK_GUARDED_BY), and so do the functions that
// run with one held (RK_REQUIRES). Every clang build compiles with -Wthread-safety as an
// error (./rk locks, ./rk fuzz); other compilers see no attributes.
#pragma once

#include <windows.h>

#include <assert.h>

#if defined(__clang__)
#define RK_TSA(x) __attribute__((x))
#else
#define RK_TSA(x)
#endif
#define RK_GUARDED_BY(l) RK_TSA(guarded_by(l))
#define RK_PT_GUARDED_BY(l) RK_TSA(pt_guarded_by(l))
#define RK_REQUIRES(...) RK_TSA(requires_capability(__VA_ARGS__))
#define RK_ACQUIRE(...) RK_TSA(acquire_capability(__VA_ARGS__))
#define RK_RELEASE(...) RK_TSA(release_capability(__VA_ARGS__))
#define RK_TRY_ACQUIRE(...) RK_TSA(try_acquire_capability(__VA_ARGS__))
#define RK_EXCLUDES(...) RK_TSA(locks_excluded(__VA_ARGS__))
// For the few places whose locking the analysis cannot follow; each says why.
#define RK_NO_TSA RK_TSA(no_thread_safety_analysis)

class RK_TSA(capability("mutex")) RkLock {
public:
    RkLock() { InitializeCriticalSection(&cs_); }
    ~RkLock() { DeleteCriticalSection(&cs_); }
    RkLock(const RkLock &) = delete;
    RkLock &operator=(const RkLock &) = delete;
    void Enter() RK_TSA(acquire_capability()) { EnterCriticalSection(&cs_); }
    void Leave() RK_TSA(release_capability()) { LeaveCriticalSection(&cs_); }
    bool TryEnter() RK_TSA(try_acquire_capability(true)) { return TryEnterCriticalSection(&cs_) != FALSE; }
    // Whether the calling thread holds it.
    bool Held() const { return reinterpret_cast<ULONG_PTR>(cs_.OwningThread) == GetCurrentThreadId(); }
    // Tells the analysis that the lock is held where it cannot see it taken (a function
    // reached through a pointer); checked at run time in debug builds.
    void AssertHeld() const RK_TSA(assert_capability(this)) { assert(Held()); }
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
