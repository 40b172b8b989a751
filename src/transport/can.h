// The CAN transports: a CAN client and the CAN arbiter, through the suite's CAN library.
// They carry no byte stream; data moves only through the exported CAN functions.
#pragma once

#include "host/rkcan.h"
#include "transport/transport.h"

class TRANSPORTCAN : public TRANSPORT, public RkCanIo {
public:
    LONG Write(HANDLE, const void *, DWORD) override { return 1; }
    LONG Read(HANDLE, void *, DWORD) override { return 1; }
    DWORD GetInQueue(const COMSTAT *) override { return 0; }
    WORD Open(const RkComLine *line, WORD fSilent) override;
    WORD Close() override { return static_cast<WORD>(Exit()); }
};

class TRANSPORTCANARBITER : public TRANSPORT, public RkCanArbiter {
public:
    LONG Write(HANDLE, const void *, DWORD) override { return 1; }
    LONG Read(HANDLE, void *, DWORD) override { return 1; }
    DWORD GetInQueue(const COMSTAT *) override { return 0; }
    WORD Open(const RkComLine *line, WORD fSilent) override;
    WORD Close() override { return static_cast<WORD>(Exit()); }
};

// New CAN transports (the factories of the transport table), carrying the port's last bit
// rate.
TRANSPORT *NewCanClient(COMSERVER *pcs);
TRANSPORT *NewCanArbiter(COMSERVER *pcs);
// The port's lock on CAN client ports is the library's: true (and the result) when the
// port is one.
bool CanPortLock(COMSERVER *pcs, bool enter, DWORD *result);
