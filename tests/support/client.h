// A host client window on the calling thread that records the library's notifications, and
// the message pump that serves it.
#pragma once

#include <rkcom.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

namespace rktest {

struct Note {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
};

// A host client window on the calling thread that records the library's notifications.
class Client {
public:
    Client() {
        WNDCLASSA wc{};
        wc.lpfnWndProc = &Client::proc;
        wc.lpszClassName = "RkTestClient";
        RegisterClassA(&wc);  // fails harmlessly when it exists
        hwnd_ = CreateWindowExA(0, "RkTestClient", "client", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        EXPECT_NE(hwnd_, nullptr);
        SetWindowLongPtrA(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~Client() { DestroyWindow(hwnd_); }
    HWND hwnd() const { return hwnd_; }
    std::vector<Note> notes() {
        std::lock_guard lk(m_);
        return notes_;
    }
    int count(UINT msg) {
        int n = 0;
        for (auto &x : notes()) n += x.msg == msg;
        return n;
    }
    void clear() {
        std::lock_guard lk(m_);
        notes_.clear();
    }
    // Dispatches this thread's messages until pred() holds or ms passed.
    static bool pump(int ms, const std::function<bool()> &pred) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            MSG m;
            while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&m);
                DispatchMessageA(&m);
            }
            if (pred()) return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) return false;
            MsgWaitForMultipleObjects(0, nullptr, FALSE, (DWORD)std::min<long long>(left, 50), QS_ALLINPUT);
        }
    }
    bool waitFor(UINT msg, int ms = 5000) {
        return pump(ms, [&] { return count(msg) > 0; });
    }

private:
    static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
        auto *self = reinterpret_cast<Client *>(GetWindowLongPtrA(h, GWLP_USERDATA));
        if (self && msg >= WM_USER) {
            std::lock_guard lk(self->m_);
            self->notes_.push_back({msg, w, l});
            return 0;
        }
        return DefWindowProcA(h, msg, w, l);
    }
    HWND hwnd_ = nullptr;
    std::mutex m_;
    std::vector<Note> notes_;
};

}  // namespace rktest
