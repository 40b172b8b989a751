// Device list from sysfs: /sys/class/tty/NAME/device leads into the USB device tree; the
// first ancestor with an idVendor file is the USB device, which carries serial and product.
#include "devices.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>

namespace rkftdi {

// Turns the tty entries of sysfs into a list of FTDI devices. ScanDevices resolves a tty's device
// link, climbs toward the sysfs root until it meets a USB device, and keeps the tty if the vendor
// id matches. The hits are then grouped by USB device so that the ports of one converter can be
// told apart by letter, cut to length and sorted. The path and attribute helpers report failure as
// an empty string, which the scan reads as "not there". Nothing is cached between calls.
static const char kFtdiVendor[] = "0403";

static std::string Env(const char *name, const char *def) {
    const char *v = getenv(name);
    // A variable that is set but empty counts as unset.
    std::string s = v && *v ? v : def;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string SysfsRoot() { return Env("RKCOM_FTDI_SYSFS", "/sys"); }
std::string DevDir() { return Env("RKCOM_FTDI_DEV", "/dev"); }

// Longest attribute read: sysfs serves a page at most, and a serial number or product
// string is far shorter.
static const size_t kAttrMax = 4096;

// First line of a sysfs attribute, without trailing white space; empty when unreadable. Only
// a regular file is read (a FIFO or a device in its place would block or never end), without
// waiting and never beyond kAttrMax. The text ends at a NUL: the C string handed out does,
// so the one compared must too.
static std::string Attr(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string line;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buf[kAttrMax];
        size_t n = 0;
        while (n < sizeof buf) {
            ssize_t r = read(fd, buf + n, sizeof buf - n);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            n += static_cast<size_t>(r);
        }
        line.assign(buf, n);
    }
    close(fd);
    size_t end = line.find_first_of(std::string("\n\0", 2));
    if (end != std::string::npos) line.resize(end);
    while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    return line;
}

// Whether path lies inside root, by whole components: "/a/sys2/x" is not inside "/a/sys".
static bool Inside(const std::string &path, const std::string &root) {
    if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0) return false;
    return root == "/" || path[root.size()] == '/';
}

static bool Exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Resolves links and dot parts; empty when the path does not exist.
static std::string RealPath(const std::string &path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// Empty at the top ("/sys" has no parent here), which ends the climb in ScanDevices.
static std::string Parent(const std::string &path) {
    size_t pos = path.find_last_of('/');
    return pos == std::string::npos || pos == 0 ? std::string() : path.substr(0, pos);
}

// ttyUSB2 before ttyUSB10: digit runs compare by value.
static bool NaturalLess(const std::string &a, const std::string &b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isdigit(static_cast<unsigned char>(a[i])) && isdigit(static_cast<unsigned char>(b[j]))) {
            size_t i2 = i, j2 = j;
            while (i2 < a.size() && isdigit(static_cast<unsigned char>(a[i2]))) ++i2;
            while (j2 < b.size() && isdigit(static_cast<unsigned char>(b[j2]))) ++j2;
            std::string na = a.substr(i, i2 - i), nb = b.substr(j, j2 - j);
            // Leading zeros go first, so the longer run is the larger number and no conversion can
            // overflow: "2" against "10" is decided by length 1 < 2. A run of zeros becomes empty.
            na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
            nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = i2;
            j = j2;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        ++i;
        ++j;
    }
    // One string is used up: the one with less left sorts first.
    return a.size() - i < b.size() - j;
}

namespace {
struct Found {
    Device dev;
    std::string usbDir;
    int iface = 0;
};
}  // namespace

std::vector<Device> ScanDevices() {
    const std::string root = SysfsRoot(), devDir = DevDir();
    const std::string rootReal = RealPath(root);
    std::vector<Found> found;
    DIR *d = opendir((root + "/class/tty").c_str());
    if (!d || rootReal.empty()) {
        if (d) closedir(d);
        return {};
    }
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos) continue;
        // Virtual terminals have no device link.
        std::string port = RealPath(root + "/class/tty/" + name + "/device");
        if (port.empty()) continue;
        std::string usb, iface;
        for (std::string dir = port; Inside(dir, rootReal);
             dir = Parent(dir)) {
            if (Exists(dir + "/idVendor")) {
                usb = dir;
                break;
            }
            if (iface.empty() && Exists(dir + "/bInterfaceNumber")) iface = dir;
        }
        if (usb.empty() || strcasecmp(Attr(usb + "/idVendor").c_str(), kFtdiVendor) != 0) continue;
        Found f;
        f.dev.tty = name;
        f.dev.node = devDir + "/" + name;
        f.dev.serial = Attr(usb + "/serial");
        f.dev.description = Attr(usb + "/product");
        if (Exists(port + "/latency_timer")) f.dev.latency = port + "/latency_timer";
        f.usbDir = usb;
        f.iface = iface.empty() ? 0 : static_cast<int>(strtol(Attr(iface + "/bInterfaceNumber").c_str(), nullptr, 16));
        found.push_back(std::move(f));
    }
    closedir(d);

    // A converter with several ports lists each with a letter: "FT1234A", "Dual RS232 A".
    std::map<std::string, std::vector<Found *>> byUsb;
    for (Found &f : found) byUsb[f.usbDir].push_back(&f);
    for (auto &[dir, ports] : byUsb) {
        if (ports.size() < 2) continue;
        std::sort(ports.begin(), ports.end(), [](const Found *a, const Found *b) {
            return a->iface != b->iface ? a->iface < b->iface : NaturalLess(a->dev.tty, b->dev.tty);
        });
        for (size_t i = 0; i < ports.size() && i < 26; ++i) {
            char letter = static_cast<char>('A' + i);
            if (ports[i]->dev.serial.size() >= kSerialMax) ports[i]->dev.serial.resize(kSerialMax - 1);
            ports[i]->dev.serial += letter;
            ports[i]->dev.description += std::string(" ") + letter;
        }
    }

    std::vector<Device> out;
    for (Found &f : found) {
        if (f.dev.serial.size() > kSerialMax) f.dev.serial.resize(kSerialMax);
        if (f.dev.description.size() > kDescriptionMax) f.dev.description.resize(kDescriptionMax);
        out.push_back(std::move(f.dev));
    }
    std::sort(out.begin(), out.end(), [](const Device &a, const Device &b) { return NaturalLess(a.tty, b.tty); });
    return out;
}

}  // namespace rkftdi
