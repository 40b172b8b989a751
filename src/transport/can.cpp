// The CAN transports and the exported CAN functions.
#include "transport/can.h"

#include <algorithm>
#include <new>

#include "rkuiext.h"
#include "rkcomi.h"
#include "server/boost.h"
#include "server/registry.h"
#include "trace/trace.h"
#include "transport/table.h"

WORD TRANSPORTCAN::Open(const RkComLine *line, WORD) {
    if (!Init()) return RK_OPEN_FAILED;
    put_ClientId(LOBYTE(line->wPort));
    return 1;
}

WORD TRANSPORTCANARBITER::Open(const RkComLine *, WORD) { return Init() ? 1 : RK_OPEN_FAILED; }

template <class T>
static TRANSPORT *NewCan(COMSERVER *pcs) {
    // A failed allocation gives nullptr instead of an exception. A stored rate of 0 means none was
    // set, and the new object then keeps its own value.
    auto *t = new (std::nothrow) T;
    if (t && pcs->dwCanBitRate) t->dwBitRate = pcs->dwCanBitRate;
    return t;
}

TRANSPORT *NewCanClient(COMSERVER *pcs) { return NewCan<TRANSPORTCAN>(pcs); }
TRANSPORT *NewCanArbiter(COMSERVER *pcs) { return NewCan<TRANSPORTCANARBITER>(pcs); }

static TRANSPORTCAN *CanClientOf(COMSERVER *pcs) {
    // The arbiter is not a client: the table's class test says so.
    return pcs && RkTransportIs(pcs->pTransport, RKPHYS_CAN) ? static_cast<TRANSPORTCAN *>(pcs->pTransport) : nullptr;
}

// The CAN library's lock, which its Get and Put take as well, is the client port's lock; the
// port mutex is not used. The library waits without limit, so giveUp is not looked at.
DWORD TRANSPORTCAN::EnterPortLock(COMSERVER *, const std::atomic<BOOL> *, bool *) {
    return static_cast<DWORD>(Enter());
}
DWORD TRANSPORTCAN::LeavePortLock(COMSERVER *) { return static_cast<DWORD>(Leave()); }


// The library call runs at the boost priority; the caller's priority comes back whatever
// the call did.
template <class F>
static LONG Boosted(F call) {
    // GetCurrentThread gives a pseudo handle, which needs no closing.
    HANDLE self = GetCurrentThread();
    int prio = BoostThreadPriority(self);
    long r = call();
    RestoreThreadPriority(self, prio);
    return static_cast<LONG>(r);
}

LONG RkCanDataGet(HWND hPort, unsigned short wObject, unsigned char bSub, void *pBuf, unsigned long cbBuf,
                  unsigned long dwTimeOut, RKCANPROGRESSPROC pfnProgress, long lParam) {
    COMSERVER *pcs = FindComServer(hPort);
    if (!pcs) return 0;
    TRANSPORTCAN *can = CanClientOf(pcs);
    if (!can) return -1;
    RkTraceCanRequest(pcs, wObject, bSub, nullptr, 0);
    LONG r = Boosted([&] { return can->Get(wObject, bSub, pBuf, cbBuf, dwTimeOut, pfnProgress, lParam); });
    if (r > 0) RkTraceAnswer(pcs, pBuf, std::min<DWORD>(static_cast<DWORD>(r), cbBuf));
    return r;
}

LONG RkCanDataPut(HWND hPort, unsigned short wObject, unsigned char bSub, const void *pData, unsigned long cb,
                  unsigned long dwTimeOut) {
    COMSERVER *pcs = FindComServer(hPort);
    if (!pcs) return 0;
    TRANSPORTCAN *can = CanClientOf(pcs);
    if (!can) return -1;
    RkTraceCanRequest(pcs, wObject, bSub, pData, cb);
    return Boosted([&] { return can->Put(wObject, bSub, pData, cb, dwTimeOut); });
}

int RkCanEnumClientId(HWND hPort, RKCANENUMPROC pfn, long lParam) {
    COMSERVER *pcs = FindComServer(hPort);
    if (!pcs) return 0;
    // The class test must come before the cast: a CAN client port is turned away here too.
    if (!RkTransportIs(pcs->pTransport, RKPHYS_CANARB)) return 0;
    auto *arb = static_cast<TRANSPORTCANARBITER *>(pcs->pTransport);
    return arb->EnumClientIds(pfn, lParam);
}

unsigned char RkCanGetClientId(HWND hPort) {
    TRANSPORTCAN *can = CanClientOf(FindComServer(hPort));
    return can ? can->get_ClientId() : 0;
}

int RkCanPutBitRate(HWND hPort, DWORD dwBitRate) {
    COMSERVER *pcs = FindComServer(hPort);
    if (!pcs || !dwBitRate) return 0;
    // Remembered on the port in any case: the CAN transport that InitComm creates next
    // starts with it.
    pcs->dwCanBitRate = dwBitRate;
    if (TRANSPORTCAN *can = CanClientOf(pcs)) {
        can->dwBitRate = dwBitRate;
    } else {
        RkDebugOut("RkCanPutBitRate: port %p has no CAN client; bit rate %lu kept for its next CAN transport\n",
                   (void *)hPort, dwBitRate);
    }
    return 0;
}

int RkCanTriggerTimeStamp(HWND hPort, unsigned long dwTime, unsigned short wSequence) {
    TRANSPORTCAN *can = CanClientOf(FindComServer(hPort));
    if (!can) return 0;
    can->TriggerTimeStamp(dwTime, wSequence);
    return 1;
}

int RkIsCanAvailable() { return IsCanAvailable(); }

static bool HasCanClientId(COMSERVER *pcs, void *ctx) {
    // Only ports with a CAN client take part: a serial port is not CAN client 0.
    TRANSPORTCAN *can = CanClientOf(pcs);
    return can && can->get_ClientId() == *static_cast<BYTE *>(ctx);
}

HWND RkMapCanId(DWORD dwClientId) {
    // Only the low byte counts: 0x0105 looks for client 5. The local id is lent to the search
    // through ctx, which HasCanClientId reads as a BYTE.
    BYTE id = LOBYTE(dwClientId);
    return PortRegistryFindIf(HasCanClientId, &id);
}
