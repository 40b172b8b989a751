// Builds without a USB stack serve simulated instruments only.
#include "internal.h"

namespace wdu {
std::unique_ptr<Backend> makeUsbBackend(Session *) { return nullptr; }
DWORD mapUsbError(int) { return WD_NOT_IMPLEMENTED; }
}  // namespace wdu
