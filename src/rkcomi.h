// The port record: the complete state of one port.
#pragma once

#include <rkcom.h>

#include <atomic>

#include "protocol/crc.h"

class TRANSPORT;
struct COMSERVER;

typedef void (*RKRECEIVEPROC)(COMSERVER *pcs);
typedef WORD (*RKTRANSMITPROC)(COMSERVER *pcs, const BYTE *data, DWORD cb, LPBYTE answer,
                               DWORD cbAnswer, LONG timeOut);
typedef WORD (*RKPOLLPROC)(COMSERVER *pcs, WORD count, LPBYTE dest);

#define RK_RXBUF_SIZE 322
#define RK_RECEIPT_SIZE 321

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
    CRITICAL_SECTION csBlock;
    HINSTANCE hInstHost;
    HWND hWndClient;
    COMSTAT comStat{};
    // Read by the receive watcher while the caller's thread opens and closes the line.
    std::atomic<BOOL> fOpen;
    LONG nLastWritten = 0;
    BYTE abRxBuf[RK_RXBUF_SIZE] = {};
    BYTE abReceipt[RK_RECEIPT_SIZE] = {};
    LONG CommReadPos;
    const BYTE *pTxData = nullptr;
    HGLOBAL hRxMem = nullptr;
    LPBYTE pRxData = nullptr;
    DWORD cbRxTotal = 0;
    WORD wNumBlocks = 0;
    WORD wBlockNo = 0;
    DWORD cbRxMax = 0;
    BOOL fCancel = 0;
    BOOL fMoreBlocks = 0;
    // Written by the port window's thread, read by a waiting caller after hReplyEvent.
    std::atomic<DWORD> dwLastError;
    LONG lTimeOut = 0;
    std::atomic<DWORD> dwLastRxTick;
    LONG iFrameLen;
    WORD fCrcOk;
    WORD wAddress;
    WORD wPollTimeOut;
    WORD wFlagsValue;
    WORD wTrailingBytes;
    LPBYTE pAnswer;
    RKBLOCKPROC pfnBlockCallback;
    DWORD_PTR pBlockCallbackData = 0;
    // Next block number a reception stores; a block the peer repeats is acknowledged
    // again but not stored twice.
    DWORD dwRxNextBlock = 0;
    // Blocks of the transmission under way; wNumBlocks is also set by a reception.
    WORD wTxBlocks = 0;

    // While a synchronous request runs, its first completion is latched: what the caller
    // reads cannot be changed by a later notification (a late answer, line noise).
    // Guarded by csBlock.
    BOOL fSyncActive = FALSE;
    BOOL fSyncBlocks = FALSE;  // the request awaits its answer as data blocks
    BOOL fSyncLatched = FALSE;
    DWORD cbSyncTotal = 0;
    DWORD dwSyncError = 0;

    // The receive state's lock, taken before csBlock. Held by a poll on the caller's
    // thread and by the receive engine on the window's thread, which skips its run while
    // a poll has the line (an announcement queued before the poll began must not take the
    // poll's bytes); the transmit side takes it to reset the receive state.
    CRITICAL_SECTION csRx;

    // Set for ports whose window runs on a thread of their own (RkCreateComWnd): only
    // that thread is ended with WM_QUIT when the window goes.
    BOOL fOwnThread = FALSE;
};
