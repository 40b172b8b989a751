// Shared pieces of the library's tests: a pseudo-terminal far end, a .reg file, the
// diagnostic capture, and a host client window with a message pump.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rkcom.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/rkuiext.h"

namespace rktest {

// The far end of a pseudo-terminal; the library opens the slave through a COM mapping.
class Pty {
public:
    // The slave cannot be opened until grantpt and unlockpt have run on the master, so both come
    // before its name is used. Raw mode lets bytes through unchanged: no echo, no CR/LF
    // translation and no waiting for a whole line, which binary frames would not survive.
    Pty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master_, 0);
        grantpt(master_);
        unlockpt(master_);
        slave_ = ptsname(master_);
        termios t{};
        tcgetattr(master_, &t);
        cfmakeraw(&t);
        tcsetattr(master_, TCSANOW, &t);
        // Keep the slave open ourselves so the master never sees a hang-up.
        hold_ = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~Pty() {
        if (hold_ >= 0) close(hold_);
        if (master_ >= 0) close(master_);
    }
    int fd() const { return master_; }
    const std::string &slave() const { return slave_; }
    // One system call has to take the whole string; a short write counts as a failure and is not
    // continued. ASSERT_EQ leaves this function but not the calling test, which goes on.
    void write(const std::string &s) { ASSERT_EQ(::write(master_, s.data(), s.size()), (ssize_t)s.size()); }
    void writeBytes(const std::vector<BYTE> &b) { ASSERT_EQ(::write(master_, b.data(), b.size()), (ssize_t)b.size()); }
    // Reads what arrives within ms (stops early once n bytes came).
    std::string read(size_t n, int ms) {
        std::string out;
        // The end time is fixed once and each poll gets what is left of it, so bytes trickling in
        // cannot stretch the call beyond ms.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (out.size() < n) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) break;
            char buf[512];
            // The cap at the bytes still wanted leaves anything beyond n in the terminal's queue
            // for the next call.
            ssize_t r = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
            if (r <= 0) break;
            out.append(buf, (size_t)r);
        }
        return out;
    }
    void closeMaster() {
        if (master_ >= 0) close(master_);
        // Resetting to -1 keeps the destructor from closing the same number again, when it may
        // already belong to another file.
        master_ = -1;
    }

private:
    int master_ = -1, hold_ = -1;
    std::string slave_;
};

// A temporary .reg file that the platform's registry reads.
class RegFile {
public:
    explicit RegFile(const std::string &body) {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/rkcom-test-XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/rkcom.reg";
        FILE *f = fopen(path_.c_str(), "w");
        fprintf(f, "Windows Registry Editor Version 5.00\r\n\r\n%s\r\n", body.c_str());
        fclose(f);
        // The file is closed, and so flushed, before the variable points to it and the registry is
        // reloaded; reloading earlier could show an incomplete file.
        setenv("RKCOM_REGISTRY", path_.c_str(), 1);
        RkpRegistryReload();
    }
    // The file goes before its directory, since rmdir takes only an empty one. The second reload
    // makes the registry drop this test's entries, so later tests do not inherit its ports.
    ~RegFile() {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
        setenv("RKCOM_REGISTRY", "/nonexistent/rkcom.reg", 1);
        RkpRegistryReload();
    }
    const std::string &path() const { return path_; }
    // Builds the body for the constructor: {5, "/dev/pts/3"} becomes the line "COM5"="/dev/pts/3"
    // under the Ports key. The numbers are those of the COM names, one higher than the wPort that
    // opens them.
    static std::string ports(const std::vector<std::pair<int, std::string>> &map) {
        std::string s = "[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom\\Ports]\r\n";
        for (auto &[n, dev] : map) s += "\"COM" + std::to_string(n) + "\"=\"" + dev + "\"\r\n";
        return s;
    }

private:
    std::string dir_, path_;
};

// Collects the exact diagnostic texts.
class LogCapture {
public:
    // The object's address is handed over as the callback's context, so the capture must be taken
    // back before the object goes; the destructor does that.
    LogCapture() { RkDebugSetCapture(&LogCapture::sink, this); }
    ~LogCapture() { RkDebugSetCapture(nullptr, nullptr); }
    // Returns a copy made under the lock, so has() and count() can walk it while other threads go
    // on logging.
    std::vector<std::string> lines() {
        std::lock_guard lk(m_);
        return lines_;
    }
    bool has(const std::string &text) {
        for (auto &l : lines())
            if (l == text) return true;
        return false;
    }
    int count(const std::string &text) {
        int n = 0;
        for (auto &l : lines()) n += l == text;
        return n;
    }

private:
    // Ports with a thread of their own log from that thread, hence the lock around the append.
    static void sink(void *ctx, int, const char *text) {
        auto *self = static_cast<LogCapture *>(ctx);
        std::lock_guard lk(self->m_);
        self->lines_.push_back(text);
    }
    std::mutex m_;
    std::vector<std::string> lines_;
};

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
        // Set only after creation, so messages sent while the window is being created find a null
        // pointer in proc and get the default handling.
        SetWindowLongPtrA(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    // Windows are destroyed by the thread that created them, so a Client must end on the thread it
    // was made on.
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
            // The queue is emptied before pred is asked, and this happens at least once even with
            // ms at 0. Messages of other windows on this thread are dispatched too, which keeps
            // ports created here running.
            while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&m);
                DispatchMessageA(&m);
            }
            if (pred()) return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) return false;
            // A wait lasts 50 ms at most, so a condition that changes without a message is still
            // noticed soon.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, (DWORD)std::min<long long>(left, 50), QS_ALLINPUT);
        }
    }
    bool waitFor(UINT msg, int ms = 5000) {
        return pump(ms, [&] { return count(msg) > 0; });
    }

private:
    static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
        auto *self = reinterpret_cast<Client *>(GetWindowLongPtrA(h, GWLP_USERDATA));
        // Messages from WM_USER upwards are recorded and answered with 0; lower ones, such as
        // those for creation and destruction, keep their default handling and stay out of notes().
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

// The port number counts from zero: 4 opens the port that the registry file calls COM5. The
// default type 2 is also what GetPhysComm gives for a fresh port.
inline RkComSettings Settings(WORD port, WORD baud = 8, WORD type = 2) {
    RkComSettings s;
    s.wPort = port;
    s.wBaudCode = baud;
    s.wDataBits = 1;
    s.wStopBits = 0;
    s.wParity = 2;
    s.wPhysComm = type;
    return s;
}

}  // namespace rktest
