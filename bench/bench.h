// Shared pieces of the benchmarks: a raw terminal end for the reference loops, timing.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace rkbench {

using Clock = std::chrono::steady_clock;

// Runs one() until `seconds` passed (at least once); returns operations per second.
// one() returns false when the exchange failed, which ends the run with an exception.
inline double ratePerSecond(double seconds, const std::function<bool()> &one, long *count = nullptr) {
    auto t0 = Clock::now();
    long n = 0;
    double el = 0;
    do {
        if (!one()) throw std::runtime_error("exchange " + std::to_string(n + 1) + " failed");
        ++n;
        el = std::chrono::duration<double>(Clock::now() - t0).count();
    } while (el < seconds);
    if (count) *count = n;
    return n / el;
}

// A terminal device opened raw, as a program without any library would use it.
class RawTty {
public:
    explicit RawTty(const std::string &path) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + strerror(errno));
        termios t{};
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        tcsetattr(fd_, TCSANOW, &t);
    }
    ~RawTty() {
        if (fd_ >= 0) close(fd_);
    }
    RawTty(const RawTty &) = delete;
    RawTty &operator=(const RawTty &) = delete;
    bool writeAll(const void *p, size_t n) {
        const char *c = static_cast<const char *>(p);
        while (n) {
            ssize_t r = ::write(fd_, c, n);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            c += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    // Reads exactly n bytes, waiting with poll() at most ms for each piece.
    bool readExact(void *p, size_t n, int ms) {
        char *c = static_cast<char *>(p);
        while (n) {
            pollfd pf{fd_, POLLIN, 0};
            int r = poll(&pf, 1, ms);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            ssize_t got = ::read(fd_, c, n);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            c += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }

private:
    int fd_ = -1;
};

// Context switches of this process so far, every thread (voluntary and forced).
inline long contextSwitches() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw + u.ru_nivcsw;
}

// What one side of an alternated measurement did: operations, time, context switches.
struct Side {
    long count = 0;
    double secs = 0;
    long switches = 0;
    double rate() const { return secs > 0 ? count / secs : 0; }
    double switchesPer() const { return count > 0 ? double(switches) / count : 0; }
};

// Alternates `rounds` rounds of a and b (`seconds` / rounds each) so that a change of the
// machine's load meets both alike.
inline std::pair<Side, Side> alternateSides(double seconds, int rounds, const std::function<bool()> &a,
                                            const std::function<bool()> &b) {
    Side sa, sb;
    for (int r = 0; r < rounds; ++r) {
        for (int which = 0; which < 2; ++which) {
            Side &s = which ? sb : sa;
            long n = 0, c0 = contextSwitches();
            auto t0 = Clock::now();
            ratePerSecond(seconds / rounds, which ? b : a, &n);
            s.secs += std::chrono::duration<double>(Clock::now() - t0).count();
            s.switches += contextSwitches() - c0;
            s.count += n;
        }
    }
    return {sa, sb};
}

// The same, returning both rates.
inline std::pair<double, double> alternate(double seconds, int rounds, const std::function<bool()> &a,
                                           const std::function<bool()> &b, long *countA = nullptr,
                                           long *countB = nullptr) {
    auto [sa, sb] = alternateSides(seconds, rounds, a, b);
    if (countA) *countA = sa.count;
    if (countB) *countB = sb.count;
    return {sa.rate(), sb.rate()};
}

// System calls (every thread) of `self ARGS`, from the summary of `strace -f -c`; -1 when
// they cannot be counted. A bench counts its exchanges by running itself twice with
// different counts and dividing the difference, so that setting up does not count.
inline long countCalls(const char *self, const std::string &args) {
    char out[] = "/tmp/rkbench-strace-XXXXXX";
    int fd = mkstemp(out);
    if (fd < 0) return -1;
    close(fd);
    std::string cmd = std::string("strace -f -qq -c -o ") + out + " " + self + " " + args + " >/dev/null 2>&1";
    int rc = system(cmd.c_str());
    long calls = -1;
    std::ifstream f(out);
    std::string line;
    while (rc == 0 && std::getline(f, line)) {
        std::istringstream ls(line);
        std::vector<std::string> w;
        for (std::string x; ls >> x;) w.push_back(x);
        if (w.size() >= 5 && w.back() == "total") calls = atol(w[3].c_str());
    }
    unlink(out);
    return calls;
}

inline bool haveStrace() { return system("command -v strace >/dev/null 2>&1") == 0; }

// System calls per exchange (every thread) of `self --count MODE ARGS N` for two modes, ARGS
// possibly empty: the difference between k and 3k, over 2k times the exchanges one N makes
// (perN), so that setting up does not count. False when strace did not count.
inline bool callsPerExchange(const char *self, const char *modeA, const char *modeB, const std::string &args, long k,
                             long perN, double *a, double *b) {
    auto count = [&](const char *mode, long n) {
        return countCalls(self, std::string("--count ") + mode + " " + (args.empty() ? "" : args + " ") +
                                    std::to_string(n));
    };
    long a1 = count(modeA, k), a2 = count(modeA, 3 * k), b1 = count(modeB, k), b2 = count(modeB, 3 * k);
    if (a1 < 0 || a2 < 0 || b1 < 0 || b2 < 0) return false;
    double per = 2.0 * k * perN;
    *a = (a2 - a1) / per;
    *b = (b2 - b1) / per;
    return true;
}

// Prints "    system calls per WHAT (NOTE): NAME_A x, NAME_B y", or why they were not counted.
inline void printCallsPerExchange(const char *self, const char *what, const char *note, const char *modeA,
                                  const char *nameA, const char *modeB, const char *nameB, const std::string &args,
                                  long k) {
    double a, b;
    if (!haveStrace())
        printf("    system calls per %s: not counted (strace is not installed)\n", what);
    else if (!callsPerExchange(self, modeA, modeB, args, k, 1, &a, &b))
        printf("    system calls per %s: strace did not count\n", what);
    else
        printf("    system calls per %s (%s): %s %.1f, %s %.1f\n", what, note, nameA, a, nameB, b);
    fflush(stdout);
}

inline void printRatio(const char *what, double value, double reference, const char *unit, double goal) {
    double ratio = reference > 0 ? value / reference : 0;
    printf("%-34s rkcom %10.1f %s   reference %10.1f %s   ratio %.3f (goal >= %.2f) %s\n", what, value, unit,
           reference, unit, ratio, goal, ratio >= goal ? "MET" : "NOT MET");
    fflush(stdout);
}

}  // namespace rkbench
