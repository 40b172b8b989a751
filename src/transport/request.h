// The request transports: a request out, an answer in, no byte stream (HTTP, USB
// instruments). A synchronous request drives them with the text transmit engine, whose one
// write is the whole request; the exchange runs inside that Write, on the caller's thread,
// and the request is complete before Write returns.
#pragma once

#include "transport/transport.h"

// What one exchange is given: the request's bytes, the caller's answer buffer with its
// capacity, and the time-out. A request without an answer buffer (or with capacity 0) is
// one-way: it goes out and nothing is read back.
struct RkRequest {
    const BYTE *data;
    DWORD cb;
    BYTE *answer;      // null for a one-way request
    DWORD cbAnswer;    // 0 for a one-way request
    DWORD timeOut;     // ms, the request's time-out as the caller gave it
};

class RkRequestTransport : public TRANSPORT {
public:
    explicit RkRequestTransport(COMSERVER *pcs) : pComServer(pcs) {}

    // Reads the request's fields once (under csBlock), runs Exchange, and completes the
    // request: on success the last error is 0 and the result is the answer length (for a
    // one-way request the request's length); on failure the last error is CSM_TIMEOUT and
    // the answer length stays as it was. Both events are set, so that the request ends now
    // whether it waits for its answer or, without an answer buffer, for its transmission.
    // Returns cb: the write itself never fails.
    LONG Write(HANDLE h, const void *data, DWORD cb) final;
    LONG Read(HANDLE, void *, DWORD) final { return 0; }
    DWORD GetInQueue(const COMSTAT *) final { return 0; }
    void OnFlush() final {}

    COMSERVER *pComServer;

protected:
    // One exchange of the kind of link. Caller's thread, under the port lock; no other
    // lock of the port is held, and the port record is not to be touched: everything the
    // exchange needs comes in req. True on success, with *cbDone the answer bytes stored
    // (a one-way request: the request bytes that went out).
    virtual bool Exchange(const RkRequest &req, DWORD *cbDone) = 0;
};

// Bytes per second for a transfer of n bytes that took ms milliseconds (0 for none).
DWORD RkTransferRate(DWORD n, DWORD ms);
