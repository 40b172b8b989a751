// The machine-wide port mutex, shared by the processes of every user.
#pragma once

#include <windows.h>

// Creates the named mutex (not owned) so that every user's processes may open, wait on and
// release it, or opens it when another process made it; the last error tells which
// (ERROR_ALREADY_EXISTS). Null on failure.
HANDLE RkCreateSharedMutex(const char *name);
