// The transport interface: what the link protocols call to move bytes.
#pragma once

#include <rkcom.h>

struct COMSERVER;

// The line part of the port settings record, from wPort on.
struct RkComLine {
    WORD wPort;
    WORD wBaudCode;
    WORD wDataBits;
    WORD wStopBits;
    WORD wParity;
    WORD wPhysComm;
};

class TRANSPORT {
public:
    virtual ~TRANSPORT() {}
    virtual LONG Write(HANDLE h, const void *data, DWORD cb) = 0;
    virtual LONG Read(HANDLE h, void *buf, DWORD cb) = 0;
    virtual DWORD GetInQueue(const COMSTAT *cs) = 0;
    virtual WORD Open(const RkComLine *line, WORD fSilent) = 0;
    virtual WORD Close() = 0;
    virtual void OnFlush() {}
    virtual DWORD GetExtraTimeOut(DWORD cb) { return 0; }
    virtual BOOL GetMutexName(char *buf, DWORD cch) { return 0; }
    // Waits at most ms for received bytes; returns early as soon as some are waiting.
    // Polling loops use it instead of a fixed pause.
    virtual void WaitForInput(DWORD ms) { Sleep(ms); }
};

// The port's line part as a transport reads it.
RkComLine RkLineOf(const RkComSettings *s);
