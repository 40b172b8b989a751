// The HTTP transport: one request is one HTTP/1.0 POST to the instrument's IPv4 address, run
// inside Write on the caller's thread; the answer is the response body.
#pragma once

#include <string>

#include "transport/transport.h"

#include <wininet.h>

// One exchange, filled by Write for InetExchange.
struct INETREQUEST {
    const char *pszObject;  // object name of the POST, as it goes on the request line
    BYTE abIpAddress[4];
    LPBYTE pbAnswer;
    DWORD cbAnswerMax;
    DWORD cbRead;           // answer bytes read; the result length
    const BYTE *pbBody;
    DWORD cbBody;
    DWORD dwTimeOut;        // receive time-out, ms
};

class TRANSPORTINET : public TRANSPORT {
public:
    explicit TRANSPORTINET(COMSERVER *pcs) : pComServer(pcs) {}
    LONG Write(HANDLE h, const void *data, DWORD cb) override;
    LONG Read(HANDLE, void *, DWORD) override { return 0; }
    DWORD GetInQueue(const COMSTAT *) override { return 0; }
    WORD Open(const RkComLine *line, WORD fSilent) override;
    WORD Close() override;
    void OnFlush() override {}
    DWORD GetExtraTimeOut(DWORD) override { return 90000; }
    // Post under the port lock; the text's length is not used (it ends at its NUL).
    int DataPut(COMSERVER *pcs, const char *text, DWORD cbText, const BYTE *data, DWORD cbData,
                DWORD timeOut) override;

    // A one-way upload: length when the server took it with status 200, else -1.
    int Post(const char *pszObject, const BYTE *pbBody, DWORD cbBody, DWORD dwTimeOut);

    COMSERVER *pComServer;
    BYTE abIpAddress[4] = {};
};

BOOL InetExchange(HINTERNET hSession, INETREQUEST *req);

// The object name as it may go on a request line: bytes that would end the line, split it
// or start a fragment are percent-encoded.
std::string RkInetObjectName(const char *name, size_t len);

// Winsock for the HTTP transport and the name resolution.
void RkInetStartup();
