// Synchronous request: send one request and block until its answer or a time-out.
#include <string.h>

#include <algorithm>
#include <optional>

#include "rkuiext.h"
#include "protocol/framed.h"
#include "protocol/line.h"
#include "protocol/sync.h"
#include "protocol/text.h"
#include "rkcomi.h"
#include "server/boost.h"
#include "server/registry.h"
#include "transport/transport.h"
#include "util/deadline.h"

// The flags a request runs with: synchronous completion (COMF_SYNC), the activity clock
// restarted (COMF_RESETCLOCK) and bit 0, which only marks a request under way; no time-out
// messages. The flags value is set to 50 for its duration. Both are restored afterwards.
constexpr WORD kSyncFlags = COMF_SYNC | COMF_RESETCLOCK | 0x0001;
constexpr WORD kSyncFlagsValue = 50;

// After a lost exchange the peer may still be sending its answer (and repeating it): such a
// frame must not meet the next request. Wait until the line has been quiet for a while;
// the stale blocks that come meanwhile find no target and are acknowledged to their end.
// Waits at most `limit` ms.
static void AwaitQuietLine(COMSERVER *pcs, DWORD limit) {
    DWORD quiet = std::max<DWORD>(pcs->dwFrameGap, 500);
    RkDeadline giveUp(limit);
    if (GetTickCount() - pcs->dwLastRxTick.load() < quiet)
        RkDebugOut("<3> waiting for a quiet line after a lost exchange\n");
    while (GetTickCount() - pcs->dwLastRxTick.load() < quiet && !pcs->fClosing) {
        if (giveUp.Passed()) {
            RkDebugOut("<3> line not quiet after %lu ms\n", static_cast<unsigned long>(limit));
            break;
        }
        Sleep(20);
        // A stale frame broken off by a lost byte is dropped, so that the next one is read
        // in step (and acknowledged to its end).
        if (pcs->dwFrameGap) PostMessageA(pcs->hWndPort, RKM_FRAME_CHECK, 0, 0);
    }
    pcs->Flush();
}

// A text message under way when a request starts (the rest of an answer that broke off
// in a lost exchange) would become the start of this request's answer.
static void DropUnfinishedText(COMSERVER *pcs) {
    RkRxGuard rx(pcs);
    if (pcs->CommReadPos == 0) return;
    RkDebugOut("<1> unfinished message of %d bytes dropped\n", static_cast<int>(pcs->CommReadPos));
    memset(pcs->abRxBuf, 0, static_cast<size_t>(pcs->CommReadPos));
    pcs->Flush();
}

// The line's handle, which a close changes under csRx.
static HANDLE LineOf(COMSERVER *pcs) {
    RkRxGuard rx(pcs);
    return pcs->hComm;
}

// Reads the answer on the requester's thread until ev is set, the limit passes or the port
// goes, so that a frame costs no hand-over to the watcher and the window's thread: the engine
// runs here under csRx as on the window's thread, and the blocks the acknowledgements ask for
// are sent here after each run, as the window would send them after its own. With COMF_SYNC
// set the engine sends the client nothing, so no message changes its thread. False when the
// line cannot be waited on here: the window's thread goes on reading.
static bool ReadOwnAnswer(COMSERVER *pcs, HANDLE ev, const RkDeadline &limit, DWORD *w) {
    pcs->dwRxLeader = GetCurrentThreadId();
    bool served = true;
    for (;;) {
        HANDLE h;
        {
            RkRxGuard rx(pcs);
            if (pcs->dwFrameGap) FramedGapCheck(pcs);
            else if (pcs->fOpen && RkBytesWaiting(pcs) > 0) FramedReceive(pcs);
            SendBlocksAskedOfLeader(pcs);
            h = pcs->hComm;
        }
        *w = WaitForSingleObject(ev, 0);
        if (*w != WAIT_TIMEOUT || pcs->fClosing || limit.Passed()) break;
        // Short slices: an end that another thread brings (the window's check of the time-out,
        // a run it started before this one) is seen soon.
        if (!pcs->pTransport->AwaitInput(h, std::min<DWORD>(limit.Left(), 50))) {
            served = false;
            break;
        }
    }
    // Each run's blocks went out after it: nothing asked for stays behind.
    pcs->dwRxLeader = 0;
    return served;
}

namespace {
// Keeps the port record while a request uses it: the window's destruction waits for it.
struct InRequest {
    explicit InRequest(COMSERVER *pcs) : pcs_(pcs) { ++pcs_->nInRequest; }
    ~InRequest() { --pcs_->nInRequest; }
    InRequest(const InRequest &) = delete;
    InRequest &operator=(const InRequest &) = delete;
    COMSERVER *pcs_;
};
}  // namespace

LONG SyncRequest(COMSERVER *pcs, WORD mode, const BYTE *data, DWORD cb, LPBYTE answer, DWORD cbAnswer,
                        DWORD timeOut, RKBLOCKPROC progress, DWORD_PTR user) {
    InRequest inRequest(pcs);
    RkDebugOut("lTimeOut %ld\n", static_cast<LONG>(timeOut));
    HWND hPort = pcs->hWndPort;
    if (!RkEnterComSectionForRequest(pcs)) return -1;
    if (pcs->fClosing) {
        RkLeaveComSection(hPort);
        return -1;
    }
    bool framed = pcs->pfnReceive == FramedReceive;
    pcs->dwFrameGap = framed ? RkReadFrameGap() : 0;
    if (framed && pcs->fExchangeLost) AwaitQuietLine(pcs, std::max<DWORD>(timeOut, 1000));
    if (pcs->pfnReceive == TextReceive) DropUnfinishedText(pcs);
    pcs->csBlock.Enter();
    pcs->fExchangeLost = FALSE;
    pcs->pfnBlockCallback = progress;
    pcs->pBlockCallbackData = user;
    pcs->fSyncActive = TRUE;
    pcs->fSyncLatched = FALSE;
    pcs->fSyncBlocks = mode != RK_SYNC_SYSCONTROL && pcs->pfnTransmit == FramedTransmit;
    pcs->csBlock.Leave();
    ResetEvent(pcs->hReplyEvent);
    ResetEvent(pcs->hTxDoneEvent);
    if (answer) answer[0] = 0;
    WORD oldValue = 0;
    WORD oldFlags = GetComFlagsExt(hPort, &oldValue);
    SetComFlags(hPort, static_cast<WORD>((oldFlags & ~COMF_TIMEOUTMSG) | kSyncFlags), kSyncFlagsValue);

    // The requester reads its framed answer itself where the line lets it wait here and no
    // progress callback expects the window's thread; a request on that thread never does
    // (the window's thread answers its own requests as before).
    bool readsOwn = framed && !progress && GetCurrentThreadId() != pcs->dwOwnerThreadId &&
                    pcs->fOpen && pcs->pTransport->AwaitInput(LineOf(pcs), 0);
    std::optional<RkWatcher::Pause> pause;
    if (readsOwn) pause.emplace(pcs->watcher);

    bool sent;
    if (mode == RK_SYNC_SYSCONTROL) sent = SendSysControl(pcs, data, cb, answer, nullptr, cbAnswer) != 0;
    else sent = pcs->pfnTransmit(pcs, data, cb, answer, cbAnswer, static_cast<LONG>(timeOut)) != 0;
    (void)sent;  // a failed write shows as a time-out

    DWORD wait = timeOut + pcs->pTransport->GetExtraTimeOut(cbAnswer);
    // Waits in slices: between them the port window looks for a frame that broke off, so
    // that a lost byte costs a repeat rather than the whole request.
    HANDLE ev = answer ? pcs->hReplyEvent : pcs->hTxDoneEvent;
    RkDeadline limit(wait);
    DWORD w = WAIT_TIMEOUT;
    bool done = readsOwn && ReadOwnAnswer(pcs, ev, limit, &w);
    pause.reset();
    while (!done) {
        if (limit.Passed()) {
            w = WaitForSingleObject(ev, 0);
            break;
        }
        w = WaitForSingleObject(ev, std::min<DWORD>(limit.Left(), 100));
        if (w != WAIT_TIMEOUT || pcs->fClosing) break;
        if (pcs->dwFrameGap) PostMessageA(hPort, RKM_FRAME_CHECK, 0, 0);
    }

    pcs->csBlock.Enter();
    pcs->pRxData = nullptr;
    pcs->hRxMem = nullptr;
    pcs->pAnswer = nullptr;
    // The request's data are the caller's: no block may be sent from them once it returns.
    pcs->pTxData = nullptr;
    // The first completion decides; without one (the transmission alone ended the wait)
    // the record's values do.
    LONG result = static_cast<LONG>(pcs->fSyncLatched ? pcs->cbSyncTotal : pcs->cbRxTotal);
    if ((pcs->fSyncLatched ? pcs->dwSyncError : pcs->dwLastError.load()) != 0) result = -1;
    pcs->fSyncActive = FALSE;
    pcs->pfnBlockCallback = nullptr;
    // A failed or cancelled exchange (see ReceiveBlock) leaves the peer in the middle of its
    // answer.
    if (framed && (w != WAIT_OBJECT_0 || result < 0)) pcs->fExchangeLost = TRUE;
    pcs->csBlock.Leave();

    SetComFlags(hPort, oldFlags, oldValue);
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
