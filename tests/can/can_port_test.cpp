// The CAN transports and the exported CAN functions, against the simulator's CAN clients.
#include <rkcom.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "can_fixture.h"
#include "rksim/can.hpp"
#include "rkcomi.h"
#include "server/server.h"
#include "support/spawn.h"
#include "transport/can.h"

// Drives the exported RkCan functions through port windows and checks what comes back, which locks
// are held and at what thread priority the calls run. The fixture puts a simulator with clients 5
// and 6 on a virtual bus; a Port is opened through InitComm as CAN client or arbiter, or left as
// serial, and its handle goes to the exported calls. Results are held against the simulator's
// object store and the port's own record, so both ends of a transfer are checked. The last test
// adds a second process on the same bus.
extern char **environ;

using cantest::Pattern;

namespace {

// A port window on this thread, destroyed at the end.
class Port {
public:
    // EXPECT, since the fatal ASSERT form returns and cannot be used in a constructor. A null
    // handle stays in h_ and the destructor skips it.
    Port() : h_(CreateCommServerWindow(nullptr, nullptr)) { EXPECT_NE(h_, nullptr); }
    ~Port() {
        if (h_) DestroyWindow(h_);
    }
    HWND h() const { return h_; }
    COMSERVER *rec() const { return FindComServer(h_); }
    // Only the port word and the physical type vary; the line settings are fixed. The WORD result
    // makes a failed InitComm compare equal to 0xFFFF, not to -1.
    WORD open(WORD type, WORD wPort = 0) {
        RkComSettings s;
        s.wPort = wPort;
        s.wBaudCode = 3;
        s.wDataBits = 1;
        s.wStopBits = 0;
        s.wParity = 2;
        s.wPhysComm = type;
        return InitComm(h_, &s, 1);
    }

private:
    HWND h_;
};

class CanPorts : public ::testing::Test {
protected:
    CanPorts() {
        rksim::CanConfig c;
        c.bus_port = bus.port;
        c.client_ids = {5, 6};
        sim = std::make_unique<rksim::CanSimulator>(c);
        // 4095 bytes is the largest length that fits the 12-bit field of a first frame. The object
        // is stored before start(), so the first request already finds it.
        sim->set_object(5, 0x2000, 0, Pattern(4095, 5));
        sim->start();
    }
    // Declared before sim, so it is destroyed after the simulator that uses its port.
    cantest::VirtualBus bus;
    std::unique_ptr<rksim::CanSimulator> sim;
};

// lp carries the address of the caller's vector. Calls that pass 0 for it rely on the callback not
// being run, because it would write through a null pointer.
int WINAPI Collect(unsigned char id, long lp) {
    reinterpret_cast<std::vector<int> *>(lp)->push_back(id);
    return 1;
}

TEST_F(CanPorts, ArbiterAndClientPortsReachWhatTheirClassAllows) {
    Port arb, cli, serial;
    ASSERT_EQ(arb.open(RKPHYS_CANARB), 1);
    ASSERT_EQ(cli.open(RKPHYS_CAN, 0x0105), 1);  // the low byte is the client id
    EXPECT_EQ(GetPhysComm(arb.h()), 16);
    EXPECT_EQ(GetPhysComm(cli.h()), 4);
    // This port was never opened: a new window already counts as serial.
    EXPECT_EQ(GetPhysComm(serial.h()), 2);
    // A successful open of a CAN port leaves fOpen false, so that flag does not tell whether such
    // a port is in use.
    EXPECT_FALSE(arb.rec()->fOpen);
    EXPECT_FALSE(cli.rec()->fOpen);

    // Larger than the 4095-byte object, so the count returned is the object's length and not the
    // buffer's.
    std::vector<std::uint8_t> buf(5000);
    std::vector<int> ids;
    // The arbiter is not a client.
    EXPECT_EQ(RkCanDataGet(arb.h(), 0x2000, 0, buf.data(), buf.size(), 2000, nullptr, 0), -1);
    EXPECT_EQ(RkCanDataPut(arb.h(), 0x2000, 0, buf.data(), 10, 2000), -1);
    EXPECT_EQ(RkCanGetClientId(arb.h()), 0);
    EXPECT_EQ(RkCanTriggerTimeStamp(arb.h(), 1, 1), 0);
    EXPECT_EQ(RkCanEnumClientId(arb.h(), Collect, reinterpret_cast<long>(&ids)), 2);
    EXPECT_EQ(ids, (std::vector<int>{5, 6}));

    // The client reaches the library; the enumeration does not.
    auto want = Pattern(4095, 5);
    EXPECT_EQ(RkCanDataGet(cli.h(), 0x2000, 0, buf.data(), buf.size(), 2000, nullptr, 0), 4095);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin()));
    EXPECT_EQ(RkCanDataPut(cli.h(), 0x2001, 3, want.data(), 100, 2000), 100);
    EXPECT_EQ(sim->object(5, 0x2001, 3), std::vector<std::uint8_t>(want.begin(), want.begin() + 100));
    // The simulator was given no object 2FFF, so the client itself refuses the read.
    EXPECT_EQ(RkCanDataGet(cli.h(), 0x2FFF, 0, buf.data(), buf.size(), 2000, nullptr, 0), RKCAN_E_ABORTED);
    EXPECT_EQ(RkCanGetClientId(cli.h()), 5);
    ids.clear();
    EXPECT_EQ(RkCanEnumClientId(cli.h(), Collect, reinterpret_cast<long>(&ids)), 0);
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(RkCanTriggerTimeStamp(cli.h(), 0xA0B0C0D0, 7), 1);

    // Another transport, and no port at all.
    HWND none = reinterpret_cast<HWND>(0x7777);
    // A port of the wrong class gives -1 from the data calls, while a handle without a port gives
    // 0 below.
    EXPECT_EQ(RkCanDataGet(serial.h(), 0x2000, 0, buf.data(), buf.size(), 100, nullptr, 0), -1);
    EXPECT_EQ(RkCanDataPut(serial.h(), 0x2000, 0, buf.data(), 1, 100), -1);
    EXPECT_EQ(RkCanEnumClientId(serial.h(), Collect, 0), 0);
    EXPECT_EQ(RkCanGetClientId(serial.h()), 0);
    EXPECT_EQ(RkCanTriggerTimeStamp(serial.h(), 1, 1), 0);
    EXPECT_EQ(RkCanDataGet(none, 0x2000, 0, buf.data(), buf.size(), 100, nullptr, 0), 0);
    EXPECT_EQ(RkCanDataPut(none, 0x2000, 0, buf.data(), 1, 100), 0);
    EXPECT_EQ(RkCanEnumClientId(none, Collect, 0), 0);
    EXPECT_EQ(RkCanGetClientId(none), 0);
    EXPECT_EQ(RkCanTriggerTimeStamp(none, 1, 1), 0);
    EXPECT_EQ(RkCanPutBitRate(none, 125000), 0);
    EXPECT_EQ(RkIsCanAvailable(), 1);

    // Closing: the library's Exit, once.
    EXPECT_EQ(ExitComm(cli.h()), 1);
    EXPECT_EQ(ExitComm(cli.h()), 0);
    // The window and its port still exist after ExitComm, so the answer is "not ready" and not the
    // 0 of an unknown handle.
    EXPECT_EQ(RkCanDataGet(cli.h(), 0x2000, 0, buf.data(), buf.size(), 100, nullptr, 0), RKCAN_E_NOTREADY);
}

TEST_F(CanPorts, FailedInitFailsTheOpenAndSetsNoClientId) {
    rktest::RegFile reg(cantest::CanReg("nosuchcan7"));
    Port p;
    EXPECT_EQ(p.open(RKPHYS_CAN, 9), 0xFFFF);
    // The failed open still leaves the port typed as a CAN client, but id 9 is not taken over.
    EXPECT_EQ(GetPhysComm(p.h()), 4);
    EXPECT_EQ(RkCanGetClientId(p.h()), 0);
    EXPECT_EQ(p.open(RKPHYS_CANARB), 0xFFFF);
    EXPECT_EQ(RkIsCanAvailable(), 0);
}

TEST_F(CanPorts, BitRateIsKeptOnThePortAcrossInitComm) {
    rktest::LogCapture log;
    Port p;
    // Looks the transport up on each call, because InitComm creates a new one and a kept pointer
    // would miss it. Use it only once the port is open as a CAN client; for another transport the
    // cast gives null.
    auto rate = [&] { return dynamic_cast<TRANSPORTCAN *>(p.rec()->pTransport)->dwBitRate; };
    // Set while the port is still serial: refused and logged, then carried to the CAN
    // transport that InitComm creates.
    EXPECT_EQ(RkCanPutBitRate(p.h(), 250000), 0);
    char line[160];
    snprintf(line, sizeof line, "RkCanPutBitRate: port %p has no CAN client; bit rate 250000 kept for its next CAN transport\n",
             (void *)p.h());
    EXPECT_TRUE(log.has(line));
    ASSERT_EQ(p.open(RKPHYS_CAN, 5), 1);
    EXPECT_EQ(rate(), 250000u);
    // Set on the CAN transport, then carried over a second InitComm.
    EXPECT_EQ(RkCanPutBitRate(p.h(), 125000), 0);
    EXPECT_EQ(rate(), 125000u);
    ExitComm(p.h());
    ASSERT_EQ(p.open(RKPHYS_CAN, 5), 1);
    EXPECT_EQ(rate(), 125000u);
    // 0 changes nothing.
    EXPECT_EQ(RkCanPutBitRate(p.h(), 0), 0);
    EXPECT_EQ(rate(), 125000u);
    // The new rate reaches the bus before the next transfer.
    std::vector<std::uint8_t> buf(5000);
    EXPECT_EQ(RkCanDataGet(p.h(), 0x2000, 0, buf.data(), buf.size(), 2000, nullptr, 0), 4095);
    bool noted = false;
    for (auto &l : log.lines()) noted |= l.find("bit rate 125000 noted") != std::string::npos;
    EXPECT_TRUE(noted);
}

TEST_F(CanPorts, MapCanIdFindsOnlyCanClients) {
    Port serial, five, zero, arb;
    ASSERT_EQ(five.open(RKPHYS_CAN, 0x0005), 1);
    ASSERT_EQ(arb.open(RKPHYS_CANARB), 1);
    // Only the low byte counts: 0x105 & 0xFF is 5.
    EXPECT_EQ(RkMapCanId(0x105), five.h());
    EXPECT_EQ(RkMapCanId(5), five.h());
    // Neither the serial port nor the arbiter is CAN client 0.
    EXPECT_EQ(RkMapCanId(0), nullptr);
    // The low byte of 0x0300 is 0, so this port is client 0. No such client is on the bus, yet the
    // open succeeds: it does not need the client to answer.
    ASSERT_EQ(zero.open(RKPHYS_CAN, 0x0300), 1);
    EXPECT_EQ(RkMapCanId(0), zero.h());
    EXPECT_EQ(RkMapCanId(9), nullptr);
}

TEST_F(CanPorts, DataCallsRunBoostedAndRestoreThePriority) {
    Port p;
    ASSERT_EQ(p.open(RKPHYS_CAN, 5), 1);
    sim->set_object(5, 0x2002, 0, Pattern(3000, 1));
    HANDLE self = GetCurrentThread();
    // Two starting priorities, so code that always went back to NORMAL would fail in the second
    // round.
    for (int start : {THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_LOWEST}) {
        SCOPED_TRACE(start);
        ASSERT_TRUE(SetThreadPriority(self, start));
        std::vector<int> seen;
        // Runs during the transfer and records the priority of the thread it is called on.
        auto cb = [](unsigned short, unsigned short, long, long lp) WINAPI -> int {
            reinterpret_cast<std::vector<int> *>(lp)->push_back(GetThreadPriority(GetCurrentThread()));
            return 1;
        };
        std::vector<std::uint8_t> buf(3000);
        EXPECT_EQ(RkCanDataGet(p.h(), 0x2002, 0, buf.data(), buf.size(), 2000, cb, reinterpret_cast<long>(&seen)), 3000);
        // Without this the loop below would pass on an empty list.
        ASSERT_FALSE(seen.empty());
        for (int prio : seen) EXPECT_EQ(prio, nBoostPrio);
        EXPECT_EQ(GetThreadPriority(self), start);
        EXPECT_EQ(RkCanDataPut(p.h(), 0x2003, 0, buf.data(), 100, 2000), 100);
        EXPECT_EQ(GetThreadPriority(self), start);
        // Restored on failure too.
        EXPECT_EQ(RkCanDataGet(p.h(), 0x2FFF, 0, buf.data(), buf.size(), 2000, cb, reinterpret_cast<long>(&seen)), RKCAN_E_ABORTED);
        EXPECT_EQ(GetThreadPriority(self), start);
    }
    // The thread goes on to run later tests, and the last round left it at LOWEST.
    SetThreadPriority(self, THREAD_PRIORITY_NORMAL);
}

TEST_F(CanPorts, PortLockIsTheLibrarysOnClientPortsAndThePortMutexOnTheArbiter) {
    Port cli, arb;
    ASSERT_EQ(cli.open(RKPHYS_CAN, 5), 1);
    ASSERT_EQ(arb.open(RKPHYS_CANARB), 1);
    auto *can = dynamic_cast<TRANSPORTCAN *>(cli.rec()->pTransport);

    // Client port: the library's lock, held across two requests; the port mutex is free.
    ASSERT_EQ(RkEnterComSection(cli.h()), 1u);
    // -1 tells "the thread never stored a result" from the 0 that Leave gives a thread that does
    // not own the lock.
    std::atomic<int> otherEntered{-1};
    std::thread([&] {
        otherEntered = can->Leave();  // owned by the test thread, not this one
        // Must be tried from another thread: a Win32 mutex lets its owner take it again, so a wait
        // on the test thread would prove nothing.
        DWORD r = WaitForSingleObject(cli.rec()->hPortMutex, 0);
        if (r == WAIT_OBJECT_0) ReleaseMutex(cli.rec()->hPortMutex);
        EXPECT_EQ(r, WAIT_OBJECT_0) << "the client port took the port mutex";
    }).join();
    EXPECT_EQ(otherEntered, 0);

    std::atomic<bool> otherDone{false};
    std::thread other([&] {
        std::vector<std::uint8_t> b(5000);
        EXPECT_EQ(RkCanDataGet(cli.h(), 0x2000, 0, b.data(), b.size(), 5000, nullptr, 0), 4095);
        otherDone = true;
    });
    // Runs while this thread already holds the lock, so the lock must let its owner enter again.
    std::vector<std::uint8_t> buf(5000);
    EXPECT_EQ(RkCanDataGet(cli.h(), 0x2000, 0, buf.data(), buf.size(), 2000, nullptr, 0), 4095);
    EXPECT_FALSE(otherDone) << "another thread's request ran inside the held lock";
    EXPECT_EQ(RkCanDataPut(cli.h(), 0x2004, 0, buf.data(), 1000, 2000), 1000);
    EXPECT_FALSE(otherDone) << "another thread's request ran inside the held lock";
    // Only now can the other thread's read go through; its 5000 ms time-out leaves room for the
    // two transfers before it.
    EXPECT_EQ(RkLeaveComSection(cli.h()), 1u);
    other.join();
    EXPECT_TRUE(otherDone);

    // Arbiter port: the port mutex.
    ASSERT_EQ(RkEnterComSection(arb.h()), 1u);
    // The same probe as on the client port, with the opposite result: here the section holds the
    // port mutex.
    std::thread([&] { EXPECT_EQ(WaitForSingleObject(arb.rec()->hPortMutex, 0), (DWORD)WAIT_TIMEOUT); }).join();
    EXPECT_EQ(RkLeaveComSection(arb.h()), 1u);
    std::thread([&] {
        EXPECT_EQ(WaitForSingleObject(arb.rec()->hPortMutex, 0), (DWORD)WAIT_OBJECT_0);
        ReleaseMutex(arb.rec()->hPortMutex);
    }).join();
}

TEST_F(CanPorts, TwoProcessesOnOneBus) {
    // The other process talks to client 6 while this one talks to client 5, both through
    // rkcom, at the same time.
    rktest::Child other({RKCAN_TEST_CHILD, {std::to_string(bus.port), "6", "20"}});
    ASSERT_TRUE(other.started());
    Port p;
    ASSERT_EQ(p.open(RKPHYS_CAN, 5), 1);
    for (int i = 0; i < 20; i++) {
        // A new seed each round, so data left from the round before would not match.
        auto data = Pattern(4095, 1000 + i);
        ASSERT_EQ(RkCanDataPut(p.h(), 0x2100, 0, data.data(), data.size(), 5000), 4095) << i;
        std::vector<std::uint8_t> got(4095);
        ASSERT_EQ(RkCanDataGet(p.h(), 0x2100, 0, got.data(), got.size(), 5000, nullptr, 0), 4095) << i;
        ASSERT_EQ(got, data) << i;
    }
    // Waits for the child to end, so its last write is in the simulator before client 6 is
    // checked.
    rktest::Spawned r = other.finish();
    EXPECT_EQ(r.status, 0) << "the other process's transfers failed: " << r.out << r.err;
    // Seed 2019 lies outside this process's 1000 to 1019, so data that went to the wrong client
    // would show.
    EXPECT_EQ(sim->object(6, 0x2100, 0), Pattern(4095, 2000 + 19));
}

}  // namespace
