/* The WinInet HTTP client subset (synchronous use only): a session, its connections and
 * their requests form a handle tree; closing a handle closes everything below it. Failures
 * return NULL or FALSE with the reason in GetLastError. Built on libcurl. */
#ifndef RKP_WININET_H
#define RKP_WININET_H

#include "types.h"

typedef LPVOID HINTERNET;
typedef HINTERNET *LPHINTERNET;
typedef WORD INTERNET_PORT;

#define INTERNET_OPEN_TYPE_PRECONFIG 0
#define INTERNET_OPEN_TYPE_DIRECT 1
#define INTERNET_OPEN_TYPE_PROXY 3

#define INTERNET_INVALID_PORT_NUMBER 0
#define INTERNET_DEFAULT_HTTP_PORT 80
#define INTERNET_SERVICE_HTTP 3

#define INTERNET_FLAG_RELOAD 0x80000000u
#define INTERNET_FLAG_NO_CACHE_WRITE 0x04000000u
#define INTERNET_FLAG_KEEP_CONNECTION 0x00400000u
#define INTERNET_FLAG_PRAGMA_NOCACHE 0x00000100u

#define INTERNET_OPTION_CONNECT_TIMEOUT 2
#define INTERNET_OPTION_SEND_TIMEOUT 5
#define INTERNET_OPTION_RECEIVE_TIMEOUT 6
#define INTERNET_OPTION_DIAGNOSTIC_SOCKET_INFO 65

#define HTTP_QUERY_CONTENT_TYPE 1
#define HTTP_QUERY_CONTENT_LENGTH 5
#define HTTP_QUERY_STATUS_CODE 19
#define HTTP_QUERY_STATUS_TEXT 20
#define HTTP_QUERY_RAW_HEADERS_CRLF 22
#define HTTP_QUERY_FLAG_NUMBER 0x20000000u

#ifndef INVALID_SET_FILE_POINTER
#define INVALID_SET_FILE_POINTER ((DWORD)-1)
#endif

#define INTERNET_ERROR_BASE 12000
#define ERROR_INTERNET_TIMEOUT 12002L
#define ERROR_INTERNET_INTERNAL_ERROR 12004L
#define ERROR_INTERNET_INVALID_URL 12005L
#define ERROR_INTERNET_NAME_NOT_RESOLVED 12007L
#define ERROR_INTERNET_INVALID_OPTION 12009L
#define ERROR_INTERNET_BAD_OPTION_LENGTH 12010L
#define ERROR_INTERNET_INVALID_OPERATION 12016L
#define ERROR_INTERNET_OPERATION_CANCELLED 12017L
#define ERROR_INTERNET_INCORRECT_HANDLE_TYPE 12018L
#define ERROR_INTERNET_INCORRECT_HANDLE_STATE 12019L
#define ERROR_INTERNET_CANNOT_CONNECT 12029L
#define ERROR_INTERNET_CONNECTION_ABORTED 12030L
#define ERROR_INTERNET_CONNECTION_RESET 12031L
#define ERROR_HTTP_HEADER_NOT_FOUND 12150L
#define ERROR_HTTP_INVALID_SERVER_RESPONSE 12152L
#define ERROR_HTTP_INVALID_QUERY_REQUEST 12154L

/* What INTERNET_OPTION_DIAGNOSTIC_SOCKET_INFO answers: the socket of the request's
 * connection. */
typedef struct {
    DWORD_PTR Socket;
    DWORD SourcePort;
    DWORD DestPort;
    DWORD Flags;
} INTERNET_DIAGNOSTIC_SOCKET_INFO, *LPINTERNET_DIAGNOSTIC_SOCKET_INFO;

RKP_BEGIN_DECLS

RKP_API HINTERNET WINAPI InternetOpenA(LPCSTR lpszAgent, DWORD dwAccessType, LPCSTR lpszProxy,
                                       LPCSTR lpszProxyBypass, DWORD dwFlags);
RKP_API HINTERNET WINAPI InternetConnectA(HINTERNET hInternet, LPCSTR lpszServerName,
                                          INTERNET_PORT nServerPort, LPCSTR lpszUserName,
                                          LPCSTR lpszPassword, DWORD dwService, DWORD dwFlags,
                                          DWORD_PTR dwContext);
RKP_API HINTERNET WINAPI HttpOpenRequestA(HINTERNET hConnect, LPCSTR lpszVerb, LPCSTR lpszObjectName,
                                          LPCSTR lpszVersion, LPCSTR lpszReferrer,
                                          LPCSTR *lplpszAcceptTypes, DWORD dwFlags, DWORD_PTR dwContext);
RKP_API BOOL WINAPI InternetSetOptionA(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer,
                                       DWORD dwBufferLength);
RKP_API BOOL WINAPI InternetQueryOptionA(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer,
                                         LPDWORD lpdwBufferLength);
/* Sends the request and returns once the response's headers are in (any status). May be
 * called again on the same handle for a new attempt. dwHeadersLength -1: NUL-terminated. */
RKP_API BOOL WINAPI HttpSendRequestA(HINTERNET hRequest, LPCSTR lpszHeaders, DWORD dwHeadersLength,
                                     LPVOID lpOptional, DWORD dwOptionalLength);
RKP_API BOOL WINAPI HttpQueryInfoA(HINTERNET hRequest, DWORD dwInfoLevel, LPVOID lpBuffer,
                                   LPDWORD lpdwBufferLength, LPDWORD lpdwIndex);
/* Positions in the response data. Nothing is kept once read, so a position before what
 * was already read fails; FILE_END needs the length the response declared. */
RKP_API DWORD WINAPI InternetSetFilePointer(HINTERNET hFile, LONG lDistanceToMove, PVOID pReserved,
                                            DWORD dwMoveMethod, DWORD_PTR dwContext);
/* Fills the buffer, or less at the end of the data (0 bytes: the end). The bytes go
 * straight into lpBuffer. Waits at most the receive time-out for data. */
RKP_API BOOL WINAPI InternetReadFile(HINTERNET hFile, LPVOID lpBuffer, DWORD dwNumberOfBytesToRead,
                                     LPDWORD lpdwNumberOfBytesRead);
RKP_API BOOL WINAPI InternetCloseHandle(HINTERNET hInternet);

RKP_END_DECLS

#endif
