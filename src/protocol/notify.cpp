// Client notifications and completion.
#include "protocol/notify.h"

#include "host/rkuiext.h"
#include "server/comserver.h"

LRESULT NotifyClient(COMSERVER *pcs, HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (!(pcs->wFlags & COMF_SYNC)) return SendNotifyMessageA(hWnd, msg, wParam, lParam);
    switch (msg) {
    case CSM_TEXT_DONE:
    case CSM_DATA_DONE:
        pcs->dwLastError = 0;
        SetEvent(pcs->hReplyEvent);
        break;
    case CSM_TIMEOUT:
    case CSM_NO_TX_DATA:
    case CSM_RX_OVERFLOW:
        pcs->dwLastError = msg;
        SetEvent(pcs->hReplyEvent);
        break;
    default:
        break;
    }
    return 0;
}

WORD ReportCommError(COMSERVER *pcs, WORD wErrors) {
    (void)pcs;
    if (wErrors != CE_OVERRUN) RkDebugOut("CE %04x\n", wErrors);
    return 1;
}
