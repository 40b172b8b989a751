// The text round trip with the capture on (RKCOM_TRACE) against the same round trip with it
// off, alternated in one process: the port opened before RKCOM_TRACE is set is not
// captured, the one opened after it is.
//   bench_trace_text [SECONDS]
#include <stdlib.h>
#include <sys/stat.h>

#include "bench.h"
#include "rksim/sim.hpp"
#include "tool.h"

using namespace rkbench;

// Compares two ports in one process, each with its own echoing simulator on a pseudo-terminal, so
// that the capture is the intended difference between them. The environment at the moment of
// opening decides which port is captured, so the sequence of unsetenv, open, setenv, open must
// stay as it is. Each message is then exchanged on both ports, first as a warm-up and then in
// alternated timed rounds whose rates are printed as a ratio.
int main(int argc, char **argv) {
    double secs = argc > 1 ? atof(argv[1]) : 4.0;
    if (secs <= 0) secs = 4.0;
    try {
        rksim::Config c;
        c.personality = rksim::Personality::Text;
        c.text.default_mode = rksim::TextConfig::Default::Echo;
        rksim::Simulator offSim(c), onSim(c);
        offSim.open_pty();
        onSim.open_pty();
        offSim.start();
        onSim.start();

        rkt::TempDir dir;
        std::string capture = dir.file("bench.pcapng");
        rkt::TempRegistry reg(dir, "", rkt::portsSection({{9, offSim.slave_path()}, {10, onSim.slave_path()}}));
        rkt::ClientWindow client;
        rkt::Port off(&client, nullptr), on(&client, nullptr);
        // Removes a value inherited from the caller; if it stayed, the reference port would be
        // captured too and the ratio would compare like with like.
        unsetenv("RKCOM_TRACE");
        off.open(8, "115200,N,8,1", "COM9");
        setenv("RKCOM_TRACE", capture.c_str(), 1);
        on.open(9, "115200,N,8,1", "COM10");
        for (HWND h : {off.hwnd(), on.hwnd()}) SetPollTimeOut(h, 2000);

        for (const std::string msg : {"ID?\r", "MEAS:VOLT? 0123456789,ABCDEF\r"}) {
            const size_t n = msg.size();
            // Both sides run this same code and differ only in the window passed in, so its own
            // cost falls on each alike.
            auto one = [&](HWND h) {
                BYTE buf[rkt::kAnswerRoom];
                WORD got = RKLogTransmitAndPollComm(h, reinterpret_cast<const BYTE *>(msg.data()), static_cast<WORD>(n), buf,
                                                    static_cast<BYTE>(n));
                rkt::pumpPending();
                return got == n && memcmp(buf, msg.data(), n) == 0;
            };
            auto onOne = [&] { return one(on.hwnd()); };
            auto offOne = [&] { return one(off.hwnd()); };
            ratePerSecond(0.2, onOne);  // warm-up
            ratePerSecond(0.2, offOne);
            long nOn = 0, nOff = 0;
            auto [onRate, offRate] = alternate(secs, 4, onOne, offOne, &nOn, &nOff);
            printf("text round trip of %zu bytes each way: %ld exchanges captured, %ld not, in %.1f s each\n", n, nOn,
                   nOff, secs);
            printRatio(("trace on/off, " + std::to_string(n) + " bytes").c_str(), onRate, offRate, "rt/s", 0.9);
        }
        on.close();
        off.close();
        struct stat st {};
        // Looked up after both ports are closed; when there is no file, the size line is simply
        // left out.
        if (stat(capture.c_str(), &st) == 0) printf("capture file: %lld bytes\n", static_cast<long long>(st.st_size));
        offSim.stop();
        onSim.stop();
    } catch (const std::exception &e) {
        fprintf(stderr, "bench_trace_text: %s\n", e.what());
        return 1;
    }
    return 0;
}
