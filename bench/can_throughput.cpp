// Put and Get throughput of the CAN library over the virtual bus against the simulator's CAN
// client, next to the same segmentation (first frame, consecutive frames, a flow-control
// frame every 32, and the single frame of the write's answer) done by a minimal loop between
// two UDP sockets of 127.0.0.1, in the same run, in alternated rounds; with the context
// switches and (with strace installed) the system calls per transfer of each.
//   bench_can_throughput [SECONDS]             SECONDS per figure (default 4)
//   bench_can_throughput --count put|get|ref N   (the counting pass runs this)
#include <arpa/inet.h>
#include <rkcan.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "rksim/can.hpp"

namespace {

// Payload size of one transfer on both sides, and the factor that turns transfers per second into
// MB/s at the end.
constexpr size_t kSize = 100000;
// Consecutive frames allowed per flow-control frame. The simulator gets it as block_size and the
// reference loop puts it in its own flow-control frames, so both sides are set to the same block.
constexpr unsigned kBlock = 32;

int BoundSocket(unsigned short port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int sz = 1 << 20;
    // Frames inside a block are sent without waiting for the reader, so they queue in the receive
    // buffer; 1 MiB is requested for that.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    return fd;
}

void SendFrame(int fd, unsigned short to, const unsigned char *d, unsigned char len) {
    // Each frame is a fixed 16-byte datagram: an 8-byte header with the length in byte 5, then up
    // to 8 data bytes. len must not exceed 8; unused data bytes stay zero.
    unsigned char b[16] = {'R', 'K', 'C', 'B', 1, len, 0, 6};
    memcpy(b + 8, d, len);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, b, sizeof b, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

bool RecvFrame(int fd, unsigned char *d) {
    pollfd p{fd, POLLIN, 0};
    // Two seconds without a datagram count as failure, so a lost frame ends the transfer instead
    // of hanging it.
    if (poll(&p, 1, 2000) <= 0) return false;
    unsigned char b[16];
    if (recv(fd, b, sizeof b, 0) != 16) return false;
    memcpy(d, b + 8, 8);
    return true;
}

// One message of n bytes from a to b, segmented and flow-controlled, without anything else.
bool MinimalTransfer(int a, unsigned short aPort, int b, unsigned short bPort, const std::vector<unsigned char> &msg,
                     std::vector<unsigned char> &out) {
    std::thread rx([&] {
        unsigned char d[8];
        out.clear();
        if (!RecvFrame(b, d)) return;
        size_t len = size_t(d[2]) << 24 | size_t(d[3]) << 16 | size_t(d[4]) << 8 | d[5];
        out.assign(d + 6, d + 8);
        unsigned char fc[3] = {0x30, kBlock, 0};
        SendFrame(b, aPort, fc, 3);
        unsigned inBlock = 0;
        while (out.size() < len) {
            if (!RecvFrame(b, d)) return;
            size_t k = std::min<size_t>(7, len - out.size());
            out.insert(out.end(), d + 1, d + 1 + k);
            if (++inBlock == kBlock && out.size() < len) {
                inBlock = 0;
                SendFrame(b, aPort, fc, 3);
            }
        }
        // The answer a write gets: op, tag, object, sub-index in a single frame.
        unsigned char ack[6] = {0x05, 0x60, out[1], out[2], out[3], out[4]};
        SendFrame(b, aPort, ack, 6);
    });
    unsigned char ff[8] = {0x10, 0, (unsigned char)(msg.size() >> 24), (unsigned char)(msg.size() >> 16),
                           (unsigned char)(msg.size() >> 8), (unsigned char)msg.size(), msg[0], msg[1]};
    SendFrame(a, bPort, ff, 8);
    size_t off = 2;
    unsigned sn = 1;
    bool ok = true;
    while (off < msg.size()) {
        unsigned char fc[8];
        if (!RecvFrame(a, fc)) {
            ok = false;
            break;
        }
        for (unsigned i = 0; i < kBlock && off < msg.size(); i++) {
            unsigned char cf[8] = {(unsigned char)(0x20 | (sn++ & 0x0F))};
            size_t k = std::min<size_t>(7, msg.size() - off);
            memcpy(cf + 1, msg.data() + off, k);
            SendFrame(a, bPort, cf, (unsigned char)(k + 1));
            off += k;
        }
    }
    // Flow-control frames and the answer come on the same socket: the answer is the single
    // frame.
    while (ok) {
        unsigned char d[8];
        if (!RecvFrame(a, d)) ok = false;
        else if ((d[0] >> 4) == 0) break;
    }
    rx.join();
    return ok && out == msg;
}

// Both sides, set up once: the library's client object on the virtual bus with the simulator's
// client 5, and the two sockets of the minimal loop.
struct Transfers {
    unsigned short port = static_cast<unsigned short>(21000 + (getpid() % 300) * 32);
    char reg[256];
    rksim::CanSimulator *sim = nullptr;
    RkCanIo io;
    std::vector<unsigned char> data, buf, msg, out;
    unsigned short ra = static_cast<unsigned short>(port + 40), rb = static_cast<unsigned short>(port + 41);
    int a = -1, b = -1;

    Transfers() : data(kSize), buf(kSize), msg(kSize + 5) {
        snprintf(reg, sizeof reg, "/tmp/rkcan-bench-%d.reg", int(getpid()));
        FILE *f = fopen(reg, "w");
        if (!f) throw std::runtime_error("cannot write the registry file");
        fprintf(f, "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom]\r\n\"CanBus\"=\"virtual:%u\"\r\n",
                port);
        fclose(f);
        setenv("RKCOM_REGISTRY", reg, 1);
        rksim::CanConfig cfg;
        cfg.bus_port = port;
        cfg.client_ids = {5};
        cfg.block_size = kBlock;
        sim = new rksim::CanSimulator(cfg);
        for (size_t i = 0; i < kSize; i++) data[i] = (unsigned char)(i * 31 + 7);
        sim->set_object(5, 0x2000, 0, data);
        sim->start();
        if (!io.Init()) throw std::runtime_error("cannot join the virtual bus");
        io.put_ClientId(5);
        a = BoundSocket(ra);
        b = BoundSocket(rb);
        std::copy(data.begin(), data.end(), msg.begin() + 5);
    }
    ~Transfers() {
        io.Exit();
        if (a >= 0) close(a);
        if (b >= 0) close(b);
        delete sim;
        unlink(reg);
    }
    bool put() { return io.Put(0x2001, 0, data.data(), kSize, 3000) == long(kSize); }
    bool get() { return io.Get(0x2000, 0, buf.data(), kSize, 3000, nullptr, 0) == long(kSize) && buf == data; }
    bool ref() { return MinimalTransfer(a, ra, b, rb, msg, out); }
    bool run(const std::string &what) { return what == "put" ? put() : what == "get" ? get() : ref(); }
};

// The counting pass: exactly n transfers of one kind (setting up included; the caller divides
// the difference of two counts).
int countMode(const std::string &what, long n) {
    Transfers t;
    for (long i = 0; i < n; i++)
        if (!t.run(what)) return 1;
    return 0;
}

// System calls per transfer of each kind, peers included (strace -f -c of the counting pass).
int countPass(const char *self) {
    if (!rkbench::haveStrace()) {
        printf("    system calls per transfer: not counted (strace is not installed)\n");
        return 0;
    }
    const long k = 1;
    auto count = [&](const char *what, long n) {
        return rkbench::countCalls(self, std::string("--count ") + what + " " + std::to_string(n));
    };
    double per[3];
    const char *what[3] = {"put", "get", "ref"};
    for (int i = 0; i < 3; i++) {
        long one = count(what[i], k), three = count(what[i], 3 * k);
        if (one < 0 || three < 0) {
            printf("    system calls per transfer: strace did not count\n");
            return 0;
        }
        per[i] = (three - one) / (2.0 * k);
    }
    printf("    system calls per transfer (peers included): rkcan Put %.0f, Get %.0f, minimal %.0f "
           "(%zu consecutive frames each)\n",
           per[0], per[1], per[2], (kSize + 5 - 2 + 6) / 7);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::string(argv[1]) == "--count") {
        try {
            return countMode(argv[2], atol(argv[3]));
        } catch (const std::exception &e) {
            fprintf(stderr, "bench_can_throughput: %s\n", e.what());
            return 1;
        }
    }
    double secs = argc > 1 ? atof(argv[1]) : 4.0;
    if (secs <= 0) secs = 4.0;
    int rc = 0;
    try {
        Transfers t;
        auto put = [&] { return t.put(); };
        auto get = [&] { return t.get(); };
        auto ref = [&] { return t.ref(); };
        rkbench::ratePerSecond(0.2, put);  // warm-up
        rkbench::ratePerSecond(0.2, get);
        rkbench::ratePerSecond(0.2, ref);
        printf("CAN transfers of %zu bytes over the virtual bus, alternated with the minimal segmentation loop:\n", kSize);
        struct Case {
            const char *what;
            std::function<bool()> op;
        } cases[] = {{"rkcan Put, transfers/s", put}, {"rkcan Get, transfers/s", get}};
        for (const Case &c : cases) {
            // Rounds of each side in turn, so that a change of the machine's load meets both.
            auto [lib, raw] = rkbench::alternateSides(secs, 8, c.op, ref);
            rkbench::printRatio(c.what, lib.rate(), raw.rate(), "/s   ", 0.95);
            printf("    %.2f MB/s against %.2f;  context switches per transfer (peers included): rkcan %.1f, minimal %.1f\n",
                   lib.rate() * kSize / 1e6, raw.rate() * kSize / 1e6, lib.switchesPer(), raw.switchesPer());
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "bench_can_throughput: %s\n", e.what());
        rc = 1;
    }
    if (rc == 0) rc = countPass(argv[0]);
    return rc;
}
