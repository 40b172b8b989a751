/* C run-time thread start, as on Windows. */
#ifndef RKP_PROCESS_H
#define RKP_PROCESS_H
#include "windows.h"
#endif
