// The port registry: which port record a port window handle names. Ports are made, destroyed
// and looked up on different threads; every call takes the registry's own lock (a leaf lock:
// nothing else is taken under it, and a match function must take none).
#pragma once

#include <windows.h>

struct COMSERVER;

// The record of a port window; null for a handle that names no port.
COMSERVER *FindComServer(HWND hWnd);
// False, and nothing registered, when out of memory.
bool PortRegistryAppend(HWND hWnd, COMSERVER *pcs);
void PortRegistryRemove(HWND hWnd);
int PortRegistryCount();
HWND PortRegistryFindPortNo(BYTE portNo);
// The first port, in registry order, whose record matches.
HWND PortRegistryFindIf(bool (*match)(COMSERVER *pcs, void *ctx), void *ctx);
// Forgets every port (the library's start-up and release, when none can be in use).
void PortRegistryClear();
