// Winsock start-up and socket closing on POSIX sockets.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include <windows.h>

#include "inet_sockets.h"

namespace {
// Counts successful WSAStartup calls not yet matched by WSACleanup; closesocket refuses to work
// while it is zero.
std::atomic<int> g_started{0};
}

RKP_API int WINAPI WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
    BYTE major = LOBYTE(wVersionRequested), minor = HIBYTE(wVersionRequested);
    if (!lpWSAData) return WSAEFAULT;
    memset(lpWSAData, 0, sizeof *lpWSAData);
    lpWSAData->wHighVersion = MAKEWORD(2, 2);
    // Winsock answers the highest version it has up to the one asked for.
    if (major < 1 || (major == 1 && minor < 1)) {
        // A refused request still reports 2.2 but leaves g_started alone, so it needs no matching
        // WSACleanup.
        lpWSAData->wVersion = MAKEWORD(2, 2);
        return WSAVERNOTSUPPORTED;
    }
    // Asking for 2.5 gives 2.2, 2.0 stays 2.0, and 1.1 is echoed back as 1.1.
    lpWSAData->wVersion = major >= 2 ? MAKEWORD(2, minor > 2 ? 2 : minor) : wVersionRequested;
    strcpy(lpWSAData->szDescription, "POSIX sockets");
    strcpy(lpWSAData->szSystemStatus, "Running");
    g_started.fetch_add(1);
    return 0;
}

RKP_API int WINAPI WSACleanup(void) {
    int n = g_started.load();
    // A failed exchange reloads n, so the loop rechecks it and concurrent cleanups cannot push the
    // count below zero.
    while (n > 0 && !g_started.compare_exchange_weak(n, n - 1)) {}
    if (n <= 0) {
        WSASetLastError(WSANOTINITIALISED);
        return SOCKET_ERROR;
    }
    return 0;
}

// Shares its storage with GetLastError, so a later SetLastError on the same thread replaces the
// socket error.
RKP_API int WINAPI WSAGetLastError(void) { return static_cast<int>(GetLastError()); }
RKP_API void WINAPI WSASetLastError(int iError) { SetLastError(static_cast<DWORD>(iError)); }

RKP_API int WINAPI closesocket(SOCKET s) {
    if (g_started.load() <= 0) {
        WSASetLastError(WSANOTINITIALISED);
        return SOCKET_ERROR;
    }
    // The upper bound keeps the cast to int from changing the value.
    if (s == INVALID_SOCKET || s > 0x7FFFFFFF) {
        WSASetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    int fd = static_cast<int>(s);
    if (rkp::inetSocketReset(fd)) return 0;
    int type = 0;
    socklen_t len = sizeof type;
    // Asking for SO_TYPE proves that fd is a socket, so a plain file descriptor gets WSAENOTSOCK
    // or WSAEINVAL instead of being closed; the type itself is not used.
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
        WSASetLastError(errno == EBADF ? WSAENOTSOCK : WSAEINVAL);
        return SOCKET_ERROR;
    }
    if (close(fd) != 0) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    return 0;
}
