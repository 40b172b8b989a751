// Client notifications and completion.
#include "protocol/notify.h"

#include "rkuiext.h"
#include "rkcomi.h"

void RkSyncComplete(COMSERVER *pcs, DWORD error, bool keepError) {
    pcs->csBlock.Enter();
    if (pcs->fSyncActive) {
        if (!pcs->fSyncLatched) {
            RkDebugOut("sync done %lu\n", keepError ? pcs->dwLastError.load() : error);
            pcs->fSyncLatched = TRUE;
            if (!keepError) pcs->dwLastError = error;
            pcs->cbSyncTotal = pcs->cbRxTotal;
            pcs->dwSyncError = pcs->dwLastError;
            SetEvent(pcs->hReplyEvent);
        }
    } else {
        if (!keepError) pcs->dwLastError = error;
        SetEvent(pcs->hReplyEvent);
    }
    pcs->csBlock.Leave();
}

LRESULT NotifyClient(COMSERVER *pcs, HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (!(pcs->wFlags & COMF_SYNC)) return SendNotifyMessageA(hWnd, msg, wParam, lParam);
    switch (msg) {
    case CSM_TEXT_DONE:
    case CSM_DATA_DONE:
        RkSyncComplete(pcs, 0, false);
        break;
    case CSM_TIMEOUT:
    case CSM_NO_TX_DATA:
    case CSM_RX_OVERFLOW:
        // The message number becomes the error, and a nonzero error makes SyncRequest return -1.
        RkSyncComplete(pcs, msg, false);
        break;
    default:
        break;
    }
    return 0;
}

WORD ReportCommError(COMSERVER *pcs, WORD wErrors) {
    (void)pcs;
    // Only a lone overrun goes unlogged: with CE_FRAME added (0x000A) it is logged.
    if (wErrors != CE_OVERRUN) RkDebugOut("CE %04x\n", wErrors);
    return 1;
}
