// The wire protocol as PROTOCOL.md writes it down, frame by frame, against each side alone:
// raw datagrams to the simulator's CAN client, and what the library puts on the bus.
#include <arpa/inet.h>
#include <rkcan.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "can_fixture.h"
#include "rksim/can.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct RawFrame {
    unsigned id = 0;
    Bytes data;
    bool operator==(const RawFrame &o) const { return id == o.id && data == o.data; }
};

std::ostream &operator<<(std::ostream &os, const RawFrame &f) {
    os << std::hex << f.id << ":";
    for (auto b : f.data) os << " " << unsigned(b);
    return os << std::dec;
}

// A participant of the virtual bus on its last slot, speaking datagrams by hand.
class RawNode {
public:
    explicit RawNode(unsigned short bus) : bus_(bus) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = addr(31);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    }
    ~RawNode() { close(fd_); }
    // To every other slot, or to one.
    void send(const RawFrame &f, std::uint8_t kind = 1, int only = -1) {
        std::uint8_t b[16] = {'R', 'K', 'C', 'B', kind, std::uint8_t(f.data.size()), std::uint8_t(f.id), std::uint8_t(f.id >> 8)};
        std::copy(f.data.begin(), f.data.end(), b + 8);
        for (int i = 0; i < 31; i++) {
            if (only >= 0 && i != only) continue;
            sockaddr_in a = addr(i);
            sendto(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
        }
    }
    // The next frame (kind 1) within ms (3 s); id 0 when none came.
    RawFrame next(int ms = 3000) {
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0) return {};
            std::uint8_t b[64];
            ssize_t n = recv(fd_, b, sizeof b, 0);
            if (n != 16 || b[4] != 1) continue;
            RawFrame f;
            f.id = b[6] | (b[7] & 7) << 8;
            f.data.assign(b + 8, b + 8 + b[5]);
            return f;
        }
    }

private:
    sockaddr_in addr(int slot) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<unsigned short>(bus_ + slot));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    unsigned short bus_;
    int fd_;
};

class Wire : public ::testing::Test {
protected:
    cantest::VirtualBus bus;
};

TEST_F(Wire, SimulatorAnswersTheDocumentedFrames) {
    rksim::CanConfig c;
    c.bus_port = bus.port;
    c.client_ids = {5};
    rksim::CanSimulator sim(c);
    sim.start();
    RawNode n(bus.port);
    // Read 1000.0 with tag 7A: a single frame request; the 9-byte answer comes as a first frame
    // and, after our flow control, one consecutive frame.
    n.send({0x605, {0x05, 0x40, 0x7A, 0x00, 0x10, 0x00}});
    EXPECT_EQ(n.next(), (RawFrame{0x705, {0x10, 0x09, 0x43, 0x7A, 0x00, 0x10, 0x00, 'R'}}));
    n.send({0x605, {0x30, 0x00, 0x00}});
    EXPECT_EQ(n.next(), (RawFrame{0x705, {0x21, 'K', 'S', '1'}}));
    // An object that does not exist: the abort answer with its code.
    n.send({0x605, {0x05, 0x40, 0x7B, 0x34, 0x12, 0x02}});
    EXPECT_EQ(n.next(), (RawFrame{0x705, {0x10, 0x09, 0x80, 0x7B, 0x34, 0x12, 0x02, 0x00}}));
    n.send({0x605, {0x30, 0x00, 0x00}});
    EXPECT_EQ(n.next(), (RawFrame{0x705, {0x21, 0x00, 0x02, 0x06}}));
    // A write of 3 bytes to 2000.1 in a single frame, and its answer.
    n.send({0x605, {0x07, 0x23, 0x7C, 0x00, 0x20, 0x01, 'a', 'b'}});
    EXPECT_EQ(n.next(), (RawFrame{0x705, {0x05, 0x60, 0x7C, 0x00, 0x20, 0x01}}));
    EXPECT_EQ(sim.object(5, 0x2000, 1), (Bytes{'a', 'b'}));
    // The enumeration query and the time-stamp trigger.
    n.send({0x0F0, {0x01}});
    EXPECT_EQ(n.next(), (RawFrame{0x105, {0x01}}));
    n.send({0x080, {0x04, 0x03, 0x02, 0x01, 0x06, 0x05}});
    for (int i = 0; i < 300 && !sim.last_trigger(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(sim.last_trigger());
    EXPECT_EQ(sim.last_trigger()->first, 0x01020304u);
    EXPECT_EQ(sim.last_trigger()->second, 0x0506);
}

TEST_F(Wire, LibraryPutsTheDocumentedFramesOnTheBus) {
    RawNode n(bus.port);
    RkCanIo io;
    ASSERT_EQ(io.Init(), 1);
    io.put_ClientId(9);
    // The raw node plays client 9 for one read of 1000.0: it answers 4 bytes in a single frame.
    long r = 0;
    std::uint8_t buf[16];
    std::thread host([&] { r = io.Get(0x1000, 0, buf, sizeof buf, 3000, nullptr, 0); });
    RawFrame req = n.next();
    ASSERT_EQ(req.id, 0x609u) << req;
    ASSERT_EQ(req.data.size(), 6u) << req;
    EXPECT_EQ(req.data[0], 0x05);
    EXPECT_EQ(req.data[1], 0x40);
    EXPECT_EQ(Bytes(req.data.begin() + 3, req.data.end()), (Bytes{0x00, 0x10, 0x00}));
    std::uint8_t tag = req.data[2];
    n.send({0x709, {0x05, 0x43, std::uint8_t(tag + 1), 0x00, 0x10, 0x00}});  // not our tag: passed over
    n.send({0x709, {0x07, 0x43, tag, 0x00, 0x10, 0x00, 'o', 'k'}});
    host.join();
    ASSERT_EQ(r, 2);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 2), "ok");

    // A write of 10 bytes: first frame (12-bit length 15) with the header and 'A'; then, after
    // the client's flow control (block size 1), one consecutive frame per flow control.
    long w = 0;
    const char *data = "ABCDEFGHIJ";
    std::thread put([&] { w = io.Put(0x2000, 3, data, 10, 3000); });
    RawFrame ff = n.next();
    ASSERT_EQ(ff.id, 0x609u) << ff;
    ASSERT_EQ(ff.data.size(), 8u) << ff;
    EXPECT_EQ(ff.data[0], 0x10);
    EXPECT_EQ(ff.data[1], 15);
    EXPECT_EQ(ff.data[2], 0x23);
    tag = ff.data[3];
    EXPECT_EQ(Bytes(ff.data.begin() + 4, ff.data.end()), (Bytes{0x00, 0x20, 0x03, 'A'}));
    n.send({0x709, {0x30, 0x01, 0x00}});
    EXPECT_EQ(n.next(), (RawFrame{0x609, {0x21, 'B', 'C', 'D', 'E', 'F', 'G', 'H'}}));
    EXPECT_EQ(n.next(300), RawFrame{}) << "more than the block of one frame asked for";
    n.send({0x709, {0x30, 0x01, 0x00}});
    EXPECT_EQ(n.next(), (RawFrame{0x609, {0x22, 'I', 'J'}}));
    n.send({0x709, {0x05, 0x60, tag, 0x00, 0x20, 0x03}});
    put.join();
    EXPECT_EQ(w, 10);

    // The time-stamp trigger.
    EXPECT_EQ(io.TriggerTimeStamp(0x11223344, 0x5566), 1);
    EXPECT_EQ(n.next(), (RawFrame{0x080, {0x44, 0x33, 0x22, 0x11, 0x66, 0x55}}));
}


// A rogue participant, played by the test, that misbehaves on purpose as client 5: it floods
// the bus with hellos, asks for the longest gap between frames, sends nothing but wait frames,
// or answers with the request's tag but for another object, another sub-index, too short, or
// at a length that shows its object only at the end. Every request ends within a generous
// bound of its deadline, and the answer it gives is the one of its own object.
TEST_F(Wire, ARogueClientNeitherStretchesARequestNorAnswersForAnotherObject) {
    using Rogue = std::function<void(RawNode &, std::atomic<bool> &)>;
    // Answers a read of 1000.0 with the wrong answers first, then with "ok".
    auto answersAfter = [](std::function<void(RawNode &, std::uint8_t tag)> wrong) -> Rogue {
        return [wrong](RawNode &n, std::atomic<bool> &) {
            RawFrame req = n.next();
            if (req.id != 0x605 || req.data.size() < 3) return;
            std::uint8_t tag = req.data[2];
            wrong(n, tag);
            n.send({0x705, {0x07, 0x43, tag, 0x00, 0x10, 0x00, 'o', 'k'}});
        };
    };
    struct Case {
        const char *name;
        bool get;   // a read of 1000.0 with room for 8192 bytes, else a write of 600 bytes to 2000.0
        DWORD timeOut;
        Rogue rogue;
        long want;
        double bound;  // seconds
    };
    const Case cases[] = {
        // Straight at the host's slot (the first one: the bus is the test's own).
        {"hello flood", true, 500,
         [](RawNode &n, std::atomic<bool> &stop) {
             for (int i = 0; i < 2000000 && !stop; ++i) n.send({0, {}}, 2, 0);
         },
         RKCAN_E_TIMEOUT, 5},
        // 86 consecutive frames: 2 s of deadline, where 127 ms between frames would be 11 s.
        {"longest gap", false, 500,
         [](RawNode &n, std::atomic<bool> &) {
             if (n.next().id == 0x605) n.send({0x705, {0x30, 0x00, 0x7F}});
         },
         RKCAN_E_TIMEOUT, 7},
        {"wait frames without end", false, 500,
         [](RawNode &n, std::atomic<bool> &stop) {
             if (n.next().id != 0x605) return;
             for (int i = 0; i < 200 && !stop; ++i) {
                 n.send({0x705, {0x31, 0x00, 0x00}});
                 std::this_thread::sleep_for(std::chrono::milliseconds(300));
             }
         },
         RKCAN_E_TIMEOUT, 7},
        {"another object", true, 3000,
         answersAfter([](RawNode &n, std::uint8_t tag) { n.send({0x705, {0x07, 0x43, tag, 0x01, 0x10, 0x00, 'x', 'y'}}); }),
         2, 10},
        {"another sub-index", true, 3000,
         answersAfter([](RawNode &n, std::uint8_t tag) { n.send({0x705, {0x07, 0x43, tag, 0x00, 0x10, 0x01, 'x', 'y'}}); }),
         2, 10},
        {"shorter than a header", true, 3000,
         answersAfter([](RawNode &n, std::uint8_t tag) { n.send({0x705, {0x03, 0x43, tag, 0x00}}); }), 2, 10},
        {"a long answer for another object", true, 10000,
         answersAfter([](RawNode &n, std::uint8_t tag) {
             // 4100 bytes in the long form: the object shows in the first consecutive frame.
             const std::size_t len = 4100;
             n.send({0x705, {0x10, 0x00, 0x00, 0x00, 0x10, 0x04, 0x43, tag}});
             Bytes msg(len - 2, 0);
             msg[0] = 0x01;  // object 1001
             msg[1] = 0x10;
             unsigned sn = 1;
             for (std::size_t off = 0; off < msg.size(); sn++) {
                 if ((sn - 1) % 32 == 0 && n.next().id != 0x605) return;  // the host's flow control
                 std::size_t chunk = std::min<std::size_t>(7, msg.size() - off);
                 Bytes d{std::uint8_t(0x20 | (sn & 0x0F))};
                 d.insert(d.end(), msg.begin() + long(off), msg.begin() + long(off + chunk));
                 n.send({0x705, d});
                 off += chunk;
             }
         }),
         2, 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RawNode n(bus.port);
        RkCanIo io;
        ASSERT_EQ(io.Init(), 1);
        io.put_ClientId(5);
        std::atomic<bool> stop{false};
        std::thread rogue([&] { c.rogue(n, stop); });
        std::vector<std::uint8_t> buf(8192, 0xEE);
        auto t0 = std::chrono::steady_clock::now();
        long r = c.get ? io.Get(0x1000, 0, buf.data(), buf.size(), c.timeOut, nullptr, 0)
                       : io.Put(0x2000, 0, buf.data(), 600, c.timeOut);
        double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        stop = true;
        rogue.join();
        EXPECT_EQ(r, c.want);
        if (r == 2) {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data()), 2), "ok");
        }
        EXPECT_LT(spent, c.bound);
        io.Exit();
    }
}

}  // namespace
