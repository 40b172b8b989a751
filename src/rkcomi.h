// The library's internal header: the port record, the complete state of one port, and the
// rules for the threads that share it.
//
// LOCKING
//   Order, outermost first; a thread holding one lock takes only locks further down:
//     1. port lock        the transport's EnterPortLock (RkEnterComSection): a whole
//                         exchange, host threads. The port mutex hPortMutex; on CAN client
//                         ports the CAN library's own lock instead (RkCanIo::Enter/Leave),
//                         which its Get and Put also take.
//     2. watcher pause    RkWatcher::Pause: a poll keeps the watcher from announcing.
//     3. csRx             the receive state. The receive engines run with it held: on the
//                         window's thread (TryEnter: a run is skipped while a poll has the
//                         line, and announced again when csRx is let go, LeaveRx), in polls
//                         on the caller's thread; Flush and the transmit side's resets take
//                         it too.
//     4. csBlock          the block transfer and the synchronous request's latch.
//     5. leaves           RkWatcher's and RkWatch's own locks, RkOverlappedIo's kept byte,
//                         the port registry's lock, the platform's and the log's locks. No
//                         leaf is held while another lock is taken.
//   USB instrument ports (transport/jusb.h): the port mutex is the machine-wide one; under it
//   the driver session's start (Cveskwrk::csSession), then the device list's lock or the
//   transport's request lock. The driver library's callbacks take only the list lock.
//   No lock is held across a wait for another thread, except: the watch lock across
//   SendNotifyMessage (which does not wait for the window's thread), so that a pause and an
//   announcement never overlap.
//
//   csRx and csBlock are RkLock capabilities (util/lock.h): the fields below that one of them
//   guards say so (RK_GUARDED_BY), and clang's analysis checks every access.
//
// Which thread touches what
//   host threads     Open/Close (InitComm, ExitComm), pTransport (no other thread may use
//                    the port while it is replaced), the transmit engines, the polls (under
//                    csRx), the setters of wFlags and the time-outs (atomic or plain words
//                    read by the window's thread), the synchronous request's wait.
//   window thread    the receive engines on CSM_RX_CHARS and RKM_FRAME_CHECK (under csRx;
//                    a synchronous request may run the framed one itself, see sync.cpp),
//                    CSM_SEND_BLOCK and CheckTimeOut (under csBlock), the record's deletion
//                    on WM_NCDESTROY after the transport's Close.
//   watcher          nothing of the record: RkWatch carries its copies of hWndPort and
//                    hComm; it learns of the end through RkWatch::Running (Close clears
//                    fOpen and the watch's run flag together).
//   fOpen            atomic: written by Open/Close, read by the window's thread and polls.
//   dwLastError      atomic: written by the window's thread, read by a waiting caller after
//                    hReplyEvent.
#pragma once

#include <rkcom.h>

#include <assert.h>

#include <atomic>

#include "protocol/crc.h"
#include "trace/port.h"
#include "transport/kit.h"
#include "util/lock.h"

class TRANSPORT;
struct COMSERVER;

// The library's module (its resources) and its process-wide mutex (the FTDI device
// enumeration holds it).
extern HINSTANCE hInstLib;
extern HANDLE hLibMutex;

// Private message of the port window: a waiting synchronous request asks the window's
// thread to look for a frame that broke off inside.
#define RKM_FRAME_CHECK (WM_USER + 70)

// The port lock for a synchronous request: false, without the lock, when the port's window
// goes while the request waits for it.
bool RkEnterComSectionForRequest(COMSERVER *pcs);

typedef void (*RKRECEIVEPROC)(COMSERVER *pcs);
typedef WORD (*RKTRANSMITPROC)(COMSERVER *pcs, const BYTE *data, DWORD cb, LPBYTE answer,
                               DWORD cbAnswer, LONG timeOut);
typedef WORD (*RKPOLLPROC)(COMSERVER *pcs, WORD count, LPBYTE dest);

// wPortNo of a port that no COM port number names (and CSM_GET_PORTNO's answer for it).
#define RK_NO_PORTNO ((WORD)0xFFFF)

#define RK_RXBUF_SIZE 322
#define RK_RECEIPT_SIZE 321

// The receive engines run with the port's csRx held; reached through pfnReceive and
// pfnPoll, where the analysis cannot follow the lock, they assert it.
#define RK_ASSERT_RX_HELD(pcs) (pcs)->csRx.AssertHeld()

struct COMSERVER {
    COMSERVER();
    virtual ~COMSERVER();
    virtual WORD Flush();

    void AssignMutSdg();
    void ResetForOpen();
    BOOL EscapeComm(DWORD func);
    BOOL PurgeQueue(HANDLE h, int direction);

    CRCTABBED crcRx;
    CRCTABBED crcTx;
    RKRECEIVEPROC pfnReceive;
    RKTRANSMITPROC pfnTransmit;
    RKPOLLPROC pfnPoll;
    RKISCOMPLETEPROC pfnIsComplete = nullptr;
    TRANSPORT *pTransport = nullptr;
    HWND hWndPort = nullptr;
    // Set by the host's thread, tested by the engines on the window's thread.
    std::atomic<WORD> wFlags;
    HANDLE hComm = INVALID_HANDLE_VALUE;
    DWORD dwCommErrors = 0;
    OVERLAPPED ovWrite{};
    OVERLAPPED ovRead{};
    HANDLE hWatchThread;
    HANDLE hPortMutex;
    HANDLE hReplyEvent = nullptr;
    HANDLE hTxDoneEvent = nullptr;
    WORD wPortNo;
    DWORD dwOwnerThreadId;
    // The block transfer and the synchronous request's latch (the lock block above).
    RkLock csBlock;
    HINSTANCE hInstHost;
    HWND hWndClient;
    COMSTAT comStat{};
    // Read by the receive watcher while the caller's thread opens and closes the line.
    std::atomic<BOOL> fOpen;
    LONG nLastWritten = 0;
    BYTE abRxBuf[RK_RXBUF_SIZE] RK_GUARDED_BY(csRx) = {};
    BYTE abReceipt[RK_RECEIPT_SIZE] = {};
    LONG CommReadPos RK_GUARDED_BY(csRx);
    const BYTE *pTxData RK_GUARDED_BY(csBlock) = nullptr;
    HGLOBAL hRxMem RK_GUARDED_BY(csBlock) = nullptr;
    LPBYTE pRxData RK_GUARDED_BY(csBlock) = nullptr;
    DWORD cbRxTotal RK_GUARDED_BY(csBlock) = 0;
    WORD wNumBlocks RK_GUARDED_BY(csBlock) = 0;
    WORD wBlockNo RK_GUARDED_BY(csBlock) = 0;
    DWORD cbRxMax RK_GUARDED_BY(csBlock) = 0;
    BOOL fCancel RK_GUARDED_BY(csBlock) = 0;
    BOOL fMoreBlocks RK_GUARDED_BY(csBlock) = 0;
    // Written by the port window's thread, read by a waiting caller after hReplyEvent.
    std::atomic<DWORD> dwLastError;
    LONG lTimeOut RK_GUARDED_BY(csBlock) = 0;
    std::atomic<DWORD> dwLastRxTick;
    LONG iFrameLen RK_GUARDED_BY(csRx);
    WORD fCrcOk;
    WORD wAddress;
    WORD wPollTimeOut;
    WORD wFlagsValue;
    WORD wTrailingBytes;
    LPBYTE pAnswer RK_GUARDED_BY(csBlock);
    RKBLOCKPROC pfnBlockCallback RK_GUARDED_BY(csBlock);
    DWORD_PTR pBlockCallbackData RK_GUARDED_BY(csBlock) = 0;
    // Next block number a reception stores; a block the peer repeats is acknowledged
    // again but not stored twice.
    DWORD dwRxNextBlock RK_GUARDED_BY(csBlock) = 0;
    // Data length of the block stored last, to recognise its repeat.
    DWORD cbRxLast RK_GUARDED_BY(csBlock) = 0;
    // A damaged data block came for the current reception: the rest of it may read as
    // frames of their own.
    BOOL fRxDamaged RK_GUARDED_BY(csBlock) = FALSE;
    // Silence inside a frame that counts as a break ("framegap"), read by each synchronous
    // request; 0: none.
    std::atomic<DWORD> dwFrameGap{0};
    // Synchronous requests under way on the record (waiting for the port lock included),
    // and the window going: they end, and the record is deleted once none is left.
    std::atomic<int> nInRequest{0};
    std::atomic<BOOL> fClosing{FALSE};
    // The last synchronous framed exchange failed: the peer may still be answering it.
    std::atomic<BOOL> fExchangeLost{FALSE};
    // Blocks of the transmission under way; wNumBlocks is also set by a reception.
    WORD wTxBlocks RK_GUARDED_BY(csBlock) = 0;

    // While a synchronous request runs, its first completion is latched: what the caller
    // reads cannot be changed by a later notification (a late answer, line noise).
    BOOL fSyncActive RK_GUARDED_BY(csBlock) = FALSE;
    BOOL fSyncBlocks RK_GUARDED_BY(csBlock) = FALSE;  // the request awaits its answer as data blocks
    BOOL fSyncLatched RK_GUARDED_BY(csBlock) = FALSE;
    DWORD cbSyncTotal RK_GUARDED_BY(csBlock) = 0;
    DWORD dwSyncError RK_GUARDED_BY(csBlock) = 0;
    // The host thread whose synchronous request reads its answer itself (0: the window's
    // thread reads the line). The blocks that acknowledgements ask for then wait here for
    // that thread to send them after its receive run, as the window's queue would.
    std::atomic<DWORD> dwRxLeader{0};
    static constexpr int kLeaderSends = 8;  // more in one run go through the queue
    WORD awLeaderSends[kLeaderSends] RK_GUARDED_BY(csBlock) = {};
    int nLeaderSends RK_GUARDED_BY(csBlock) = 0;

    // The receive state's lock, taken before csBlock. Held by a poll on the caller's
    // thread and by the receive engine on the window's thread, which skips its run while
    // another thread has it (an announcement queued before a poll began must not take the
    // poll's bytes) and is announced again when that thread lets go; the transmit side
    // takes it to reset the receive state.
    RkLock csRx;
    // Set by the window's thread when an announcement found csRx taken; the thread that
    // lets go of csRx announces again, so that no received bytes are left unread.
    std::atomic<BOOL> fRxMissed{FALSE};

    // Depth of EnterRx on the thread that holds csRx (guarded by it): only the outermost
    // LeaveRx announces again.
    LONG nRxDepth RK_GUARDED_BY(csRx) = 0;
    void EnterRx() RK_ACQUIRE(csRx) {
        csRx.Enter();
        ++nRxDepth;
    }
    void LeaveRx() RK_RELEASE(csRx);

    // Set for ports whose window runs on a thread of their own (RkCreateComWnd): only
    // that thread is ended with WM_QUIT when the window goes.
    BOOL fOwnThread = FALSE;

    // The receive watcher of a byte-stream transport while its line is open.
    RkWatcher watcher;

    // The last CAN bit rate set on the port; each new CAN transport starts with it, so that
    // a rate set before InitComm is not lost with the transport InitComm replaces. Host
    // threads, between exchanges, like the transport it feeds.
    DWORD dwCanBitRate = 0;

    // The port's part of the capture of its bytes (RKCOM_TRACE).
    RkTracePort trace;
};

// Holds the port's receive state; on release a skipped announcement is made again.
class RK_TSA(scoped_lockable) RkRxGuard {
public:
    explicit RkRxGuard(COMSERVER *pcs) RK_ACQUIRE(pcs->csRx) RK_NO_TSA : pcs_(pcs) { pcs_->EnterRx(); }
    ~RkRxGuard() RK_RELEASE() RK_NO_TSA { pcs_->LeaveRx(); }
    RkRxGuard(const RkRxGuard &) = delete;
    RkRxGuard &operator=(const RkRxGuard &) = delete;

private:
    COMSERVER *pcs_;
};
