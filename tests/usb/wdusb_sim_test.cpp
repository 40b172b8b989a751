// The USB driver library against simulated instruments: reports, strings, descriptors,
// the transfer header protocol on raw bulk transfers, faults, and the events.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <wdu.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rksim/usb.hpp"

namespace {

// Checks the driver library against a simulated bus in the same process. The fixture starts the
// bus and publishes its address in the environment, and init then registers the callbacks of
// Reports, which record devices under a mutex and wake waitSeen. Tests take a handle from there
// and make raw transfers, playing the host's side of the header protocol themselves. Attaching and
// detaching on the bus or injecting faults changes what the library sees. TearDown closes the
// library while rep, which its callbacks use, still exists.
struct Reports {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> seen;  // "+SERIAL" / "-SERIAL"
    std::vector<std::pair<WDU_DEVICE_HANDLE, std::string>> devs;
    // The endpoint addresses of the device reported last; a later attach overwrites them.
    BYTE in = 0, out = 0;
    std::string refuse;  // the serial of a device the callback does not take

    // Returns "?" when the string cannot be read, so a failed read shows up in the reports instead
    // of passing for an empty serial.
    static std::string serialOf(WDU_DEVICE_HANDLE h, BYTE index) {
        BYTE buf[22] = {};
        DWORD got = 0;
        if (WDU_GetStringDesc(h, index, buf, 20, 0x0049, &got) != 0) return "?";
        std::string s;
        for (DWORD i = 0; i + 1 < got; i += 2) s += char(buf[i]);
        return s;
    }
    static BOOL attach(WDU_DEVICE_HANDLE h, WDU_DEVICE *d, PVOID user) {
        auto *r = static_cast<Reports *>(user);
        std::string serial = serialOf(h, d->Descriptor.iSerialNumber);
        WDU_ALTERNATE_SETTING *as = d->pActiveConfig->pInterfaces[0].pActiveAltSetting;
        std::lock_guard<std::mutex> g(r->m);
        // Bit 0x80 of an endpoint address marks the IN direction, so 0x81 is stored in in and 0x02
        // in out.
        for (int i = 0; i < as->Descriptor.bNumEndpoints; ++i) {
            BYTE a = as->pEndpointDescriptors[i].bEndpointAddress;
            (a & 0x80 ? r->in : r->out) = a;
        }
        r->seen.push_back("+" + serial);
        r->devs.push_back({h, serial});
        r->cv.notify_all();
        // A refused device has already been recorded in seen and devs, so a test can still try its
        // handle.
        return serial != r->refuse;
    }
    // Takes the serial from devs, because a device that has gone can no longer be asked for it. A
    // handle that is not listed adds no report.
    static void detach(WDU_DEVICE_HANDLE h, PVOID user) {
        auto *r = static_cast<Reports *>(user);
        std::lock_guard<std::mutex> g(r->m);
        for (auto it = r->devs.begin(); it != r->devs.end(); ++it)
            if (it->first == h) {
                r->seen.push_back("-" + it->second);
                r->devs.erase(it);
                break;
            }
        r->cv.notify_all();
    }
    // Counts attach and detach reports together and gives up with false after 10 seconds.
    bool waitSeen(size_t n) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(10), [&] { return seen.size() >= n; });
    }
    WDU_DEVICE_HANDLE first() {
        std::lock_guard<std::mutex> g(m);
        return devs.empty() ? nullptr : devs.front().first;
    }
};

class WdusbSim : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(bus.start(), 0u);
        setenv("RKCOM_USBSIM", bus.address().c_str(), 1);
    }
    void TearDown() override {
        // A test that closes the library itself sets drv to null, which prevents a second close
        // here.
        if (drv) WDU_Uninit(drv);
        unsetenv("RKCOM_USBSIM");
    }
    DWORD init(WORD vid = 0x1209, WORD pid = 0x7232) {
        WDU_MATCH_TABLE mt{};
        mt.wVendorId = vid;
        mt.wProductId = pid;
        WDU_EVENT_TABLE et{&Reports::attach, &Reports::detach, nullptr, &rep};
        return WDU_Init(&drv, &mt, 1, &et, 1);
    }
    DWORD bulk(WDU_DEVICE_HANDLE h, BYTE ep, const std::vector<BYTE> &data, DWORD *done, DWORD to = 2000) {
        // One parameter serves both directions and is not const, hence the cast; with the read
        // flag 0 the data is only sent.
        return WDU_TransferBulk(h, ep, 0, 0, (PVOID)data.data(), DWORD(data.size()), done, to);
    }
    DWORD read(WDU_DEVICE_HANDLE h, BYTE ep, std::vector<BYTE> &buf, DWORD *done, DWORD to = 2000) {
        return WDU_TransferBulk(h, ep, 1, 0, buf.data(), DWORD(buf.size()), done, to);
    }
    // The length fills the first four bytes in the machine's byte order and the rest stay zero. On
    // a little-endian machine -150 gives 6A FF FF FF 00 00 00 00.
    static std::vector<BYTE> header(int32_t len) {
        std::vector<BYTE> h(8, 0);
        memcpy(h.data(), &len, 4);
        return h;
    }
    rksim::UsbBus bus;
    Reports rep;
    WDU_DRIVER_HANDLE drv = nullptr;
};

TEST_F(WdusbSim, ReportsPresentAndLaterDevicesInOrderAndNothingAfterUninit) {
    bus.attach({.serial = "4711"});
    bus.attach({.serial = "99", .vid = 0x1111});  // not in the match table
    ASSERT_EQ(init(), 0u);
    ASSERT_TRUE(rep.waitSeen(1));
    EXPECT_EQ(rep.in, 0x81);
    EXPECT_EQ(rep.out, 0x02);
    auto id = bus.attach({.serial = "12"});
    ASSERT_TRUE(rep.waitSeen(2));
    bus.detach(id);
    ASSERT_TRUE(rep.waitSeen(3));
    // The device with the other vendor id was present before the start, so a faulty match would
    // have put "+99" into this list.
    EXPECT_EQ(rep.seen, (std::vector<std::string>{"+4711", "+12", "-12"}));
    WDU_Uninit(drv);
    drv = nullptr;
    bus.attach({.serial = "13"});
    // The absence of a report cannot be waited for, so the test allows 100 ms for one to turn up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> g(rep.m);
    EXPECT_EQ(rep.seen.size(), 3u);
}

TEST_F(WdusbSim, TransferHeaderProtocolMovesRequestAndAnswerInChunks) {
    auto id = bus.attach({.serial = "1", .chunk = 64, .answers = {{std::string(150, 'q'), "ANSWER"}}});
    ASSERT_EQ(init(), 0u);
    ASSERT_TRUE(rep.waitSeen(1));
    WDU_DEVICE_HANDLE h = rep.first();
    DWORD done = 0;
    std::vector<BYTE> chunk(8);
    // The negative length announces a request of 150 bytes. The instrument answers with its chunk
    // size, which the host must read before it sends data.
    ASSERT_EQ(bulk(h, 0x02, header(-150), &done), 0u);
    ASSERT_EQ(read(h, 0x81, chunk, &done), 0u);
    EXPECT_EQ(done, 8u);
    EXPECT_EQ(chunk[0], 64);
    // 150 bytes in chunks of 64 make two full pieces and a last one of 22.
    for (DWORD piece : {64u, 64u, 22u}) {
        ASSERT_EQ(bulk(h, 0x02, std::vector<BYTE>(piece, 'q'), &done), 0u);
        EXPECT_EQ(done, piece);
    }
    // The positive length asks for at most 100 bytes. A chunk size comes first here too, and only
    // the read after it returns the answer.
    ASSERT_EQ(bulk(h, 0x02, header(100), &done), 0u);
    ASSERT_EQ(read(h, 0x81, chunk, &done), 0u);
    std::vector<BYTE> ans(64);
    ASSERT_EQ(read(h, 0x81, ans, &done), 0u);
    EXPECT_EQ(done, 6u);  // short: the answer ends here
    EXPECT_EQ(std::string(ans.begin(), ans.begin() + 6), "ANSWER");
    ASSERT_EQ(bus.requests(id).size(), 1u);
    EXPECT_EQ(bus.requests(id)[0], std::string(150, 'q'));
}

TEST_F(WdusbSim, FaultsBecomeStatusesAndRecoveryClearsThem) {
    auto id = bus.attach({.serial = "1"});
    ASSERT_EQ(init(), 0u);
    ASSERT_TRUE(rep.waitSeen(1));
    WDU_DEVICE_HANDLE h = rep.first();
    DWORD done = 0;
    std::vector<BYTE> chunk(8);

    bus.inject(id, {rksim::UsbFault::StallHeader, 0});
    EXPECT_EQ(bulk(h, 0x02, header(-4), &done), (DWORD)WD_STALL);
    EXPECT_EQ(bulk(h, 0x02, header(-4), &done), (DWORD)WD_STALL);  // halted until reset
    // The stalled endpoint refuses even a correct header until this reset; the vendor request that
    // follows then restarts the instrument's protocol.
    EXPECT_EQ(WDU_ResetPipe(h, 0x02), 0u);
    BYTE setup[8] = {0x41, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(WDU_Transfer(h, 0, 0, 0, nullptr, 0, &done, setup, 5000), 0u);

    bus.inject(id, {rksim::UsbFault::ZeroChunk, 0});
    ASSERT_EQ(bulk(h, 0x02, header(-4), &done), 0u);
    // The read itself succeeds, and the fault shows only in the chunk size of 0. The next header
    // is accepted without a reset.
    ASSERT_EQ(read(h, 0x81, chunk, &done), 0u);
    EXPECT_EQ(chunk[0], 0);

    bus.inject(id, {rksim::UsbFault::Timeout, 1});
    ASSERT_EQ(bulk(h, 0x02, header(-4), &done), 0u);
    ASSERT_EQ(read(h, 0x81, chunk, &done), 0u);
    ASSERT_EQ(bulk(h, 0x02, std::vector<BYTE>{'a', 'b', 'c', 'd'}, &done), 0u);
    ASSERT_EQ(bulk(h, 0x02, header(16), &done), 0u);
    ASSERT_EQ(read(h, 0x81, chunk, &done), 0u);
    std::vector<BYTE> ans(16);
    // Both headers and the data went through, so only the answer is missing and this read runs
    // into its 100 ms limit.
    EXPECT_EQ(read(h, 0x81, ans, &done, 100), (DWORD)WD_TIME_OUT_EXPIRED);
    EXPECT_EQ(done, 0u);

    // A read that waits ends when the instrument is unplugged; the handle then names nothing.
    EXPECT_EQ(WDU_Transfer(h, 0, 0, 0, nullptr, 0, &done, setup, 5000), 0u);
    bus.inject(id, {rksim::UsbFault::Timeout, 1});
    ASSERT_EQ(bulk(h, 0x02, header(8), &done), 0u);
    ASSERT_EQ(read(h, 0x81, chunk, &done), 0u);
    std::thread unplug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        bus.detach(id);
    });
    // The 60-second limit lies far beyond the unplug at 100 ms, so a prompt error here comes from
    // the removal and not from a time-out.
    EXPECT_EQ(read(h, 0x81, ans, &done, 60000), (DWORD)WD_DEVICE_NOT_FOUND);
    unplug.join();
    ASSERT_TRUE(rep.waitSeen(2));
    EXPECT_EQ(bulk(h, 0x02, header(-4), &done), (DWORD)WD_DEVICE_NOT_FOUND);
    EXPECT_EQ(WDU_GetStringDesc(h, 3, chunk.data(), 8, 0x0049, nullptr), (DWORD)WD_DEVICE_NOT_FOUND);
}

TEST_F(WdusbSim, RefusedDeviceIsNotKeptAndBadArgumentsAreRefused) {
    // Must be set before the library starts, since the callback compares against it as soon as the
    // first device is reported.
    rep.refuse = "5";
    bus.attach({.serial = "5"});
    bus.attach({.serial = "6"});
    ASSERT_EQ(init(), 0u);
    // Reports come one at a time: by the second, the first device has been let go.
    ASSERT_TRUE(rep.waitSeen(2));
    // Starts at a value other than zero to show that a failed transfer clears the count.
    DWORD done = 7;
    std::vector<BYTE> b(8);
    // first() is the refused instrument "5": it was attached first, and its entry is still in
    // devs.
    EXPECT_EQ(WDU_TransferBulk(rep.first(), 0x02, 0, 0, b.data(), 8, &done, 100), (DWORD)WD_DEVICE_NOT_FOUND);
    EXPECT_EQ(done, 0u);
    // The read flag must agree with the endpoint's direction.
    EXPECT_EQ(WDU_TransferBulk(rep.first(), 0x81, 0, 0, b.data(), 8, &done, 100), (DWORD)WD_INVALID_PARAMETER);
    EXPECT_EQ(WDU_Init(nullptr, nullptr, 0, nullptr, 1), (DWORD)WD_INVALID_PARAMETER);
}

TEST_F(WdusbSim, NoSimulatorListeningFailsTheInit) {
    // The environment still holds the bus's address, but nobody answers there any more.
    bus.stop();
    EXPECT_NE(init(), 0u);
    // A null handle after the failure also keeps TearDown from closing a library that never
    // started.
    EXPECT_EQ(drv, nullptr);
}

TEST(OsEvent, OneWaiterPerSignalAndSecondsTimeOut) {
    OS_EVENT_HANDLE e = nullptr;
    ASSERT_EQ(OsEventCreate(&e), 0u);
    EXPECT_EQ(OsEventWait(e, 0), (DWORD)WD_TIME_OUT_EXPIRED);
    OsEventSignal(e);
    // A successful wait uses up the signal, so the same wait straight after it times out.
    EXPECT_EQ(OsEventWait(e, 0), 0u);
    EXPECT_EQ(OsEventWait(e, 0), (DWORD)WD_TIME_OUT_EXPIRED);
    OsEventSignal(e);
    // The reset discards a signal that nobody has waited for yet.
    OsEventReset(e);
    EXPECT_EQ(OsEventWait(e, 0), (DWORD)WD_TIME_OUT_EXPIRED);
    // Used as a lock: of two threads waiting, one gets it per signal.
    std::atomic<int> holders{0}, maxHolders{0};
    auto worker = [&] {
        for (int i = 0; i < 200; ++i) {
            // The wait takes the lock and the signal at the end of the loop releases it, so
            // holders can exceed 1 only if one signal let both threads through.
            ASSERT_EQ(OsEventWait(e, INFINITE), 0u);
            OsEventReset(e);
            int n = ++holders;
            int m = maxHolders;
            // Raises the maximum without a lock: a failed exchange reloads m, and the loop ends
            // once m is at least n.
            while (n > m && !maxHolders.compare_exchange_weak(m, n)) {
            }
            --holders;
            OsEventSignal(e);
        }
    };
    // The event starts unsignalled, so without this first signal both threads would wait for ever.
    OsEventSignal(e);
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    EXPECT_EQ(maxHolders.load(), 1);
    OsEventClose(e);
}

}  // namespace
