// Transport selection, opening and closing of ports.
#include "transport/transport.h"

#include <string.h>

#include <new>

#include "rkcomi.h"
#include "server/registry.h"
#include "trace/trace.h"
#include "transport/table.h"

_RkComSettings::_RkComSettings() {
    dwSize = 16;
    wPhysComm = RKPHYS_SERIAL;
}

RkComLine RkLineOf(const RkComSettings *s) {
    RkComLine line;
    static_assert(sizeof(RkComLine) == sizeof(RkComSettings) - offsetof(RkComSettings, wPort));
    memcpy(&line, &s->wPort, sizeof line);
    return line;
}

DWORD TRANSPORT::EnterPortLock(COMSERVER *pcs, const std::atomic<BOOL> *giveUp, bool *gaveUp) {
    if (!pcs->hPortMutex) return 1;
    if (!giveUp) {
        WaitForSingleObject(pcs->hPortMutex, INFINITE);
        return 1;
    }
    // In slices, so that a request sees the port go while it waits.
    while (WaitForSingleObject(pcs->hPortMutex, 100) == WAIT_TIMEOUT)
        if (*giveUp) {
            *gaveUp = true;
            return 0;
        }
    return 1;
}

DWORD TRANSPORT::LeavePortLock(COMSERVER *pcs) {
    if (pcs->hPortMutex) ReleaseMutex(pcs->hPortMutex);
    return 1;
}

TRANSPORT *RkNewTransport(COMSERVER *pcs, WORD type) { return RkTransportByCode(type).pfnNew(pcs); }

WORD WINAPI SetPhysComm(HWND hPort, WORD wType) {
    COMSERVER *pcs = FindComServer(hPort);
    if (!pcs) return 0;
    TRANSPORT *t = RkNewTransport(pcs, wType);
    if (!t) return 0;  // the old transport stays; a port never has none
    // A transport deleted while open would leave its line and receive watcher running
    // on a port that no longer knows them.
    if (pcs->fOpen) pcs->pTransport->Close();
    delete pcs->pTransport;
    pcs->pTransport = t;
    // The open state was the old transport's (some leave it set in Close): the new one
    // starts unopened, so that its Close and its open's checks see only what it did itself.
    pcs->fOpen = 0;
    return 1;
}

WORD GetPhysComm(HWND hPort) {
    COMSERVER *pcs = FindComServer(hPort);
    const RkTransportRow *row = pcs ? RkTransportOf(pcs->pTransport) : nullptr;
    return row ? row->wCode : RKPHYS_SERIAL;
}

WORD WINAPI InitComm(HWND hPort, RkComSettings *settings, WORD fSilent) {
    COMSERVER *pcs = FindComServer(hPort);
    if (!pcs || !settings) return RK_OPEN_FAILED;
    if (!SetPhysComm(hPort, settings->wPhysComm)) return RkTransportByCode(settings->wPhysComm).wOpenFailure;
    RkComLine line = RkLineOf(settings);
    WORD status = pcs->pTransport->Open(&line, fSilent);
    // An open that pumps messages may see its port destroyed meanwhile.
    if (FindComServer(hPort) != pcs) return status;
    // What follows (the capture, the port mutex) would wipe the cause of a failed open from
    // the last error.
    DWORD err = GetLastError();
    if (const RkTransportRow *row = RkTransportOf(pcs->pTransport)) RkTraceOpened(pcs, row->wCode, line);
    pcs->ResetForOpen();
    SetLastError(err);
    return status;
}

WORD WINAPI ExitComm(HWND hPort) {
    COMSERVER *pcs = FindComServer(hPort);
    if (!pcs) return 0;
    return pcs->pTransport->Close();
}
