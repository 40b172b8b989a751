// The text protocol: the host recognises complete messages; the library collects bytes.
#include "protocol/text.h"

#include <string.h>

#include <algorithm>

#include "rkuiext.h"
#include "protocol/notify.h"
#include "rkcomi.h"
#include "transport/transport.h"
#include "util/deadline.h"

WORD TextTransmit(COMSERVER *pcs, const BYTE *data, DWORD cb, LPBYTE answer, DWORD cbAnswer, LONG timeOut) {
    pcs->csBlock.Enter();
    pcs->pAnswer = answer;
    pcs->cbRxMax = cbAnswer;
    pcs->lTimeOut = timeOut;
    pcs->csBlock.Leave();
    return WriteBytes(pcs, data, cb);
}

static bool IsComplete(COMSERVER *pcs) RK_REQUIRES(pcs->csRx) {
    return pcs->pfnIsComplete(pcs->hWndClient, static_cast<WORD>(pcs->CommReadPos), pcs->abRxBuf) != 0;
}

void TextReceive(COMSERVER *pcs) {
    RK_ASSERT_RX_HELD(pcs);
    // Without the host's completeness test no message can be recognised; the bytes stay
    // on the line for the polls.
    if (!pcs->pfnIsComplete) return;
    LONG n = RkBytesWaiting(pcs);
    if (n <= 0) return;
    n = std::min<LONG>(n, RK_RECEIPT_SIZE);
    LONG got = 1, readThisRun = 0;
    for (;;) {
        if (IsComplete(pcs)) break;
        if (readThisRun >= n || pcs->CommReadPos >= RK_MAX_MESSAGE) break;
        got = RkReadBytes(pcs, &pcs->abRxBuf[pcs->CommReadPos], 1);
        if (got <= 0) break;
        ++pcs->CommReadPos;
        ++readThisRun;
    }
    if (got < 0) {
        ReportCommError(pcs, RkClearLine(pcs));
        return;
    }
    bool complete = IsComplete(pcs), cut = false;
    if (!complete && pcs->CommReadPos >= RK_MAX_MESSAGE) {
        // A full buffer that the host still does not call complete is handed over as it
        // is, so that the line is not blocked for good; a caller waiting for its answer
        // learns that it overflowed instead of taking it for the answer.
        RkDebugOut("<1> overflow %d\n", static_cast<int>(pcs->CommReadPos));
        complete = cut = true;
    }
    if (!complete) return;
    LONG length = pcs->CommReadPos;
    pcs->abRxBuf[length] = 0;
    memcpy(pcs->abReceipt, pcs->abRxBuf, static_cast<size_t>(length) + 1);
    memset(pcs->abRxBuf, 0, static_cast<size_t>(length) + 1);
    pcs->CommReadPos = 0;
    // The answer buffer belongs to a caller that may stop waiting at any moment, and
    // holds no more than the capacity it gave.
    bool overflow = false, noAnswer = false;
    DWORD capacity;
    pcs->csBlock.Enter();
    pcs->cbRxTotal = static_cast<DWORD>(length);
    capacity = pcs->cbRxMax;
    if (pcs->pAnswer) {
        if (!cut && static_cast<DWORD>(length) + 1 <= pcs->cbRxMax) memcpy(pcs->pAnswer, pcs->abReceipt, static_cast<size_t>(length) + 1);
        else overflow = true;
        pcs->pAnswer = nullptr;
    } else {
        // A synchronous request that named no text answer buffer (a sys-control request,
        // or one whose text request is not out yet) would count the message as its answer
        // while its buffer got nothing.
        noAnswer = pcs->fSyncActive && (pcs->wFlags & COMF_SYNC);
    }
    pcs->csBlock.Leave();
    if (noAnswer) {
        RkDebugOut("<1> message of %d bytes is no answer of the request\n", static_cast<int>(length));
        return;
    }
    if (overflow) {
        RkDebugOut("<1> R exceeds: %u Bytes [%u]\n", static_cast<unsigned>(length + 1), static_cast<unsigned>(capacity));
        NotifyClient(pcs, pcs->hWndClient, CSM_RX_OVERFLOW, 0, 0);
    } else {
        NotifyClient(pcs, pcs->hWndClient, CSM_TEXT_DONE, static_cast<WPARAM>(length), 0);
    }
}

WORD TextPoll(COMSERVER *pcs, WORD count, LPBYTE dest) {
    RK_ASSERT_RX_HELD(pcs);
    RkDeadline limit(pcs->wPollTimeOut);
    if (!pcs->fOpen) return 0;
    LONG want = std::min<LONG>(count, RK_MAX_MESSAGE);
    pcs->CommReadPos = 0;
    while (!limit.Passed() && pcs->CommReadPos < want) {
        LONG n = RkPollBytes(pcs);
        if (n == 0) continue;
        // The count bounds the read, so the waiting bytes are taken in one call: nothing
        // behind the message is touched.
        n = std::min<LONG>(n, want - pcs->CommReadPos);
        LONG got = RkReadBytes(pcs, &pcs->abRxBuf[pcs->CommReadPos], static_cast<DWORD>(n));
        if (got > 0) pcs->CommReadPos += std::min<LONG>(got, n);
        if (got < 0) {
            ReportCommError(pcs, RkClearLine(pcs));
            return 0;
        }
    }
    LONG length = pcs->CommReadPos;
    pcs->abRxBuf[length] = 0;
    memcpy(pcs->abReceipt, pcs->abRxBuf, static_cast<size_t>(length) + 1);
    pcs->CommReadPos = 0;
    LONG copy = std::min<LONG>(length + pcs->wTrailingBytes, RK_RECEIPT_SIZE);
    if (dest) memcpy(dest, pcs->abReceipt, static_cast<size_t>(copy));
    if (length >= count)
        RkDebugOut("<1> i: [%d] %x\n", static_cast<int>(static_cast<WORD>(length + pcs->wTrailingBytes)),
                   pcs->abReceipt[0]);
    else
        RkDebugOut("<1> inv.P: %s\n", reinterpret_cast<const char *>(pcs->abRxBuf));
    return static_cast<WORD>(length);
}

WORD PollToTerminator(COMSERVER *pcs, BYTE term, LPBYTE dest) {
    RK_ASSERT_RX_HELD(pcs);
    memset(pcs->abRxBuf, 0xFF, RK_RECEIPT_SIZE);
    pcs->CommReadPos = 0;
    RkDeadline limit(pcs->wPollTimeOut);
    if (!pcs->fOpen) return 0;
    SetCursor(LoadCursorA(nullptr, IDC_WAIT));
    // The message, its terminator and a zero must fit the receipt buffer.
    const LONG last = RK_MAX_MESSAGE - 1;
    bool full = false;
    while (!limit.Passed() && pcs->abRxBuf[pcs->CommReadPos] != term && !full) {
        LONG n = RkPollBytes(pcs);
        if (n == 0) continue;
        LONG got = 1;
        for (LONG i = 0; i < n; ++i) {
            got = RkReadBytes(pcs, &pcs->abRxBuf[pcs->CommReadPos], 1);
            if (got <= 0) break;
            if (pcs->abRxBuf[pcs->CommReadPos] == term) break;
            if (pcs->CommReadPos >= last) {
                full = true;
                break;
            }
            ++pcs->CommReadPos;
        }
        if (got < 0) {
            ReportCommError(pcs, RkClearLine(pcs));
            SetCursor(LoadCursorA(nullptr, IDC_ARROW));
            return 0;
        }
    }
    SetCursor(LoadCursorA(nullptr, IDC_ARROW));
    if (!full && pcs->abRxBuf[pcs->CommReadPos] == term) {
        LONG length = ++pcs->CommReadPos;
        pcs->abRxBuf[length] = 0;
        memcpy(pcs->abReceipt, pcs->abRxBuf, static_cast<size_t>(length) + 1);
        if (dest) memcpy(dest, pcs->abReceipt, static_cast<size_t>(std::min<LONG>(length + 1, RK_RECEIPT_SIZE)));
        pcs->CommReadPos = 0;
        if (pcs->abRxBuf[0] != 'S') RkDebugOut("<1> i: %s\n", reinterpret_cast<const char *>(pcs->abRxBuf));
        return static_cast<WORD>(length);
    }
    if (full) RkDebugOut("<1> overflow %d\n", static_cast<int>(pcs->CommReadPos + 1));
    pcs->CommReadPos = 0;
    return 0;
}
