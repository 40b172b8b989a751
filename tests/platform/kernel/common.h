// Helpers shared by the platform tests.
#pragma once

#include <windows.h>
#include <process.h>

#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kt {

inline double processCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

inline double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A platform thread running a std::function; returns its handle.
inline HANDLE startThread(std::function<DWORD()> fn, DWORD flags = 0, DWORD *tid = nullptr) {
    auto *p = new std::function<DWORD()>(std::move(fn));
    HANDLE h = CreateThread(
        nullptr, 0,
        [](LPVOID arg) -> DWORD {
            std::unique_ptr<std::function<DWORD()>> f(static_cast<std::function<DWORD()> *>(arg));
            return (*f)();
        },
        p, flags, tid);
    if (!h) delete p;
    return h;
}

// Waits until cond holds or the time is up, looking every few milliseconds.
inline bool eventually(const std::function<bool()> &cond, int ms = 3000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// Dispatches everything the calling thread has, for about ms milliseconds.
inline void pumpFor(DWORD ms) {
    DWORD start = GetTickCount();
    for (;;) {
        MSG m;
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
        DWORD spent = GetTickCount() - start;
        if (spent >= ms) return;
        MsgWaitForMultipleObjectsEx(0, nullptr, ms - spent, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
}

// A window class whose procedure forwards to a per-window std::function.
using Handler = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;
LRESULT CALLBACK handlerProc(HWND h, UINT m, WPARAM w, LPARAM l);
HWND makeWindow(Handler *handler, const char *title = "test");

}  // namespace kt
