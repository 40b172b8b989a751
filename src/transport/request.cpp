// The one completion path of the request transports.
#include "transport/request.h"

#include "protocol/notify.h"
#include "rkcomi.h"
#include "trace/trace.h"
#include "util/lock.h"

LONG RkRequestTransport::Write(HANDLE, const void *data, DWORD cb) {
    COMSERVER *pcs = pComServer;
    RkRequest req{static_cast<const BYTE *>(data), data ? cb : 0, nullptr, 0, 0};
    {
        RkGuard lk(pcs->csBlock);
        req.answer = pcs->pAnswer;
        req.cbAnswer = req.answer ? pcs->cbRxMax : 0;
        req.timeOut = static_cast<DWORD>(pcs->lTimeOut);
    }
    if (!req.cbAnswer) req.answer = nullptr;
    pcs->dwLastError = CSM_TIMEOUT;
    DWORD done = 0;
    bool ok = Exchange(req, &done);
    if (ok) {
        if (req.answer) RkTraceAnswer(pcs, req.answer, done);
        RkGuard lk(pcs->csBlock);
        pcs->dwLastError = 0;
        pcs->cbRxTotal = done;
    }
    NotifyClient(pcs, nullptr, ok ? CSM_DATA_DONE : CSM_TIMEOUT, 0, 0);
    if (pcs->hTxDoneEvent) SetEvent(pcs->hTxDoneEvent);
    return static_cast<LONG>(cb);
}

DWORD RkTransferRate(DWORD n, DWORD ms) {
    return ms ? static_cast<DWORD>(static_cast<unsigned long long>(n) * 1000 / ms) : 0;
}
