// What open ports cost in memory: the resident memory of 1, 16 and 64 open idle serial ports
// (per port, beyond what the process had before it opened them, the far ends already made) and
// the CPU they take while idle,
// and the heap allocations per text round trip and per framed request (1 KiB -> 4 KiB), next
// to the raw loop's. Figures only: no goal yet.
//   bench_port_memory
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <vector>

#include "bench.h"
#include "ports.h"
#include "rksim/sim.hpp"
#include "tool.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RK_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RK_SANITIZED 1
#endif

namespace {
// Every thread's heap allocations (malloc, calloc, realloc, aligned, and operator new on top);
// a sanitizer's build keeps its own allocator, and nothing is counted there.
std::atomic<long> allocations{0};
#if defined(RK_SANITIZED)
constexpr bool kCounting = false;
#else
constexpr bool kCounting = true;
#endif
}  // namespace

#if !defined(RK_SANITIZED)
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
}
extern "C" void *malloc(size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t k, size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(k, n);
}
extern "C" void *realloc(void *p, size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
extern "C" void *memalign(size_t a, size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(a, n);
}
extern "C" int posix_memalign(void **out, size_t a, size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    void *p = __libc_memalign(a, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
extern "C" void *aligned_alloc(size_t a, size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(a, n);
}
#endif

using namespace rkbench;

namespace {

// Resident memory of the process in KiB (statm counts pages).
long residentKiB() {
    std::ifstream f("/proc/self/statm");
    long size = 0, resident = 0;
    f >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// CPU time of the whole process so far, every thread.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The heap allocations of n calls of op, per call.
double allocationsPer(long n, const std::function<bool()> &op) {
    long before = allocations.load();
    for (long i = 0; i < n; ++i)
        if (!op()) throw std::runtime_error("an exchange failed");
    return double(allocations.load() - before) / n;
}

void idlePorts() {
    const int counts[] = {1, 16, 64};
    std::vector<std::unique_ptr<EchoPty>> peers;
    std::vector<std::pair<unsigned, std::string>> map;
    for (int i = 0; i < 64; ++i) {
        peers.push_back(std::make_unique<EchoPty>());
        map.push_back({static_cast<unsigned>(i + 1), peers.back()->slave()});
    }
    rkt::TempDir dir;
    rkt::TempRegistry reg(dir, "", rkt::portsSection(map));
    rkt::ClientWindow client;
    std::vector<std::unique_ptr<rkt::Port>> ports;
    // One port opened and closed first: what the library sets up once is not a port's cost.
    {
        rkt::Port first(&client, nullptr);
        first.open(0, "115200,N,8,1", "COM1");
        first.close();
    }
    malloc_trim(0);
    long base = residentKiB();
    for (int n : counts) {
        while (static_cast<int>(ports.size()) < n) {
            ports.push_back(std::make_unique<rkt::Port>(&client, nullptr));
            ports.back()->open(static_cast<WORD>(ports.size() - 1), "115200,N,8,1", "COM" + std::to_string(ports.size()));
        }
        Sleep(200);  // the ports' threads settle in their waits
        rkt::pumpPending();
        long now = residentKiB();
        printf("%2d open idle port%s  resident %7ld KiB beyond the process's own %ld KiB: %6.1f KiB per port\n", n,
               n == 1 ? ": " : "s:", now - base, base, double(now - base) / n);
        // What they cost while nothing happens on their lines: the far ends wait as well.
        double c0 = cpuSeconds();
        auto t0 = Clock::now();
        Sleep(2000);
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        printf("    CPU of the process over %.0f s with them open and idle: %.3f %% of one core\n", wall,
               100.0 * (cpuSeconds() - c0) / wall);
    }
    for (auto &p : ports) p->close();
}

void textRoundTrips() {
    const std::string msg = "MEAS:VOLT? 0123456789,ABCDEF\r";
    EchoPty libPeer, rawPeer;
    rkt::TempDir dir;
    rkt::TempRegistry reg(dir, "", rkt::portsSection({{1, libPeer.slave()}}));
    rkt::ClientWindow client;
    rkt::Port port(&client, nullptr);
    port.open(0, "115200,N,8,1", "COM1");
    SetPollTimeOut(port.hwnd(), 2000);
    RawTty raw(rawPeer.slave());
    auto lib = [&] {
        BYTE buf[rkt::kAnswerRoom];
        WORD n = static_cast<WORD>(msg.size());
        WORD got = RKLogTransmitAndPollComm(port.hwnd(), reinterpret_cast<const BYTE *>(msg.data()), n, buf,
                                            static_cast<BYTE>(n));
        rkt::pumpPending();
        return got == n && memcmp(buf, msg.data(), n) == 0;
    };
    auto ref = [&] {
        char buf[64];
        return raw.writeAll(msg.data(), msg.size()) && raw.readExact(buf, msg.size(), 2000) &&
               memcmp(buf, msg.data(), msg.size()) == 0;
    };
    if (!kCounting) {
        printf("heap allocations per text round trip: not counted (a sanitizer's build)\n");
        port.close();
        return;
    }
    allocationsPer(200, lib);  // warm-up
    double a = allocationsPer(2000, lib), r = allocationsPer(2000, ref);
    printf("heap allocations per %zu B text round trip: rkcom %.2f, raw loop %.2f\n", msg.size(), a, r);
    port.close();
}

void framedRequests() {
    if (!kCounting) return;
    std::vector<BYTE> req(1024), want(4096), ans(8192);
    for (size_t i = 0; i < req.size(); ++i) req[i] = static_cast<BYTE>(i * 7 + 1);
    for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<BYTE>(i * 13 + 5);
    rksim::Config c;
    c.personality = rksim::Personality::Framed;
    c.framed.answer = rksim::answers::fixed(want);
    rksim::Simulator sim(c);
    sim.open_pty();
    sim.start();
    rkt::TempDir dir;
    rkt::TempRegistry reg(dir, "", rkt::portsSection({{9, sim.slave_path()}}));
    rkt::ClientWindow client;
    rkt::Port port(&client, nullptr);
    port.open(8, "115200,N,8,1", "COM9");
    SetLogComm(port.hwnd(), 1, 0);
    SetAdressPair(port.hwnd(), 1, 1);
    auto one = [&] {
        LONG r = RkSimpleDataGet2(port.hwnd(), 0, req.data(), static_cast<DWORD>(req.size()), ans.data(),
                                  static_cast<DWORD>(ans.size()), 5000, nullptr, 0);
        return r == static_cast<LONG>(want.size()) && memcmp(ans.data(), want.data(), want.size()) == 0;
    };
    // The requests run on a worker while this thread, the port window's, pumps. The simulated
    // instrument's own allocations are in the count: it runs in this process.
    double a = 0;
    bool failed = false;
    bool ended = rkt::runPumping(120000, [&] {
        try {
            allocationsPer(5, one);  // warm-up
            a = allocationsPer(100, one);
        } catch (const std::exception &) {
            failed = true;
        }
    });
    if (!ended || failed) throw std::runtime_error("the framed requests failed");
    printf("heap allocations per framed request (1 KiB -> 4 KiB), the simulated instrument's included: %.1f\n", a);
    port.close();
    sim.stop();
}

}  // namespace

int main() {
    try {
        idlePorts();
        textRoundTrips();
        framedRequests();
    } catch (const std::exception &e) {
        fprintf(stderr, "bench_port_memory: %s\n", e.what());
        return 1;
    }
    return 0;
}
