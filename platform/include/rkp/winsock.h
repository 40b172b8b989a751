/* Winsock names on POSIX sockets: SOCKET is a file descriptor, setsockopt and the socket
 * constants are the system's own, closesocket closes. */
#ifndef RKP_WINSOCK_H
#define RKP_WINSOCK_H

#include "types.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

typedef UINT_PTR SOCKET;
#define INVALID_SOCKET ((SOCKET)(~0))
#define SOCKET_ERROR (-1)

typedef struct linger LINGER, *PLINGER, *LPLINGER;

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128
typedef struct WSAData {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char *lpVendorInfo;
} WSADATA, *LPWSADATA;

#define WSAEBADF 10009L
#define WSAEFAULT 10014L
#define WSAEINVAL 10022L
#define WSAENOTSOCK 10038L
#define WSAVERNOTSUPPORTED 10092L
#define WSANOTINITIALISED 10093L

RKP_BEGIN_DECLS

/* Versions 1.1 to 2.2; reference-counted like Winsock's. */
RKP_API int WINAPI WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
RKP_API int WINAPI WSACleanup(void);
RKP_API int WINAPI WSAGetLastError(void);
RKP_API void WINAPI WSASetLastError(int iError);
/* A connection socket that the HTTP client owns is reset (with the linger the caller set)
 * and left to the client to release; any other socket is closed. */
RKP_API int WINAPI closesocket(SOCKET s);

RKP_END_DECLS

#endif
