// The priority boost of the threads that run an exchange.
#include "server/boost.h"

#include "rkuiext.h"
#include "util/regvalue.h"

// Keeps one boost priority for the whole process and nothing per thread: the caller carries the
// old priority from BoostThreadPriority to RestoreThreadPriority.
int nBoostPrio = THREAD_PRIORITY_TIME_CRITICAL;

static bool ReadPrioSetting(int *value) {
    *value = 0;
    DWORD v = 0;
    bool found = RkReadSettingDword("Prio", &v);
    if (found) {
        *value = static_cast<int>(v);
        RkDebugOut("Prio %d\n", *value);
    }
    return found;
}

void RkBoostReadSetting() {
    int prio;
    // Accepts -2 to 2, so a setting only lowers the default of 15.
    if (ReadPrioSetting(&prio) && prio >= THREAD_PRIORITY_LOWEST && prio <= THREAD_PRIORITY_HIGHEST)
        nBoostPrio = prio;
}

int BoostThreadPriority(HANDLE hThread) {
    int prio = GetThreadPriority(hThread);
    // A failed query returns the largest LONG, so it raises nothing.
    if (nBoostPrio > prio) SetThreadPriority(hThread, nBoostPrio);
    return prio;
}

void RestoreThreadPriority(HANDLE hThread, int prio) { SetThreadPriority(hThread, prio); }
