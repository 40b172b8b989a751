// Machine-wide mutexes ("Global\\" names).
#include "kobj.h"

namespace rkp {

HANDLE createGlobalMutex(const std::string &name, BOOL initialOwner, bool openOnly) {
    (void)name;
    (void)initialOwner;
    (void)openOnly;
    SetLastError(ERROR_NOT_SUPPORTED);  // replaced by the lock-file implementation
    return nullptr;
}

}  // namespace rkp
