// Block transfer: data of any size in blocks of 120 bytes over the framed protocol.
#include <string.h>

#include <algorithm>

#include "host/rkuiext.h"
#include "protocol/framed.h"
#include "protocol/notify.h"
#include "protocol/text.h"
#include "rkcomi.h"
#include "server/server.h"

#include "util/lock.h"

namespace {
struct BlockLock : RkGuard {
    explicit BlockLock(COMSERVER *pcs) : RkGuard(&pcs->csBlock) {}
};
}  // namespace

// Writes block k of the current transmission; csBlock held.
static void WriteBlock(COMSERVER *pcs, WORD k) {
    pcs->crcRx.Reset();
    pcs->crcTx.Reset();
    pcs->CommReadPos = 0;
    pcs->iFrameLen = 0;
    BYTE len = 0;
    if (k < pcs->wTxBlocks && pcs->pTxData) {
        len = static_cast<BYTE>(std::min<DWORD>(pcs->cbRxTotal - static_cast<DWORD>(k) * RK_BLOCK_SIZE, RK_BLOCK_SIZE));
        // The frame goes out in one write, its check field computed ahead of it.
        BYTE frame[6 + RK_BLOCK_SIZE + 2] = {LOBYTE(pcs->wAddress), HIBYTE(k), LOBYTE(k), HIBYTE(pcs->wTxBlocks),
                                             LOBYTE(pcs->wTxBlocks), len};
        if (len) memcpy(frame + 6, pcs->pTxData + static_cast<size_t>(k) * RK_BLOCK_SIZE, len);
        for (int i = 0; i < 6 + len; ++i) pcs->crcTx.Update(frame[i]);
        WORD t = pcs->crcTx.TrailerValue(pcs->crcTx.Value());
        frame[6 + len] = LOBYTE(t);
        frame[7 + len] = HIBYTE(t);
        pcs->crcTx.Reset();
        WriteBytes(pcs, frame, 8u + len);
    }
    RkDebugOut("<2> W #%d/%d[%d]\n", pcs->wBlockNo, pcs->wTxBlocks, len);
    if (k + 1 >= pcs->wTxBlocks) {
        pcs->pTxData = nullptr;
        PostMessageA(pcs->hWndClient, CSM_TX_DONE, 0, 0);
        SetEvent(pcs->hTxDoneEvent);
    }
}

WORD SendBlock(COMSERVER *pcs, const BYTE *data, DWORD cb, WORD block, LPBYTE rx, DWORD cbRxMax, HGLOBAL hMem,
               LONG timeOut) {
    RkGuard rxLock(&pcs->csRx);
    BlockLock lock(pcs);
    if (block == 0) {
        DWORD blocks = cb / RK_BLOCK_SIZE + (cb % RK_BLOCK_SIZE ? 1 : 0);
        // Block numbers above 0x7FFF would read as acknowledgement frames.
        if (blocks > RK_MAX_BLOCKS || (!data && cb)) {
            RkDebugOut("<3> W too large %lu\n", static_cast<DWORD>(cb));
            return 0;
        }
        pcs->pTxData = data;
        pcs->hRxMem = hMem;
        pcs->pRxData = rx;
        pcs->cbRxTotal = cb;
        pcs->wBlockNo = 0;
        pcs->fCancel = 0;
        pcs->fMoreBlocks = 0;
        pcs->cbRxMax = cbRxMax;
        pcs->dwRxNextBlock = 0;
        pcs->dwLastError = 0;
        pcs->lTimeOut = timeOut;
        pcs->wNumBlocks = static_cast<WORD>(blocks);
        pcs->wTxBlocks = pcs->wNumBlocks;
    }
    WriteBlock(pcs, block);
    return 1;
}

WORD SendNextBlock(COMSERVER *pcs, WORD block) {
    RkGuard rx(&pcs->csRx);
    BlockLock lock(pcs);
    WriteBlock(pcs, block);
    return 1;
}

WORD HandleAckFrame(COMSERVER *pcs, const BYTE *frame) {
    BlockLock lock(pcs);
    if (!pcs->pTxData) {
        pcs->cbRxTotal = 0;
        NotifyClient(pcs, pcs->hWndClient, CSM_NO_TX_DATA, 0, 0);
        return 0;
    }
    if (frame[2] == ACK_NEXT) {
        ++pcs->wBlockNo;
        if (pcs->wBlockNo >= pcs->wTxBlocks) return 1;
    }
    PostMessageA(pcs->hWndPort, CSM_SEND_BLOCK, pcs->wBlockNo, pcs->wTxBlocks);
    return 1;
}

WORD ReceiveBlock(COMSERVER *pcs, WORD k, WORD m) {
    BYTE len = pcs->abReceipt[5];
    const BYTE *data = pcs->abReceipt + 6;
    RkDebugOut("<2> R #%d/%d[%d]\n", k, m, len);
    RKBLOCKPROC callback = nullptr;
    DWORD_PTR cbData = 0;
    WORD stored = 0, blocks = 0;
    DWORD total = 0;
    {
        BlockLock lock(pcs);
        if (pcs->fCancel) {
            pcs->pRxData = nullptr;
            pcs->hRxMem = nullptr;
            pcs->fCancel = 0;
            PostMessageA(pcs->hWndPort, CSM_TIMEOUT, 0, 0);
            RkSyncComplete(pcs, 0, true);
            return 1;
        }
        if (pcs->pTxData) {
            // The peer answers once it has the whole request; a block while ours are still
            // going out belongs to an earlier exchange.
            RkDebugOut("<2> R #%d while sending, ignored\n", k);
            pcs->fCrcOk = 1;
            return 0;
        }
        if (!pcs->fCrcOk) {
            if (k + 1 < m) SendAckFrame(pcs, ACK_REPEAT);
            else NotifyClient(pcs, pcs->hWndClient, CSM_TIMEOUT, 0, 0);
            pcs->fCrcOk = 1;
            return 0;
        }
        bool hasTarget = pcs->pRxData || pcs->hRxMem;
        if (hasTarget) {
            // A block 0 of another size in the middle of a synchronous reception answers
            // no request of ours (noise can turn an acknowledgement into a request for
            // the peer): the exchange is lost.
            if (k == 0 && pcs->dwRxNextBlock > 1 && m != pcs->wNumBlocks && pcs->fSyncActive) {
                RkDebugOut("<2> R #0/%d inside a reception of %d blocks\n", m, pcs->wNumBlocks);
                NotifyClient(pcs, pcs->hWndClient, CSM_TIMEOUT, 0, 0);
                return 0;
            }
            // Block 0 starts the count again, unless it is a repeat of the block 0 just stored.
            if (k == 0 && pcs->dwRxNextBlock != 1) {
                pcs->dwRxNextBlock = 0;
                pcs->cbRxTotal = 0;
                pcs->wNumBlocks = m;
            }
            if (k != pcs->dwRxNextBlock) {
                if (static_cast<DWORD>(k) + 1 == pcs->dwRxNextBlock) {
                    // The peer missed our acknowledgement and sent the block again.
                    RkDebugOut("<2> R #%d again\n", k);
                    if (k + 1 < m) SendAckFrame(pcs, ACK_NEXT);
                } else {
                    RkDebugOut("<2> R #%d out of order, want %lu\n", k, pcs->dwRxNextBlock);
                    if (k + 1 < m) SendAckFrame(pcs, ACK_REPEAT);
                }
                return 0;
            }
            LPBYTE target = pcs->pRxData;
            if (pcs->hRxMem) target = static_cast<LPBYTE>(GlobalLock(pcs->hRxMem));
            if (pcs->cbRxTotal + len > pcs->cbRxMax || !target) {
                RkDebugOut("<3> R exceeds: %u Bytes [%u]\n", static_cast<unsigned>(len),
                           static_cast<unsigned>(pcs->cbRxMax));
                MessageBeep(MB_OK);
                NotifyClient(pcs, pcs->hWndClient, CSM_RX_OVERFLOW, 0, 0);
                if (pcs->hRxMem) GlobalUnlock(pcs->hRxMem);
                return 0;
            }
            memcpy(target + pcs->cbRxTotal, data, len);
            pcs->cbRxTotal += len;
            if (pcs->hRxMem) GlobalUnlock(pcs->hRxMem);
            ++pcs->dwRxNextBlock;
        }
        pcs->fMoreBlocks = k + 1 + 1 < m;
        if (k + 1 >= m) {
            pcs->pRxData = nullptr;
            pcs->hRxMem = nullptr;
            pcs->dwRxNextBlock = 0;
            NotifyClient(pcs, pcs->hWndClient, CSM_DATA_DONE, pcs->wNumBlocks, static_cast<LPARAM>(pcs->cbRxTotal));
            return 1;
        }
        SendAckFrame(pcs, ACK_NEXT);
        callback = pcs->pfnBlockCallback;
        cbData = pcs->pBlockCallbackData;
        stored = k;
        blocks = pcs->wNumBlocks;
        total = pcs->cbRxTotal;
    }
    if (callback && !callback(stored, blocks, total, cbData)) CancelBlockReceive(pcs);
    return 1;
}

WORD CancelBlockReceive(COMSERVER *pcs) {
    BlockLock lock(pcs);
    pcs->fCancel = 1;
    return 0;
}

WORD WINAPI LinkTransmitFn(HWND hPort, const BYTE *pData, DWORD cb, WORD wBlock, LPBYTE pAnswer, HGLOBAL hAnswer) {
    COMSERVER *pcs = FindComServer(hPort);
    if (!pcs) return 0;
    if (wBlock != 0) return SendNextBlock(pcs, wBlock);
    return SendBlock(pcs, pData, cb, 0, pAnswer, 0x3FFFFF, hAnswer, 1000);
}

WORD WINAPI LinkTransmitCancel(HWND hPort) {
    COMSERVER *pcs = FindComServer(hPort);
    if (!pcs) return 0;
    return CancelBlockReceive(pcs);
}

WORD WINAPI GetNumberOfBlocks(HWND hPort) {
    COMSERVER *pcs = FindComServer(hPort);
    return pcs ? pcs->wNumBlocks : 0;
}
