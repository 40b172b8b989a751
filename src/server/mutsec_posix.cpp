// POSIX: the platform keeps machine-wide mutexes as lock files in a shared directory that
// it makes usable by every user, so default security is the every-user access.
#include "server/mutsec.h"

HANDLE RkCreateSharedMutex(const char *name) { return CreateMutexA(nullptr, FALSE, name); }
