// "rksim usb": simulated USB instruments on a local socket until killed.
#include <getopt.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "rksim/usb.hpp"

namespace {

// Runs a bus of simulated instruments as a command until a signal ends it. Options build one base
// configuration and a list of instruments; the bus is then started, the instruments attached and
// the address printed for the client. After that one loop alternates between looking for a signal
// and reading command lines that attach, detach or inject faults. The signals must be blocked
// before the bus starts its threads.
const char *kUsbUsage =
    "usage: rksim usb [options]\n"
    "Simulated USB instruments for the USB driver library's simulator backend. Prints the\n"
    "address to give as the \"usbsim\" setting (127.0.0.1:PORT) and serves until SIGINT or\n"
    "SIGTERM. Each instrument speaks the transfer header protocol; a request is answered\n"
    "from the --answer table, else echoed.\n"
    "\n"
    "  --port N              listen on port N (default: any free port)\n"
    "  --instrument SERIAL[:CHUNK]   attach an instrument at the start (repeatable; chunk\n"
    "                        size default 64)\n"
    "  --ids VID:PID         vendor and product id of the instruments (hex, default 1209:7232)\n"
    "  --answer CMD=TEXT     answer the request CMD with TEXT (repeatable)\n"
    "  --verbose             log attach and detach to stderr\n"
    "  --help                this text\n"
    "Lines on standard input change the bus while it runs:\n"
    "  attach SERIAL [CHUNK] | detach SERIAL |\n"
    "  fault SERIAL stall-header|zero-chunk|short-chunk|stall-data|timeout|detach 0|1\n";

}  // namespace

// Returns 2 for a bad command line, 1 if the port cannot be opened, and 0 after --help or a
// signal.
int rksim_usb_main(int argc, char **argv) {
    rksim::UsbBus bus;
    unsigned port = 0;
    // Template copied for every instrument, also those attached later from standard input. As
    // attaching waits until all options are read, --ids and --answer apply wherever they stand on
    // the command line.
    rksim::UsbInstrumentConfig base;
    std::vector<std::pair<std::string, unsigned>> initial;
    static const option opts[] = {{"port", 1, nullptr, 'p'},    {"instrument", 1, nullptr, 'i'},
                                  {"ids", 1, nullptr, 'd'},     {"answer", 1, nullptr, 'a'},
                                  {"verbose", 0, nullptr, 'v'}, {"help", 0, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    int o;
    // getopt keeps its position in a global, so it is set back to the first argument in case
    // something parsed options before.
    optind = 1;
    while ((o = getopt_long(argc, argv, "", opts, nullptr)) != -1) {
        std::string a = optarg ? optarg : "";
        switch (o) {
        case 'p': port = unsigned(std::strtoul(a.c_str(), nullptr, 10)); break;
        case 'i': {
            size_t c = a.find(':');
            // "A1:128" gives serial A1 and chunk 128. Without a colon, c is npos, so substr takes
            // the whole text and the chunk is 64.
            initial.push_back({a.substr(0, c), c == std::string::npos ? 64u : unsigned(std::stoul(a.substr(c + 1)))});
            break;
        }
        case 'd': {
            size_t c = a.find(':');
            if (c == std::string::npos) {
                std::fprintf(stderr, "rksim usb: --ids wants VID:PID\n");
                return 2;
            }
            base.vid = std::uint16_t(std::strtoul(a.substr(0, c).c_str(), nullptr, 16));
            base.pid = std::uint16_t(std::strtoul(a.substr(c + 1).c_str(), nullptr, 16));
            break;
        }
        case 'a': {
            size_t e = a.find('=');
            if (e == std::string::npos) {
                std::fprintf(stderr, "rksim usb: --answer wants CMD=TEXT\n");
                return 2;
            }
            // Splits at the first equals sign, so the text may contain more of them: "X=A=B"
            // answers X with "A=B". A repeated command replaces the earlier text.
            base.answers[a.substr(0, e)] = a.substr(e + 1);
            break;
        }
        case 'v': bus.verbose = true; break;
        case 'h': std::fputs(kUsbUsage, stdout); return 0;
        // An option that lacks its argument ends up here as well.
        default: std::fprintf(stderr, "rksim usb: unknown option (try rksim usb --help)\n"); return 2;
        }
    }
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    // Threads inherit the mask, so no bus thread can be ended by these signals. They stay pending
    // until sigtimedwait below collects them.
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    if (!bus.start(port)) {
        std::fprintf(stderr, "rksim usb: cannot listen on port %u\n", port);
        return 1;
    }
    auto attach = [&](const std::string &serial, unsigned chunk) {
        rksim::UsbInstrumentConfig c = base;
        c.serial = serial;
        c.chunk = chunk;
        bus.attach(c);
    };
    // Attached before the address is printed, so a client that waits for that line finds them all
    // on connecting.
    for (auto &[s, chunk] : initial) attach(s, chunk);
    std::printf("%s\n", bus.address().c_str());
    // Output to a pipe is buffered, and a program waiting to read the address would otherwise get
    // nothing.
    std::fflush(stdout);

    // Turns false at end of input or on a read error. The bus goes on serving, as when it runs
    // with no terminal.
    bool input = true;
    // Holds an unfinished line between reads: "att" and then "ach A1\n" make one command.
    std::string pending;
    for (;;) {
        // A zero time-out only checks for a pending signal. The real waiting is done by poll, so a
        // signal is noticed after about 200 ms at most.
        timespec t{0, 0};
        int s = sigtimedwait(&sigs, nullptr, &t);
        if (s == SIGINT || s == SIGTERM) break;
        pollfd p{0, POLLIN, 0};
        // Ended input must not be polled, since it would report ready at once and the loop would
        // spin. The wait is then made on the signals themselves.
        if (!input || poll(&p, 1, 200) <= 0) {
            if (!input) {
                timespec w{0, 200 * 1000 * 1000};
                s = sigtimedwait(&sigs, nullptr, &w);
                if (s == SIGINT || s == SIGTERM) break;
            }
            continue;
        }
        char buf[512];
        ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0) {
            input = false;
            continue;
        }
        pending.append(buf, size_t(n));
        size_t nl;
        // One read may bring several lines, so all complete ones are run before the next wait.
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::istringstream line(pending.substr(0, nl));
            pending.erase(0, nl + 1);
            std::string cmd, serial, kind;
            line >> cmd >> serial;
            if (cmd == "attach") {
                // Stays 64 when the line ends after the serial number, because an extraction with
                // nothing left to read does not touch the variable. The phase of a fault works the
                // same way.
                unsigned chunk = 64;
                line >> chunk;
                attach(serial, chunk);
            } else if (cmd == "detach") {
                bus.detach_serial(serial);
            } else if (cmd == "fault") {
                int phase = 1;
                line >> kind >> phase;
                static const std::pair<const char *, rksim::UsbFault> kinds[] = {
                    {"stall-header", rksim::UsbFault::StallHeader}, {"zero-chunk", rksim::UsbFault::ZeroChunk},
                    {"short-chunk", rksim::UsbFault::ShortChunkAnswer}, {"stall-data", rksim::UsbFault::StallData},
                    {"timeout", rksim::UsbFault::Timeout}, {"detach", rksim::UsbFault::DetachMidTransfer}};
                // A kind that matches no row injects nothing and prints nothing.
                for (auto &[name, f] : kinds)
                    if (kind == name) bus.inject(bus.id_of(serial), {f, phase});
            } else if (!cmd.empty()) {
                std::fprintf(stderr, "rksim usb: unknown command %s\n", cmd.c_str());
            }
        }
    }
    // Wakes transfers that are still waiting and joins the threads. The destructor's own call then
    // finds nothing to do.
    bus.stop();
    return 0;
}
