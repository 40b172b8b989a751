// Soak of synchronous framed requests over a noisy line: every request either gets exactly
// its own answer or fails; a wrong answer reported as success is the one result that must
// never happen. Each seed drives its own port and simulated instrument (line faults and
// request sizes follow the seed), several seeds at a time.
//   bench_framed_noise [--seeds N] [--first S] [--requests R] [--jobs J] [--load L]
//                      [--pump-delay MS] [--timeout MS] [--gap MS]
// --load L spins L busy threads beside the exchanges; --pump-delay makes the port window's
// thread sleep after every message, as a busy host thread would; --gap sets the registry
// value "framegap" (default 250, a fast noisy line). Exit code 1 when any
// answer was wrong.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rksim/sim.hpp"
#include "tool.h"

namespace {

struct Options {
    unsigned seeds = 20, first = 0, requests = 200, jobs = 4, load = 0;
    DWORD pumpDelay = 0, timeOut = 2000, gap = 250;
};

struct Result {
    unsigned seed = 0;
    int ok = 0, failed = 0, wrong = 0;
    std::string firstWrong;
    unsigned long long sysRequests = 0;
};

rksim::Bytes pattern(size_t n, unsigned seed) {
    rksim::Bytes b(n);
    std::mt19937 g(seed);
    for (auto &x : b) x = static_cast<BYTE>(g());
    return b;
}

rksim::Config noisyInstrument(unsigned seed) {
    rksim::Config cfg;
    cfg.personality = rksim::Personality::Framed;
    // The answer's size is carried in the request's first two bytes.
    cfg.framed.answer = [](const rksim::FramedRequest &r) -> std::optional<rksim::Bytes> {
        size_t n = r.data.size() >= 2 ? (r.data[0] << 8 | r.data[1]) : 0;
        return rksim::seeded_bytes(r.data, n);
    };
    cfg.line.seed = 12345 + seed;
    cfg.line.to_host.flip_one_in = 1000;
    cfg.line.to_host.drop_one_in = 10000;
    cfg.line.from_host.flip_one_in = 1000;
    cfg.line.from_host.drop_one_in = 10000;
    cfg.framed.ack_timeout_ms = 400;
    cfg.framed.frame_timeout_ms = 150;
    return cfg;
}

// The port window lives on a thread of ours that can be slowed down.
class SlowPortThread {
public:
    explicit SlowPortThread(DWORD delay) : delay_(delay) {
        HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        th_ = std::thread([this, ready] {
            tid_ = GetCurrentThreadId();
            ComServerParams p{nullptr, nullptr};
            hwnd_ = CreateCommServerWindow(nullptr, &p);
            SetEvent(ready);
            MSG m;
            while (GetMessageA(&m, nullptr, 0, 0) > 0) {
                TranslateMessage(&m);
                DispatchMessageA(&m);
                if (delay_) Sleep(delay_);
            }
        });
        WaitForSingleObject(ready, INFINITE);
        CloseHandle(ready);
    }
    ~SlowPortThread() {
        if (hwnd_) SendMessageA(hwnd_, WM_CLOSE, 0, 0);
        PostThreadMessageA(tid_, WM_QUIT, 0, 0);
        th_.join();
    }
    HWND hwnd() const { return hwnd_; }

private:
    DWORD delay_;
    std::thread th_;
    DWORD tid_ = 0;
    HWND hwnd_ = nullptr;
};

void runSeed(const Options &o, rksim::Simulator &sim, WORD comIndex, Result &res) {
    SlowPortThread port(o.pumpDelay);
    HWND h = port.hwnd();
    RkComSettings s = rkt::lineSettings(comIndex, "115200,N,8,1");
    if (SendMessageA(h, CSM_INITCOMM, 1, reinterpret_cast<LPARAM>(&s)) != 0) {
        res.firstWrong = "port did not open";
        res.wrong = -1;
        return;
    }
    SetLogComm(h, 1, 0);
    // Seed 0 is the sequence of the noise test in the test suite.
    std::mt19937 g(777u + res.seed);
    rksim::Bytes answer(16 * 1024 + 16);
    for (unsigned i = 0; i < o.requests; ++i) {
        size_t reqSize = 2 + g() % (16 * 1024 - 2), ansSize = g() % (16 * 1024);
        rksim::Bytes req = pattern(reqSize, res.seed * 1000u + i);
        req[0] = static_cast<BYTE>(ansSize >> 8);
        req[1] = static_cast<BYTE>(ansSize);
        LONG r = RkSimpleDataGet2(h, 0, req.data(), static_cast<DWORD>(req.size()), answer.data(),
                                  static_cast<DWORD>(answer.size()), o.timeOut, nullptr, 0);
        if (r < 0) {
            ++res.failed;
            continue;
        }
        rksim::Bytes want = rksim::seeded_bytes(req, ansSize);
        if (static_cast<size_t>(r) == ansSize && memcmp(answer.data(), want.data(), ansSize) == 0) {
            ++res.ok;
            continue;
        }
        ++res.wrong;
        if (res.firstWrong.empty())
            res.firstWrong = "request " + std::to_string(i) + ": " + std::to_string(r) + " bytes, want " +
                             std::to_string(ansSize);
    }
    // Closed on the window's thread, where the receive engine may still be at work.
    SendMessageA(h, CSM_EXITCOMM, 0, 0);
    res.sysRequests = sim.stats().sys_frames_rx;
}

bool parse(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") return false;
        if (i + 1 >= argc) return false;
        unsigned long v = strtoul(argv[++i], nullptr, 10);
        if (a == "--seeds") o.seeds = static_cast<unsigned>(v);
        else if (a == "--first") o.first = static_cast<unsigned>(v);
        else if (a == "--requests") o.requests = static_cast<unsigned>(v);
        else if (a == "--jobs") o.jobs = static_cast<unsigned>(v ? v : 1);
        else if (a == "--load") o.load = static_cast<unsigned>(v);
        else if (a == "--pump-delay") o.pumpDelay = static_cast<DWORD>(v);
        else if (a == "--timeout") o.timeOut = static_cast<DWORD>(v);
        else if (a == "--gap") o.gap = static_cast<DWORD>(v);
        else return false;
    }
    return o.seeds > 0 && o.requests > 0;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        fprintf(stderr,
                "usage: bench_framed_noise [--seeds N] [--first S] [--requests R] [--jobs J] [--load L]\n"
                "                          [--pump-delay MS] [--timeout MS] [--gap MS]\n");
        return 2;
    }
    std::atomic<bool> stopLoad{false};
    std::vector<std::thread> load;
    for (unsigned i = 0; i < o.load; ++i)
        load.emplace_back([&] {
            volatile unsigned long x = 0;
            while (!stopLoad.load(std::memory_order_relaxed)) x = x + 1;
        });

    std::vector<std::unique_ptr<rksim::Simulator>> sims;
    std::vector<std::pair<unsigned, std::string>> map;
    for (unsigned j = 0; j < o.seeds; ++j) {
        sims.push_back(std::make_unique<rksim::Simulator>(noisyInstrument(o.first + j)));
        sims.back()->open_pty();
        sims.back()->start();
        map.push_back({20 + j, sims.back()->slave_path()});
    }
    rkt::TempDir dir;
    char gap[128];
    snprintf(gap, sizeof gap, "[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom]\r\n\"framegap\"=dword:%08lx\r\n",
             static_cast<unsigned long>(o.gap));
    rkt::TempRegistry reg(dir, "", rkt::portsSection(map) + gap);

    std::vector<Result> results(o.seeds);
    std::atomic<unsigned> next{0};
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < std::min(o.jobs, o.seeds); ++w)
        workers.emplace_back([&] {
            for (unsigned j; (j = next++) < o.seeds;) {
                results[j].seed = o.first + j;
                runSeed(o, *sims[j], static_cast<WORD>(19 + j), results[j]);
            }
        });
    for (auto &t : workers) t.join();
    stopLoad = true;
    for (auto &t : load) t.join();
    for (auto &s : sims) s->stop();

    int ok = 0, failed = 0, wrong = 0;
    for (auto &r : results) {
        printf("seed %u: %d exact, %d failed, %d wrong (instrument saw %llu sys-control frames)%s%s\n", r.seed,
               r.ok, r.failed, r.wrong, r.sysRequests, r.firstWrong.empty() ? "" : " - first: ", r.firstWrong.c_str());
        ok += r.ok;
        failed += r.failed;
        wrong += r.wrong;
    }
    int all = ok + failed + wrong;
    printf("%u seeds x %u requests (load %u, pump delay %lu ms, framegap %lu ms): %d exact (%.1f%%), %d failed, %d wrong\n", o.seeds,
           o.requests, o.load, static_cast<unsigned long>(o.pumpDelay), static_cast<unsigned long>(o.gap), ok, all ? 100.0 * ok / all : 0.0, failed,
           wrong);
    return wrong ? 1 : 0;
}
