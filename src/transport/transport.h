// The transport interface: what the link protocols and the port's exports call to move
// bytes. Every port record holds exactly one transport (pTransport, never null); it is
// replaced only by SetPhysComm/InitComm, while no other thread uses the port.
//
// Threads and locks, for every operation below: "host" is a thread of the host program
// (InitComm, ExitComm, the transmit engines, the polls, the synchronous request); "window"
// is the port window's thread. The lock names are those of rkcomi.h's lock block.
#pragma once

#include <rkcom.h>

#include <atomic>

struct COMSERVER;

// The line part of the port settings record, from wPort on.
struct RkComLine {
    WORD wPort;
    WORD wBaudCode;
    WORD wDataBits;
    WORD wStopBits;
    WORD wParity;
    WORD wPhysComm;
};

// What Open answers on failure on every transport but the FTDI one (whose failure is 0): the
// 16-bit -1.
#define RK_OPEN_FAILED ((WORD)0xFFFF)

class TRANSPORT {
public:
    virtual ~TRANSPORT() {}

    // Sends cb bytes; h is the record's hComm (a transport with a handle of its own ignores
    // it). Host thread, from WriteBytes; under the port lock when a synchronous request
    // runs. Returns the bytes written; fewer than cb is a failed write. A request transport
    // (request.h) runs its whole exchange here and completes the request before it returns.
    virtual LONG Write(HANDLE h, const void *data, DWORD cb) = 0;
    // Reads at most cb bytes that are waiting. Window thread (receive engines) or a host
    // thread (polls), always with csRx held. Returns the bytes read, 0 for none.
    virtual LONG Read(HANDLE h, void *buf, DWORD cb) = 0;
    // The number of received bytes waiting; cs was just filled by ClearCommError on hComm
    // (a transport with a queue of its own ignores it). Same threads and lock as Read.
    virtual DWORD GetInQueue(const COMSTAT *cs) = 0;
    // Opens the link with the line settings. Host thread (InitComm), or the window thread
    // for CSM_INITCOMM; no port lock held. A modem open pumps messages while it waits, so
    // the port may be destroyed under it. Returns the transport's own 16-bit status (the
    // table in table.cpp: success 0 or 1, failure wOpenFailure).
    virtual WORD Open(const RkComLine *line, WORD fSilent) = 0;
    // Closes the link; a later Open may follow. Host thread (ExitComm, SetPhysComm), or the
    // window thread on WM_NCDESTROY after every request has left; no port lock held. Stops
    // the receive watcher before it returns. Returns ExitComm's 16-bit status.
    virtual WORD Close() = 0;
    // The queues were purged (FlushQueues); csRx is held. Drops what the transport keeps.
    virtual void OnFlush() {}
    // Milliseconds a synchronous request waits beyond its time-out for an answer of cb
    // bytes. Host thread, under the port lock.
    virtual DWORD GetExtraTimeOut(DWORD cb) { return 0; }
    // The name of the port mutex (AssignMutSdg, after every InitComm): true when one was
    // copied into buf (cch characters); false for an unnamed mutex of the port's own.
    // Host thread, no lock held.
    virtual BOOL GetMutexName(char *buf, DWORD cch) { return 0; }
    // Waits at most ms for received bytes; returns early as soon as some are waiting.
    // Polling loops use it instead of a fixed pause. Host thread, csRx held.
    virtual void WaitForInput(DWORD ms) { Sleep(ms); }
    // The same for a synchronous request that reads its own answer: a host thread under the
    // port lock and a watcher pause (which holds the line's input), csRx not held; h is the
    // record's hComm as read under csRx. True once bytes are waiting or ms passed; false
    // where the transport has no such wait or the line is gone: the window's thread then
    // reads the answer.
    virtual bool AwaitInput(HANDLE h, DWORD ms) { return false; }

    // The port lock (RkEnterComSection, and every synchronous request before it sends).
    // Host thread; the caller holds none of the port's locks. Waits for the port mutex
    // without limit; with giveUp (a synchronous request) the wait ends without the lock
    // once *giveUp is set, and then *gaveUp is set and 0 returned. Returns what
    // RkEnterComSection answers (1, or the CAN library's result). A transport that takes
    // another lock, or starts something a whole exchange needs, does it here.
    virtual DWORD EnterPortLock(COMSERVER *pcs, const std::atomic<BOOL> *giveUp, bool *gaveUp);
    // Lets go of what EnterPortLock took; same thread, after the exchange. Returns what
    // RkLeaveComSection answers.
    virtual DWORD LeavePortLock(COMSERVER *pcs);
    // The user pressed the cancel button of the host's dialog (the user-abort message at
    // the port window). Window thread, no port lock held (an Open waiting on another thread
    // may be the one to end). Default: nothing to cancel.
    virtual void OnUserAbort() {}
    // RkDataPut: the text (its first cbText bytes, as the transport reads them) and the data
    // block to the instrument in one upload. Host thread, no port lock held: the transport
    // takes it itself. Returns the bytes taken (the export's result) or -1; -1 where the
    // kind of link has no upload.
    virtual int DataPut(COMSERVER *pcs, const char *text, DWORD cbText, const BYTE *data, DWORD cbData,
                        DWORD timeOut) {
        return -1;
    }
};

// A new, unopened transport of the type code (RKPHYS_*; other codes: the serial one) for the
// port; null when out of memory.
TRANSPORT *RkNewTransport(COMSERVER *pcs, WORD type);

// The port's line part as a transport reads it.
RkComLine RkLineOf(const RkComSettings *s);

// What the transports set up once per process (the D2XX library, Winsock) and give back at
// its end; the library's start-up and release call them, before any port exists and after
// the last one went.
void RkTransportsStartup();
void RkTransportsRelease();
