// The rkcom command with USB instruments: list and request against simulated instruments,
// run as a separate process.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rksim/usb.hpp"
#include "support/toolrun.h"

namespace {
// Starts the command-line tool as a child process and judges it by exit code and output. The
// simulated bus runs in the test, and the child finds it through RKCOM_USBSIM, which must
// therefore be set before the first run.
rktest::ToolRun Tool(const std::vector<std::string> &args) { return rktest::RunTool(RKCOM_TOOL, args); }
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
    // Endpoints unlike the first instrument's show that the list prints each device's own
    // addresses.
    b.ep_in = 0x83;
    b.ep_out = 0x04;
    bus.attach(b);
    setenv("RKCOM_USBSIM", bus.address().c_str(), 1);
    rktest::ToolRun r = Tool({"list"});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("USB instruments (1209:7232):\n"
                            "  usb:4711         1209:7232  bulk in 81, out 02\n"
                            "  usb:12           1209:7232  bulk in 83, out 04\n"),
              std::string::npos)
        << r.output;
    // Serial 0 names no particular instrument; here the first one answers.
    r = Tool({"request", "usb:0", "ID?"});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.output, "RK-A\n");
    // The tool receives the escape as text, since an argument cannot contain a zero byte.
    r = Tool({"request", "usb:12", "a\\x00b", "--hex"});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("61 00 62"), std::string::npos) << r.output;
    r = Tool({"request", "usb:13", "ID?"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.output.find("no USB instrument usb:13 attached"), std::string::npos) << r.output;
    // A malformed serial exits with 2, a well-formed but absent one with 1.
    r = Tool({"request", "usb:x", "ID?"});
    EXPECT_EQ(r.code, 2) << r.output;
    unsetenv("RKCOM_USBSIM");
}
