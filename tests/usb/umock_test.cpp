// The USB driver library's libusb backend, unmodified libusb underneath, against instruments
// emulated by umockdev: enumeration, the serial string, the vendor request, requests by the
// transfer header protocol through the whole library, hot-plug, time-outs, the kernel
// driver set aside and given back. Runs under umockdev-wrapper (ctest does that).
#include <gtest/gtest.h>
#include <stdlib.h>

#include "jusb_fixture.h"
#include "umock_instrument.h"

using namespace rktest;

namespace {

// Drives the host library against emulated instruments and checks both ends: what the library
// returns or reports, and what the instrument has counted in seen(). The fixture prepares the
// environment and a fresh testbed, and a test then creates its instrument before starting the
// library. Reports gathers the library's attach and detach callbacks under a mutex, while
// WaitUntil polls for changes that arrive asynchronously. Without the preloaded umockdev library
// the tests are skipped.
bool UnderWrapper() {
    const char *p = getenv("LD_PRELOAD");
    return p && strstr(p, "umockdev-preload");
}

struct Reports {
    std::mutex m;
    std::vector<std::string> seen;
    std::vector<WDU_DEVICE_HANDLE> handles;
    // Reads the serial number inside the callback, before taking the lock, so a test polling
    // count() is not held up by the USB request. Returning TRUE accepts the device.
    static BOOL attach(WDU_DEVICE_HANDLE h, WDU_DEVICE *d, PVOID user) {
        auto *r = static_cast<Reports *>(user);
        BYTE buf[22] = {};
        DWORD got = 0;
        WDU_GetStringDesc(h, d->Descriptor.iSerialNumber, buf, 20, 0x0049, &got);
        std::string s;
        // Each character takes two bytes, of which the low one is kept: got = 8 yields four
        // characters. If the read fails and got stays 0, the report is just "+".
        for (DWORD i = 0; i + 1 < got; i += 2) s += char(buf[i]);
        std::lock_guard<std::mutex> g(r->m);
        r->seen.push_back("+" + s);
        r->handles.push_back(h);
        return TRUE;
    }
    // Leaves handles alone, so handle(i) counts attached devices while at(i) counts reports of
    // both kinds. A test can thus still use the handle of a device that has left.
    static void detach(WDU_DEVICE_HANDLE, PVOID user) {
        auto *r = static_cast<Reports *>(user);
        std::lock_guard<std::mutex> g(r->m);
        r->seen.push_back("-");
    }
    size_t count() {
        std::lock_guard<std::mutex> g(m);
        return seen.size();
    }
    std::string at(size_t i) {
        std::lock_guard<std::mutex> g(m);
        return i < seen.size() ? seen[i] : "";
    }
    WDU_DEVICE_HANDLE handle(size_t i) {
        std::lock_guard<std::mutex> g(m);
        return i < handles.size() ? handles[i] : nullptr;
    }
};

// Checks about every 10 ms and once more after the last sleep, so a change during that sleep still
// counts. An ms below 10 means a single check.
bool WaitUntil(const std::function<bool()> &pred, int ms = 10000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

class Umock : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here leaves tb null, and TearDown still runs, which is why it tests the pointer.
        if (!UnderWrapper()) GTEST_SKIP() << "needs umockdev-wrapper";
        // With this variable set, the library would look for the simulator instead of going
        // through libusb.
        unsetenv("RKCOM_USBSIM");
        setenv("RKCOM_MUTEX_DIR", (dir.path() + "/mutex").c_str(), 1);
        tb = umockdev_testbed_new();
    }
    void TearDown() override {
        if (tb) g_object_unref(tb);
        unsetenv("RKCOM_MUTEX_DIR");
    }
    SharedDir dir;
    UMockdevTestbed *tb = nullptr;
    LogCapture log;
};

}  // namespace

TEST_F(Umock, DriverLibraryReportsReadsAndTransfersThroughLibusb) {
    umock::Instrument dev(tb, 2, "4711", 64);
    Reports rep;
    WDU_MATCH_TABLE mt{0x1209, 0x7232, 0, 0, 0, 0, 0};
    WDU_EVENT_TABLE et{&Reports::attach, &Reports::detach, nullptr, &rep};
    WDU_DRIVER_HANDLE drv = nullptr;
    ASSERT_EQ(WDU_Init(&drv, &mt, 1, &et, 1), 0u);
    ASSERT_TRUE(WaitUntil([&] { return rep.count() >= 1; }));
    EXPECT_EQ(rep.at(0), "+4711");
    // Comparing the whole list also catches a second read of the serial number or one in another
    // language.
    EXPECT_EQ(dev.seen().stringLangs, (std::vector<uint16_t>{0x0049}));
    EXPECT_EQ(dev.seen().claims, 1u);
    WDU_DEVICE_HANDLE h = rep.handle(0);

    BYTE setup[8] = {0x41, 0, 0, 0, 0, 0, 0, 0};
    DWORD done = 0;
    EXPECT_EQ(WDU_Transfer(h, 0, 0, 0, nullptr, 0, &done, setup, 5000), 0u);
    EXPECT_EQ(dev.seen().vendorResets, 1u);
    // The instrument knows only vendor request 0, so 7 ends in a stall. A stalled control request
    // needs no pipe reset before the transfers below.
    BYTE other[8] = {0x41, 7, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(WDU_Transfer(h, 0, 0, 0, nullptr, 0, &done, other, 5000), (DWORD)WD_STALL);

    // A read with nothing to give ends with the time-out.
    BYTE buf[8];
    EXPECT_EQ(WDU_TransferBulk(h, 0x81, 1, 0, buf, 8, &done, 100), (DWORD)WD_TIME_OUT_EXPIRED);
    // Data where the instrument wants a header: a stall, cleared by the pipe reset.
    BYTE junk[3] = {1, 2, 3};
    EXPECT_EQ(WDU_TransferBulk(h, 0x02, 0, 0, junk, 3, &done, 1000), (DWORD)WD_STALL);
    EXPECT_EQ(WDU_ResetPipe(h, 0x02), 0u);
    EXPECT_EQ(dev.seen().clearHalts, 1u);

    // Hot-plug: a second instrument arrives and leaves; its handle then names nothing.
    {
        umock::Instrument second(tb, 3, "4712", 64);
        ASSERT_TRUE(WaitUntil([&] { return rep.count() >= 2; }));
        EXPECT_EQ(rep.at(1), "+4712");
        WDU_DEVICE_HANDLE h2 = rep.handle(1);
        second.unplug();
        ASSERT_TRUE(WaitUntil([&] { return rep.count() >= 3; }));
        EXPECT_EQ(rep.at(2), "-");
        EXPECT_EQ(WDU_TransferBulk(h2, 0x02, 0, 0, junk, 3, &done, 1000), (DWORD)WD_DEVICE_NOT_FOUND);
    }
    WDU_Uninit(drv);
}

TEST_F(Umock, RequestsThroughTheWholeLibraryAndAnUnplugMidSession) {
    umock::Instrument dev(tb, 2, "815", 16);
    JusbPort port(815);
    port.holdLock();
    std::string req(100, 'a');
    // Repeating the alphabet makes a lost or swapped 16-byte piece visible, since neighbouring
    // pieces differ.
    for (size_t i = 0; i < req.size(); ++i) req[i] = char('a' + i % 26);
    std::string want(req.rbegin(), req.rend());
    std::vector<BYTE> ans(256);
    LONG n = RkSimpleDataGet2(port.h, 0, (const BYTE *)req.data(), DWORD(req.size()), ans.data(), DWORD(ans.size()),
                              3000, nullptr, 0);
    ASSERT_EQ(n, 100);
    EXPECT_EQ(std::string(ans.begin(), ans.begin() + 100), want);
    // The instrument records a request only once its announced length has arrived, so one entry
    // means that the pieces added up to exactly the 100 bytes.
    EXPECT_EQ(dev.seen().requests, (std::vector<std::string>{req}));
    EXPECT_TRUE(log.has("2. TransmitData 00000000 chksize 16\n"));

    // An answer that never comes: the request fails after its time-out and the endpoint
    // recovery lets the next one through.
    dev.silenceNextAnswer();
    // The request still arrives whole; what never comes is the chunk size after the answer's
    // header, so the library waits out its 200 ms.
    n = RkSimpleDataGet2(port.h, 0, (const BYTE *)"xyz", 3, ans.data(), DWORD(ans.size()), 200, nullptr, 0);
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(log.has("2. TransmitData 20000003 chksize 0\n"));
    n = RkSimpleDataGet2(port.h, 0, (const BYTE *)"xyz", 3, ans.data(), DWORD(ans.size()), 3000, nullptr, 0);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(std::string(ans.begin(), ans.begin() + 3), "zyx");

    dev.unplug();
    // The removal reaches the library asynchronously. Waiting until it finds no device makes the
    // next request meet a missing instrument, not one that is just leaving.
    ASSERT_TRUE(WaitUntil([] {
        JUSBDEVICE d;
        return !g_veskwrk.FindDevice(0, &d);
    }));
    EXPECT_EQ(RkSimpleDataGet2(port.h, 0, (const BYTE *)"xyz", 3, ans.data(), DWORD(ans.size()), 500, nullptr, 0), -1);
    port.releaseLock();
}

TEST_F(Umock, KernelDriverIsSetAsideAndGivenBack) {
    umock::Instrument dev(tb, 2, "99", 64, "rkdummy");
    {
        // The inner block ends the port's lifetime, and with it the library's hold on the
        // interface, before the last check.
        JusbPort port;
        port.holdLock();
        JUSBDEVICE d;
        ASSERT_TRUE(g_veskwrk.FindDevice(99, &d));
        EXPECT_EQ(dev.seen().disconnects, 1u);
        EXPECT_EQ(dev.seen().claims, 1u);
        // While the port is open the driver must stay away, so a reconnect at this point would be
        // too early.
        EXPECT_EQ(dev.seen().connects, 0u);
        port.releaseLock();
    }
    EXPECT_EQ(dev.seen().connects, 1u);
}
