// Engine-independent exports: transmit, poll and receipt copies.
#include <string.h>

#include <algorithm>

#include "protocol/framed.h"
#include "protocol/text.h"
#include "rkcomi.h"
#include "server/boost.h"
#include "server/registry.h"

WORD WINAPI PollCommExt(HWND hPort, BYTE term, LPBYTE dest) {
    COMSERVER *pcs = FindComServer(hPort);
    if (!pcs || !dest) return 0;
    pcs->EnterRx();
    WORD n = PollToTerminator(pcs, term, dest);
    pcs->LeaveRx();
    return n;
}

WORD WINAPI RKCopyReceipt(HWND hPort, WORD len, LPBYTE dest) {
    COMSERVER *pcs = FindComServer(hPort);
    if (!pcs || !dest) return 0;
    WORD n = std::min<WORD>(len, RK_RECEIPT_SIZE);
    memcpy(dest, pcs->abReceipt, n);
    return n;
}

WORD WINAPI RKLogTransmitFn(HWND hPort, const BYTE *data, WORD len) {
    COMSERVER *pcs = FindComServer(hPort);
    if (!pcs || (!data && len)) return 0;
    return pcs->pfnTransmit(pcs, data, len, nullptr, 0, 1000);
}

namespace {
// Keeps the receive watcher from announcing bytes and raises the caller for a poll. The
// watcher is not stopped from outside: it parks at its own safe point (before it announces,
// before its next wait), never inside a system call that may hold a lock the poll needs.
class PollFrame {
public:
    explicit PollFrame(COMSERVER *pcs) : pcs_(pcs), pause_(pcs->watcher) {
        pcs_->EnterRx();
        prio_ = BoostThreadPriority(GetCurrentThread());
    }
    ~PollFrame() {
        RestoreThreadPriority(GetCurrentThread(), prio_);
        pcs_->LeaveRx();
    }

private:
    COMSERVER *pcs_;
    RkWatcher::Pause pause_;  // taken before csRx, let go after it
    int prio_;
};
}  // namespace

WORD WINAPI RKLogPollComm(HWND hPort, BYTE count, LPBYTE dest) {
    COMSERVER *pcs = FindComServer(hPort);
    if (!pcs || !dest) return 0;
    PollFrame frame(pcs);
    return pcs->pfnPoll(pcs, count, dest);
}

WORD WINAPI RKLogTransmitAndPollComm(HWND hPort, const BYTE *data, WORD len, LPBYTE dest, BYTE count) {
    COMSERVER *pcs = FindComServer(hPort);
    if (!pcs || !dest || (!data && len)) return 0;
    PollFrame frame(pcs);
    if (!pcs->pfnTransmit(pcs, data, len, nullptr, 0, 1000)) return 0;
    return pcs->pfnPoll(pcs, count, dest);
}

WORD WINAPI SetLogComm(HWND hPort, WORD wMode, WORD fChecksum) {
    COMSERVER *pcs = FindComServer(hPort);
    if (!pcs) return 0;
    if (wMode == 1) {
        pcs->pfnReceive = FramedReceive;
        pcs->pfnTransmit = FramedTransmit;
        pcs->pfnPoll = FramedPoll;
    } else {
        pcs->pfnReceive = TextReceive;
        pcs->pfnTransmit = TextTransmit;
        pcs->pfnPoll = TextPoll;
    }
    pcs->crcRx.SetChecksumMode(fChecksum);
    pcs->crcTx.SetChecksumMode(fChecksum);
    return 1;
}
