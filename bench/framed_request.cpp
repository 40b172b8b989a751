// Synchronous framed requests per second (1 KiB request, 4 KiB answer) against the simulator's
// framed instrument, next to a minimal single-threaded loop exchanging the same frames and
// acknowledgements over the same kind of pseudo-terminal, with the context switches and (with
// strace installed) the system calls per request of both; and block-transfer goodput on a line
// paced at 115200 baud against the same minimal loop on a line paced alike. Both sides
// alternate in rounds, so that a change of the machine's load meets both.
//   bench_framed_request [SECONDS]        SECONDS for the requests (default 4)
//   bench_framed_request --count lib|raw REQUESTS   (the counting pass runs this)
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <tuple>
#include <vector>

#include "bench.h"
#include "rksim/sim.hpp"
#include "tool.h"

using namespace rkbench;

namespace {

const BYTE kAddr = 0x11, kAckNext = 15;
const size_t kBlock = 120;

std::vector<BYTE> pattern(size_t n, uint32_t seed) {
    std::vector<BYTE> v(n);
    for (auto &b : v) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<BYTE>(seed >> 16);
    }
    return v;
}

// The reference: one request and its answer with plain write/poll/read on one thread.
bool rawRequest(RawTty &t, const std::vector<BYTE> &req, std::vector<BYTE> &answer) {
    unsigned m = static_cast<unsigned>((req.size() + kBlock - 1) / kBlock);
    for (unsigned k = 0; k < m; ++k) {
        size_t len = std::min(kBlock, req.size() - k * kBlock);
        BYTE fr[8 + kBlock];
        fr[0] = kAddr;
        fr[1] = static_cast<BYTE>(k >> 8);
        fr[2] = static_cast<BYTE>(k);
        fr[3] = static_cast<BYTE>(m >> 8);
        fr[4] = static_cast<BYTE>(m);
        fr[5] = static_cast<BYTE>(len);
        memcpy(fr + 6, req.data() + k * kBlock, len);
        uint16_t chk = rksim::frame_check(fr, 6 + len, false);
        fr[6 + len] = static_cast<BYTE>(chk);
        fr[7 + len] = static_cast<BYTE>(chk >> 8);
        if (!t.writeAll(fr, 8 + len)) return false;
        if (k + 1 < m) {
            BYTE ack[3];
            if (!t.readExact(ack, 3, 2000) || ack[1] != 0x80 || ack[2] != kAckNext) return false;
        }
    }
    answer.clear();
    for (;;) {
        BYTE fr[8 + 255];
        if (!t.readExact(fr, 6, 2000) || (fr[1] & 0x80)) return false;
        size_t len = fr[5];
        if (!t.readExact(fr + 6, len + 2, 2000)) return false;
        uint16_t chk = rksim::frame_check(fr, 6 + len, false);
        if (fr[6 + len] != static_cast<BYTE>(chk) || fr[7 + len] != static_cast<BYTE>(chk >> 8)) return false;
        unsigned k = (fr[1] << 8) | fr[2], m = (fr[3] << 8) | fr[4];
        answer.insert(answer.end(), fr + 6, fr + 6 + len);
        if (k + 1 >= m) return true;
        BYTE ack[3] = {kAddr, 0x80, kAckNext};
        if (!t.writeAll(ack, 3)) return false;
    }
}

// A framed instrument on a pseudo-terminal of its own, answering every request with `answer`;
// paced at 115200 baud both ways when `paced`.
std::unique_ptr<rksim::Simulator> framedPeer(const std::vector<BYTE> &answer, bool paced) {
    rksim::Config c;
    c.personality = rksim::Personality::Framed;
    c.framed.answer = rksim::answers::fixed(answer);
    if (paced) {
        c.line.baud = 115200;
        c.line.pace_reading = true;
    }
    auto s = std::make_unique<rksim::Simulator>(c);
    s->open_pty();
    s->start();
    return s;
}

// The request measured: both sides, each with its own instrument. rkcom's port window lives on
// the thread that makes this; the requests run on a worker while that thread pumps, and the
// reference loop runs on the same worker.
struct Requests {
    const std::vector<BYTE> req = pattern(1024, 1), want = pattern(4096, 2);
    std::unique_ptr<rksim::Simulator> rawSim = framedPeer(want, false), libSim = framedPeer(want, false);
    RawTty rawTty{rawSim->slave_path()};
    std::vector<BYTE> rawAns, ans = std::vector<BYTE>(8192);
    rkt::TempDir dir;
    rkt::TempRegistry reg{dir, "", rkt::portsSection({{9, libSim->slave_path()}})};
    rkt::ClientWindow client;
    rkt::Port port{&client, nullptr};

    Requests() {
        port.open(8, "115200,N,8,1", "COM9");
        SetLogComm(port.hwnd(), 1, 0);
        SetAdressPair(port.hwnd(), 1, 1);
    }
    ~Requests() { port.close(); }
    bool lib() {
        LONG r = RkSimpleDataGet2(port.hwnd(), 0, req.data(), static_cast<DWORD>(req.size()), ans.data(),
                                  static_cast<DWORD>(ans.size()), 5000, nullptr, 0);
        return r == static_cast<LONG>(want.size()) && memcmp(ans.data(), want.data(), want.size()) == 0;
    }
    bool raw() { return rawRequest(rawTty, req, rawAns) && rawAns == want; }
};

// The counting pass: exactly n requests of one side (setting up included; the caller divides
// the difference of two counts).
int countMode(const std::string &mode, long n) {
    Requests q;
    bool ok = true;
    if (!rkt::runPumping(600000, [&] {
            for (long i = 0; ok && i < n; ++i) ok = mode == "lib" ? q.lib() : q.raw();
        }))
        _exit(1);  // the worker still runs on what this frame holds
    return ok ? 0 : 1;
}

void requests(double secs, const char *self) {
    Requests q;
    Side lib, raw;
    // The answer is assembled by the port window on this thread: the requests run on a worker
    // while this thread pumps.
    bool ended = rkt::runPumping(static_cast<DWORD>(secs * 2000) + 30000, [&] {
        ratePerSecond(0.2, [&] { return q.raw(); });  // warm-up
        ratePerSecond(0.2, [&] { return q.lib(); });
        std::tie(lib, raw) = alternateSides(secs, 8, [&] { return q.lib(); }, [&] { return q.raw(); });
    });
    if (!ended) throw std::runtime_error("the requests did not end");
    printf("framed request of %zu bytes, answer %zu bytes: %ld requests through rkcom, %ld raw, in %.1f s each\n",
           q.req.size(), q.want.size(), lib.count, raw.count, secs);
    printRatio("requests per second", lib.rate(), raw.rate(), "req/s", 0.8);
    printf("    context switches per request (peers included): rkcom %.1f, raw %.1f\n", lib.switchesPer(),
           raw.switchesPer());
    fflush(stdout);
    printCallsPerExchange(self, "request", "peers included", "lib", "rkcom", "raw", "raw", "", 60);
}

// Block transfer: one request whose answer is 137 full blocks, on lines paced at 115200 baud.
void goodput(int rounds) {
    const std::vector<BYTE> big = pattern(137 * kBlock, 3);
    auto libSim = framedPeer(big, true), rawSim = framedPeer(big, true);
    RawTty rawTty(rawSim->slave_path());
    rkt::TempDir dir;
    rkt::TempRegistry reg(dir, "", rkt::portsSection({{10, libSim->slave_path()}}));
    rkt::ClientWindow client;
    rkt::Port port(&client, nullptr);
    port.open(9, "115200,N,8,1", "COM10");
    HWND h = port.hwnd();
    SetLogComm(h, 1, 0);
    SetAdressPair(h, 1, 1);
    std::vector<BYTE> libAns(big.size() + 1024), rawAns;
    const BYTE g = 'G';
    auto timed = [](const std::function<bool()> &one) {
        auto t0 = Clock::now();
        if (!one()) throw std::runtime_error("a paced request failed");
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    double tLib = 0, tRaw = 0, lo = 1e9, hi = 0;
    bool ended = rkt::runPumping(static_cast<DWORD>(rounds) * 2 * 20000 + 10000, [&] {
        for (int r = 0; r < rounds; ++r) {
            double a = timed([&] {
                LONG n = RkSimpleDataGet2(h, 0, &g, 1, libAns.data(), static_cast<DWORD>(libAns.size()), 20000,
                                          nullptr, 0);
                return n == static_cast<LONG>(big.size()) && memcmp(libAns.data(), big.data(), big.size()) == 0;
            });
            double b = timed([&] { return rawRequest(rawTty, std::vector<BYTE>(1, g), rawAns) && rawAns == big; });
            tLib += a, tRaw += b;
            lo = std::min(lo, b / a), hi = std::max(hi, b / a);
        }
    });
    if (!ended) throw std::runtime_error("the paced requests did not end");
    port.close();
    // Stop and wait: per 120 data bytes a 128-byte frame one way and a 3-byte ack back.
    double limit = 115200 / 10.0 * 120.0 / (128.0 + 3.0);
    printf("block transfer of %zu bytes on lines paced at 115200 baud, %d alternated rounds (stop-and-wait limit "
           "%.1f B/s; ratio per round %.3f..%.3f)\n",
           big.size(), rounds, limit, lo, hi);
    printRatio("goodput vs paced raw loop", rounds * big.size() / tLib, rounds * big.size() / tRaw, "B/s", 0.95);
}

}  // namespace

int main(int argc, char **argv) {
    try {
        if (argc == 4 && std::string(argv[1]) == "--count") return countMode(argv[2], atol(argv[3]));
        double secs = argc > 1 ? atof(argv[1]) : 4.0;
        if (secs <= 0) secs = 4.0;
        requests(secs, argv[0]);
        goodput(3);
    } catch (const std::exception &e) {
        fprintf(stderr, "bench_framed_request: %s\n", e.what());
        return 1;
    }
    return 0;
}
