// What every protocol engine uses on the line: the byte writer and the polls' view of the
// waiting bytes.
#pragma once

#include <rkcom.h>

struct COMSERVER;

// The only path from a protocol to its transport's Write; feeds the transmit check sum.
WORD WriteBytes(COMSERVER *pcs, const BYTE *data, DWORD cb);
// The only path from a protocol to its transport's Read: the count read, negative on a
// line error.
LONG RkReadBytes(COMSERVER *pcs, BYTE *buf, DWORD cb);
// ClearCommError into the record's fields; the error word it returned.
WORD RkClearLine(COMSERVER *pcs);
// Received bytes waiting on the line, as the transport counts them.
LONG RkBytesWaiting(COMSERVER *pcs);
// For polling loops: the bytes waiting, at most a receipt's worth; when there are none,
// waits up to 20 ms for some to arrive and answers 0.
LONG RkPollBytes(COMSERVER *pcs);
