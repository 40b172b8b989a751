#include "bus.h"
#include "rkuiext.h"

namespace rkcan {

std::unique_ptr<Bus> OpenSocketCan(const std::string &ifname) {
    RkDebugOut("rkcan: CAN interface %s: this system has no SocketCAN; use the virtual bus\n",
               ifname.c_str());
    return nullptr;
}

bool SocketCanExists(const std::string &) { return false; }

}  // namespace rkcan
