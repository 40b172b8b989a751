// Block transfer: data of any size in blocks of 120 bytes over the framed protocol.
#include <string.h>

#include <algorithm>

#include "rkuiext.h"
#include "protocol/framed.h"
#include "protocol/notify.h"
#include "protocol/text.h"
#include "rkcomi.h"
#include "server/registry.h"
#include "util/lock.h"

namespace {
// The receive target, locked while a block goes in; a memory handle is never written
// beyond its real size, whatever capacity was given with it.
struct RxTarget {
    explicit RxTarget(COMSERVER *pcs) : hMem(pcs->hRxMem), capacity(pcs->cbRxMax) {
        if (hMem) {
            data = static_cast<LPBYTE>(GlobalLock(hMem));
            capacity = std::min<DWORD>(capacity, static_cast<DWORD>(GlobalSize(hMem)));
        } else {
            data = pcs->pRxData;
        }
    }
    ~RxTarget() {
        if (hMem && data) GlobalUnlock(hMem);
    }
    RxTarget(const RxTarget &) = delete;
    RxTarget &operator=(const RxTarget &) = delete;
    HGLOBAL hMem;
    LPBYTE data = nullptr;
    DWORD capacity;
};
}  // namespace

// Writes block k of the current transmission.
static void WriteBlock(COMSERVER *pcs, WORD k) RK_REQUIRES(pcs->csRx, pcs->csBlock) {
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
    RkRxGuard rxLock(pcs);
    RkGuard lock(pcs->csBlock);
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
        pcs->fRxDamaged = FALSE;
        pcs->dwLastError = 0;
        pcs->lTimeOut = timeOut;
        pcs->wNumBlocks = static_cast<WORD>(blocks);
        pcs->wTxBlocks = pcs->wNumBlocks;
    }
    WriteBlock(pcs, block);
    return 1;
}

WORD SendNextBlock(COMSERVER *pcs, WORD block) {
    RkRxGuard rx(pcs);
    RkGuard lock(pcs->csBlock);
    WriteBlock(pcs, block);
    return 1;
}

WORD SendAskedBlock(COMSERVER *pcs, WORD block) {
    RkRxGuard rx(pcs);
    RkGuard lock(pcs->csBlock);
    // Asked for before a new transmission started: a block of the new data that the peer
    // has not asked for.
    if (block > pcs->wBlockNo) {
        RkDebugOut("<2> W #%d not asked for, at #%d\n", block, pcs->wBlockNo);
        return 0;
    }
    WriteBlock(pcs, block);
    return 1;
}

WORD HandleAckFrame(COMSERVER *pcs, const BYTE *frame) {
    RkGuard lock(pcs->csBlock);  // notifies under it, as ReceiveBlock does
    if (!pcs->pTxData) {
        pcs->cbRxTotal = 0;
        NotifyClient(pcs, pcs->hWndClient, CSM_NO_TX_DATA, 0, 0);
        return 0;
    }
    if (frame[2] == ACK_NEXT) {
        ++pcs->wBlockNo;
        if (pcs->wBlockNo >= pcs->wTxBlocks) return 1;
    }
    if (pcs->dwRxLeader.load() == GetCurrentThreadId() && pcs->nLeaderSends < COMSERVER::kLeaderSends)
        pcs->awLeaderSends[pcs->nLeaderSends++] = pcs->wBlockNo;
    else
        PostMessageA(pcs->hWndPort, CSM_SEND_BLOCK, pcs->wBlockNo, pcs->wTxBlocks);
    return 1;
}

void SendBlocksAskedOfLeader(COMSERVER *pcs) {
    for (;;) {
        WORD block;
        {
            RkGuard lock(pcs->csBlock);
            if (pcs->nLeaderSends == 0) return;
            block = pcs->awLeaderSends[0];
            --pcs->nLeaderSends;
            for (int i = 0; i < pcs->nLeaderSends; ++i) pcs->awLeaderSends[i] = pcs->awLeaderSends[i + 1];
        }
        SendAskedBlock(pcs, block);
    }
}

WORD ReceiveBlock(COMSERVER *pcs, WORD k, WORD m) {
    BYTE len = pcs->abReceipt[RK_FRAME_HEADER - 1];
    const BYTE *data = pcs->abReceipt + RK_FRAME_HEADER;
    RkDebugOut("<2> R #%d/%d[%d]\n", k, m, len);
    RKBLOCKPROC callback = nullptr;
    DWORD_PTR cbData = 0;
    WORD stored = 0, blocks = 0;
    DWORD total = 0;
    {
        // Notifications below stay under csBlock: a reception's end and its report are one
        // step for the synchronous request's latch (SendNotifyMessage does not wait for the
        // client's thread, and csBlock is recursive for a client on this one).
        RkGuard lock(pcs->csBlock);
        if (pcs->pTxData) {
            // The peer answers once it has the whole request; a block while ours are still
            // going out belongs to an earlier exchange (and is no next block for a cancel).
            RkDebugOut("<2> R #%d while sending, ignored\n", k);
            pcs->fCrcOk = 1;
            return 0;
        }
        if (pcs->fCancel) {
            pcs->pRxData = nullptr;
            pcs->hRxMem = nullptr;
            pcs->fCancel = 0;
            pcs->fExchangeLost = TRUE;
            // The bytes stored so far: none before the reception's first block, whatever
            // the count still holds of the request or of an earlier exchange.
            if (pcs->dwRxNextBlock == 0) pcs->cbRxTotal = 0;
            PostMessageA(pcs->hWndPort, CSM_TIMEOUT, 0, 0);
            RkSyncComplete(pcs, 0, true);
            return 1;
        }
        if (len > RK_BLOCK_SIZE || m > RK_MAX_BLOCKS) {
            // No block of a transfer looks like this.
            RkDebugOut("<2> R #%d/%d[%d] is no block\n", k, m, len);
            pcs->fCrcOk = 1;
            if (pcs->dwRxNextBlock > 0) SendAckFrame(pcs, ACK_REPEAT);
            return 0;
        }
        if (!pcs->fCrcOk) {
            if (pcs->pRxData || pcs->hRxMem) pcs->fRxDamaged = TRUE;
            if (k + 1 < m) SendAckFrame(pcs, ACK_REPEAT);
            else NotifyClient(pcs, pcs->hWndClient, CSM_TIMEOUT, 0, 0);
            pcs->fCrcOk = 1;
            return 0;
        }
        bool hasTarget = pcs->pRxData || pcs->hRxMem;
        if (hasTarget) {
            RxTarget target(pcs);
            // A repeat is the block just stored, whole: number, count and data. Anything
            // else with block number 0 starts the count again.
            bool inRx = pcs->dwRxNextBlock > 0;
            bool repeat = inRx && static_cast<DWORD>(k) + 1 == pcs->dwRxNextBlock && m == pcs->wNumBlocks &&
                          len == pcs->cbRxLast && target.data && pcs->cbRxTotal >= len &&
                          memcmp(target.data + pcs->cbRxTotal - len, data, len) == 0;
            if (repeat) {
                // The peer missed our acknowledgement and sent the block again.
                RkDebugOut("<2> R #%d again\n", k);
                if (k + 1 < m) SendAckFrame(pcs, ACK_NEXT);
                return 0;
            }
            if (k == 0 && inRx && pcs->fSyncActive) {
                // A new block 0 in the middle of a synchronous reception answers no request
                // of ours: one bit turns our acknowledgement into a sys-control frame without
                // data, which the peer answers with an empty answer of its own. The exchange
                // is lost; its answer can no longer be told apart.
                RkDebugOut("<2> R #0/%d inside a reception of %d blocks\n", m, pcs->wNumBlocks);
                NotifyClient(pcs, pcs->hWndClient, CSM_TIMEOUT, 0, 0);
                return 0;
            }
            if (k == 0) {
                pcs->dwRxNextBlock = 0;
                pcs->cbRxTotal = 0;
                pcs->wNumBlocks = m;
            } else if (inRx && m != pcs->wNumBlocks) {
                // Another transfer's block (a late or confused peer): not part of this one.
                RkDebugOut("<2> R #%d/%d not of this reception of %d blocks\n", k, m, pcs->wNumBlocks);
                return 0;
            }
            if (k != pcs->dwRxNextBlock) {
                RkDebugOut("<2> R #%d out of order, want %lu\n", k, pcs->dwRxNextBlock);
                if (k + 1 < m) SendAckFrame(pcs, ACK_REPEAT);
                return 0;
            }
            if (pcs->cbRxTotal + len > target.capacity || !target.data) {
                RkDebugOut("<3> R exceeds: %u Bytes [%u]\n", static_cast<unsigned>(len),
                           static_cast<unsigned>(target.capacity));
                MessageBeep(MB_OK);
                NotifyClient(pcs, pcs->hWndClient, CSM_RX_OVERFLOW, 0, 0);
                return 0;
            }
            memcpy(target.data + pcs->cbRxTotal, data, len);
            pcs->cbRxTotal += len;
            pcs->cbRxLast = len;
            ++pcs->dwRxNextBlock;
        }
        pcs->fMoreBlocks = k + 1 + 1 < m;
        // With a target its count decides; the frames stored all carry it.
        if (k + 1 >= (hasTarget ? pcs->wNumBlocks : m)) {
            pcs->pRxData = nullptr;
            pcs->hRxMem = nullptr;
            pcs->dwRxNextBlock = 0;
            pcs->fRxDamaged = FALSE;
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
    RkGuard lock(pcs->csBlock);
    pcs->fCancel = 1;
    return 0;
}

WORD WINAPI LinkTransmitFnEx(HWND hPort, const BYTE *pData, DWORD cb, WORD wBlock, LPBYTE pAnswer, HGLOBAL hAnswer,
                             DWORD cbAnswer) {
    COMSERVER *pcs = FindComServer(hPort);
    if (!pcs) return 0;
    if (wBlock != 0) return SendNextBlock(pcs, wBlock);
    // A memory handle brings its size as well.
    DWORD cap = std::min<DWORD>(cbAnswer, 0x3FFFFF);
    if (hAnswer) cap = std::min<DWORD>(cap, static_cast<DWORD>(GlobalSize(hAnswer)));
    return SendBlock(pcs, pData, cb, 0, pAnswer, cap, hAnswer, 1000);
}

WORD WINAPI LinkTransmitFn(HWND hPort, const BYTE *pData, DWORD cb, WORD wBlock, LPBYTE pAnswer, HGLOBAL hAnswer) {
    // A plain pointer brings no size (see rkcom.h).
    return LinkTransmitFnEx(hPort, pData, cb, wBlock, pAnswer, hAnswer, 0x3FFFFF);
}

WORD WINAPI LinkTransmitCancel(HWND hPort) {
    COMSERVER *pcs = FindComServer(hPort);
    if (!pcs) return 0;
    return CancelBlockReceive(pcs);
}

WORD WINAPI GetNumberOfBlocks(HWND hPort) {
    COMSERVER *pcs = FindComServer(hPort);
    if (!pcs) return 0;
    RkGuard lock(pcs->csBlock);
    return pcs->wNumBlocks;
}
