// An emulated USB instrument on a umockdev testbed, for the libusb backend of the USB driver
// library: umockdev gives an unmodified libusb a sysfs entry with the descriptors, a device
// node whose usbdevfs ioctls come here, and the add/remove uevents of hot-plug. The
// instrument speaks the transfer header protocol on its bulk endpoints (answer = the request
// reversed), answers string descriptors and its vendor reset request, and can report a
// kernel driver bound to its interface.
#pragma once

#include <umockdev.h>

#include <cstdint>
#include <string>
#include <vector>

namespace umock {

struct Seen {
    unsigned vendorResets = 0;   // control requests 0x41/0
    unsigned clearHalts = 0;
    unsigned disconnects = 0;    // the kernel driver taken away
    unsigned connects = 0;       // and given back
    unsigned claims = 0;
    std::vector<std::string> requests;  // requests received whole
    std::vector<uint16_t> stringLangs;  // language ids of serial-number reads
};

class Instrument {
public:
    // Adds the device (bus 1, device `devnum`) to the testbed; with `driver` non-empty a
    // kernel driver of that name is bound to interface 0.
    Instrument(UMockdevTestbed *tb, int devnum, const std::string &serial, uint32_t chunk = 64,
               const std::string &driver = "");
    ~Instrument();
    // Unplugs it: a "remove" uevent; open handles get ENODEV from then on.
    void unplug();
    Seen seen();
    // The next answer never comes (reads wait until libusb gives up on them).
    void silenceNextAnswer();

    struct State;

private:
    State *s_;
};

}  // namespace umock
