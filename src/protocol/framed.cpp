// The framed protocol.
#include "protocol/framed.h"

#include <string.h>

#include <algorithm>

#include "rkfunc.h"
#include "rkuiext.h"
#include "protocol/notify.h"
#include "protocol/text.h"
#include "rkcomi.h"
#include "server/registry.h"
#include "transport/transport.h"
#include "util/lock.h"
#include "util/deadline.h"
#include "util/regvalue.h"

WORD SendAckFrame(COMSERVER *pcs, BYTE code) {
    RkRxGuard rx(pcs);
    pcs->crcRx.Reset();
    pcs->crcTx.Reset();
    // One write for the whole frame: the peer sees it arrive at once.
    BYTE frame[3] = {LOBYTE(pcs->wAddress), RK_CTRL_ACK, code};
    WriteBytes(pcs, frame, 3);
    return 1;
}

WORD SendSysControl(COMSERVER *pcs, const BYTE *data, DWORD cb, LPBYTE answer, HGLOBAL hMem, DWORD cbMax) {
    // The header holds six bits of length: a longer frame could not be read back.
    if (cb > RK_MAX_SYSCTRL || (!data && cb)) {
        RkDebugOut("<3> TSC too long [%ld]\n", static_cast<LONG>(cb));
        return 0;
    }
    RkRxGuard rx(pcs);
    {
        pcs->csBlock.Enter();
        pcs->pTxData = nullptr;
        pcs->hRxMem = hMem;
        pcs->pRxData = answer;
        pcs->fCancel = 0;
        pcs->fMoreBlocks = 0;
        pcs->cbRxMax = cbMax;
        pcs->dwRxNextBlock = 0;
        pcs->fRxDamaged = FALSE;
        pcs->dwLastError = 0;
        pcs->csBlock.Leave();
    }
    RkDebugOut("<3> TSC [%ld]\n", static_cast<LONG>(cb));
    pcs->crcRx.Reset();
    pcs->crcTx.Reset();
    BYTE frame[2 + RK_MAX_SYSCTRL] = {LOBYTE(pcs->wAddress), static_cast<BYTE>((cb & 0xFF) | RK_CTRL_SYS)};
    if (cb) memcpy(frame + 2, data, cb);
    WriteBytes(pcs, frame, 2 + cb);
    return 1;
}

WORD FramedTransmit(COMSERVER *pcs, const BYTE *data, DWORD cb, LPBYTE answer, DWORD cbAnswer, LONG timeOut) {
    RkDebugOut("<3> W %d\n", static_cast<int>(cb));
    return SendBlock(pcs, data, cb, 0, answer, cbAnswer, nullptr, timeOut);
}

// A complete control frame (acknowledgement or sys-control) at `frame`.
static void DispatchControlFrame(COMSERVER *pcs, const BYTE *frame) RK_REQUIRES(pcs->csRx) {
    pcs->fCrcOk = 1;
    pcs->iFrameLen = 0;
    // Control frames carry no check field. In the middle of a block reception a peer
    // sends none, so one seen there is line noise (or the rest of a damaged block) and must
    // not end the reception.
    bool inReception;
    {
        RkGuard lock(pcs->csBlock);
        inReception = pcs->dwRxNextBlock > 0 || pcs->fRxDamaged;
    }
    if (inReception) {
        RkDebugOut("<3> control frame %02x inside a reception ignored\n", frame[1]);
        return;
    }
    if ((frame[1] & RK_CTRL_KIND) == RK_CTRL_SYS) {
        int n = frame[1] & RK_CTRL_LEN;
        RkDebugOut("SysCtrl %02x\n", frame[2]);
        pcs->csBlock.Enter();
        if (pcs->fSyncActive && pcs->fSyncBlocks) {
            // A synchronous block request is answered by data blocks only.
            pcs->csBlock.Leave();
            RkDebugOut("<3> sys-control frame ignored while blocks are awaited\n");
            return;
        }
        if (pcs->pRxData && static_cast<DWORD>(n) > pcs->cbRxMax) {
            // A cut answer is no answer: the same overflow as for data blocks.
            RkDebugOut("<3> R exceeds: %u Bytes [%u]\n", static_cast<unsigned>(n), static_cast<unsigned>(pcs->cbRxMax));
            pcs->csBlock.Leave();
            MessageBeep(MB_OK);
            NotifyClient(pcs, pcs->hWndClient, CSM_RX_OVERFLOW, 0, 0);
            return;
        }
        if (pcs->pRxData) {
            memcpy(pcs->pRxData, frame + 2, static_cast<size_t>(n));
            // The answer's length, for a synchronous request that waits for it.
            pcs->cbRxTotal = static_cast<DWORD>(n);
        }
        pcs->csBlock.Leave();
        NotifyClient(pcs, pcs->hWndClient, CSM_DATA_DONE, 0, n);
    } else {
        HandleAckFrame(pcs, frame);
    }
}

// Takes one received byte into the frame under way in buf; true when it completes it. The
// poll knows only three-byte control frames (threeByteControl).
static bool TakeFrameByte(COMSERVER *pcs, BYTE *buf, BYTE b, bool threeByteControl = false) RK_REQUIRES(pcs->csRx) {
    buf[pcs->CommReadPos] = b;
    pcs->crcRx.Update(b);
    ++pcs->CommReadPos;
    if (pcs->CommReadPos == 3) {
        if ((buf[1] & RK_CTRL_KIND) == RK_CTRL_ACK || ((buf[1] & RK_CTRL_FRAME) && threeByteControl))
            pcs->iFrameLen = RK_ACK_FRAME_SIZE - RK_FRAME_OVERHEAD;
        // A sys-control frame's control byte counts the frame without its CRC.
        else if ((buf[1] & RK_CTRL_KIND) == RK_CTRL_SYS) pcs->iFrameLen = (buf[1] & RK_CTRL_LEN) - RK_FRAME_HEADER;
    } else if (pcs->CommReadPos == RK_FRAME_HEADER && !(buf[1] & RK_CTRL_FRAME)) {
        pcs->iFrameLen = buf[RK_FRAME_HEADER - 1];
    }
    return pcs->CommReadPos >= pcs->iFrameLen + RK_FRAME_OVERHEAD;
}

static void IdleCheck(COMSERVER *pcs) RK_REQUIRES(pcs->csRx) {
    if (GetTickCount() - pcs->dwLastRxTick.load() <= 2u * pcs->wPollTimeOut) return;
    bool more;
    {
        RkGuard lock(pcs->csBlock);
        more = pcs->fMoreBlocks;
    }
    if (pcs->CommReadPos != 0 && more) {
        pcs->Flush();
        MessageBeep(MB_OK);
        SendAckFrame(pcs, ACK_REPEAT);
        if (pcs->wFlags & COMF_TIMEOUTMSG)
            PostMessageA(pcs->hWndClient, CSM_LINK_BROKEN, reinterpret_cast<WPARAM>(pcs->hInstHost),
                         CSM_LINK_BROKEN_CODE);
    } else if (pcs->wFlags & COMF_TIMEOUTMSG) {
        NotifyClient(pcs, pcs->hWndClient, CSM_TIMEOUT, 0, 0);
    }
}

DWORD RkReadFrameGap() {
    DWORD v = 0, type = 0;
    return RkReadSettingDword("framegap", &v, &type) && type == REG_DWORD ? v : RK_FRAME_GAP_DEFAULT_MS;
}

void FramedGapCheck(COMSERVER *pcs) {
    RK_ASSERT_RX_HELD(pcs);
    if (!pcs->fOpen || pcs->pfnReceive != FramedReceive || pcs->dwFrameGap == 0) return;
    if (RkBytesWaiting(pcs) > 0) {
        FramedReceive(pcs);
        return;
    }
    if (pcs->CommReadPos == 0 || GetTickCount() - pcs->dwLastRxTick.load() <= pcs->dwFrameGap) return;
    RkDebugOut("<3> frame broken off at %d\n", static_cast<int>(pcs->CommReadPos));
    pcs->Flush();
    pcs->csBlock.Enter();
    bool sending = pcs->pTxData != nullptr, receiving = pcs->pRxData || pcs->hRxMem;
    WORD block = pcs->wBlockNo, blocks = pcs->wNumBlocks;
    pcs->csBlock.Leave();
    // Waiting for an acknowledgement: send the block again; waiting for data: ask for it.
    // With no exchange under way the flush alone puts the reading back in step.
    if (sending) PostMessageA(pcs->hWndPort, CSM_SEND_BLOCK, block, blocks);
    else if (receiving) SendAckFrame(pcs, ACK_REPEAT);
}

// Takes the r bytes just read into frames and dispatches each complete one.
static void TakeBytes(COMSERVER *pcs, const BYTE *in, LONG r) RK_REQUIRES(pcs->csRx) {
    // Every byte of the read belongs to some frame: a second frame in the same read is
    // assembled after the first instead of being dropped.
    for (LONG i = 0; i < r; ++i) {
        if (!TakeFrameByte(pcs, pcs->abReceipt, in[i])) continue;
        WORD rest = pcs->crcRx.Value();
        pcs->crcRx.Reset();
        pcs->fCrcOk = rest == 0;
        pcs->CommReadPos = 0;
        if (pcs->abReceipt[1] & RK_CTRL_FRAME) {
            DispatchControlFrame(pcs, pcs->abReceipt);
        } else {
            WORD block, blocks;
            memcpy(&block, pcs->abReceipt + 1, 2);
            memcpy(&blocks, pcs->abReceipt + 3, 2);
            SwapBytesInlpWord(&block);
            SwapBytesInlpWord(&blocks);
            ReceiveBlock(pcs, block, blocks);
        }
    }
}

void FramedReceive(COMSERVER *pcs) {
    RK_ASSERT_RX_HELD(pcs);
    WORD err = RkClearLine(pcs);
    if (err) ReportCommError(pcs, err);
    LONG n = static_cast<LONG>(pcs->pTransport->GetInQueue(&pcs->comStat));
    if (n <= 0) {
        IdleCheck(pcs);
        return;
    }
    // Bytes that were waiting already are announced no more: read until none is left
    // (a few rounds, then the rest in a run of its own, so the window stays responsive).
    for (int round = 0; n > 0; ++round) {
        if (round == 8) {
            PostMessageA(pcs->hWndPort, CSM_RX_CHARS, 0, 0);
            return;
        }
        pcs->dwLastRxTick = GetTickCount();
        BYTE in[RK_RECEIPT_SIZE];
        n = std::min<LONG>(n, RK_RECEIPT_SIZE);
        LONG r = RkReadBytes(pcs, in, static_cast<DWORD>(n));
        if (r < 0) {
            ReportCommError(pcs, RkClearLine(pcs));
            return;
        }
        TakeBytes(pcs, in, r);
        if (r < n) return;
        // The queue's count is only as fresh as the last look at the line.
        err = RkClearLine(pcs);
        if (err) ReportCommError(pcs, err);
        n = static_cast<LONG>(pcs->pTransport->GetInQueue(&pcs->comStat));
    }
}

WORD FramedPoll(COMSERVER *pcs, WORD count, LPBYTE dest) {
    RK_ASSERT_RX_HELD(pcs);
    (void)count;
    pcs->CommReadPos = 0;
    pcs->iFrameLen = 0;
    pcs->crcRx.Reset();
    RkDeadline limit(pcs->wPollTimeOut);
    if (!pcs->fOpen) return 0;
    SetCursor(LoadCursorA(nullptr, IDC_WAIT));
    while (!limit.Passed() && pcs->CommReadPos < pcs->iFrameLen + RK_FRAME_OVERHEAD) {
        LONG n = RkPollBytes(pcs);
        if (n == 0) continue;
        LONG got = 1;
        bool done = false;
        for (LONG i = 0; i < n && !done; ++i) {
            BYTE b;
            got = RkReadBytes(pcs, &b, 1);
            if (got <= 0) break;
            done = TakeFrameByte(pcs, pcs->abRxBuf, b, true);
        }
        if (got < 0) {
            ReportCommError(pcs, RkClearLine(pcs));
            SetCursor(LoadCursorA(nullptr, IDC_ARROW));
            return 0;
        }
    }
    SetCursor(LoadCursorA(nullptr, IDC_ARROW));
    if (pcs->CommReadPos < pcs->iFrameLen + RK_FRAME_OVERHEAD) {
        pcs->CommReadPos = 0;
        pcs->crcRx.Reset();
        return 0;
    }
    WORD rest = pcs->crcRx.Value();
    pcs->crcRx.Reset();
    pcs->fCrcOk = rest == 0;
    pcs->CommReadPos = 0;
    if (pcs->abRxBuf[1] & RK_CTRL_FRAME) {
        // A sys-control frame too is taken as an acknowledgement of three bytes; the rest of
        // its data stays on the line.
        pcs->fCrcOk = 1;
        HandleAckFrame(pcs, pcs->abRxBuf);
        pcs->CommReadPos = 0;
        pcs->iFrameLen = 0;
        return 0;
    }
    LONG len = pcs->iFrameLen;
    memcpy(pcs->abReceipt, pcs->abRxBuf + RK_FRAME_HEADER, static_cast<size_t>(len));
    pcs->abReceipt[len] = 0;
    if (dest) memcpy(dest, pcs->abReceipt, static_cast<size_t>(std::min<LONG>(len + 1, RK_RECEIPT_SIZE)));
    if (!pcs->fCrcOk) RkDebugOut("CRC-Rest:%04x\n", rest);
    RkDebugOut("<2> PI: %s\n", reinterpret_cast<const char *>(pcs->abReceipt));
    return static_cast<WORD>(len);
}

WORD WINAPI LinkTransmitQuit(HWND hPort, BYTE bCode) {
    COMSERVER *pcs = FindComServer(hPort);
    if (!pcs) return 0;
    return SendAckFrame(pcs, bCode);
}

WORD WINAPI LinkTransmitSysControl(HWND hPort, const BYTE *pData, DWORD cb, LPBYTE pAnswer, HGLOBAL hAnswer,
                                   DWORD cbAnswer) {
    COMSERVER *pcs = FindComServer(hPort);
    if (!pcs) return 0;
    return SendSysControl(pcs, pData, cb, pAnswer, hAnswer, cbAnswer);
}
