// rksim --http: plays an IP instrument on port 80 of an address of its own until killed.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "rksim/http.hpp"

namespace rksim {

namespace {

// Runs one HTTP instrument as a command: options become an HttpConfig, the instrument starts, its
// address is printed, and the main thread sleeps until a signal handler sets a flag. Then the
// instrument is stopped and the command returns 0. Requests are served by the instrument's own
// threads, so nothing here handles them except the answer function installed for --delay and
// --status. Bad usage exits with 2, a failed start returns 1.
const char* kHttpUsage =
    "usage: rksim --http ADDRESS [options]\n"
    "Plays an instrument reached over IP: answers HTTP POSTs on ADDRESS (an IPv4 address,\n"
    "for example 127.0.0.5) until SIGINT or SIGTERM. Prints \"listening ADDRESS:PORT\" once ready.\n"
    "Its objects: POST /measure (a measured value), /echo (the body back), /upload (stores\n"
    "the body, answers OK), /size/N (N bytes of a fixed pattern); others answer 404.\n"
    "\n"
    "  --port N            the port (default 80; the library's transport always uses 80)\n"
    "  --close-first N     close the first N connections at once, unread\n"
    "  --reset-first N     read the first N requests, then reset the connection\n"
    "  --delay MS          wait MS ms before each answer\n"
    "  --status N          answer every request with status N (and the object's body)\n"
    "  --help              this text\n";

// The handler does nothing but set this flag, since little else is allowed inside a signal
// handler; the clean-up happens in http_main().
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

[[noreturn]] void bad(const std::string& what) {
    std::fprintf(stderr, "rksim: %s\n(try rksim --http ADDRESS --help)\n", what.c_str());
    std::exit(2);
}

// Base 0 accepts prefixes: "0x50" is 80 and "010" is 8. Empty text, trailing characters, negative
// values and overflow all end in bad(), so a return means a valid number.
long num(const char* s, const char* opt) {
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old value would look like a
    // failure.
    errno = 0;
    long v = std::strtol(s, &end, 0);
    if (errno || !end || *end || end == s || v < 0) bad(std::string("bad number for ") + opt + ": " + s);
    return v;
}

}  // namespace

int http_main(int argc, char** argv) {
    HttpConfig cfg;
    int delay = 0, status = 0;
    static const option opts[] = {
        {"http", required_argument, nullptr, 'a'},     {"port", required_argument, nullptr, 'p'},
        {"close-first", required_argument, nullptr, 'c'}, {"reset-first", required_argument, nullptr, 'r'},
        {"delay", required_argument, nullptr, 'd'},    {"status", required_argument, nullptr, 's'},
        {"help", no_argument, nullptr, 'h'},           {nullptr, 0, nullptr, 0}};
    int o;
    // getopt keeps its position in this global; setting it starts the scan at argv[1] even if
    // arguments were parsed before.
    optind = 1;
    while ((o = getopt_long(argc, argv, "", opts, nullptr)) != -1) {
        switch (o) {
        case 'a': cfg.address = optarg; break;
        case 'p': {
            long p = num(optarg, "--port");
            if (p < 1 || p > 65535) bad("--port must be 1..65535");
            cfg.port = static_cast<std::uint16_t>(p);
            break;
        }
        case 'c': cfg.close_first = static_cast<int>(num(optarg, "--close-first")); break;
        case 'r': cfg.reset_first = static_cast<int>(num(optarg, "--reset-first")); break;
        case 'd': delay = static_cast<int>(num(optarg, "--delay")); break;
        case 's': status = static_cast<int>(num(optarg, "--status")); break;
        case 'h': std::fputs(kHttpUsage, stdout); return 0;
        // An option lacking its argument also ends here, as getopt_long returns '?' for both.
        default: bad("unknown option");
        }
    }
    if (optind < argc) bad(std::string("unexpected argument: ") + argv[optind]);
    if (cfg.address.empty()) bad("--http needs an address");
    // The function is installed only when needed, because any cfg.answer stops the instrument from
    // storing uploads.
    if (delay || status) {
        cfg.answer = [delay, status](const HttpRequest& r) {
            // Starts from the default answer so the body stays that of the object: with --status
            // 503, a POST of "hi" to /echo gets 503 and "hi".
            HttpAnswer a = http_default_answer(r);
            a.delay_ms = delay;
            if (status) {
                a.status = status;
                a.reason = status == 200 ? "OK" : "Error";
            }
            return a;
        };
    }
    HttpInstrument inst(cfg);
    try {
        inst.start();
    } catch (const std::system_error& e) {
        // Ports below 1024, the default 80 among them, are usually privileged, so this cause gets
        // its own message.
        if (e.code().value() == EACCES)
            std::fprintf(stderr, "rksim: cannot bind %s:%u: port %u needs root (or CAP_NET_BIND_SERVICE)\n",
                         cfg.address.c_str(), cfg.port, cfg.port);
        else
            std::fprintf(stderr, "%s\n", e.what());  // the cause is part of it already
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::printf("listening %s:%u\n", inst.address().c_str(), inst.port());
    // Into a pipe or file stdout is fully buffered; without the flush a program waiting for this
    // line would not see it.
    std::fflush(stdout);
    while (!g_stop) pause();
    inst.stop();
    return 0;
}

}  // namespace rksim
