// rkcom list: what is attached on the links that can be listed.
#include <dirent.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "commands.h"
#include "tool.h"

namespace rkt {

// USB serial devices of the kernel (ttyUSB*, ttyACM*), by name.
static std::vector<std::string> usbSerialDevices() {
    std::vector<std::string> out;
    // When /dev cannot be opened the list stays empty, which prints as "none" and not as an error.
    if (DIR *d = opendir("/dev")) {
        while (dirent *e = readdir(d))
            if (strncmp(e->d_name, "ttyUSB", 6) == 0 || strncmp(e->d_name, "ttyACM", 6) == 0)
                out.push_back(std::string("/dev/") + e->d_name);
        closedir(d);
    }
    // readdir gives no useful order. This sort goes by characters, so ttyUSB10 comes before
    // ttyUSB2.
    std::sort(out.begin(), out.end());
    return out;
}

int cmdList(const std::vector<std::string> &argv) {
    Args a = parseArgs(argv, "list", {}, {});
    if (!a.pos.empty()) throw UsageError("no arguments expected");

    std::vector<unsigned> coms = mappedComNumbers();
    // Numeric order, unlike the device names below: COM2 comes before COM10.
    std::sort(coms.begin(), coms.end());
    printf("serial ports mapped in the registry:%s\n", coms.empty() ? " none" : "");
    for (unsigned n : coms) printf("  COM%-4u %s\n", n, mappedDevice(n).c_str());
    std::vector<std::string> usb = usbSerialDevices();
    printf("USB serial devices:%s\n", usb.empty() ? " none" : "");
    for (const std::string &d : usb) printf("  %s\n", d.c_str());

    std::vector<FtdiDevice> ftdi = listFtdiDevices();
    printf("FTDI devices:%s\n", ftdi.empty() ? " none" : "");
    for (const FtdiDevice &d : ftdi)
        printf("  ftdi:%-3lu %-16s %s\n", static_cast<unsigned long>(d.index), d.serial.c_str(), d.description.c_str());
    listUsb();
    // The CAN listing runs last because its return value becomes the exit code of the whole
    // subcommand; the sections before it do not affect that code.
    return listCan();
}

}  // namespace rkt
