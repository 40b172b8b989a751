// A small sysfs tree as the kernel's USB-serial driver lays it out, whose device nodes are
// links to pseudo-terminals; the provider reads it in place of /sys and /dev.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rktest {

class FtdiTree {
public:
    FtdiTree() {
        char tmpl[] = "/tmp/rkcom-ftdi-XXXXXX";
        root_ = mkdtemp(tmpl);
        mkdirs(sys() + "/class/tty");
        mkdirs(dev());
        setenv("RKCOM_FTDI_SYSFS", sys().c_str(), 1);
        setenv("RKCOM_FTDI_DEV", dev().c_str(), 1);
    }
    ~FtdiTree() {
        unsetenv("RKCOM_FTDI_SYSFS");
        unsetenv("RKCOM_FTDI_DEV");
        std::string cmd = "rm -rf '" + root_ + "'";
        (void)!system(cmd.c_str());
    }
    std::string sys() const { return root_ + "/sys"; }
    std::string dev() const { return root_ + "/dev"; }

    // A USB device (bus path such as "1-1") with one tty per interface; node: what the
    // device node links to (a pty slave), empty for none.
    struct Port {
        std::string tty;
        std::string node;
        bool latency = true;
    };
    void addUsb(const std::string &busPath, const std::string &vendor, const std::string &serial,
                const std::string &product, const std::vector<Port> &ports) {
        std::string usb = sys() + "/devices/pci0000:00/usb1/" + busPath;
        mkdirs(usb);
        put(usb + "/idVendor", vendor + "\n");
        put(usb + "/idProduct", "6001\n");
        if (!serial.empty()) put(usb + "/serial", serial + "\n");
        put(usb + "/product", product + "\n");
        for (size_t i = 0; i < ports.size(); ++i) {
            std::string iface = usb + "/" + busPath + ":1." + std::to_string(i);
            mkdirs(iface);
            put(iface + "/bInterfaceNumber", "0" + std::to_string(i) + "\n");
            std::string port = iface + "/" + ports[i].tty;
            mkdirs(port + "/tty/" + ports[i].tty);
            if (ports[i].latency) put(port + "/latency_timer", "16\n");
            link("../../../" + ports[i].tty, port + "/tty/" + ports[i].tty + "/device");
            link(port + "/tty/" + ports[i].tty, sys() + "/class/tty/" + ports[i].tty);
            setNode(ports[i].tty, ports[i].node);
        }
    }
    // A terminal without a device (a virtual console).
    void addVirtual(const std::string &tty) {
        std::string dir = sys() + "/devices/virtual/tty/" + tty;
        mkdirs(dir);
        link(dir, sys() + "/class/tty/" + tty);
    }
    // Points a device node at another terminal (the device came back on a new line).
    void setNode(const std::string &tty, const std::string &target) {
        std::string node = dev() + "/" + tty;
        unlink(node.c_str());
        if (!target.empty()) link(target, node);
    }
    // The tty goes from the class list, as when its converter is pulled out.
    void unplug(const std::string &tty) { unlink((sys() + "/class/tty/" + tty).c_str()); }
    std::string usbDir(const std::string &busPath) const { return sys() + "/devices/pci0000:00/usb1/" + busPath; }
    std::string portDir(const std::string &busPath, int iface, const std::string &tty) const {
        return usbDir(busPath) + "/" + busPath + ":1." + std::to_string(iface) + "/" + tty;
    }
    // An attribute that is no regular file: a FIFO, or a link to a device such as /dev/zero.
    void fifoAt(const std::string &path) {
        unlink(path.c_str());
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
    }
    void linkAt(const std::string &target, const std::string &path) {
        unlink(path.c_str());
        link(target, path);
    }
    // A USB device in a folder beside the root whose name begins with the root's.
    void addOutside(const std::string &tty) {
        std::string usb = root_ + "/sys2/devices/usb1/9-9";
        std::string port = usb + "/9-9:1.0/" + tty;
        mkdirs(port + "/tty/" + tty);
        put(usb + "/idVendor", "0403\n");
        put(usb + "/serial", "OUTSIDE\n");
        put(usb + "/product", "Outside\n");
        link("../../../" + tty, port + "/tty/" + tty + "/device");
        link(port + "/tty/" + tty, sys() + "/class/tty/" + tty);
    }
    std::string latency(const std::string &busPath, int iface, const std::string &tty) {
        std::ifstream f(sys() + "/devices/pci0000:00/usb1/" + busPath + "/" + busPath + ":1." + std::to_string(iface) +
                        "/" + tty + "/latency_timer");
        std::string s;
        std::getline(f, s);
        return s;
    }

private:
    static void mkdirs(const std::string &p) {
        std::string cmd = "mkdir -p '" + p + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    static void put(const std::string &path, const std::string &text) {
        std::ofstream f(path);
        f << text;
    }
    static void link(const std::string &target, const std::string &at) { ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at; }
    std::string root_;
};

}  // namespace rktest
