// The FTDI converters that the kernel's USB-serial driver serves, as sysfs lists them.
#pragma once

#include <string>
#include <vector>

namespace rkftdi {

struct Device {
    std::string tty;          // kernel name, "ttyUSB0"
    std::string node;         // device node to open
    std::string serial;       // as listed: the USB serial number, a letter added per port
    std::string description;  // the USB product string, likewise
    std::string latency;      // the driver's latency_timer attribute, empty when there is none
};

// Longest serial number and description handed out (the room D2XX callers reserve).
constexpr size_t kSerialMax = 15;
constexpr size_t kDescriptionMax = 63;

// The sysfs root (RKCOM_FTDI_SYSFS, default /sys) and the folder of the device nodes
// (RKCOM_FTDI_DEV, default /dev), read on every scan.
std::string SysfsRoot();
std::string DevDir();

// Every tty whose USB ancestor carries FTDI's vendor id, ordered by tty name (ttyUSB2
// before ttyUSB10), so that an index names the same device while nothing is plugged.
std::vector<Device> ScanDevices();

}  // namespace rkftdi
