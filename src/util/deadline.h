// A time limit on the 32-bit tick count for the polling loops and waits (the difference of
// two ticks is right across the wrap).
#pragma once

#include <windows.h>

class RkDeadline {
public:
    explicit RkDeadline(DWORD ms) : start_(GetTickCount()), ms_(ms) {}
    DWORD Elapsed() const { return GetTickCount() - start_; }
    bool Passed() const { return Elapsed() >= ms_; }
    // What is left of the limit, 0 once it has passed.
    DWORD Left() const {
        DWORD e = Elapsed();
        return e >= ms_ ? 0 : ms_ - e;
    }

private:
    DWORD start_;
    DWORD ms_;
};
