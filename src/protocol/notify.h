// Delivery of results to the client window, or to a waiting caller in synchronous mode.
#pragma once

#include <rkcom.h>

struct COMSERVER;

LRESULT NotifyClient(COMSERVER *pcs, HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
WORD ReportCommError(COMSERVER *pcs, WORD wErrors);
// Completes a synchronous request: sets dwLastError (unless keepError) and hReplyEvent.
void RkSyncComplete(COMSERVER *pcs, DWORD error, bool keepError);
