// A second process for the USB tests, on the port lock that all processes share.
//   jusb_child [--as-nobody] requests N TAG   N requests "TAG-i", each answer checked
//   jusb_child [--as-nobody] hold             takes the port lock, says "held", waits
// The simulator (RKCOM_USBSIM) and the lock directory (RKCOM_MUTEX_DIR) come from the parent.
#include <rkcom.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

int main(int argc, char **argv) {
    // Unbuffered: what went wrong reaches the parent even if the sanitizer ends the process.
    setvbuf(stdout, nullptr, _IONBF, 0);
    int a = 1;
    if (a < argc && strcmp(argv[a], "--as-nobody") == 0) {
        ++a;
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            printf("setuid failed\n");
            return 3;
        }
    }
    if (a >= argc) return 2;
    HWND h = CreateCommServerWindow(nullptr, nullptr);
    RkComSettings s;
    s.dwSize = 16;
    s.wPhysComm = RKPHYS_JUSB;
    s.wDataBits = 0;
    s.wStopBits = 0;
    if (InitComm(h, &s, 1) != 1) {
        printf("open failed\n");
        return 1;
    }
    if (strcmp(argv[a], "hold") == 0) {
        RkEnterComSection(h);
        printf("held\n");
        fflush(stdout);
        for (;;) pause();
    }
    if (strcmp(argv[a], "requests") == 0 && a + 2 < argc) {
        int n = atoi(argv[a + 1]);
        std::string tag = argv[a + 2];
        for (int i = 0; i < n; ++i) {
            std::string req = tag + "-" + std::to_string(i);
            char ans[64] = {};
            // A generous bound: a request may wait for the other process's whole exchange.
            LONG got = RkSimpleDataGet2(h, 0, (const BYTE *)req.data(), DWORD(req.size()), (BYTE *)ans, sizeof ans,
                                        30000, nullptr, 0);
            if (got != LONG(req.size()) || req != std::string(ans, size_t(got))) {
                printf("bad %d got %ld\n", i, (long)got);
                return 1;
            }
        }
        printf("ok %d\n", n);
        DestroyWindow(h);
        return 0;
    }
    return 2;
}
