// A critical section with a scoped guard; the library's own locks use these so that
// both builds share them.
#pragma once

#include <windows.h>

class RkLock {
public:
    RkLock() { InitializeCriticalSection(&cs_); }
    ~RkLock() { DeleteCriticalSection(&cs_); }
    RkLock(const RkLock &) = delete;
    RkLock &operator=(const RkLock &) = delete;
    CRITICAL_SECTION *get() { return &cs_; }

private:
    CRITICAL_SECTION cs_;
};

class RkGuard {
public:
    explicit RkGuard(CRITICAL_SECTION *cs) : cs_(cs) { EnterCriticalSection(cs_); }
    explicit RkGuard(RkLock &l) : RkGuard(l.get()) {}
    ~RkGuard() { LeaveCriticalSection(cs_); }
    RkGuard(const RkGuard &) = delete;
    RkGuard &operator=(const RkGuard &) = delete;

private:
    CRITICAL_SECTION *cs_;
};
