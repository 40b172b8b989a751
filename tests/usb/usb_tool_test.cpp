// The rkcom command with USB instruments: list and request against simulated instruments,
// run as a separate process.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rksim/usb.hpp"

namespace {

struct ToolRun {
    int code = -1;
    std::string output;  // stdout and stderr together
};

ToolRun Tool(const std::vector<std::string> &args) {
    std::string cmd = "timeout 60 '" RKCOM_TOOL "'";
    for (auto &a : args) cmd += " '" + a + "'";
    cmd += " 2>&1 </dev/null";
    ToolRun r;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int st = pclose(p);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

}  // namespace

TEST(ToolUsb, ListAndRequestReachTheInstruments) {
    rksim::UsbBus bus;
    ASSERT_NE(bus.start(), 0u);
    rksim::UsbInstrumentConfig a;
    a.serial = "4711";
    a.answers["ID?"] = "RK-A";
    bus.attach(a);
    rksim::UsbInstrumentConfig b;
    b.serial = "12";
    b.ep_in = 0x83;
    b.ep_out = 0x04;
    bus.attach(b);
    setenv("RKCOM_USBSIM", bus.address().c_str(), 1);
    ToolRun r = Tool({"list"});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("USB instruments (1209:7232):\n"
                            "  usb:4711         1209:7232  bulk in 81, out 02\n"
                            "  usb:12           1209:7232  bulk in 83, out 04\n"),
              std::string::npos)
        << r.output;
    r = Tool({"request", "usb:0", "ID?"});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.output, "RK-A\n");
    r = Tool({"request", "usb:12", "a\\x00b", "--hex"});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("61 00 62"), std::string::npos) << r.output;
    r = Tool({"request", "usb:13", "ID?"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.output.find("no USB instrument usb:13 attached"), std::string::npos) << r.output;
    r = Tool({"request", "usb:x", "ID?"});
    EXPECT_EQ(r.code, 2) << r.output;
    unsetenv("RKCOM_USBSIM");
}
