// Waits that keep the calling thread's messages flowing.
#include <rkcom.h>

#include "rkuiext.h"
#include "util/deadline.h"

// Dispatches messages of the two windows until one numbered wMsg has been dispatched as well. Only
// what PeekMessageA returns is compared, so a message delivered by SendMessage does not end the
// wait. The result is 0 whenever the limit has passed by the end.
static WORD PumpUntilMessage(HWND hPort, HWND hSecond, WORD wMsg, DWORD timeOut) {
    RkDeadline limit(timeOut);
    UINT last = WM_NULL;
    while (!limit.Passed() && last != wMsg) {
        MSG msg;
        BOOL got = PeekMessageA(&msg, hSecond, 0, 0, PM_REMOVE | PM_NOYIELD);
        // With hSecond null the first peek already covers all windows of the thread, so a second
        // one would add nothing.
        if (!got && hSecond) got = PeekMessageA(&msg, hPort, 0, 0, PM_REMOVE | PM_NOYIELD);
        if (got) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
            last = msg.message;
            continue;
        }
        // Sleeps until input arrives or the rest of the limit is used up, instead of spinning on
        // the peeks.
        if (DWORD left = limit.Left()) MsgWaitForMultipleObjects(0, nullptr, FALSE, left, QS_ALLINPUT);
    }
    return limit.Passed() ? 0 : 1;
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
    RkDeadline limit(dwTimeOut);
    // Under INFINITE a handle whose wait keeps failing would repeat forever; give up
    // after a number of failures in a row.
    int failures = 0;
    const int maxFailures = 50;
    for (;;) {
        if (dwTimeOut != INFINITE && limit.Passed()) break;
        DWORD wait = dwTimeOut == INFINITE ? INFINITE : limit.Left();
        result = MsgWaitForMultipleObjects(1, &hObject, FALSE, wait, QS_ALLINPUT);
        RkDebugOut("MsgWaitForMultipleObjects %08lx\n", result);
        if (result == WAIT_TIMEOUT || result == WAIT_OBJECT_0) break;
        // With one handle, WAIT_OBJECT_0 is the handle itself and WAIT_OBJECT_0 + 1 means that
        // messages are waiting.
        if (result == WAIT_OBJECT_0 + 1) {
            failures = 0;
            MSG msg;
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
            // Looks at the handle after each batch of messages, so that steady input cannot hide
            // its signal.
            result = WaitForSingleObject(hObject, 10);
            if (result == WAIT_OBJECT_0) break;
            continue;
        }
        RkDebugOut("GLE %08lx\n", GetLastError());
        // A finite limit ends the loop by itself, so only INFINITE needs the count; 50 failures
        // with 10 ms pauses take about half a second.
        if (dwTimeOut == INFINITE && ++failures >= maxFailures) break;
        Sleep(10);
    }
    return result;
}

DWORD Delay(DWORD ms) {
    Sleep(ms);
    return 1;
}
