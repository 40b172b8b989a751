// Synchronous requests from worker threads: the port's window runs on a thread of its own
// (RkCreateComWnd), so the workers need no message loop; each request blocks its worker until
// the answer is in or the time-out has passed. The port lock makes each exchange exclusive.
// Speaks the framed protocol to an instrument at address pair 1,1 that echoes each request.
//
//   sync_worker 3        (COM3; on POSIX RKCOM_PORTS="COM3=/dev/ttyUSB0" names its device)
#include <rkcom.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static HWND g_port;
static const int kWorkers = 3, kRequests = 20;
static LONG g_answered = 0;

static DWORD WINAPI Worker(LPVOID param) {
    int id = (int)(INT_PTR)param;
    for (int i = 0; i < kRequests; ++i) {
        char request[64], answer[256];
        int n = snprintf(request, sizeof request, "worker %d request %d", id, i);
        RkEnterComSection(g_port);
        LONG got = RkSimpleDataGet2(g_port, 0, (const BYTE *)request, (DWORD)n, (LPBYTE)answer, sizeof answer, 3000,
                                    NULL, 0);
        DWORD why = got < 0 ? RkGetLastError(g_port) : 0;
        RkLeaveComSection(g_port);
        if (got != n || memcmp(answer, request, (size_t)n) != 0) {
            printf("FAILED: worker %d request %d: %ld bytes back, last error %lu\n", id, i, (long)got,
                   (unsigned long)why);
            continue;
        }
        InterlockedIncrement(&g_answered);
    }
    return 0;
}

int main(int argc, char **argv) {
    int com = argc > 1 ? atoi(argv[1]) : 1;
    if (com < 1 || com > 256) {
        printf("FAILED: usage: sync_worker COM-NUMBER\n");
        return 2;
    }
    HANDLE portThread = NULL;
    if (!RkCreateComWnd(&g_port, &portThread)) {
        printf("FAILED: RkCreateComWnd\n");
        return 1;
    }
    RkComSettings s;
    s.wPort = (WORD)(com - 1);
    s.wBaudCode = 8;  // 115200
    s.wDataBits = 1;
    s.wStopBits = 0;
    s.wParity = 2;
    s.wPhysComm = RKPHYS_SERIAL;
    // InitComm through the port window's message, so that it runs on the window's thread.
    if (SendMessageA(g_port, CSM_INITCOMM, 1, (LPARAM)&s) != 0) {
        printf("FAILED: COM%d does not open\n", com);
        return 1;
    }
    SetLogComm(g_port, 1, 0);    // framed protocol, CRC
    SetAdressPair(g_port, 1, 1);  // the instrument's address

    HANDLE workers[kWorkers];
    for (int i = 0; i < kWorkers; ++i) workers[i] = CreateThread(NULL, 0, Worker, (LPVOID)(INT_PTR)i, 0, NULL);
    WaitForMultipleObjects(kWorkers, workers, TRUE, INFINITE);
    for (int i = 0; i < kWorkers; ++i) CloseHandle(workers[i]);

    SendMessageA(g_port, CSM_EXITCOMM, 0, 0);
    SendMessageA(g_port, WM_CLOSE, 0, 0);  // ends the port's thread
    WaitForSingleObject(portThread, 5000);
    CloseHandle(portThread);
    printf("%ld of %d synchronous requests answered\n", (long)g_answered, kWorkers * kRequests);
    return g_answered == kWorkers * kRequests ? 0 : 1;
}
