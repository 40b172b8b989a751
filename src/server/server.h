// Library start-up and the port windows' procedure. The port registry (registry.h), the
// priority boost (boost.h) and the library-wide state (rkcomi.h) have headers of their own.
#pragma once

#include <rkcom.h>

#include "server/boost.h"
#include "server/registry.h"

namespace Rkcom {
int RkLibMain(HINSTANCE hInst);
}

// Process attach and detach work in the order the library's loader expects.
void RkStaticInit();
void RkStaticRelease();
void RkProcessDetach();

LRESULT CALLBACK ComServerWndProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
