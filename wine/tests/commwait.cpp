// Checks the Wine prefix itself: COM1 (a pseudo-terminal) opened overlapped keeps a
// WaitCommEvent pending until bytes arrive and then completes it with EV_RXCHAR. Without the
// preloaded modem-line shim Wine ends the wait at once with ERROR_OPERATION_ABORTED.
#include "peer.h"
#include <cstring>

// The peer on COM2 drives the far end of COM1, so the state of each wait is known: pending before
// the peer sends, complete after. Three rounds share one handle, which also proves that a new wait
// can follow a completed one. The last two parts, ending a wait through the mask and writing
// towards the peer, need the line still open.
int main()
{
    using wt::check;
    wt::Peer peer;
    if (!check(peer.open("\\\\.\\COM2"), "control line COM2 opens"))
        return wt::summary();

    HANDLE h = CreateFileA("\\\\.\\COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (!check(h != INVALID_HANDLE_VALUE, "COM1 opens overlapped (error %lu)", GetLastError()))
        return wt::summary();
    // GetCommState fills the fields that are not set below, so SetCommState gets a whole DCB and
    // changes just speed, data bits, parity and stop bits.
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    GetCommState(h, &dcb);
    dcb.BaudRate = 9600; dcb.ByteSize = 8; dcb.Parity = NOPARITY; dcb.StopBits = ONESTOPBIT;
    check(SetCommState(h, &dcb), "SetCommState");
    // MAXDWORD followed by zeros makes a read return at once with whatever is already queued, even
    // nothing. The read in each round therefore has to come after the wait has reported bytes.
    COMMTIMEOUTS to = {MAXDWORD, 0, 0, 0, 0};
    SetCommTimeouts(h, &to);
    check(SetCommMask(h, EV_RXCHAR), "SetCommMask(EV_RXCHAR)");
    peer.drop();

    for (int round = 0; round < 3; round++) {
        // While the wait is pending the system still holds the addresses of ov and mask, so both
        // must outlive it; mask gets its value at completion, not when WaitCommEvent returns.
        OVERLAPPED ov = {};
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD mask = 0;
        BOOL done = WaitCommEvent(h, &mask, &ov);
        // The error is saved before check runs, since a later call could replace the thread's last
        // error.
        DWORD err = done ? 0 : GetLastError();
        check(!done && err == ERROR_IO_PENDING, "round %d: WaitCommEvent pending (done %d, error %lu)",
              round, done, err);
        DWORD w = WaitForSingleObject(ov.hEvent, 500);
        check(w == WAIT_TIMEOUT, "round %d: still pending after 500 ms with no bytes (wait %lu)", round, w);

        char text[16];
        std::snprintf(text, sizeof text, "ABC%d", round);
        check(peer.send(text), "round %d: peer sent %s", round, text);
        w = WaitForSingleObject(ov.hEvent, 5000);
        DWORD n = 0;
        // The result is fetched only once the event is signalled, so FALSE (do not block) is
        // enough. After a time-out ok stays false and the mask is not trusted.
        BOOL ok = w == WAIT_OBJECT_0 && GetOverlappedResult(h, &ov, &n, FALSE);
        check(ok && (mask & EV_RXCHAR), "round %d: wait completed with EV_RXCHAR (wait %lu, mask %lx, error %lu)",
              round, w, mask, ok ? 0 : GetLastError());

        char buf[32] = {};
        OVERLAPPED ro = {};
        ro.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD got = 0;
        // One byte less than the buffer is read, so the zeroed last byte still ends the string for
        // %s. The expected text is four bytes, "ABC0" to "ABC2".
        if (!ReadFile(h, buf, sizeof buf - 1, &got, &ro) && GetLastError() == ERROR_IO_PENDING)
            GetOverlappedResult(h, &ro, &got, TRUE);
        CloseHandle(ro.hEvent);
        check(got == std::strlen(text) && std::memcmp(buf, text, got) == 0, "round %d: read back '%s' (%lu bytes)",
              round, buf, got);
        CloseHandle(ov.hEvent);
    }

    // SetCommMask ends a pending wait.
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD mask = 0xdead;
    BOOL done = WaitCommEvent(h, &mask, &ov);
    if (!done && GetLastError() == ERROR_IO_PENDING) {
        // The wait is overlapped, so this same thread is free to change the mask while it is
        // pending.
        SetCommMask(h, 0);
        DWORD w = WaitForSingleObject(ov.hEvent, 5000);
        check(w == WAIT_OBJECT_0, "SetCommMask(0) ends the pending wait (wait %lu)", w);
    } else {
        check(false, "final WaitCommEvent pending");
    }
    CloseHandle(ov.hEvent);

    // Writes reach the far end.
    OVERLAPPED wo = {};
    wo.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    if (!WriteFile(h, "xyz", 3, &n, &wo) && GetLastError() == ERROR_IO_PENDING)
        GetOverlappedResult(h, &wo, &n, TRUE);
    CloseHandle(wo.hEvent);
    // The peer gives the received bytes as hex text: x, y and z are 78, 79 and 7a.
    check(peer.receive(3, 3000) == "78797a", "bytes written on COM1 reach the peer");
    CloseHandle(h);
    return wt::summary();
}
