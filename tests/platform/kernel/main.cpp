// Test entry; also the child-process roles of the machine-wide mutex tests.
#include "common.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace kt {

LRESULT CALLBACK handlerProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_NCCREATE) {
        auto *cs = reinterpret_cast<CREATESTRUCTA *>(l);
        SetWindowLongPtrA(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto *handler = reinterpret_cast<Handler *>(GetWindowLongPtrA(h, GWLP_USERDATA));
    if (handler && *handler) return (*handler)(h, m, w, l);
    return DefWindowProcA(h, m, w, l);
}

HWND makeWindow(Handler *handler, const char *title) {
    static std::atomic<bool> registered{false};
    if (!registered.exchange(true)) {
        WNDCLASSA wc{};
        wc.lpfnWndProc = handlerProc;
        wc.lpszClassName = "KernelTestWindow";
        wc.style = CS_GLOBALCLASS;
        RegisterClassA(&wc);
    }
    return CreateWindowExA(0, "KernelTestWindow", title, WS_POPUP, CW_USEDEFAULT, CW_USEDEFAULT, 100, 100,
                           nullptr, nullptr, nullptr, handler);
}

}  // namespace kt

// Child role: "--mutex-child NAME": creates Global\NAME, reports the creation's last
// error, takes the mutex and reports it, then obeys one command on stdin:
// "release" (release, report, wait for "exit"), or "die" (end the process owning it).
static int mutexChild(const char *name) {
    std::string full = std::string("Global\\") + name;
    HANDLE h = CreateMutexA(nullptr, FALSE, full.c_str());
    printf("created %lu\n", (unsigned long)(h ? GetLastError() : 0xFFFFFFFFu));
    fflush(stdout);
    if (!h) return 2;
    DWORD r = WaitForSingleObject(h, 10000);
    printf("wait %lu\n", (unsigned long)r);
    fflush(stdout);
    char cmd[64];
    while (fgets(cmd, sizeof cmd, stdin)) {
        if (!strncmp(cmd, "release", 7)) {
            printf("release %d\n", ReleaseMutex(h));
            fflush(stdout);
        } else if (!strncmp(cmd, "die", 3)) {
            _exit(0);  // ends owning the mutex
        } else if (!strncmp(cmd, "exit", 4)) {
            CloseHandle(h);
            return 0;
        }
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 3 && !strcmp(argv[1], "--mutex-child")) return mutexChild(argv[2]);
    // The same as a process of another user (nobody), when started by root.
    if (argc == 4 && !strcmp(argv[1], "--mutex-child") && !strcmp(argv[3], "--as-nobody")) {
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 3;
        return mutexChild(argv[2]);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
