// The transport table.
//
// How a transport joins (one file pair, one row, one source line):
//   1. src/transport/NAME.h and NAME.cpp: a TRANSPORT subclass whose constructor takes the
//      port record (COMSERVER *). Byte-stream lines use the kit (transport/kit.h): RkWatcher
//      for the receive watcher, RkOverlappedIo for reads and writes, RkUnwind in Open.
//   2. Here: include its header and add its row, RK_TRANSPORT(code, CLASS, open failure
//      value), with the code's RKPHYS_* name. A class whose constructor differs (the CAN
//      classes) gives its own factory function as RkTransportRow's pfnNew. A known code whose
//      transport a build lacks stands in the table as RK_UNBUILT(code, CLASS, failure).
//   3. src/CMakeLists.txt: NAME.cpp in RKCOM_SOURCES.
// The rows stand in the order GetPhysComm tests the classes; a class derived from another
// must come before it. A code that is not here selects the serial transport.
#include "transport/table.h"

#include <new>

#include "rkuiext.h"
#include "transport/can.h"
#include "transport/ftdi.h"
#include "transport/inet.h"
#include "transport/jusb.h"
#include "transport/phys.h"
#include "transport/tapi.h"
#include "transport/transport.h"

namespace {

// Stands for a transport of a known code that this build does not have: its Open fails
// with that transport's failure value and touches no line.
class TRANSPORTUNBUILT : public TRANSPORT {
public:
    TRANSPORTUNBUILT(WORD code, WORD failure) : wCode(code), wFailure(failure) {}
    LONG Write(HANDLE, const void *, DWORD) override { return 0; }
    LONG Read(HANDLE, void *, DWORD) override { return 0; }
    DWORD GetInQueue(const COMSTAT *) override { return 0; }
    WORD Open(const RkComLine *, WORD) override {
        RkDebugOut("Transport %u not available\n", static_cast<unsigned>(wCode));
        return wFailure;
    }
    WORD Close() override { return 0; }
    void WaitForInput(DWORD) override {}

    const WORD wCode;
    const WORD wFailure;
};

template <class T>
TRANSPORT *New(COMSERVER *pcs) {
    return new (std::nothrow) T(pcs);
}

template <class T>
bool Is(const TRANSPORT *t) {
    return dynamic_cast<const T *>(t) != nullptr;
}

template <WORD Code, WORD Failure>
TRANSPORT *NewUnbuilt(COMSERVER *) {
    return new (std::nothrow) TRANSPORTUNBUILT(Code, Failure);
}

template <WORD Code>
bool IsUnbuilt(const TRANSPORT *t) {
    auto *u = dynamic_cast<const TRANSPORTUNBUILT *>(t);
    return u && u->wCode == Code;
}

#define RK_TRANSPORT(code, cls, failure) {code, #cls, &New<cls>, &Is<cls>, failure, true}
#define RK_UNBUILT(code, cls, failure) {code, #cls, &NewUnbuilt<code, failure>, &IsUnbuilt<code>, failure, false}

constexpr RkTransportRow kRows[] = {
    {RKPHYS_CANARB, "TRANSPORTCANARBITER", &NewCanArbiter, &Is<TRANSPORTCANARBITER>, RK_OPEN_FAILED, true},
    {RKPHYS_CAN, "TRANSPORTCAN", &NewCanClient, &Is<TRANSPORTCAN>, RK_OPEN_FAILED, true},
    RK_TRANSPORT(RKPHYS_TAPI, TRANSPORTTAPI, RK_OPEN_FAILED),
    RK_TRANSPORT(RKPHYS_FTDI, TRANSPORTUSB, 0),
    RK_TRANSPORT(RKPHYS_SERIAL, TRANSPORTPHYS, RK_OPEN_FAILED),
    RK_TRANSPORT(RKPHYS_INET, TRANSPORTINET, RK_OPEN_FAILED),
    RK_TRANSPORT(RKPHYS_JUSB, TRANSPORTJUSB, RK_OPEN_FAILED),
};

constexpr int kSerialRow = 4;  // every code not in the table
static_assert(kRows[kSerialRow].wCode == RKPHYS_SERIAL);

}  // namespace

TRANSPORT *RkNewUnbuiltTransport(WORD wCode, WORD wFailure) {
    return new (std::nothrow) TRANSPORTUNBUILT(wCode, wFailure);
}

const RkTransportRow &RkTransportByCode(WORD wCode) {
    for (const RkTransportRow &r : kRows)
        if (r.wCode == wCode) return r;
    return kRows[kSerialRow];
}

const RkTransportRow *RkTransportOf(const TRANSPORT *t) {
    if (!t) return nullptr;
    for (const RkTransportRow &r : kRows)
        if (r.pfnIs(t)) return &r;
    return nullptr;
}

void RkTransportsStartup() {
    RkFtdiLoad();
    RkInetStartup();
}

void RkTransportsRelease() { RkFtdiFree(); }

const RkTransportRow *RkTransportRows(int *count) {
    *count = static_cast<int>(sizeof kRows / sizeof kRows[0]);
    return kRows;
}
