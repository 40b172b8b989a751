// Waits that keep the calling thread's messages flowing.
#include "host/rkuiext.h"
#include "server/server.h"

static WORD PumpUntilMessage(HWND hPort, HWND hSecond, WORD wMsg, DWORD timeOut) {
    DWORD start = GetTickCount();
    UINT last = WM_NULL;
    while (GetTickCount() - start < timeOut && last != wMsg) {
        MSG msg;
        BOOL got = PeekMessageA(&msg, hSecond, 0, 0, PM_REMOVE | PM_NOYIELD);
        if (!got && hSecond) got = PeekMessageA(&msg, hPort, 0, 0, PM_REMOVE | PM_NOYIELD);
        if (got) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
            last = msg.message;
            continue;
        }
        DWORD elapsed = GetTickCount() - start;
        if (elapsed < timeOut) MsgWaitForMultipleObjects(0, nullptr, FALSE, timeOut - elapsed, QS_ALLINPUT);
    }
    return GetTickCount() - start < timeOut ? 1 : 0;
}

WORD WINAPI WaitPelmiraMessageTimed(HWND hPort, HWND hSecond, WORD wMsg, DWORD dwTimeOut) {
    WORD r = PumpUntilMessage(hPort, hSecond, wMsg, dwTimeOut);
    if (!r) {
        FlushQueues(hPort);
        RkDebugOut2(1, "---TO---\n");
    }
    return r;
}

WORD WINAPI WaitPelmiraMessage(HWND hPort, HWND hSecond, WORD wMsg) {
    return WaitPelmiraMessageTimed(hPort, hSecond, wMsg, 5500);
}

DWORD WaitWithMessageLoop(HANDLE hObject, DWORD dwTimeOut) {
    DWORD result = WAIT_TIMEOUT;
    DWORD start = GetTickCount();
    // Under INFINITE a handle whose wait keeps failing would repeat forever; give up
    // after a number of failures in a row.
    int failures = 0;
    const int maxFailures = 50;
    for (;;) {
        DWORD now = GetTickCount();
        if (dwTimeOut != INFINITE && now - start >= dwTimeOut) break;
        DWORD wait = dwTimeOut == INFINITE ? INFINITE : start + dwTimeOut - now;
        result = MsgWaitForMultipleObjects(1, &hObject, FALSE, wait, QS_ALLINPUT);
        RkDebugOut("MsgWaitForMultipleObjects %08lx\n", result);
        if (result == WAIT_TIMEOUT || result == WAIT_OBJECT_0) break;
        if (result == WAIT_OBJECT_0 + 1) {
            failures = 0;
            MSG msg;
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
            result = WaitForSingleObject(hObject, 10);
            if (result == WAIT_OBJECT_0) break;
            continue;
        }
        RkDebugOut("GLE %08lx\n", GetLastError());
        if (dwTimeOut == INFINITE && ++failures >= maxFailures) break;
        Sleep(10);
    }
    return result;
}

DWORD Delay(DWORD ms) {
    Sleep(ms);
    return 1;
}
