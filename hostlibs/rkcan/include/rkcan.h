/* rkcan: the suite's CAN library. A CAN client object (RkCanIo) talks to one instrument on
 * the bus by its client id; the arbiter (RkCanArbiter) also lists the client ids present.
 * The wire protocol is described in hostlibs/rkcan/PROTOCOL.md. */
#ifndef RKCAN_H
#define RKCAN_H

#include <windows.h>

#if defined(_WIN32)
#  if defined(RKCAN_BUILD)
#    define RKCAN_API __declspec(dllexport)
#  else
#    define RKCAN_API __declspec(dllimport)
#  endif
#else
#  define RKCAN_API __attribute__((visibility("default")))
#endif

/* Results of Get and Put below 0. */
#define RKCAN_E_NOTREADY  (-7L) /* Init has not succeeded, or the bus went away */
#define RKCAN_E_CANCELLED (-6L) /* the progress callback asked to stop */
#define RKCAN_E_SEQUENCE  (-5L) /* a frame of the transfer was lost or came out of order */
#define RKCAN_E_ABORTED   (-4L) /* the client refused or aborted the transfer */
#define RKCAN_E_OVERFLOW  (-3L) /* the answer is larger than the buffer */
#define RKCAN_E_TIMEOUT   (-2L) /* the client did not answer in time */
#define RKCAN_E_ARGS      (-8L) /* a null buffer with a nonzero size */

/* Progress of a Get: flow-control blocks received, blocks in all, data bytes received so far,
 * the caller's value. Returns 0 to stop the transfer. */
#ifndef RKCAN_CALLBACKS_DEFINED
#define RKCAN_CALLBACKS_DEFINED
typedef int(CALLBACK *RKCANPROGRESSPROC)(unsigned short wBlock, unsigned short wBlocks, long cbDone, long lParam);
/* One client id found by EnumClientIds, with the caller's value. Returns 0 to stop. */
typedef int(CALLBACK *RKCANENUMPROC)(unsigned char bClientId, long lParam);
#endif

struct RkCanState;

class RKCAN_API RkCanIo {
public:
    RkCanIo();
    virtual ~RkCanIo();

    /* Joins the bus named by the settings; nonzero when the bus is ready. */
    int Init();
    /* Leaves the bus; 1 when it was joined, else 0. */
    int Exit();
    /* The lock of this client: recursive, owned by the calling thread. 1 on success. */
    int Enter();
    int Leave();
    void put_ClientId(unsigned char bId);
    unsigned char get_ClientId();
    /* Reads object wObject, sub-index bSub of the client into pBuf (at most cbBuf bytes).
     * dwTimeOut bounds each wait for the client (0: 1000 ms). Returns the number of bytes
     * read or an RKCAN_E_ code. */
    long Get(unsigned short wObject, unsigned char bSub, void *pBuf, unsigned long cbBuf,
             unsigned long dwTimeOut, RKCANPROGRESSPROC pfnProgress, long lParam);
    /* Writes cb bytes to object wObject, sub-index bSub of the client. Returns cb or an
     * RKCAN_E_ code. */
    long Put(unsigned short wObject, unsigned char bSub, const void *pData, unsigned long cb,
             unsigned long dwTimeOut);
    /* Sends the time-stamp trigger to every client on the bus; 1 when it went out. */
    unsigned char TriggerTimeStamp(unsigned long dwTime, unsigned short wSequence);

    /* Bit rate in bit/s; 0 leaves the bus as configured. Applied when the bus is joined and
     * before each transfer when it changed. */
    DWORD dwBitRate;

protected:
    RkCanState *m_state;

private:
    RkCanIo(const RkCanIo &) = delete;
    RkCanIo &operator=(const RkCanIo &) = delete;
};

class RKCAN_API RkCanArbiter : public RkCanIo {
public:
    /* Asks every client on the bus for its id and calls pfn once for each id that answered,
     * in ascending order. Returns the number of ids found, or -1 when the bus is not ready. */
    int EnumClientIds(RKCANENUMPROC pfn, long lParam);
};

/* 1 when the configured bus can be joined. */
RKCAN_API int IsCanAvailable();

#endif
