// The text protocol (and, through line.h, what all protocols share).
#pragma once

#include <rkcom.h>

#include "protocol/line.h"

struct COMSERVER;

// A message and its zero must fit the receipt buffer.
#define RK_MAX_MESSAGE 320

void TextReceive(COMSERVER *pcs);
WORD TextTransmit(COMSERVER *pcs, const BYTE *data, DWORD cb, LPBYTE answer, DWORD cbAnswer, LONG timeOut);
WORD TextPoll(COMSERVER *pcs, WORD count, LPBYTE dest);
WORD PollToTerminator(COMSERVER *pcs, BYTE term, LPBYTE dest);

