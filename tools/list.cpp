// rkcom list: what is attached on the links that can be listed, for people or (--json) for
// scripts.
#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "commands.h"
#include "tool.h"

namespace rkt {

namespace {

// The kernel's view, read where the FTDI provider reads it (RKCOM_FTDI_SYSFS and
// RKCOM_FTDI_DEV stand in for /sys and /dev).
std::string root(const char *env, const char *def) {
    const char *v = getenv(env);
    std::string s = v && *v ? v : def;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string attr(const std::string &path) {
    std::ifstream f(path);
    std::string line;
    if (!f || !std::getline(f, line)) return {};
    while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    return line;
}

std::string realPath(const std::string &path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// ttyUSB2 before ttyUSB10: the trailing numbers compare by value.
bool naturalLess(const std::string &a, const std::string &b) {
    size_t da = a.find_last_not_of("0123456789") + 1, db = b.find_last_not_of("0123456789") + 1;
    if (a.compare(0, da, b, 0, db) != 0 || da == a.size() || db == b.size()) return a < b;
    return strtoul(a.c_str() + da, nullptr, 10) < strtoul(b.c_str() + db, nullptr, 10);
}

struct SerialLine {
    std::string path;         // /dev/ttyUSB0
    std::string com;          // "COM3" when a COM port opens it
    std::string vid, pid, serial, manufacturer, product;  // USB lines, where known
};

// The serial lines present: ttyS* that are real ports (not the platform's placeholders for
// ports that may not exist), ttyUSB* and ttyACM*.
std::vector<SerialLine> serialLines() {
    std::string sys = root("RKCOM_FTDI_SYSFS", "/sys"), dev = root("RKCOM_FTDI_DEV", "/dev");
    std::vector<SerialLine> out;
    DIR *d = opendir((sys + "/class/tty").c_str());
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        bool legacy = name.rfind("ttyS", 0) == 0, usb = name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0;
        if (!legacy && !usb) continue;
        std::string device = realPath(sys + "/class/tty/" + name + "/device");
        if (device.empty()) continue;  // no hardware behind it
        std::string subsystem = realPath(device + "/subsystem");
        if (legacy && subsystem.size() > 9 && subsystem.compare(subsystem.size() - 9, 9, "/platform") == 0) continue;
        SerialLine l;
        l.path = dev + "/" + name;
        // The USB device: the first ancestor with an idVendor.
        for (std::string p = device; usb && p.size() > sys.size(); p = p.substr(0, p.find_last_of('/'))) {
            std::string v = attr(p + "/idVendor");
            if (v.empty()) continue;
            l.vid = v;
            l.pid = attr(p + "/idProduct");
            l.serial = attr(p + "/serial");
            l.manufacturer = attr(p + "/manufacturer");
            l.product = attr(p + "/product");
            break;
        }
        out.push_back(l);
    }
    closedir(d);
    std::sort(out.begin(), out.end(), [](const SerialLine &a, const SerialLine &b) { return naturalLess(a.path, b.path); });
    return out;
}

std::string json(const std::string &s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            // Bytes beyond ASCII as \u00XX: a name is not always UTF-8.
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o += static_cast<char>(c);
        }
    }
    return o + "\"";
}

// One JSON object from name/value pairs; values already in JSON; empty ones are left out.
std::string object(const std::vector<std::pair<const char *, std::string>> &fields) {
    std::string o = "{";
    for (auto &[k, v] : fields) {
        if (v.empty() || v == "\"\"") continue;
        if (o.size() > 1) o += ", ";
        o += json(k) + ": " + v;
    }
    return o + "}";
}

std::string hex4(unsigned v) {
    char b[8];
    snprintf(b, sizeof b, "%04x", v);
    return b;
}

}  // namespace

int cmdList(const std::vector<std::string> &argv) {
    Args a = parseArgs(argv, "list", {}, {"--json"});
    if (!a.pos.empty()) throw UsageError("no arguments expected");
    bool asJson = a.has("--json");

    std::vector<unsigned> coms = mappedComNumbers();
    std::sort(coms.begin(), coms.end());
    std::vector<SerialLine> lines = serialLines();
    // Which COM port opens each line: its mapping, else COM<n+1> for an unmapped ttyS<n>.
    std::string devDir = root("RKCOM_FTDI_DEV", "/dev");
    for (SerialLine &l : lines) {
        for (unsigned n : coms)
            if (mappedDevice(n) == l.path) l.com = "COM" + std::to_string(n);
        std::string base = l.path.substr(l.path.find_last_of('/') + 1);
        if (l.com.empty() && devDir == "/dev" && base.rfind("ttyS", 0) == 0) {
            unsigned n = static_cast<unsigned>(strtoul(base.c_str() + 4, nullptr, 10)) + 1;
            if (n <= 256 && std::find(coms.begin(), coms.end(), n) == coms.end()) l.com = "COM" + std::to_string(n);
        }
    }
    std::vector<FtdiDevice> ftdi = listFtdiDevices();
    UsbListing usb = listUsb();
    CanListing can;
    std::string canError;
    try {
        can = listCan();
    } catch (const Failure &e) {
        can.bus = true;
        canError = e.what();
    }

    if (asJson) {
        // One array of objects, one per device: kind, the name the other subcommands open it
        // with, and what else is known.
        std::vector<std::string> objs;
        for (unsigned n : coms) {
            // A device path is there or not; another target (a remote line) cannot be told.
            std::string target = mappedDevice(n), present;
            struct stat st{};
            if (!target.empty() && target[0] == '/') present = stat(target.c_str(), &st) == 0 ? "true" : "false";
            objs.push_back(object({{"kind", json("com")}, {"name", json("COM" + std::to_string(n))},
                                   {"device", json(target)}, {"present", present}}));
        }
        for (const SerialLine &l : lines)
            objs.push_back(object({{"kind", json("serial")}, {"name", json(l.com.empty() ? l.path : l.com)},
                                   {"device", json(l.path)}, {"vid", json(l.vid)}, {"pid", json(l.pid)},
                                   {"serial", json(l.serial)}, {"manufacturer", json(l.manufacturer)},
                                   {"product", json(l.product)}}));
        for (const FtdiDevice &d : ftdi)
            objs.push_back(object({{"kind", json("ftdi")},
                                   {"name", json(d.serial.empty() ? "ftdi:" + std::to_string(d.index) : "ftdi:" + d.serial)},
                                   {"index", std::to_string(d.index)}, {"serial", json(d.serial)},
                                   {"description", json(d.description)}}));
        for (const UsbInstrument &u : usb.found)
            objs.push_back(object({{"kind", json("usb")}, {"name", json("usb:" + u.serial)}, {"vid", json(hex4(u.vid))},
                                   {"pid", json(hex4(u.pid))}, {"serial", json(u.serial)},
                                   {"bulk_in", std::to_string(u.bulkIn)}, {"bulk_out", std::to_string(u.bulkOut)}}));
        for (int id : can.ids)
            objs.push_back(object({{"kind", json("can")}, {"name", json("can:" + std::to_string(id))},
                                   {"client", std::to_string(id)}}));
        printf("[");
        for (size_t i = 0; i < objs.size(); ++i) printf("%s\n  %s", i ? "," : "", objs[i].c_str());
        printf("%s]\n", objs.empty() ? "" : "\n");
        if (!usb.reachable)
            fprintf(stderr, "rkcom list: USB instruments: the USB stack is not reachable (status %lx)\n", usb.status);
        if (!canError.empty()) fprintf(stderr, "rkcom list: %s\n", canError.c_str());
        return canError.empty() ? kExitOk : kExitFailed;
    }

    printf("serial ports mapped (RKCOM_PORTS, the registry):%s\n", coms.empty() ? " none" : "");
    for (unsigned n : coms) printf("  COM%-4u %s\n", n, mappedDevice(n).c_str());
    printf("serial lines:%s\n", lines.empty() ? " none" : "");
    for (const SerialLine &l : lines) {
        std::string more;
        if (!l.com.empty()) more += "  as " + l.com;
        if (!l.vid.empty()) more += "  USB " + l.vid + ":" + l.pid;
        if (!l.serial.empty()) more += "  serial " + l.serial;
        if (!l.product.empty()) more += "  " + l.product;
        printf("  %s%s\n", l.path.c_str(), more.c_str());
    }
    printf("FTDI devices:%s\n", ftdi.empty() ? " none" : "");
    for (const FtdiDevice &d : ftdi)
        printf("  ftdi:%-3lu %-16s %s\n", static_cast<unsigned long>(d.index), d.serial.c_str(), d.description.c_str());
    if (!usb.reachable)
        printf("USB instruments (%04x:%04x): the USB stack is not reachable (status %lx)\n", usb.vid, usb.pid, usb.status);
    else printf("USB instruments (%04x:%04x):%s\n", usb.vid, usb.pid, usb.found.empty() ? " none" : "");
    for (const UsbInstrument &u : usb.found)
        printf("  usb:%-12s %04x:%04x  bulk in %02x, out %02x\n", u.serial.c_str(), u.vid, u.pid, u.bulkIn, u.bulkOut);
    if (!can.bus) {
        printf("CAN: no bus (registry value \"CanBus\")\n");
    } else if (canError.empty()) {
        printf("CAN: %zu client%s\n", can.ids.size(), can.ids.size() == 1 ? "" : "s");
        for (int id : can.ids) printf("  can:%d\n", id);
    }
    if (!canError.empty()) throw Failure(canError);
    return kExitOk;
}

}  // namespace rkt
