// rksim-can: CAN clients on the virtual bus until SIGINT or SIGTERM.
#include <getopt.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rksim/can.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Turns the command line into a CanConfig and a list of object presets, then runs one CanSimulator
// until SIGINT or SIGTERM. Option values pass through num() and object_arg(), which end the
// process through bad() when the text does not parse. After parsing, main() keeps a strict order:
// block the signals, pick the bus, build the simulator, store the presets, start it, and only then
// print the ready line that a parent process can wait for.
const char* kUsage =
    "usage: rksim-can [options]\n"
    "Plays CAN clients on the virtual CAN bus, prints \"ready\" once it has joined and serves\n"
    "until SIGINT or SIGTERM. Each client answers reads and writes of objects; object 1000.0\n"
    "holds \"RKS1\", 1013.0 the last time-stamp trigger.\n"
    "\n"
    "  --bus PORT            first UDP port of the virtual bus (default 47130)\n"
    "  --find-free-bus       use the first bus from --bus on (in steps of 32) whose 32 ports\n"
    "                        nobody holds, so that runs side by side do not share one; \"ready\"\n"
    "                        is then followed by that bus's first port\n"
    "  --id N                a client id to play (repeatable; default 5)\n"
    "  --object ID:OBJ.SUB=TEXT   preset an object (OBJ hexadecimal)\n"
    "  --object-size ID:OBJ.SUB=N preset an object with N bytes of a counting pattern\n"
    "  --block-size N        consecutive frames taken per flow-control frame (default 16)\n"
    "  --drop-tx K           the K-th frame we send (from 0) is lost (repeatable)\n"
    "  --drop-every N        every N-th frame we send is lost\n"
    "  --drop-rx K           the K-th transfer frame we receive is lost (repeatable)\n"
    "  --late K:MS           the K-th frame we send goes out MS ms late\n"
    "  --leave-after N       leave the bus without a word after sending N frames\n"
    "  --verbose             log faults to stderr\n"
    "  --help                this text\n";

// Exits with status 2, which sets usage errors apart from a failed start (1). Since it never
// returns, callers need no error path after it.
[[noreturn]] void bad(const std::string& what) {
    std::fprintf(stderr, "rksim-can: %s\n(try rksim-can --help)\n", what.c_str());
    std::exit(2);
}

// Base 0 lets the prefix choose the base: "16", "0x10" and "020" all give 16.
long long num(const std::string& s, const char* opt, int base = 0) {
    char* end = nullptr;
    // strtoll sets errno only on overflow and never clears it, so an old value would look like a
    // bad number here.
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, base);
    if (errno || !end || *end || s.empty()) bad(std::string("bad number for ") + opt + ": " + s);
    return v;
}

// ID:OBJ.SUB=VALUE
void object_arg(const std::string& a, const char* opt, unsigned& id, unsigned& obj, unsigned& sub, std::string& val) {
    // Each search finds the first match, and the order check below makes the separators come
    // before the value. In "5:1000.0=a=b.c" the value is "a=b.c", so text may contain all three
    // characters.
    auto c = a.find(':'), d = a.find('.'), e = a.find('=');
    if (c == std::string::npos || d == std::string::npos || e == std::string::npos || !(c < d && d < e))
        bad(std::string(opt) + " wants ID:OBJ.SUB=VALUE");
    id = unsigned(num(a.substr(0, c), opt));
    obj = unsigned(num(a.substr(c + 1, d - c - 1), opt, 16));
    sub = unsigned(num(a.substr(d + 1, e - d - 1), opt));
    if (id > 255 || obj > 0xFFFF || sub > 255) bad(std::string("out of range: ") + opt);
    val = a.substr(e + 1);
}

// True when none of the 32 ports of the bus from `first` is bound on 127.0.0.1.
bool bus_free(unsigned first) {
    // Tries a real bind on each port in turn and closes the socket at once. A socket that cannot
    // be created counts as a port in use.
    for (unsigned i = 0; i < 32; i++) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(std::uint16_t(first + i));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (fd >= 0) close(fd);
        if (!ok) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    rksim::CanConfig cfg;
    bool ids_given = false, find_free = false;
    // Presets wait in this form because the simulator is built from the finished cfg, after all
    // options are read.
    struct Preset {
        unsigned id, obj, sub;
        rksim::CanBytes data;
    };
    std::vector<Preset> presets;
    // Starting at 256 keeps these values clear of character codes, among them the '?' that
    // getopt_long returns for an error.
    enum { O_BUS = 256, O_FREE, O_ID, O_OBJ, O_OBJSZ, O_BS, O_DROPTX, O_DROPEV, O_DROPRX, O_LATE, O_LEAVE, O_VERBOSE, O_HELP };
    static const option opts[] = {
        {"bus", 1, nullptr, O_BUS}, {"find-free-bus", 0, nullptr, O_FREE}, {"id", 1, nullptr, O_ID}, {"object", 1, nullptr, O_OBJ},
        {"object-size", 1, nullptr, O_OBJSZ}, {"block-size", 1, nullptr, O_BS},
        {"drop-tx", 1, nullptr, O_DROPTX}, {"drop-every", 1, nullptr, O_DROPEV},
        {"drop-rx", 1, nullptr, O_DROPRX}, {"late", 1, nullptr, O_LATE},
        {"leave-after", 1, nullptr, O_LEAVE}, {"verbose", 0, nullptr, O_VERBOSE},
        {"help", 0, nullptr, O_HELP}, {nullptr, 0, nullptr, 0}};
    int o;
    while ((o = getopt_long(argc, argv, "", opts, nullptr)) != -1) {
        std::string a = optarg ? optarg : "";
        switch (o) {
        case O_BUS: {
            long long p = num(a, "--bus");
            // The whole range of 32 ports must fit: 65504 is the highest first port, ending at
            // 65535.
            if (p <= 0 || p + 32 > 65536) bad("--bus out of range");
            cfg.bus_port = std::uint16_t(p);
            break;
        }
        case O_FREE: find_free = true; break;
        case O_ID: {
            long long v = num(a, "--id");
            if (v < 0 || v > 255) bad("--id out of range");
            // The first --id replaces the default list; later ones add to it.
            if (!ids_given) cfg.client_ids.clear();
            ids_given = true;
            cfg.client_ids.push_back(std::uint8_t(v));
            break;
        }
        case O_OBJ:
        case O_OBJSZ: {
            Preset p;
            std::string val;
            object_arg(a, o == O_OBJ ? "--object" : "--object-size", p.id, p.obj, p.sub, val);
            if (o == O_OBJ) {
                p.data.assign(val.begin(), val.end());
            } else {
                long long n = num(val, "--object-size");
                if (n < 0 || n > (64 << 20)) bad("--object-size out of range");
                // The i / 256 term shifts the pattern in every 256-byte stretch, since i * 7 alone
                // repeats there: byte 0 is 0, byte 1 is 7 and byte 256 is 1. Data moved by 256
                // bytes therefore shows up. The whole pattern repeats after 65536 bytes.
                for (long long i = 0; i < n; i++) p.data.push_back(std::uint8_t(i * 7 + i / 256));
            }
            presets.push_back(std::move(p));
            break;
        }
        case O_BS: {
            long long v = num(a, "--block-size");
            if (v < 0 || v > 255) bad("--block-size out of range");
            cfg.block_size = unsigned(v);
            break;
        }
        case O_DROPTX: cfg.faults.drop_tx.insert(num(a, "--drop-tx")); break;
        case O_DROPEV: cfg.faults.drop_tx_every = std::uint32_t(num(a, "--drop-every")); break;
        case O_DROPRX: cfg.faults.drop_rx.insert(num(a, "--drop-rx")); break;
        case O_LATE: {
            auto c = a.find(':');
            if (c == std::string::npos) bad("--late wants K:MS");
            cfg.faults.delay_tx = num(a.substr(0, c), "--late");
            cfg.faults.delay_ms = int(num(a.substr(c + 1), "--late"));
            break;
        }
        case O_LEAVE: cfg.faults.leave_after_tx = num(a, "--leave-after"); break;
        case O_VERBOSE: cfg.verbose = true; break;
        case O_HELP: std::fputs(kUsage, stdout); return 0;
        // Also reached when an option lacks its argument; getopt_long has then already printed its
        // own message.
        default: bad("unknown option");
        }
    }
    if (optind < argc) bad(std::string("unexpected argument: ") + argv[optind]);

    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    // sigwait() below needs the signals blocked, and threads created from here on inherit the
    // mask. A signal that comes during start-up stays pending until sigwait() takes it, instead of
    // killing the process.
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

    if (find_free) {
        // Wider than the port type, so that the sum can pass 65535 and end the search rather than
        // wrap. From 47130 the next candidates are 47162 and 47194.
        unsigned first = cfg.bus_port;
        while (first + 32 <= 65536 && !bus_free(first)) first += 32;
        if (first + 32 > 65536) bad("no free bus from --bus on");
        cfg.bus_port = std::uint16_t(first);
    }
    rksim::CanSimulator sim(cfg);
    for (auto& p : presets) sim.set_object(std::uint8_t(p.id), std::uint16_t(p.obj), std::uint8_t(p.sub), p.data);
    try {
        sim.start();
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "rksim-can: %s\n", ex.what());
        return 1;
    }
    if (find_free)
        std::printf("ready %u\n", unsigned(cfg.bus_port));
    else
        std::printf("ready\n");
    // Output to a pipe is fully buffered, so without the flush a waiting parent would not see the
    // line until exit.
    std::fflush(stdout);
    int s;
    // Either signal ends the wait, and stop() then runs in normal thread context, free of the
    // limits of a signal handler.
    sigwait(&sigs, &s);
    sim.stop();
    return 0;
}
