// A second process for the tests: loads the library (its start-up reads the registry)
// and, when asked, opens a COM port and reports what InitComm answered.
#include <rkcom.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc >= 3 && strcmp(argv[1], "open") == 0) {
        HWND h = CreateCommServerWindow(nullptr, nullptr);
        RkComSettings s;
        s.wPort = (WORD)atoi(argv[2]);
        s.wBaudCode = 8;
        s.wDataBits = 1;
        s.wStopBits = 0;
        s.wParity = 2;
        WORD r = InitComm(h, &s, 1);
        printf("InitComm %u\n", r);
        ExitComm(h);
        DestroyWindow(h);
    }
    return 0;
}
