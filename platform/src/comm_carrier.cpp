// A carrier detect line for terminals that have none (pseudo-terminals), set from outside: it
// is what GetCommModemStatus reports as MS_RLSD_ON, and each change raises EV_RLSD on the
// devices open on that terminal. A simulated modem gives its line a DCD with it.
#include "comm_device.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace rkp {
namespace commdev {
namespace {

struct Carrier {
    dev_t rdev;
    bool on;
};

struct Carriers {
    std::mutex mu;
    std::vector<Carrier> set;
    std::vector<std::weak_ptr<CommDevice>> devices;  // every device opened, while it lives
};

Carriers &carriers() {
    static Carriers *c = new Carriers;  // outlives the devices that close at exit
    return *c;
}

}  // namespace

void carrierTrack(const std::shared_ptr<CommDevice> &d) {
    Carriers &c = carriers();
    std::lock_guard<std::mutex> lk(c.mu);
    c.devices.erase(std::remove_if(c.devices.begin(), c.devices.end(), [](auto &w) { return w.expired(); }),
                    c.devices.end());
    c.devices.push_back(d);
}

int carrierOf(dev_t rdev) {
    Carriers &c = carriers();
    std::lock_guard<std::mutex> lk(c.mu);
    for (const Carrier &k : c.set)
        if (k.rdev == rdev) return k.on ? 1 : 0;
    return -1;
}

}  // namespace commdev
}  // namespace rkp

using namespace rkp;
using namespace rkp::commdev;

RKP_BEGIN_DECLS

RKP_API BOOL RkpSetCommCarrier(const char *device, int state) {
    struct stat st;
    if (!device || stat(device, &st) != 0 || !S_ISCHR(st.st_mode)) return fail(ERROR_FILE_NOT_FOUND);
    Carriers &c = carriers();
    std::vector<std::shared_ptr<CommDevice>> told;
    {
        std::lock_guard<std::mutex> lk(c.mu);
        auto it = std::find_if(c.set.begin(), c.set.end(), [&](const Carrier &k) { return k.rdev == st.st_rdev; });
        int was = it == c.set.end() ? -1 : it->on ? 1 : 0;
        if (state < 0) {
            if (it != c.set.end()) c.set.erase(it);
        } else if (it == c.set.end()) {
            c.set.push_back({st.st_rdev, state != 0});
        } else {
            it->on = state != 0;
        }
        int now = state < 0 ? -1 : state != 0;
        if (was != now && now >= 0)
            for (auto &w : c.devices)
                if (auto d = w.lock())
                    if (d->rdev == st.st_rdev) told.push_back(std::move(d));
    }
    // A device's lock is never taken under the table's.
    for (auto &d : told) {
        std::lock_guard<std::mutex> lk(d->mu);
        if (!d->closed) d->raise(EV_RLSD);
    }
    return TRUE;
}

RKP_END_DECLS
