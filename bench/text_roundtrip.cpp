// Round trips per second of RKLogTransmitAndPollComm against an echoing instrument on a
// pseudo-terminal, next to a raw termios write/poll/read loop doing the same exchange with
// the same kind of peer.
//   bench_text_roundtrip [SECONDS]
#include <stdlib.h>

#include "bench.h"
#include "rksim/sim.hpp"
#include "tool.h"

using namespace rkbench;

int main(int argc, char **argv) {
    double secs = argc > 1 ? atof(argv[1]) : 4.0;
    if (secs <= 0) secs = 4.0;
    try {
        rksim::Config c;
        c.personality = rksim::Personality::Text;
        c.text.default_mode = rksim::TextConfig::Default::Echo;
        rksim::Simulator raw(c), lib(c);
        raw.open_pty();
        lib.open_pty();
        raw.start();
        lib.start();

        RawTty t(raw.slave_path());
        rkt::TempDir dir;
        rkt::TempRegistry reg(dir, "", rkt::portsSection({{9, lib.slave_path()}}));
        rkt::ClientWindow client;
        rkt::Port port(&client, nullptr);
        port.open(8, "115200,N,8,1", "COM9");
        HWND h = port.hwnd();
        SetPollTimeOut(h, 2000);

        // A short command and a typical measurement answer; the echo sends each back unchanged.
        for (const std::string msg : {"ID?\r", "MEAS:VOLT? 0123456789,ABCDEF\r"}) {
            const size_t n = msg.size();
            auto rawOne = [&] {
                char buf[64];
                return t.writeAll(msg.data(), n) && t.readExact(buf, n, 2000) && memcmp(buf, msg.data(), n) == 0;
            };
            auto libOne = [&] {
                BYTE buf[rkt::kAnswerRoom];
                WORD got = RKLogTransmitAndPollComm(h, reinterpret_cast<const BYTE *>(msg.data()), static_cast<WORD>(n), buf,
                                                    static_cast<BYTE>(n));
                // What the receive watcher announced meanwhile is handled, as a host's loop would.
                rkt::pumpPending();
                return got == n && memcmp(buf, msg.data(), n) == 0;
            };
            ratePerSecond(0.2, rawOne);  // warm-up
            ratePerSecond(0.2, libOne);
            long nLib = 0, nRaw = 0;
            auto [libRate, rawRate] = alternate(secs, 4, libOne, rawOne, &nLib, &nRaw);
            printf("text round trip of %zu bytes each way: %ld exchanges through rkcom, %ld raw, in %.1f s each\n", n, nLib,
                   nRaw, secs);
            printRatio(("round trips/s, " + std::to_string(n) + " bytes").c_str(), libRate, rawRate, "rt/s", 0.5);
        }
        port.close();
        raw.stop();
        lib.stop();
    } catch (const std::exception &e) {
        fprintf(stderr, "bench_text_roundtrip: %s\n", e.what());
        return 1;
    }
    return 0;
}
