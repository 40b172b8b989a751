// Synchronous framed requests per second (1 KiB request, 4 KiB answer) against the simulator's
// framed instrument, next to a minimal single-threaded loop exchanging the same frames and
// acknowledgements over the same kind of pseudo-terminal; and block-transfer goodput on a line
// paced at 115200 baud against the stop-and-wait limit at that rate.
//   bench_framed_request [SECONDS]
#include <stdlib.h>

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

}  // namespace

int main(int argc, char **argv) {
    double secs = argc > 1 ? atof(argv[1]) : 4.0;
    if (secs <= 0) secs = 4.0;
    const std::vector<BYTE> req = pattern(1024, 1);
    const std::vector<BYTE> want = pattern(4096, 2);
    // 137 full blocks for the goodput run.
    const std::vector<BYTE> big = pattern(137 * kBlock, 3);
    try {
        rksim::Config c;
        c.personality = rksim::Personality::Framed;
        c.framed.answer = rksim::answers::fixed(want);
        rksim::Simulator rawSim(c), libSim(c);
        rksim::Config pc = c;
        pc.framed.answer = rksim::answers::fixed(big);
        pc.line.baud = 115200;
        pc.line.pace_reading = true;
        rksim::Simulator pacedSim(pc), pacedRawSim(pc);
        for (auto *s : {&rawSim, &libSim, &pacedSim, &pacedRawSim}) {
            s->open_pty();
            s->start();
        }

        double rawGoodput;
        RawTty rawTty(rawSim.slave_path());
        std::vector<BYTE> rawAns;
        auto rawOne = [&] { return rawRequest(rawTty, req, rawAns) && rawAns == want; };
        {
            RawTty t(pacedRawSim.slave_path());
            std::vector<BYTE> ans;
            std::vector<BYTE> small(1, 'G');
            auto t0 = Clock::now();
            if (!rawRequest(t, small, ans) || ans != big) throw std::runtime_error("paced raw request failed");
            rawGoodput = big.size() / std::chrono::duration<double>(Clock::now() - t0).count();
        }

        rkt::TempDir dir;
        rkt::TempRegistry reg(dir, "", rkt::portsSection({{9, libSim.slave_path()}, {10, pacedSim.slave_path()}}));
        rkt::ClientWindow client;
        rkt::Port port(&client, nullptr);
        port.open(8, "115200,N,8,1", "COM9");
        HWND h = port.hwnd();
        SetLogComm(h, 1, 0);
        SetAdressPair(h, 1, 1);
        std::vector<BYTE> ans(8192);
        auto one = [&] {
            LONG r = RkSimpleDataGet2(h, 0, req.data(), static_cast<DWORD>(req.size()), ans.data(),
                                      static_cast<DWORD>(ans.size()), 5000, nullptr, 0);
            return r == static_cast<LONG>(want.size()) && memcmp(ans.data(), want.data(), want.size()) == 0;
        };
        double libRate = 0, rawRate = 0;
        long count = 0, rawCount = 0;
        // The answer is assembled by the port window on this thread: the requests run on a
        // worker while this thread pumps. The reference loop runs on the same worker.
        bool ended = rkt::runPumping(static_cast<DWORD>(secs * 2000) + 30000, [&] {
            ratePerSecond(0.2, rawOne);
            ratePerSecond(0.2, one);
            std::tie(libRate, rawRate) = alternate(secs, 4, one, rawOne, &count, &rawCount);
        });
        if (!ended) throw std::runtime_error("the requests did not end");
        printf("framed request of %zu bytes, answer %zu bytes: %ld requests through rkcom, %ld raw, in %.1f s each\n",
               req.size(), want.size(), count, rawCount, secs);
        printRatio("requests per second", libRate, rawRate, "req/s", 1.0 / 3.0);

        port.open(9, "115200,N,8,1", "COM10");
        SetLogComm(h, 1, 0);
        SetAdressPair(h, 1, 1);
        std::vector<BYTE> bigAns(big.size() + 1024);
        double goodput = 0;
        ended = rkt::runPumping(60000, [&] {
            const BYTE g = 'G';
            auto t0 = Clock::now();
            LONG r = RkSimpleDataGet2(h, 0, &g, 1, bigAns.data(), static_cast<DWORD>(bigAns.size()), 20000, nullptr, 0);
            double s = std::chrono::duration<double>(Clock::now() - t0).count();
            if (r != static_cast<LONG>(big.size()) || memcmp(bigAns.data(), big.data(), big.size()) != 0)
                throw std::runtime_error("paced request gave " + std::to_string(r) + " bytes");
            goodput = big.size() / s;
        });
        if (!ended) throw std::runtime_error("the paced request did not end");
        // Stop and wait: per 120 data bytes a 128-byte frame one way and a 3-byte ack back.
        double limit = 115200 / 10.0 * 120.0 / (128.0 + 3.0);
        printf("block transfer of %zu bytes on a line paced at 115200 baud (raw loop: %.1f B/s)\n", big.size(),
               rawGoodput);
        printRatio("goodput vs stop-and-wait limit", goodput, limit, "B/s", 0.9);
        port.close();
        for (auto *s : {&rawSim, &libSim, &pacedSim, &pacedRawSim}) s->stop();
    } catch (const std::exception &e) {
        fprintf(stderr, "bench_framed_request: %s\n", e.what());
        return 1;
    }
    return 0;
}
