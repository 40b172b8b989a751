// Library-wide state, the port registry and the priority boost.
#pragma once

#include <rkcom.h>

struct COMSERVER;

extern HINSTANCE hInstLib;
extern int nBoostPrio;
extern HANDLE hLibMutex;

namespace Rkcom {
int RkLibMain(HINSTANCE hInst);
}

// Process attach and detach work in the order the library's loader expects.
void RkStaticInit();
void RkStaticRelease();
void RkProcessDetach();

COMSERVER *FindComServer(HWND hWnd);
// The port lock for a synchronous request: false, without the lock, when the port's window
// goes while the request waits for it.
bool RkEnterComSectionForRequest(COMSERVER *pcs);
LRESULT CALLBACK ComServerWndProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
int BoostThreadPriority(HANDLE hThread);
void RestoreThreadPriority(HANDLE hThread, int prio);

// Port registry.
bool PortRegistryAppend(HWND hWnd, COMSERVER *pcs);
void PortRegistryRemove(HWND hWnd);
int PortRegistryCount();
HWND PortRegistryFindPortNo(BYTE portNo);
// The first port, in registry order, whose record matches.
HWND PortRegistryFindIf(bool (*match)(COMSERVER *pcs, void *ctx), void *ctx);

// Private message of the port window: a waiting synchronous request asks the window's
// thread to look for a frame that broke off inside.
#define RKM_FRAME_CHECK (WM_USER + 70)
