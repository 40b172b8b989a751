// Synchronous request: send one request and block until its answer or a time-out.
#include "host/rkuiext.h"
#include "protocol/framed.h"
#include "server/comserver.h"
#include "server/server.h"
#include "transport/transport.h"

static LONG SyncRequest(COMSERVER *pcs, WORD mode, const BYTE *data, DWORD cb, LPBYTE answer, DWORD cbAnswer,
                        DWORD timeOut, RKBLOCKPROC progress, DWORD_PTR user) {
    RkDebugOut("lTimeOut %ld\n", static_cast<LONG>(timeOut));
    HWND hPort = pcs->hWndPort;
    RkEnterComSection(hPort);
    pcs->pfnBlockCallback = progress;
    pcs->pBlockCallbackData = user;
    ResetEvent(pcs->hReplyEvent);
    ResetEvent(pcs->hTxDoneEvent);
    if (answer) answer[0] = 0;
    WORD oldValue = 0;
    WORD oldFlags = GetComFlagsExt(hPort, &oldValue);
    SetComFlags(hPort, static_cast<WORD>((oldFlags & ~COMF_TIMEOUTMSG) | 0x8003), 50);

    bool sent;
    if (mode == 2) sent = SendSysControl(pcs, data, cb, answer, nullptr, cbAnswer) != 0;
    else sent = pcs->pfnTransmit(pcs, data, cb, answer, cbAnswer, static_cast<LONG>(timeOut)) != 0;
    (void)sent;  // a failed write shows as a time-out

    DWORD wait = timeOut + pcs->pTransport->GetExtraTimeOut(cbAnswer);
    DWORD w = WaitForSingleObject(answer ? pcs->hReplyEvent : pcs->hTxDoneEvent, wait);

    EnterCriticalSection(&pcs->csBlock);
    pcs->pRxData = nullptr;
    pcs->hRxMem = nullptr;
    pcs->pAnswer = nullptr;
    LeaveCriticalSection(&pcs->csBlock);

    SetComFlags(hPort, oldFlags, oldValue);
    LONG result = static_cast<LONG>(pcs->cbRxTotal);
    if (pcs->dwLastError != 0) result = -1;
    pcs->pfnBlockCallback = nullptr;
    RkLeaveComSection(hPort);
    return w == WAIT_OBJECT_0 ? result : -1;
}

LONG WINAPI RkSimpleDataGet2(HWND hPort, WORD wMode, const BYTE *pData, DWORD cb, LPBYTE pAnswer, DWORD cbAnswer,
                             DWORD dwTimeOut, RKBLOCKPROC pfnProgress, DWORD_PTR dwData) {
    COMSERVER *pcs = FindComServer(hPort);
    if (!pcs || (!pData && cb)) return -1;
    HANDLE self = GetCurrentThread();
    int prio = BoostThreadPriority(self);
    LONG r = SyncRequest(pcs, wMode, pData, cb, pAnswer, cbAnswer, dwTimeOut, pfnProgress, dwData);
    RestoreThreadPriority(self, prio);
    return r;
}

LONG WINAPI RkSimpleDataGet(HWND hPort, WORD wMode, const BYTE *pData, DWORD cb, LPBYTE pAnswer, DWORD cbAnswer,
                            DWORD dwTimeOut, RKBLOCKPROC pfnProgress, DWORD_PTR dwData) {
    return RkSimpleDataGet2(hPort, wMode, pData, cb & 0xFFFF, pAnswer, cbAnswer, dwTimeOut, pfnProgress, dwData);
}
