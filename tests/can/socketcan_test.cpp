// The SocketCAN backend, on a kernel CAN interface where this machine has one (can0, vcan0,
// or the one named by RKCAN_TEST_IFACE). Without one the tests say so and are skipped.
#include <algorithm>
#include <cstdlib>

#include "support/rktest.h"
#include "bus.h"

namespace {

// A name in RKCAN_TEST_IFACE is returned without checking that it exists, and vcan0 and can0 are
// then not tried; NEED_INTERFACE makes that check. An empty string means that no interface was
// found.
std::string Interface() {
    if (const char *e = getenv("RKCAN_TEST_IFACE")) return e;
    for (const char *n : {"vcan0", "can0"})
        if (rkcan::SocketCanExists(n)) return n;
    return "";
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: expanded
// in the test body it ends the test itself. It also declares the variable that holds the interface
// name.
#define NEED_INTERFACE(name)                                                                          \
    std::string name = Interface();                                                                   \
    if (name.empty() || !rkcan::SocketCanExists(name))                                                \
        GTEST_SKIP() << "SKIPPED: no SocketCAN interface on this machine (tried vcan0, can0 and "      \
                        "RKCAN_TEST_IFACE); the SocketCAN backend was not tested";

TEST(SocketCan, TwoSocketsOnOneInterfaceHearEachOther) {
    NEED_INTERFACE(ifname);
    auto a = rkcan::OpenSocketCan(ifname), b = rkcan::OpenSocketCan(ifname);
    ASSERT_TRUE(a && b);
    // The loop takes the first frame b receives to be the one a just sent, so b must start with
    // nothing queued.
    b->Drain();
    for (int i = 0; i < 100; i++) {
        rkcan::Frame f;
        f.id = 0x600 + (i % 256);
        // The length runs through 0 to 8, so empty and full frames both occur; the id climbs from
        // 0x600 to 0x663 and stays within 11 bits.
        f.dlc = std::uint8_t(i % 9);
        for (int k = 0; k < 8; k++) f.data[k] = std::uint8_t(i + k);
        ASSERT_TRUE(a->Send(f));
        rkcan::Frame g;
        ASSERT_EQ(b->Receive(g, 2000), 1);
        EXPECT_EQ(g.id, f.id & 0x7FF);
        ASSERT_EQ(g.dlc, f.dlc);
        // Only the first dlc bytes are compared; at length 0 this holds trivially and the id and
        // length checks carry the turn.
        EXPECT_TRUE(std::equal(f.data, f.data + f.dlc, g.data));
    }
    rkcan::Frame none;
    EXPECT_EQ(b->Receive(none, 50), 0);
}

TEST(SocketCan, BitRateIsSetOrTheRefusalIsLogged) {
    NEED_INTERFACE(ifname);
    rktest::LogCapture log;
    auto a = rkcan::OpenSocketCan(ifname);
    ASSERT_TRUE(a);
    a->ApplyBitRate(125000);
    bool said = false;
    // Either outcome passes, as not every interface lets its rate be set. The success line must
    // match whole; the refusal only by its start (rfind at position 0), since the reason in
    // parentheses varies.
    for (auto &l : log.lines())
        said |= l == "rkcan: " + ifname + ": bit rate set to 125000\n" ||
                l.rfind("rkcan: " + ifname + ": bit rate 125000 not set (", 0) == 0;
    EXPECT_TRUE(said);
}

TEST(SocketCan, MissingInterfaceIsReported) {
    rktest::LogCapture log;
    EXPECT_FALSE(rkcan::SocketCanExists("nosuchcan7"));
    EXPECT_EQ(rkcan::OpenSocketCan("nosuchcan7"), nullptr);
    EXPECT_TRUE(log.has("rkcan: CAN interface nosuchcan7 does not exist\n"));
}

}  // namespace
