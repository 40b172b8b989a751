// Text round trips on 1 to 64 ports in parallel: one thread, one echoing far end and one
// pseudo-terminal pair per port, next to raw termios write/poll/read loops on as many pairs
// in the same run. The far end is the same small echo loop on both sides (a costly peer would
// hide what the library costs). Prints round trips per second (all ports together), the ratio,
// how each side scales from one port, and the context switches (getrusage) per round trip;
// with strace installed also the system calls per round trip, counted in a separate pass.
//   bench_text_ports [SECONDS]            SECONDS per measurement (default 2)
//   bench_text_ports --count lib|raw PORTS EXCHANGES   (the counting pass runs this)
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench.h"
#include "ports.h"
#include "tool.h"

using namespace rkbench;

namespace {

const std::string kMessages[] = {"ID?\r", "MEAS:VOLT? 0123456789,ABCDEF\r"};
constexpr int kMaxPorts = 64;
const int kPortCounts[] = {1, 4, 16, 32, 64};

struct Bench {
    std::vector<std::unique_ptr<EchoPty>> libPeers, rawPeers;
    rkt::TempDir dir;
    std::unique_ptr<rkt::TempRegistry> reg;
    std::unique_ptr<Group> lib, raw;

    explicit Bench(int ports) {
        std::vector<std::pair<unsigned, std::string>> map;
        for (int i = 0; i < ports; ++i) {
            libPeers.push_back(std::make_unique<EchoPty>());
            rawPeers.push_back(std::make_unique<EchoPty>());
            map.push_back({static_cast<unsigned>(i + 1), libPeers.back()->slave()});
        }
        reg = std::make_unique<rkt::TempRegistry>(dir, "", rkt::portsSection(map));
        lib = std::make_unique<Group>(ports, [](int i) -> Group::Exchange {
            // Lives on the worker's thread with the port window, as a host thread owns it.
            auto client = std::make_shared<rkt::ClientWindow>();
            auto port = std::make_shared<rkt::Port>(client.get(), nullptr);
            port->open(static_cast<WORD>(i), "115200,N,8,1", "COM" + std::to_string(i + 1));
            SetPollTimeOut(port->hwnd(), 2000);
            return [client, port](const std::string &msg) {
                BYTE buf[rkt::kAnswerRoom];
                WORD n = static_cast<WORD>(msg.size());
                WORD got = RKLogTransmitAndPollComm(port->hwnd(), reinterpret_cast<const BYTE *>(msg.data()), n, buf,
                                                    static_cast<BYTE>(n));
                // What the receive watcher announced meanwhile is handled, as a host's loop would.
                rkt::pumpPending();
                return got == n && memcmp(buf, msg.data(), n) == 0;
            };
        });
        raw = std::make_unique<Group>(ports, [this](int i) -> Group::Exchange {
            auto t = std::make_shared<RawTty>(rawPeers[i]->slave());
            return [t](const std::string &msg) {
                char buf[64];
                return t->writeAll(msg.data(), msg.size()) && t->readExact(buf, msg.size(), 2000) &&
                       memcmp(buf, msg.data(), msg.size()) == 0;
            };
        });
    }
};

int countMode(const std::string &mode, int ports, long n) {
    Bench b(ports);
    (mode == "lib" ? b.lib : b.raw)->exactly(ports, kMessages[1], n);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        if (argc == 5 && std::string(argv[1]) == "--count") return countMode(argv[2], atoi(argv[3]), atol(argv[4]));
        double secs = argc > 1 ? atof(argv[1]) : 2.0;
        if (secs <= 0) secs = 2.0;
        Bench b(kMaxPorts);
        double rate1[2][2] = {};  // [message][lib, raw] at one port
        for (int ports : kPortCounts) {
            for (int m = 0; m < 2; ++m) {
                const std::string &msg = kMessages[m];
                GroupPair g = alternateGroups(*b.lib, *b.raw, ports, msg, secs);
                double libRate = g.rateA, rawRate = g.rateB;
                if (ports == 1) rate1[m][0] = libRate, rate1[m][1] = rawRate;
                std::string what = std::to_string(ports) + (ports == 1 ? " port,  " : " ports, ") +
                                   std::to_string(msg.size()) + " B round trips/s";
                printRatio(what.c_str(), libRate, rawRate, "rt/s", ports >= 16 ? 0.9 : 0.8);
                printf("    context switches per round trip: rkcom %.1f, raw %.1f;  scaling from 1 port: rkcom x%.1f, "
                       "raw x%.1f\n",
                       g.switchesA, g.switchesB, libRate / rate1[m][0], rawRate / rate1[m][1]);
            }
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "bench_text_ports: %s\n", e.what());
        return 1;
    }
    // The counting pass: twice the exchanges, the difference per exchange, so that setting
    // up does not count.
    if (!haveStrace()) {
        printf("system calls per round trip: not counted (strace is not installed)\n");
        return 0;
    }
    for (int ports : {1, 16, 64}) {
        double lib, raw;
        if (!callsPerExchange(argv[0], "lib", "raw", std::to_string(ports), 300 / ports + 50, ports, &lib, &raw)) {
            printf("system calls per round trip at %d ports: strace did not count\n", ports);
            continue;
        }
        printf("system calls per %zu B round trip at %d port%s (peer's included): rkcom %.1f, raw %.1f\n",
               kMessages[1].size(), ports, ports == 1 ? "" : "s", lib, raw);
    }
    return 0;
}
