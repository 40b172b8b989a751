// The port record: construction, destruction, flush and the port mutex.
#include "rkcomi.h"
#include "server/mutsec.h"

#include "rkuiext.h"
#include "protocol/text.h"
#include "transport/transport.h"
#include "util/lock.h"

COMSERVER::COMSERVER()
    : hWatchThread(nullptr),
      hPortMutex(nullptr),
      wPortNo(RK_NO_PORTNO),
      dwOwnerThreadId(0),
      hInstHost(nullptr),
      hWndClient(nullptr),
      fOpen(0),
      CommReadPos(0),
      dwLastError(0),
      dwLastRxTick(0),
      iFrameLen(0),
      fCrcOk(1),
      wAddress(0),
      wPollTimeOut(3000),
      wFlagsValue(1000),
      wTrailingBytes(0),
      pAnswer(nullptr),
      pfnBlockCallback(nullptr) {
    pfnReceive = TextReceive;
    pfnTransmit = TextTransmit;
    pfnPoll = TextPoll;
    wFlags = 0;
    hReplyEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    hTxDoneEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    pTransport = RkNewTransport(this, RKPHYS_SERIAL);
    AssignMutSdg();
}

COMSERVER::~COMSERVER() {
    delete pTransport;
    if (hPortMutex) CloseHandle(hPortMutex);
    if (hReplyEvent) CloseHandle(hReplyEvent);
    if (hTxDoneEvent) CloseHandle(hTxDoneEvent);
}

BOOL COMSERVER::PurgeQueue(HANDLE h, int direction) {
    return PurgeComm(h, direction == 0 ? (PURGE_TXABORT | PURGE_TXCLEAR) : (PURGE_RXABORT | PURGE_RXCLEAR));
}

void COMSERVER::LeaveRx() {
    bool outer = --nRxDepth == 0;
    csRx.Leave();
    if (outer && fRxMissed.exchange(FALSE)) PostMessageA(hWndPort, CSM_RX_CHARS, 0, 0);
}

WORD COMSERVER::Flush() {
    // The receive state is the window thread's while a run is under way.
    RkRxGuard rx(this);
    PurgeQueue(hComm, 0);
    PurgeQueue(hComm, 1);
    crcRx.Reset();
    crcTx.Reset();
    ClearCommError(hComm, &dwCommErrors, &comStat);
    CommReadPos = 0;
    // A frame cut off by the flush must not make the next one look longer than it is.
    iFrameLen = 0;
    if (pTransport) pTransport->OnFlush();
    return 1;
}

BOOL COMSERVER::EscapeComm(DWORD func) { return EscapeCommFunction(hComm, func); }

void COMSERVER::ResetForOpen() {
    {
        // The new line's watcher may already be announcing bytes to the window's thread.
        RkRxGuard rx(this);
        abReceipt[0] = 0;
        abRxBuf[0] = 0;
        CommReadPos = 0;
    }
    wTrailingBytes = 0;
    AssignMutSdg();
}

void COMSERVER::AssignMutSdg() {
    if (hPortMutex) {
        CloseHandle(hPortMutex);
        hPortMutex = nullptr;
    }
    char name[260];
    BOOL named = pTransport && pTransport->GetMutexName(name, sizeof name);
    if (named) {
        // The only named lock is the machine-wide one of the USB instruments' transport,
        // shared by the processes of every user.
        hPortMutex = RkCreateSharedMutex(name);
    } else {
        hPortMutex = CreateMutexA(nullptr, FALSE, nullptr);
    }
    RkDebugOut("AssignMutSdg %lx %ld\n", static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(hPortMutex)),
               static_cast<long>(GetLastError()));
}
