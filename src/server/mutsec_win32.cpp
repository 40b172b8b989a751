// Windows: the port mutex gets a descriptor that lets everyone wait on it and release it
// (SYNCHRONIZE | MUTEX_MODIFY_STATE) and no more; administrators and the system keep full
// access. A process of another user than the creator opens it with just those rights.
#include "server/mutsec.h"

#include <sddl.h>

HANDLE RkCreateSharedMutex(const char *name) {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = FALSE;
    PSECURITY_DESCRIPTOR sd = nullptr;
    bool prepared = ConvertStringSecurityDescriptorToSecurityDescriptorA(
        "D:(A;;0x00100001;;;WD)(A;;GA;;;BA)(A;;GA;;;SY)", SDDL_REVISION_1, &sd, nullptr);
    sa.lpSecurityDescriptor = prepared ? sd : nullptr;
    HANDLE h = CreateMutexA(&sa, FALSE, name);
    if (!h && GetLastError() == ERROR_ACCESS_DENIED) {
        h = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name);
        if (h) SetLastError(ERROR_ALREADY_EXISTS);
    }
    DWORD err = GetLastError();
    if (sd) LocalFree(sd);
    SetLastError(err);
    return h;
}
