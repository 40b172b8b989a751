// Shared pieces of the USB instrument tests: a simulated bus the driver library talks to, a
// private lock directory for the machine-wide port lock, and a port on the USB transport.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "support/rktest.h"
#include "rksim/usb.hpp"
#include "rkcomi.h"
#include "server/server.h"
#include "transport/jusb.h"

namespace rktest {

inline std::string Hex(const void *h) {
    char b[32];
    snprintf(b, sizeof b, "%lx", (unsigned long)(DWORD)(uintptr_t)h);
    return b;
}

// A temporary folder that every user can reach (children may run as another user).
class SharedDir {
public:
    SharedDir() {
        char tmpl[] = "/tmp/rkcom-usb-XXXXXX";
        path_ = mkdtemp(tmpl);
        chmod(path_.c_str(), 0755);
        // The lock directory exists before any process runs, as the shared memory folder
        // does: a child of another user could not make it in a folder of ours.
        mkdir((path_ + "/mutex").c_str(), 01777);
        chmod((path_ + "/mutex").c_str(), 01777);
    }
    ~SharedDir() {
        std::string cmd = "rm -rf '" + path_ + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

class JusbTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(bus.start(), 0u);
        setenv("RKCOM_USBSIM", bus.address().c_str(), 1);
        setenv("RKCOM_MUTEX_DIR", (dir.path() + "/mutex").c_str(), 1);
    }
    void TearDown() override {
        EXPECT_EQ(g_veskwrk.Users(), 0);
        unsetenv("RKCOM_USBSIM");
        unsetenv("RKCOM_MUTEX_DIR");
    }
    SharedDir dir;
    rksim::UsbBus bus;
    LogCapture log;
};

// A port opened on the USB transport for the instrument with the serial number.
struct JusbPort {
    explicit JusbPort(DWORD serial = 0) {
        h = CreateCommServerWindow(nullptr, nullptr);
        RkComSettings s;
        s.dwSize = 16;
        s.wPhysComm = RKPHYS_JUSB;
        s.wDataBits = WORD(serial & 0xFFFF);
        s.wStopBits = WORD(serial >> 16);
        status = InitComm(h, &s, 1);
    }
    ~JusbPort() {
        while (held > 0) releaseLock();
        DestroyWindow(h);
    }
    COMSERVER *pcs() { return FindComServer(h); }
    TRANSPORTJUSB *transport() { return JusbTransportOf(pcs()); }
    // Holding the port lock keeps the driver session between requests.
    void holdLock() {
        RkEnterComSection(h);
        ++held;
    }
    void releaseLock() {
        RkLeaveComSection(h);
        --held;
    }
    HWND h = nullptr;
    WORD status = 0;
    int held = 0;
};

}  // namespace rktest
