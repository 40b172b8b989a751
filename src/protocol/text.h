// The text protocol and what all protocols share: the byte writer and the polls.
#pragma once

#include <rkcom.h>

struct COMSERVER;

// A message and its zero must fit the receipt buffer.
#define RK_MAX_MESSAGE 320

WORD WriteBytes(COMSERVER *pcs, const BYTE *data, DWORD cb);
void TextReceive(COMSERVER *pcs);
WORD TextTransmit(COMSERVER *pcs, const BYTE *data, DWORD cb, LPBYTE answer, DWORD cbAnswer, LONG timeOut);
WORD TextPoll(COMSERVER *pcs, WORD count, LPBYTE dest);
WORD PollToTerminator(COMSERVER *pcs, BYTE term, LPBYTE dest);

// ClearCommError into the record's fields; the error word it returned.
WORD RkClearLine(COMSERVER *pcs);
// Received bytes waiting on the line, as the transport counts them.
LONG RkBytesWaiting(COMSERVER *pcs);
// For polling loops: the bytes waiting, at most a receipt's worth; when there are none,
// waits up to 20 ms for some to arrive and answers 0.
LONG RkPollBytes(COMSERVER *pcs);
