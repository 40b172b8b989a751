// The HTTP transport: one request is one HTTP/1.0 POST to the instrument's IPv4 address, run
// inside Write on the caller's thread; the answer is the response body.
#pragma once

#include <memory>
#include <string>

#include "transport/request.h"

#include <wininet.h>

// One exchange, filled by Write for InetExchange.
struct INETREQUEST {
    const char *pszObject;  // object name of the POST, as it goes on the request line
    BYTE abIpAddress[4];
    LPBYTE pbAnswer;        // null: a one-way request, no body read
    DWORD cbAnswerMax;
    DWORD cbRead;           // answer bytes read; the result length
    const BYTE *pbBody;
    DWORD cbBody;
    DWORD dwTimeOut;        // receive time-out, ms
};

// The deadline watch of the attempts of a port's exchanges and uploads, one at a time.
class AttemptDeadline;

class TRANSPORTINET : public RkRequestTransport {
public:
    explicit TRANSPORTINET(COMSERVER *pcs);
    ~TRANSPORTINET() override;
    WORD Open(const RkComLine *line, WORD fSilent) override;
    WORD Close() override;
    DWORD GetExtraTimeOut(DWORD) override { return 90000; }
    // Post under the port lock; the text's length is not used (it ends at its NUL).
    int DataPut(COMSERVER *pcs, const char *text, DWORD cbText, const BYTE *data, DWORD cbData,
                DWORD timeOut) override;

    // A one-way upload: length when the server took it with status 200, else -1.
    int Post(const char *pszObject, const BYTE *pbBody, DWORD cbBody, DWORD dwTimeOut);

    BYTE abIpAddress[4] = {};

protected:
    // The request is the object name, its NUL, then the body; a one-way request is done
    // once the server has taken it (its status), and its body is not read.
    bool Exchange(const RkRequest &req, DWORD *cbDone) override;

private:
    // Made with the first exchange or upload; both run under the port lock, so one attempt
    // at a time is watched.
    AttemptDeadline &Deadline();
    std::unique_ptr<AttemptDeadline> deadline_;
};

BOOL InetExchange(HINTERNET hSession, INETREQUEST *req, AttemptDeadline &deadline);

// The object name as it may go on a request line: bytes that would end the line, split it
// or start a fragment are percent-encoded.
std::string RkInetObjectName(const char *name, size_t len);

// Winsock for the HTTP transport and the name resolution.
void RkInetStartup();
