// A pseudo-terminal pair: the test holds the master ("the far end"), the code under test
// opens the slave, directly or through a COM mapping (regfile.h).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace rktest {

class Pty {
public:
    struct Options {
        bool nonblocking = false;  // the master's reads and writes never block
        bool holdSlave = true;     // keep the slave open too, so the master never sees a hang-up
        bool raw = true;           // raw mode on the master side
    };
    Pty() : Pty(Options{}) {}
    explicit Pty(Options o) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | (o.nonblocking ? O_NONBLOCK : 0));
        EXPECT_GE(master_, 0);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        slave_ = ptsname(master_);
        if (o.raw) {
            termios t{};
            tcgetattr(master_, &t);
            cfmakeraw(&t);
            tcsetattr(master_, TCSANOW, &t);
        }
        if (o.holdSlave) hold_ = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~Pty() {
        if (hold_ >= 0) close(hold_);
        closeMaster();
    }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    int fd() const { return master_; }
    const std::string &slave() const { return slave_; }

    // Writes all of s, waiting for room when the master does not block.
    void write(const std::string &s) const { writeAll(s.data(), s.size()); }
    void writeBytes(const std::vector<unsigned char> &b) const { writeAll(b.data(), b.size()); }

    // What arrives within ms; returns early once n bytes came.
    std::string read(size_t n, int ms) const {
        std::string out;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (out.size() < n) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) break;
            char buf[65536];
            ssize_t r = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
            if (r > 0) out.append(buf, (size_t)r);
            else if (r == 0 || (errno != EAGAIN && errno != EINTR)) break;
        }
        return out;
    }

    void closeMaster() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }

private:
    void writeAll(const void *data, size_t size) const {
        const char *p = static_cast<const char *>(data);
        size_t off = 0;
        while (off < size) {
            ssize_t n = ::write(master_, p + off, size - off);
            if (n > 0) {
                off += (size_t)n;
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd q{master_, POLLOUT, 0};
                poll(&q, 1, 100);
            } else {
                ADD_FAILURE() << "write to the pseudo-terminal failed: " << strerror(errno);
                return;
            }
        }
    }

    int master_ = -1, hold_ = -1;
    std::string slave_;
};

}  // namespace rktest
