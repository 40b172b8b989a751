// Put and Get throughput of the CAN library over the virtual bus against the simulator's CAN
// client, next to the same segmentation (first frame, consecutive frames, a flow-control
// frame every 32) done by a minimal loop between two UDP sockets of 127.0.0.1, in the same run,
// in alternated rounds.
//   bench_can_throughput [SECONDS]        SECONDS per figure (default 4)
#include <arpa/inet.h>
#include <rkcan.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "bench.h"
#include "rksim/can.hpp"

namespace {

constexpr size_t kSize = 100000;
constexpr unsigned kBlock = 32;

int BoundSocket(unsigned short port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int sz = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    return fd;
}

void SendFrame(int fd, unsigned short to, const unsigned char *d, unsigned char len) {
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
    rx.join();
    return ok && out == msg;
}

}  // namespace

int main(int argc, char **argv) {
    double secs = argc > 1 ? atof(argv[1]) : 4.0;
    if (secs <= 0) secs = 4.0;
    unsigned short port = static_cast<unsigned short>(21000 + (getpid() % 300) * 32);
    char reg[256];
    snprintf(reg, sizeof reg, "/tmp/rkcan-bench-%d.reg", int(getpid()));
    FILE *f = fopen(reg, "w");
    fprintf(f, "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom]\r\n\"CanBus\"=\"virtual:%u\"\r\n", port);
    fclose(f);
    setenv("RKCOM_REGISTRY", reg, 1);

    rksim::CanConfig cfg;
    cfg.bus_port = port;
    cfg.client_ids = {5};
    cfg.block_size = kBlock;
    rksim::CanSimulator sim(cfg);
    std::vector<unsigned char> data(kSize);
    for (size_t i = 0; i < kSize; i++) data[i] = (unsigned char)(i * 31 + 7);
    sim.set_object(5, 0x2000, 0, data);
    sim.start();
    RkCanIo io;
    if (!io.Init()) {
        fprintf(stderr, "bench_can_throughput: cannot join the virtual bus\n");
        return 1;
    }
    io.put_ClientId(5);
    std::vector<unsigned char> buf(kSize);

    unsigned short ra = static_cast<unsigned short>(port + 40), rb = static_cast<unsigned short>(port + 41);
    int a = BoundSocket(ra), b = BoundSocket(rb);
    std::vector<unsigned char> msg(kSize + 5), out;
    std::copy(data.begin(), data.end(), msg.begin() + 5);
    auto put = [&] { return io.Put(0x2001, 0, data.data(), kSize, 3000) == long(kSize); };
    auto get = [&] { return io.Get(0x2000, 0, buf.data(), kSize, 3000, nullptr, 0) == long(kSize) && buf == data; };
    auto ref = [&] { return MinimalTransfer(a, ra, b, rb, msg, out); };
    int rc = 0;
    try {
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
            printf("    %.2f MB/s against %.2f;  context switches per transfer: rkcan %.1f, minimal %.1f\n",
                   lib.rate() * kSize / 1e6, raw.rate() * kSize / 1e6, lib.switchesPer(), raw.switchesPer());
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "bench_can_throughput: %s\n", e.what());
        rc = 1;
    }
    close(a);
    close(b);
    sim.stop();
    unlink(reg);
    return rc;
}
