// The CAN library against the simulator's CAN clients on the virtual bus.
#include <rkcan.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "can_fixture.h"
#include "rksim/can.hpp"

using cantest::Pattern;
using rksim::CanSimulator;

namespace {

// The default id 5 is the one that nearly all tests address through Client c(5); a simulator meant
// as a bystander must be given another.
rksim::CanConfig SimConfig(unsigned short port, std::vector<std::uint8_t> ids = {5}) {
    rksim::CanConfig c;
    c.bus_port = port;
    c.client_ids = std::move(ids);
    return c;
}

// Joins the bus on construction, so the registry settings that name the bus must be in place
// before. The check is an EXPECT because gtest's ASSERT macros return from the function and cannot
// be used in a constructor.
struct Client : RkCanIo {
    explicit Client(unsigned char id) {
        EXPECT_EQ(Init(), 1);
        put_ClientId(id);
    }
};

// A transfer under a fault may fail, but what it delivers is never wrong.
void ExpectCleanGet(long r, const std::vector<std::uint8_t> &got, const std::vector<std::uint8_t> &want) {
    // 0 counts as success, since an object may be empty. The length is asserted before the
    // comparison because got is usually larger than want, and only want.size() bytes of it are
    // compared.
    if (r >= 0) {
        ASSERT_EQ(size_t(r), want.size());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << "wrong data delivered";
    } else {
        EXPECT_TRUE(r == RKCAN_E_TIMEOUT || r == RKCAN_E_SEQUENCE || r == RKCAN_E_ABORTED) << r;
    }
}

// Gives each test a bus of its own. The fixture outlives the test body, so simulators and clients
// declared in a test are gone before the port range is released and the registry settings are
// withdrawn.
class CanLib : public ::testing::Test {
protected:
    cantest::VirtualBus bus;
};

// The sub-index used for each size is n % 256, which gives 0, 1, 7, 8, 255 and 160 here. They must
// stay distinct: a new size with the same remainder as another would overwrite its object.
const size_t kSizes[] = {0, 1, 7, 8, 4095, 100000};

TEST_F(CanLib, GetAndPutOfEverySizeAreExact) {
    CanSimulator sim(SimConfig(bus.port));
    for (size_t n : kSizes) sim.set_object(5, 0x2000, std::uint8_t(n % 256), Pattern(n, unsigned(n)));
    sim.start();
    Client c(5);
    for (size_t n : kSizes) {
        SCOPED_TRACE(n);
        auto want = Pattern(n, unsigned(n));
        // The 16 spare bytes are filled with 0xEE so that a write behind the answer shows at
        // got[n].
        std::vector<std::uint8_t> got(n + 16, 0xEE);
        // A buffer larger than the answer, and one of exactly its size.
        EXPECT_EQ(c.Get(0x2000, std::uint8_t(n % 256), got.data(), got.size(), 3000, nullptr, 0), long(n));
        EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
        EXPECT_EQ(got[n], 0xEE) << "written past the answer";
        // For n = 0 this passes a capacity of 0 with a valid pointer, which must count as an exact
        // fit and not as an overflow.
        EXPECT_EQ(c.Get(0x2000, std::uint8_t(n % 256), got.data(), n, 3000, nullptr, 0), long(n));

        // Another seed than the object read above, so that the data written cannot be confused
        // with the data fetched.
        auto put = Pattern(n, unsigned(n) + 99);
        EXPECT_EQ(c.Put(0x2100, std::uint8_t(n % 256), put.data(), put.size(), 3000), long(n));
        EXPECT_EQ(sim.object(5, 0x2100, std::uint8_t(n % 256)), put);
    }
}

// Whatever block size the client asks for in its flow control (one frame, just under, at and
// over the library's own 32, the largest, all the rest), a write and a read arrive exact,
// with a second participant on the bus that hears every consecutive frame too.
TEST_F(CanLib, TransfersAreExactWhateverBlockSizeTheClientAsks) {
    // The bystander plays client 6 on the same bus. It receives the traffic meant for client 5,
    // and the count at the end proves that it took none of it as a request to itself.
    CanSimulator other(SimConfig(bus.port, {6}));
    other.start();
    const struct {
        unsigned block;
        size_t size;  // all the rest at once: what any socket buffer holds
    } cases[] = {{1, 20000}, {31, 20000}, {32, 20000}, {33, 20000}, {255, 20000}, {0, 1500}};
    // The client's block size governs the Put, where the client is the receiver. With block 1 each
    // consecutive frame of 7 bytes waits for its own flow control, which makes about 2860 rounds
    // for 20000 bytes; with 255 there are about a dozen.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.block);
        rksim::CanConfig cfg = SimConfig(bus.port);
        cfg.block_size = c.block;
        CanSimulator sim(cfg);
        auto want = Pattern(c.size, c.block);
        sim.set_object(5, 0x2000, 0, want);
        sim.start();
        Client io(5);
        auto put = Pattern(c.size, c.block + 7);
        EXPECT_EQ(io.Put(0x2100, 0, put.data(), put.size(), 3000), long(put.size()));
        EXPECT_EQ(sim.object(5, 0x2100, 0), put);
        std::vector<std::uint8_t> got(c.size);
        EXPECT_EQ(io.Get(0x2000, 0, got.data(), got.size(), 3000, nullptr, 0), long(c.size));
        EXPECT_EQ(got, want);
        // Client and simulator both leave here, because the next case starts another player of
        // client 5 on the same bus.
        io.Exit();
        sim.stop();
    }
    EXPECT_EQ(other.requests_served(), 0u);
}

TEST_F(CanLib, RefusalsAndBadCallsFailCleanly) {
    CanSimulator sim(SimConfig(bus.port));
    sim.set_object(5, 0x2000, 0, Pattern(100, 1));
    sim.start();
    std::uint8_t buf[200];
    // Never initialised: transfers report RKCAN_E_NOTREADY, while the trigger, which has no error
    // codes here, returns 0.
    RkCanIo idle;
    EXPECT_EQ(idle.Get(0x2000, 0, buf, sizeof buf, 500, nullptr, 0), RKCAN_E_NOTREADY);
    EXPECT_EQ(idle.Put(0x2000, 0, buf, 1, 500), RKCAN_E_NOTREADY);
    EXPECT_EQ(idle.TriggerTimeStamp(1, 2), 0);

    Client c(5);
    // The object has 100 bytes, so 99 is one too few. The call must fail and not deliver a
    // shortened answer.
    EXPECT_EQ(c.Get(0x2000, 0, buf, 99, 2000, nullptr, 0), RKCAN_E_OVERFLOW);
    EXPECT_EQ(c.Get(0x2000, 0, nullptr, 10, 2000, nullptr, 0), RKCAN_E_ARGS);
    EXPECT_EQ(c.Put(0x2000, 0, nullptr, 10, 2000), RKCAN_E_ARGS);
    // No object was set at 0x2FFF, so the refusal comes from the client. The next line is refused
    // too, although its object exists and can be read, as the Get after it shows.
    EXPECT_EQ(c.Get(0x2FFF, 0, buf, sizeof buf, 2000, nullptr, 0), RKCAN_E_ABORTED);
    EXPECT_EQ(c.Put(rksim::kCanObjDeviceType, 0, buf, 4, 2000), RKCAN_E_ABORTED);
    EXPECT_EQ(c.Get(rksim::kCanObjDeviceType, 0, buf, sizeof buf, 2000, nullptr, 0), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 4), "RKS1");
    // A client id nobody plays.
    c.put_ClientId(77);
    EXPECT_EQ(c.get_ClientId(), 77);
    // Silence can only be told by waiting out the whole time-out, hence the short 300 ms.
    EXPECT_EQ(c.Get(0x2000, 0, buf, sizeof buf, 300, nullptr, 0), RKCAN_E_TIMEOUT);
    // After all of that the client is served as before.
    c.put_ClientId(5);
    EXPECT_EQ(c.Get(0x2000, 0, buf, sizeof buf, 2000, nullptr, 0), 100);
}

// One fault and the result it must lead to. Even for Either the data is checked: a get that
// succeeds must be exact, and a put must leave the old object or the new one.
struct FaultCase {
    const char *name;
    rksim::CanFaults faults;
    bool get;  // else put
    size_t size;
    unsigned long timeOut;
    // A lost frame cannot be made good: the transfer must fail. A late frame within the
    // time-out must not harm it. Later than the time-out, either may happen on a slow machine.
    enum { Fails, Succeeds, Either } outcome;
};

TEST_F(CanLib, LostAndLateFramesGiveExactDataOrACleanFailure) {
    // Frames are numbered from 0, tx being what the simulator sends and rx what it receives. A get
    // of 2 bytes is answered in one frame, number 0, as 2 bytes and 5 of header make 7. For a put
    // of 8 bytes the client's frame 0 is its flow control and frame 1 the answer.
    auto drop_tx = [](std::set<long long> s) { rksim::CanFaults f; f.drop_tx = s; return f; };
    auto drop_rx = [](std::set<long long> s) { rksim::CanFaults f; f.drop_rx = s; return f; };
    auto late = [](long long k, int ms) { rksim::CanFaults f; f.delay_tx = k; f.delay_ms = ms; return f; };
    const FaultCase cases[] = {
        {"get: a consecutive frame lost", drop_tx({40}), true, 100000, 2000, FaultCase::Fails},
        {"get: the last frame lost", drop_tx({585}), true, 4095, 500, FaultCase::Fails},
        {"get: the single answer frame lost", drop_tx({0}), true, 2, 500, FaultCase::Fails},
        {"get: the host's flow control lost", drop_rx({2}), true, 4095, 500, FaultCase::Fails},
        {"put: a consecutive frame lost", drop_rx({20}), false, 100000, 2000, FaultCase::Fails},
        {"put: the client's flow control lost", drop_tx({0}), false, 4095, 500, FaultCase::Fails},
        {"put: the answer lost", drop_tx({1}), false, 8, 500, FaultCase::Fails},
        {"get: a frame late within the time-out", late(30, 200), true, 100000, 5000, FaultCase::Succeeds},
        {"get: a frame later than the time-out", late(30, 1500), true, 100000, 300, FaultCase::Either},
        {"get: the answer later than the time-out", late(0, 1500), true, 2, 300, FaultCase::Either},
        {"put: the answer later than the time-out", late(1, 1500), false, 8, 300, FaultCase::Either},
    };
    for (const FaultCase &fc : cases) {
        SCOPED_TRACE(fc.name);
        // A bus for each case, so that frames still under way from one case cannot reach the next.
        cantest::VirtualBus own;
        CanSimulator sim(SimConfig(own.port));
        auto want = Pattern(fc.size, 7);
        sim.set_object(5, 0x2000, 0, want);
        sim.set_faults(fc.faults);
        sim.start();
        Client c(5);
        std::vector<std::uint8_t> got(fc.size + 8);
        if (fc.get) {
            long r = c.Get(0x2000, 0, got.data(), got.size(), fc.timeOut, nullptr, 0);
            ExpectCleanGet(r, got, want);
            if (fc.outcome == FaultCase::Fails) {
                EXPECT_LT(r, 0);
            }
            if (fc.outcome == FaultCase::Succeeds) {
                EXPECT_EQ(r, long(fc.size));
            }
        } else {
            // Seed 8 against the object's 7: the old and the new contents differ in every case, so
            // the checks below can tell which one the client holds.
            auto put = Pattern(fc.size, 8);
            long r = c.Put(0x2000, 0, put.data(), put.size(), fc.timeOut);
            // Taken before anything else is sent, so this is what the Put itself left behind. When
            // the answer was lost the call has failed and yet the object may be the new one.
            auto now = sim.object(5, 0x2000, 0);
            if (fc.outcome == FaultCase::Fails) {
                EXPECT_LT(r, 0);
            }
            if (r >= 0) {
                EXPECT_EQ(r, long(fc.size));
                EXPECT_EQ(now, put);
            } else {
                // Nothing half-written: the object is the old one or, when only the answer
                // went missing, the whole new one.
                EXPECT_TRUE(now == want || now == put);
            }
        }
        // Let the late frames of the failed transfer come in; the next request is not misled
        // by them and gets the exact data.
        if (fc.faults.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fc.faults.delay_ms + 200));
        // After a failed put the contents may be old or new, so the simulator is asked which to
        // expect. Both have fc.size bytes, so got is large enough either way.
        auto current = *sim.object(5, 0x2000, 0);
        // Cleared because the first transfer may have filled got with the right bytes already,
        // which would let a second one that delivers nothing pass.
        std::fill(got.begin(), got.end(), 0);
        long r = c.Get(0x2000, 0, got.data(), got.size(), 5000, nullptr, 0);
        ASSERT_EQ(r, long(current.size()));
        EXPECT_TRUE(std::equal(current.begin(), current.end(), got.begin()));
    }
}

TEST_F(CanLib, AClientThatLeavesTheBusEndsTheTransferWithATimeOut) {
    rksim::CanConfig cfg = SimConfig(bus.port);
    // 100000 bytes take more than 14000 frames, so the client vanishes after 50 of them, early in
    // the transfer.
    cfg.faults.leave_after_tx = 50;
    CanSimulator sim(cfg);
    sim.set_object(5, 0x2000, 0, Pattern(100000, 3));
    sim.start();
    Client c(5);
    std::vector<std::uint8_t> got(100000);
    EXPECT_EQ(c.Get(0x2000, 0, got.data(), got.size(), 400, nullptr, 0), RKCAN_E_TIMEOUT);
    // The second request meets a client that is gone from the start and must end the same way as
    // the one cut off in the middle.
    EXPECT_EQ(c.Get(0x2000, 0, got.data(), got.size(), 400, nullptr, 0), RKCAN_E_TIMEOUT);
    RkCanArbiter arb;
    ASSERT_EQ(arb.Init(), 1);
    // An empty bus gives 0, unlike the -1 of an arbiter without Init.
    EXPECT_EQ(arb.EnumClientIds(nullptr, 0), 0);
}

// Records the callback's calls as block number, number of blocks and bytes done. The object's
// address travels in the callback's long parameter, which needs a long as wide as a pointer.
struct Progress {
    std::vector<std::tuple<unsigned, unsigned, long>> calls;
    // Counted from 1, as the call is recorded before the comparison: 2 stops at the second call,
    // and -1 never matches.
    int stopAt = -1;
    static int WINAPI Cb(unsigned short b, unsigned short bs, long done, long lp) {
        auto *self = reinterpret_cast<Progress *>(lp);
        self->calls.emplace_back(b, bs, done);
        return int(self->calls.size()) == self->stopAt ? 0 : 1;
    }
};

TEST_F(CanLib, GetReportsItsProgressAndStopsWhenTheCallbackSaysSo) {
    CanSimulator sim(SimConfig(bus.port));
    sim.set_object(5, 0x2000, 0, Pattern(10000, 1));
    sim.set_object(5, 0x2001, 0, Pattern(3, 1));
    sim.start();
    Client c(5);
    std::vector<std::uint8_t> got(10000);
    Progress p;
    ASSERT_EQ(c.Get(0x2000, 0, got.data(), got.size(), 2000, Progress::Cb, reinterpret_cast<long>(&p)), 10000);
    // 10005 bytes: the first frame and 1429 consecutive frames, in 45 blocks of 32.
    ASSERT_EQ(p.calls.size(), 45u);
    // Block numbers start at 1 and the total is the same in each call. 44 full blocks take 1408 of
    // the 1429 consecutive frames, and the 45th takes the remaining 21.
    for (size_t i = 0; i < p.calls.size(); i++) {
        EXPECT_EQ(std::get<0>(p.calls[i]), i + 1);
        EXPECT_EQ(std::get<1>(p.calls[i]), 45u);
        if (i) {
            EXPECT_GT(std::get<2>(p.calls[i]), std::get<2>(p.calls[i - 1]));
        }
    }
    // Progress counts the object's bytes: the last call says 10000, without the 5 bytes of header.
    EXPECT_EQ(std::get<2>(p.calls.back()), 10000);

    Progress single;
    // An answer that fits in one block still gives one call, numbered 1 of 1 and with the full
    // length.
    ASSERT_EQ(c.Get(0x2001, 0, got.data(), got.size(), 2000, Progress::Cb, reinterpret_cast<long>(&single)), 3);
    ASSERT_EQ(single.calls.size(), 1u);
    EXPECT_EQ(single.calls[0], std::make_tuple(1u, 1u, 3L));

    Progress stop;
    stop.stopAt = 2;
    EXPECT_EQ(c.Get(0x2000, 0, got.data(), got.size(), 2000, Progress::Cb, reinterpret_cast<long>(&stop)), RKCAN_E_CANCELLED);
    EXPECT_EQ(stop.calls.size(), 2u);
    // The cancelled transfer must leave nothing behind that disturbs the next one on the same
    // client.
    EXPECT_EQ(c.Get(0x2000, 0, got.data(), got.size(), 2000, nullptr, 0), 10000);
}

TEST_F(CanLib, ArbiterListsEveryClientIdOnceInOrder) {
    // The ids are spread over two simulators and given out of order, so the sorted list cannot
    // come from the order of configuration.
    CanSimulator a(SimConfig(bus.port, {200, 5, 3}));
    CanSimulator b(SimConfig(bus.port, {7}));
    a.start();
    b.start();
    RkCanArbiter arb;
    ASSERT_EQ(arb.Init(), 1);
    std::vector<int> ids;
    // A lambda without captures converts to the plain function pointer that the call takes, so the
    // vector has to come in through lp.
    auto collect = [](unsigned char id, long lp) WINAPI -> int {
        reinterpret_cast<std::vector<int> *>(lp)->push_back(id);
        return 1;
    };
    EXPECT_EQ(arb.EnumClientIds(collect, reinterpret_cast<long>(&ids)), 4);
    EXPECT_EQ(ids, (std::vector<int>{3, 5, 7, 200}));
    ids.clear();
    auto first = [](unsigned char id, long lp) WINAPI -> int {
        reinterpret_cast<std::vector<int> *>(lp)->push_back(id);
        return 0;
    };
    // Returning 0 ends the calls after the first id, but the result is still the number of clients
    // found, 4.
    EXPECT_EQ(arb.EnumClientIds(first, reinterpret_cast<long>(&ids)), 4);
    EXPECT_EQ(ids, (std::vector<int>{3}));
    RkCanArbiter idle;
    EXPECT_EQ(idle.EnumClientIds(collect, reinterpret_cast<long>(&ids)), -1);
}

// The trigger goes to the whole bus: client 6 must receive it although c is set to client 5.
TEST_F(CanLib, TimeStampTriggerReachesEveryClient) {
    CanSimulator a(SimConfig(bus.port, {5}));
    CanSimulator b(SimConfig(bus.port, {6}));
    a.start();
    b.start();
    Client c(5);
    EXPECT_EQ(c.TriggerTimeStamp(0x12345678, 0xBEEF), 1);
    for (auto *s : {&a, &b}) {
        // The call returns without waiting for the clients, so each is polled for up to 500 times
        // 10 ms, or 5 seconds.
        for (int i = 0; i < 500 && !s->last_trigger(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(s->last_trigger());
        EXPECT_EQ(s->last_trigger()->first, 0x12345678u);
        EXPECT_EQ(s->last_trigger()->second, 0xBEEF);
    }
    std::uint8_t got[8];
    ASSERT_EQ(c.Get(rksim::kCanObjTimeStamp, 0, got, sizeof got, 2000, nullptr, 0), 6);
    // Both values come back low byte first: 0x12345678 as 78 56 34 12, then 0xBEEF as EF BE.
    EXPECT_EQ(std::vector<std::uint8_t>(got, got + 6), (std::vector<std::uint8_t>{0x78, 0x56, 0x34, 0x12, 0xEF, 0xBE}));
}

TEST_F(CanLib, LockIsRecursiveAndHeldByOneThread) {
    CanSimulator sim(SimConfig(bus.port));
    sim.set_object(5, 0x2000, 0, Pattern(500, 1));
    sim.start();
    Client c(5);
    ASSERT_EQ(c.Enter(), 1);
    // Entered twice, so it takes two Leave calls by this thread before another thread can get in.
    ASSERT_EQ(c.Enter(), 1);
    std::atomic<bool> inside{false};
    // -1 stands for no result yet; the main thread spins on it until the other thread's Leave has
    // returned.
    std::atomic<int> foreignLeave{-1};
    std::thread other([&] {
        foreignLeave = c.Leave();  // not the owner
        // Blocks until the main thread's second Leave, so inside can become true only after that.
        c.Enter();
        inside = true;
        c.Leave();
    });
    while (foreignLeave < 0) std::this_thread::yield();
    // A Leave by a thread that does not hold the lock returns 0 and must not lower the owner's
    // count.
    EXPECT_EQ(foreignLeave, 0);
    std::uint8_t buf[500];
    // Transfers by the holding thread must go through and not block on its own lock.
    EXPECT_EQ(c.Get(0x2000, 0, buf, sizeof buf, 2000, nullptr, 0), 500);
    EXPECT_EQ(c.Put(0x2001, 0, buf, sizeof buf, 2000), 500);
    EXPECT_EQ(c.Leave(), 1);
    EXPECT_FALSE(inside) << "entered while the lock was still held once";
    EXPECT_EQ(c.Leave(), 1);
    other.join();
    EXPECT_TRUE(inside);
}

TEST_F(CanLib, SettingsNameTheBusAndItsFailures) {
    rktest::LogCapture log;
    {
        // Replaces the fixture's bus setting for this block. Init must fail on an interface that
        // does not exist, and IsCanAvailable must agree with it.
        rktest::RegFile reg(cantest::CanReg("nosuchcan7"));
        RkCanIo c;
        EXPECT_EQ(c.Init(), 0);
        EXPECT_EQ(IsCanAvailable(), 0);
        EXPECT_TRUE(log.has("rkcan: CAN interface nosuchcan7 does not exist\n"));
    }
    {
        rktest::RegFile reg(cantest::CanReg("virtual:notaport"));
        RkCanIo c;
        // Set before Init, which is where it would take effect. On the virtual bus it only leads
        // to the log line looked for below.
        c.dwBitRate = 250000;
        // A bad port is not an error: Init succeeds on the default port 47130, which is not the
        // range claimed by the fixture.
        EXPECT_EQ(c.Init(), 1);
        EXPECT_EQ(IsCanAvailable(), 1);
        EXPECT_TRUE(log.has("rkcan: CanBus \"virtual:notaport\": not a port; the virtual bus stays on 47130\n"));
        bool noted = false;
        for (auto &l : log.lines()) noted |= l.find("bit rate 250000 noted; the virtual bus has no bit timing") != std::string::npos;
        EXPECT_TRUE(noted);
        EXPECT_EQ(c.Exit(), 1);
        // Only the first Exit has a bus to leave; a second one returns 0 and does no harm.
        EXPECT_EQ(c.Exit(), 0);
    }
}

TEST_F(CanLib, BusWithAllSlotsTakenCannotBeJoined) {
    std::vector<std::unique_ptr<RkCanIo>> all;
    // The virtual bus has 32 slots, one for each UDP port of the claimed range, and each Init
    // takes one.
    for (int i = 0; i < 32; i++) {
        all.push_back(std::make_unique<RkCanIo>());
        ASSERT_EQ(all.back()->Init(), 1) << i;
    }
    RkCanIo late;
    EXPECT_EQ(late.Init(), 0);
    EXPECT_EQ(IsCanAvailable(), 0);
    // Destroying the object gives its slot back without a call of Exit, and the instance that
    // failed before can then join.
    all.pop_back();
    EXPECT_EQ(late.Init(), 1);
}

}  // namespace

namespace {

// A participant on the last slot of the bus that keeps sending frames on client 5's
// identifier that belong to no request of ours.
class Chatterer {
public:
    // Takes slot 31, the last, which must still be free. data may have at most 8 bytes: it is
    // copied behind the 8 header bytes of a 16-byte datagram.
    Chatterer(unsigned short busPort, std::vector<std::uint8_t> data) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<unsigned short>(busPort + 31));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        thread_ = std::thread([this, busPort, data] {
            std::uint8_t b[16] = {'R', 'K', 'C', 'B', 1, std::uint8_t(data.size()), 0x05, 0x07};
            std::copy(data.begin(), data.end(), b + 8);
            // The noise ends after 20 seconds by itself. A request that it holds up then returns
            // in the end, and the test reports a failure instead of hanging.
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!stop_ && std::chrono::steady_clock::now() < end) {
                // Sends to slots 0 to 30, which is each slot but its own.
                for (int i = 0; i < 31; i++) {
                    sockaddr_in to{};
                    to.sin_family = AF_INET;
                    to.sin_port = htons(static_cast<unsigned short>(busPort + i));
                    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    sendto(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
                }
                // Far shorter than the request's 300 ms, so a wait that began anew with each frame
                // would not run out while the noise lasts.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // True only if the 20 seconds ran out before the destructor asked for the end.
            ranOut_ = !stop_;
        });
    }
    ~Chatterer() {
        // The thread must be told to stop and be joined before the socket is closed, as it sends
        // on fd_ until then.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    bool ranOut() const { return ranOut_; }

private:
    int fd_;
    std::atomic<bool> stop_{false}, ranOut_{false};
    std::thread thread_;
};

TEST_F(CanLib, FramesOfNoRequestCannotHoldARequestPastItsTimeOut) {
    // Single frames with an answer's op but the tag of no request: a Get waiting for its
    // answer and a Put waiting for its first flow control pass them over, but not for ever.
    const std::vector<std::uint8_t> data = {0x05, 0x43, 0x00, 0x00, 0x20, 0x00};
    for (bool get : {true, false}) {
        SCOPED_TRACE(get ? "get" : "put");
        // No simulator runs in this test, so nobody can answer and a time-out is the only right
        // result.
        Client c(5);
        std::vector<std::uint8_t> buf(100);
        long r;
        {
            Chatterer noise(bus.port, data);
            // Gives the noise time to start, so that the request meets it from the beginning.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            r = get ? c.Get(0x2000, 0, buf.data(), buf.size(), 300, nullptr, 0) : c.Put(0x2000, 0, buf.data(), buf.size(), 300);
            // Has to be read while noise is alive, right after the request: false means that the
            // request came back well before the 20 seconds were over.
            EXPECT_FALSE(noise.ranOut()) << "the request waited as long as the noise lasted";
        }
        EXPECT_EQ(r, RKCAN_E_TIMEOUT);
    }
}

}  // namespace
