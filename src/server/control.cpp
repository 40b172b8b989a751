// Port control: flags, time-outs, address, trailing bytes, lines, queues and the port lock.
#include <rkcom.h>

#include "rkuiext.h"
#include "rkcomi.h"
#include "server/server.h"
#include "transport/transport.h"

HWND RkMapComPort(DWORD nPort) { return PortRegistryFindPortNo(static_cast<BYTE>(nPort & 0xFF)); }

WORD WINAPI FlushQueues(HWND hPort) {
    RkDebugOut2(1, "Flush\n");
    COMSERVER *pcs = FindComServer(hPort);
    if (!pcs) return 1;
    return pcs->Flush();
}

BOOL WINAPI DoEscapeCommFunction(HWND hPort, DWORD dwFunc) {
    COMSERVER *pcs = FindComServer(hPort);
    if (!pcs) return FALSE;
    return pcs->EscapeComm(dwFunc);
}

WORD WINAPI SetPollTimeOut(HWND hPort, WORD wTimeOut) {
    COMSERVER *pcs = FindComServer(hPort);
    if (!pcs) return 0;
    WORD old = pcs->wPollTimeOut;
    pcs->wPollTimeOut = wTimeOut;
    return old;
}

WORD WINAPI SetComFlags(HWND hPort, WORD wFlags, WORD wFlagsValue) {
    COMSERVER *pcs = FindComServer(hPort);
    if (!pcs) return 0;
    pcs->wFlagsValue = wFlagsValue;
    if (wFlags & COMF_RESETCLOCK) pcs->dwLastRxTick = GetTickCount();
    pcs->wFlags = wFlags;
    return 0;
}

WORD WINAPI GetComFlags(HWND hPort) {
    COMSERVER *pcs = FindComServer(hPort);
    return pcs ? pcs->wFlags.load() : 0;
}

WORD WINAPI GetComFlagsExt(HWND hPort, WORD *pwFlagsValue) {
    COMSERVER *pcs = FindComServer(hPort);
    if (!pcs) return 0;
    if (pwFlagsValue) *pwFlagsValue = pcs->wFlagsValue;
    return pcs->wFlags;
}

WORD WINAPI SetAdressPair(HWND hPort, WORD wFirst, WORD wSecond) {
    COMSERVER *pcs = FindComServer(hPort);
    if (!pcs) return 0;
    pcs->wAddress = static_cast<WORD>((wFirst << 4) | wSecond);
    return 1;
}

DWORD RkGetLastError(HWND hPort) {
    COMSERVER *pcs = FindComServer(hPort);
    return pcs ? pcs->dwLastError.load() : 0;
}

// Returns once the output queue is empty. A queue that stops draining (a stalled
// handshake) or a line whose status cannot be read ends the wait as well.
WORD WINAPI WaitComEmpty(HWND hPort) {
    COMSERVER *pcs = FindComServer(hPort);
    if (!pcs) return 1;
    const DWORD stallLimit = 2000;
    DWORD lastOut = MAXDWORD, since = GetTickCount();
    for (;;) {
        if (!ClearCommError(pcs->hComm, &pcs->dwCommErrors, &pcs->comStat)) break;
        DWORD out = pcs->comStat.cbOutQue;
        if (out == 0) break;
        DWORD now = GetTickCount();
        if (out != lastOut) {
            lastOut = out;
            since = now;
        } else if (now - since > stallLimit) {
            RkDebugOut("WaitComEmpty stalled %lu\n", static_cast<unsigned long>(out));
            break;
        }
        Sleep(1);
    }
    return 1;
}

DWORD WINAPI RkEnterComSection(HWND hPort) {
    COMSERVER *pcs = FindComServer(hPort);
    if (!pcs) return 0;
    return pcs->pTransport->EnterPortLock(pcs, nullptr, nullptr);
}

bool RkEnterComSectionForRequest(COMSERVER *pcs) {
    // The thread that destroys the port may hold the lock itself, and it waits for the
    // requests to leave.
    bool gaveUp = false;
    pcs->pTransport->EnterPortLock(pcs, &pcs->fClosing, &gaveUp);
    return !gaveUp;
}

DWORD WINAPI RkLeaveComSection(HWND hPort) {
    COMSERVER *pcs = FindComServer(hPort);
    if (!pcs) return 0;
    return pcs->pTransport->LeavePortLock(pcs);
}

WORD WINAPI RkSetComNumTrailingBytesOnPoll(HWND hPort, WORD wCount) {
    COMSERVER *pcs = FindComServer(hPort);
    if (!pcs) return 0;
    WORD old = pcs->wTrailingBytes;
    pcs->wTrailingBytes = wCount;
    return old;
}

// The upload is the transport's own: its kind of link says what one is, and which lock it
// runs under.
RKCOM_EXTERN RKCOM_API int RkDataPut(HWND hPort, const char *pszText, DWORD wTextLen, const BYTE *pData, DWORD cbData,
                                     DWORD dwTimeOut) {
    COMSERVER *pcs = FindComServer(hPort);
    if (!pcs) return 0;
    return pcs->pTransport->DataPut(pcs, pszText, wTextLen, pData, cbData, dwTimeOut);
}
