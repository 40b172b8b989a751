// The CAN transports: a CAN client and the CAN arbiter, through the suite's CAN library.
// They carry no byte stream; data moves only through the exported CAN functions.
#pragma once

#include "rkcan.h"
#include "transport/transport.h"

// What both classes do alike: no byte stream, Close is the library's Exit.
template <class CanBase>
class RkCanTransport : public TRANSPORT, public CanBase {
public:
    LONG Write(HANDLE, const void *, DWORD) override { return 1; }
    LONG Read(HANDLE, void *, DWORD) override { return 1; }
    DWORD GetInQueue(const COMSTAT *) override { return 0; }
    WORD Close() override { return static_cast<WORD>(this->Exit()); }
};

class TRANSPORTCAN : public RkCanTransport<RkCanIo> {
public:
    WORD Open(const RkComLine *line, WORD fSilent) override;
    DWORD EnterPortLock(COMSERVER *pcs, const std::atomic<BOOL> *giveUp, bool *gaveUp) override;
    DWORD LeavePortLock(COMSERVER *pcs) override;
};

// Not a TRANSPORTCAN: its RkCanIo base is the one inside RkCanArbiter.
class TRANSPORTCANARBITER : public RkCanTransport<RkCanArbiter> {
public:
    WORD Open(const RkComLine *line, WORD fSilent) override;
};

// New CAN transports (the factories of the transport table), carrying the port's last bit
// rate.
TRANSPORT *NewCanClient(COMSERVER *pcs);
TRANSPORT *NewCanArbiter(COMSERVER *pcs);
