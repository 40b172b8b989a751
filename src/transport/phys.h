// The serial-port transport: an RS-232 line on a COM port, driven with overlapped I/O.
#pragma once

#include "transport/kit.h"
#include "transport/transport.h"

class TRANSPORTPHYS : public TRANSPORT {
public:
    explicit TRANSPORTPHYS(COMSERVER *pcs) : pComServer(pcs), io(pcs) {}
    LONG Write(HANDLE h, const void *data, DWORD cb) override;
    LONG Read(HANDLE h, void *buf, DWORD cb) override;
    DWORD GetInQueue(const COMSTAT *cs) override;
    WORD Open(const RkComLine *line, WORD fSilent) override;
    WORD Close() override;
    void OnFlush() override;
    DWORD GetExtraTimeOut(DWORD cb) override;
    void WaitForInput(DWORD ms) override;
    bool AwaitInput(HANDLE h, DWORD ms) override;

    COMSERVER *pComServer;
    DWORD dwBaseTimeOut = 0;
    DWORD dwBlockTimeOut = 0;

private:
    RkOverlappedIo io;
};

// Reads "dwto%d" for a port: low word base time-out, high word per 120 bytes.
DWORD RkReadExtraTimeOut(WORD wPort);
