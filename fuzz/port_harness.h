// A port of the library on the fuzzer's thread whose line is a fake transport: the
// peer's bytes come from the fuzzer's input, what the port writes is kept (up to a bound)
// and checked, and the client window records the notifications.
#pragma once

#include <rkcom.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "rkcomi.h"
#include "server/registry.h"
#include "transport/transport.h"

namespace rkfuzz {

// Reads the fuzzer's input front to back; zeros once it is used up.
class Input {
public:
    Input(const uint8_t *data, size_t size) : p_(data), n_(size) {}
    uint8_t byte() {
        if (!n_) return 0;
        --n_;
        return *p_++;
    }
    const uint8_t *rest() const { return p_; }
    size_t left() const { return n_; }

private:
    const uint8_t *p_;
    size_t n_;
};

// Time as the port sees it: GetTickCount moves on when the harness says so, so that
// time-outs and idle checks happen without the fuzzer ever sleeping.
inline void advanceClock(DWORD ms) {
    static DWORD offset = 0;
    offset += ms;
    RkpSetTickOffset(offset);
}

// The line: hands out the peer's bytes as they "arrive", keeps what the port writes.
class FakeLine : public TRANSPORT {
public:
    static constexpr size_t kMaxKept = 1 << 16;

    FakeLine(COMSERVER *pcs, const uint8_t *peer, size_t size) : pcs_(pcs), peer_(peer), size_(size) {}

    // The next n bytes of the peer reach the input queue.
    void arrive(size_t n) { avail_ += std::min(n, size_ - pos_ - avail_); }
    bool exhausted() const { return pos_ + avail_ >= size_; }
    size_t unread() const { return avail_; }
    // Reads fail once `n` bytes have been read (a line that breaks down).
    void failAfter(size_t n) { failAt_ = n; }

    LONG Write(HANDLE, const void *data, DWORD cb) override {
        if (kept_ + cb <= kMaxKept) {
            const BYTE *b = static_cast<const BYTE *>(data);
            writes.emplace_back(b, b + cb);
            kept_ += cb;
        }
        return static_cast<LONG>(cb);
    }
    LONG Read(HANDLE, void *buf, DWORD cb) override {
        if (pos_ >= failAt_) return -1;
        size_t n = std::min<size_t>(cb, avail_);
        memcpy(buf, peer_ + pos_, n);
        pos_ += n;
        avail_ -= n;
        return static_cast<LONG>(n);
    }
    DWORD GetInQueue(const COMSTAT *) override { return static_cast<DWORD>(avail_); }
    WORD Open(const RkComLine *, WORD) override {
        pcs_->fOpen = TRUE;
        return 1;
    }
    WORD Close() override {
        pcs_->fOpen = FALSE;
        return 1;
    }
    // Nothing more arrives while a poll waits (the input is all there is); the wait
    // only lets the time pass.
    void WaitForInput(DWORD ms) override { advanceClock(ms); }

    std::vector<std::vector<BYTE>> writes;

private:
    COMSERVER *pcs_;
    const uint8_t *peer_;
    size_t size_, pos_ = 0, avail_ = 0, kept_ = 0, failAt_ = SIZE_MAX;
};

// Notifications that reached the client window.
inline std::vector<UINT> &notes() {
    static std::vector<UINT> v;
    return v;
}

inline LRESULT CALLBACK ClientProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg >= CSM_INITCOMM && msg <= CSM_USB_CHANGE && notes().size() < 4096) notes().push_back(msg);
    return DefWindowProcA(h, msg, w, l);
}

inline HWND clientWindow() {
    static HWND h = [] {
        WNDCLASSA wc{};
        wc.lpfnWndProc = ClientProc;
        wc.lpszClassName = "RkFuzzClient";
        RegisterClassA(&wc);
        return CreateWindowExA(0, "RkFuzzClient", "client", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    }();
    return h;
}

// Runs what was posted to the thread's windows (next blocks, time-outs, completions).
inline void pump() {
    MSG m;
    for (int i = 0; i < 100000 && PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE); ++i) DispatchMessageA(&m);
}

// One port with a fake line, opened, for one input.
class Port {
public:
    Port(const uint8_t *peer, size_t size, RKISCOMPLETEPROC isComplete) {
        notes().clear();
        ComServerParams params{clientWindow(), isComplete};
        hPort = CreateCommServerWindow(nullptr, &params);
        if (!hPort) abort();
        pcs = FindComServer(hPort);
        if (!pcs) abort();
        // The port's own serial transport was never opened: it goes without touching a line.
        delete pcs->pTransport;
        line = new FakeLine(pcs, peer, size);
        pcs->pTransport = line;
        line->Open(nullptr, 0);
    }
    ~Port() {
        checkFrames();
        DestroyWindow(hPort);  // closes the line and deletes the record with it
        pump();
    }
    Port(const Port &) = delete;
    Port &operator=(const Port &) = delete;

    // The receive watcher's announcement: the window runs the receive engine.
    void announce() {
        SendMessageA(hPort, CSM_RX_CHARS, 0, 0);
        pump();
    }

    bool framed = false;
    HWND hPort = nullptr;
    COMSERVER *pcs = nullptr;
    FakeLine *line = nullptr;

private:
    // Every write of the framed protocol is one whole frame.
    void checkFrames() const {
        if (!framed) return;
        for (const auto &w : line->writes) {
            if (w.size() < 2) abort();
            size_t want;
            if ((w[1] & 0xC0) == 0x80) want = 3;
            else if ((w[1] & 0xC0) == 0xC0) want = 2 + (w[1] & 0x3F);
            else want = w.size() >= 6 && w[5] <= 120 ? 8u + w[5] : 0;
            if (w.size() != want) abort();
        }
    }
};

}  // namespace rkfuzz
