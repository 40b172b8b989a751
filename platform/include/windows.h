/* The Win32 subset that rkcom and its hosts use, for POSIX systems. */
#ifndef RKP_WINDOWS_H
#define RKP_WINDOWS_H

#include "rkp/types.h"
#include "rkp/kernel.h"
#include "rkp/user.h"
#include "rkp/commtypes.h"
#include "rkp/comm.h"
#include "rkp/dcb.h"
#include "rkp/registry.h"
#include "rkp/fileapi.h"
#include "rkp/wininet.h"
#include "rkp/winsock.h"
#include "rkp/extras.h"

#endif
