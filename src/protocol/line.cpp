// The byte writer and the polls' view of the line.
#include "protocol/line.h"

#include <algorithm>

#include "rkuiext.h"
#include "rkcomi.h"
#include "trace/trace.h"
#include "transport/transport.h"

WORD RkClearLine(COMSERVER *pcs) {
    ClearCommError(pcs->hComm, &pcs->dwCommErrors, &pcs->comStat);
    return static_cast<WORD>(pcs->dwCommErrors);
}

LONG RkBytesWaiting(COMSERVER *pcs) {
    RkClearLine(pcs);
    return static_cast<LONG>(pcs->pTransport->GetInQueue(&pcs->comStat));
}

LONG RkPollBytes(COMSERVER *pcs) {
    LONG n = RkBytesWaiting(pcs);
    if (n <= 0) {
        pcs->pTransport->WaitForInput(20);
        return 0;
    }
    return std::min<LONG>(n, RK_RECEIPT_SIZE);
}

LONG RkReadBytes(COMSERVER *pcs, BYTE *buf, DWORD cb) {
    LONG got = pcs->pTransport->Read(pcs->hComm, buf, cb);
    RkTraceRead(pcs, buf, got);
    return got;
}

WORD WriteBytes(COMSERVER *pcs, const BYTE *data, DWORD cb) {
    // Captured before they go, so that the capture never shows an answer before the
    // request that it answers.
    RkTraceWritten(pcs, data, cb);
    pcs->nLastWritten = pcs->pTransport->Write(pcs->hComm, data, cb);
    // Fed after the write, so that the bytes go out without waiting for it: the engine is
    // only used on this thread, and nothing looks at it before this returns.
    pcs->crcTx.UpdateBlock(data, cb);
    WORD result = 1;
    if (pcs->nLastWritten < static_cast<LONG>(cb)) {
        ClearCommError(pcs->hComm, &pcs->dwCommErrors, &pcs->comStat);
        RkDebugOut("GCE %08lx\n", static_cast<unsigned long>(pcs->dwCommErrors));
        result = 0;
    }
    pcs->dwLastRxTick = GetTickCount();
    return result;
}
