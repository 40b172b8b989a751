// A host as the instrument applications write it: a client window, a message loop and
// the library's exported calls. Opens COM<n> (the port the first argument names) at every
// baud code, sends "PING\r" and waits for the instrument's answer each time.
//
//   serial_host 5        (COM5; on POSIX RKCOM_PORTS="COM5=/dev/ttyUSB0" names its device)
#include <rkcom.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int g_texts = 0;
static int g_lastLen = 0;

static BOOL CALLBACK IsComplete(HWND, WORD cb, LPBYTE buf) { return cb > 0 && buf[cb - 1] == '\r'; }

static LRESULT CALLBACK ClientProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == CSM_TEXT_DONE) {
        ++g_texts;
        g_lastLen = (int)wParam;
        return 0;
    }
    return DefWindowProcA(h, msg, wParam, lParam);
}

// Runs the message loop until a text message came or ms passed.
static bool WaitText(int before, DWORD ms) {
    DWORD start = GetTickCount();
    while (g_texts == before && GetTickCount() - start < ms) {
        MSG m;
        while (PeekMessageA(&m, NULL, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageA(&m);
        }
        if (g_texts != before) break;
        MsgWaitForMultipleObjects(0, NULL, FALSE, 50, QS_ALLINPUT);
    }
    return g_texts != before;
}

// Takes the port lock, says so, and holds it a while; g_released, written under the lock,
// tells whoever gets the lock next whether this thread had left it first.
static HWND g_port;
static HANDLE g_holding;
static int g_released = 0;
static DWORD WINAPI LockHolder(LPVOID) {
    RkEnterComSection(g_port);
    SetEvent(g_holding);
    Sleep(100);
    g_released = 1;
    RkLeaveComSection(g_port);
    return 0;
}

static int fail(const char *what) {
    printf("FAILED: %s\n", what);
    return 1;
}

int main(int argc, char **argv) {
    int com = argc > 1 ? atoi(argv[1]) : 1;
    if (com < 1 || com > 256) return fail("usage: serial_host COM-NUMBER");

    WNDCLASSA wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = ClientProc;
    wc.lpszClassName = "SerialHostClient";
    RegisterClassA(&wc);
    HWND client = CreateWindowExA(0, "SerialHostClient", "client", 0, 0, 0, 100, 100, NULL, NULL, NULL, NULL);
    if (!client) return fail("client window");

    // A port on this thread, and one whose window has a thread of its own.
    ComServerParams params = {client, IsComplete};
    HWND port = CreateCommServerWindow(NULL, &params);
    HWND port2 = NULL;
    HANDLE thread2 = NULL;
    if (!port || !RkCreateComWnd(&port2, &thread2) || !port2) return fail("create ports");
    printf("ports created\n");

    RkComSettings s;
    s.wPort = (WORD)(com - 1);
    s.wDataBits = 1;
    s.wStopBits = 0;
    s.wParity = 2;
    for (WORD baud = 0; baud <= 8; ++baud) {
        s.wBaudCode = baud;
        if (InitComm(port, &s, 1) != 0) return fail("InitComm");
        int before = g_texts;
        if (!RKLogTransmitFn(port, (const BYTE *)"PING\r", 5)) return fail("transmit");
        if (!WaitText(before, 20000)) return fail("no answer");
        BYTE answer[32] = {0};
        RKCopyReceipt(port, sizeof answer, answer);
        printf("baud code %u: answer %d bytes \"%.*s\"\n", baud, g_lastLen, g_lastLen - 1, (char *)answer);
        if (baud < 8 && ExitComm(port) != 1) return fail("ExitComm");
    }
    printf("flush %u\n", FlushQueues(port));
    printf("DTR %d RTS %d (a pseudo-terminal has no modem lines)\n", DoEscapeCommFunction(port, SETDTR),
           DoEscapeCommFunction(port, SETRTS));

    g_port = port;
    g_holding = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (!g_holding) return fail("event");
    DWORD tid;
    HANDLE t = CreateThread(NULL, 0, LockHolder, NULL, 0, &tid);
    if (!t || WaitForSingleObject(g_holding, 30000) != WAIT_OBJECT_0) return fail("lock thread");
    DWORD t0 = GetTickCount();
    RkEnterComSection(port);  // waits for the other thread
    DWORD waited = GetTickCount() - t0;
    int released = g_released;
    RkLeaveComSection(port);
    WaitForSingleObject(t, 30000);
    CloseHandle(t);
    CloseHandle(g_holding);
    printf("port lock waited %lu ms for the other thread\n", (unsigned long)waited);
    if (!released) return fail("port lock");

    if (ExitComm(port) != 1) return fail("final ExitComm");
    DestroyWindow(port);
    SendMessageA(port2, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(thread2, 30000) != WAIT_OBJECT_0) return fail("port thread did not end");
    CloseHandle(thread2);
    if (RkMapComPort((DWORD)(com - 1)) != NULL) return fail("a port is still registered");
    DestroyWindow(client);
    printf("ports destroyed, none left\n");
    return 0;
}
