// The priority boost: a thread that runs an exchange (a synchronous request, a CAN transfer)
// runs at the boost priority for its duration, so that the host's other threads do not delay
// the instrument's answer.
#pragma once

#include <windows.h>

// The boost priority: THREAD_PRIORITY_TIME_CRITICAL, or the "Prio" setting when it lies
// between THREAD_PRIORITY_LOWEST and THREAD_PRIORITY_HIGHEST.
extern int nBoostPrio;
// Reads "Prio" (the library's start-up).
void RkBoostReadSetting();
// Raises the thread to the boost priority if it runs lower; returns its priority before.
int BoostThreadPriority(HANDLE hThread);
void RestoreThreadPriority(HANDLE hThread, int prio);
