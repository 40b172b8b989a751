// The synchronous request, for the library's own callers (RkDataPut).
#pragma once

#include <rkcom.h>

struct COMSERVER;

// The request mode that sends the request as a sys-control frame; every other mode uses the
// port's transmit engine.
#define RK_SYNC_SYSCONTROL 2

// Sends one request with the port's transmit engine (or as a sys-control frame) and waits
// for its answer: the answer's length, or -1.
LONG SyncRequest(COMSERVER *pcs, WORD mode, const BYTE *data, DWORD cb, LPBYTE answer, DWORD cbAnswer,
                 DWORD timeOut, RKBLOCKPROC progress, DWORD_PTR user);
