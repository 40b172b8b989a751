// Shared pieces of the benchmarks: a raw terminal end for the reference loops, timing.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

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

// Alternates rounds of a and b (rounds of `seconds` / rounds each) so that a change of the
// machine's load meets both alike; returns both rates.
inline std::pair<double, double> alternate(double seconds, int rounds, const std::function<bool()> &a,
                                           const std::function<bool()> &b, long *countA = nullptr,
                                           long *countB = nullptr) {
    double na = 0, nb = 0, ta = 0, tb = 0;
    for (int r = 0; r < rounds; ++r) {
        for (int which = 0; which < 2; ++which) {
            long n = 0;
            auto t0 = Clock::now();
            double rate = ratePerSecond(seconds / rounds, which ? b : a, &n);
            double el = std::chrono::duration<double>(Clock::now() - t0).count();
            (void)rate;
            (which ? nb : na) += n;
            (which ? tb : ta) += el;
        }
    }
    if (countA) *countA = static_cast<long>(na);
    if (countB) *countB = static_cast<long>(nb);
    return {na / ta, nb / tb};
}

inline void printRatio(const char *what, double value, double reference, const char *unit, double goal) {
    double ratio = reference > 0 ? value / reference : 0;
    printf("%-34s rkcom %10.1f %s   reference %10.1f %s   ratio %.3f (goal >= %.2f) %s\n", what, value, unit,
           reference, unit, ratio, goal, ratio >= goal ? "MET" : "NOT MET");
    fflush(stdout);
}

}  // namespace rkbench
