// A pseudo-terminal whose far end is a receiving program on a socket pair (what
// `socat PTY,link=LINK,raw,echo=0 EXEC:CMD` does), which also notes when the XMODEM data
// phase began and ended as seen on the line: from the first byte of the first block to the
// sender's EOT. The file sender bench measures every run's data phase with it, for every
// sender alike.
//   bench_line_tap LINK STAMPS CMD [ARGS...]
// Writes "blocks N first T0 eot T1 turn U" to STAMPS when CMD has ended and what it wrote has
// been read from the line (T0, T1 seconds of the monotonic clock; U the median of the sender's
// turns in microseconds: from an ACK put on the line to the first byte of the next block or of
// the EOT, which leaves out the receiver's own time); exits with CMD's status.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "bench_line_tap: %s: %s\n", what, strerror(errno));
    exit(2);
}

bool writeAll(int fd, const unsigned char *p, size_t n) {
    while (n) {
        ssize_t r = write(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Follows the sender's frames: STX starts a 1 KiB block, SOH a 128-byte one, EOT the end.
struct Frames {
    long blocks = 0;
    double first = 0, eot = 0;
    size_t left = 0;  // bytes of the current block still to come
    double ackAt = 0;  // when the receiver's last ACK went on the line, 0 once answered
    std::vector<double> turns;
    // What the receiver sends: an ACK starts the sender's turn.
    void answer(const unsigned char *p, size_t n, double t) {
        if (n && p[n - 1] == 0x06 && blocks) ackAt = t;
    }
    double medianTurn() {
        if (turns.empty()) return 0;
        std::nth_element(turns.begin(), turns.begin() + turns.size() / 2, turns.end());
        return turns[turns.size() / 2];
    }
    void feed(const unsigned char *p, size_t n, double t) {
        for (size_t i = 0; i < n; ++i) {
            if (left) {
                size_t k = left < n - i ? left : n - i;
                left -= k;
                i += k - 1;
                continue;
            }
            if ((p[i] == 0x02 || p[i] == 0x01 || p[i] == 0x04) && ackAt) {
                turns.push_back((t - ackAt) * 1e6);
                ackAt = 0;
            }
            if (p[i] == 0x02 || p[i] == 0x01) {
                if (!blocks++) first = t;
                left = (p[i] == 0x02 ? 1024 : 128) + 4;
            } else if (p[i] == 0x04 && !eot) {
                eot = t;
            }
        }
    }
};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: bench_line_tap LINK STAMPS CMD [ARGS...]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) fail("pseudo-terminal");
    const char *name = ptsname(master);
    if (!name) fail("ptsname");
    // Held open, so that the line stays up between the sender's opens and closes.
    int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) fail(name);
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fail("socketpair");
    pid_t child = fork();
    if (child < 0) fail("fork");
    if (child == 0) {
        dup2(sv[1], 0);
        dup2(sv[1], 1);
        execvp(argv[3], argv + 3);
        fprintf(stderr, "bench_line_tap: cannot run %s: %s\n", argv[3], strerror(errno));
        _exit(127);
    }
    close(sv[1]);
    int peer = sv[0];
    unlink(argv[1]);
    if (symlink(name, argv[1]) != 0) fail(argv[1]);

    Frames f;
    unsigned char buf[65536];
    bool peerOpen = true;
    double endBy = 0, lingerTo = 0;  // after the program ended: how long its last bytes may wait
    for (;;) {
        pollfd p[2] = {{master, POLLIN, 0}, {peer, static_cast<short>(peerOpen ? POLLIN : 0), 0}};
        int r = poll(p, 2, peerOpen ? -1 : 20);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) fail("poll");
        if (p[0].revents & POLLIN) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) {
                f.feed(buf, static_cast<size_t>(n), now());
                if (peerOpen && !writeAll(peer, buf, static_cast<size_t>(n))) peerOpen = false;
            }
        }
        if (peerOpen && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = read(peer, buf, sizeof buf);
            if (n > 0) {
                writeAll(master, buf, static_cast<size_t>(n));
                f.answer(buf, static_cast<size_t>(n), now());
            }
            else if (n == 0 || errno != EINTR) peerOpen = false;
        }
        if (!peerOpen) {
            // Bytes written to the master reach the terminal's input queue a little later, and
            // closing the master would drop them: linger, as socat does, then wait until the
            // sender has read them.
            double t = now();
            if (!endBy) endBy = t + 2.5, lingerTo = t + 0.5;
            int queued = 0;
            if (t > endBy || (t > lingerTo && (ioctl(slave, FIONREAD, &queued) != 0 || queued == 0))) break;
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    FILE *out = fopen(argv[2], "w");
    if (!out) fail(argv[2]);
    fprintf(out, "blocks %ld first %.6f eot %.6f turn %.1f\n", f.blocks, f.first, f.eot, f.medianTurn());
    fclose(out);
    unlink(argv[1]);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
