// The simulator's line: every wait is a poll() on the line and on the wake-up pipe, so stop()
// interrupts it at once and nothing spins.
#include "engine.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace rksim {

// ---- pacing -------------------------------------------------------------------------------

void Pacer::set_rate(double bytes_per_second) {
    // Time per byte in whole nanoseconds: 11520 bytes per second gives 86805. A rate of 0 or less
    // stores 0.
    bt_ns_ = bytes_per_second > 0 ? (long long)(1e9 / bytes_per_second) : 0;
    // Above 1e9 bytes per second the division truncates to 0, and allowed() divides by this value,
    // so 1 ns is the floor.
    if (bytes_per_second > 0 && bt_ns_ == 0) bt_ns_ = 1;
    next_ = TimePoint{};
}

// Returns how many of `want` bytes may move now; 0 means wait until next_, the moment the next
// byte is due. The caller reports what it really moved through consume().
std::size_t Pacer::allowed(TimePoint now, std::size_t want) {
    if (!active()) return want;
    // A quiet line keeps at most 2 ms of credit: late wake-ups are made up, idle time is not.
    auto floor = now - std::chrono::milliseconds(2);
    if (next_ < floor) next_ = floor;
    if (now < next_) return 0;
    // The 1 is the byte due at next_ itself. At 86805 ns per byte with the full 2 ms of credit, 23
    // more have come due, so 24 may go at once.
    long long k = 1 + std::chrono::duration_cast<std::chrono::nanoseconds>(now - next_).count() / bt_ns_;
    return std::min<std::size_t>(want, std::size_t(k));
}

// After all the allowed bytes are consumed, next_ lies at most one byte time after now. A partial
// transfer must consume only its own count, or the line would run too slow.
void Pacer::consume(std::size_t n) {
    if (active()) next_ += std::chrono::nanoseconds(bt_ns_ * (long long)n);
}

// ---- faults -------------------------------------------------------------------------------

std::uint64_t FaultDir::next() {
    // A SplitMix64 step: the state advances by a constant and the result is a mixed copy of it, so
    // the same starting state repeats the same faults.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Appends to `out` and adds to the counters without clearing either. A dropped byte can be neither
// flipped nor repeated, and a flipped byte is repeated in its flipped form. The output holds
// between 0 and 2n bytes.
void FaultDir::apply(const std::uint8_t* p, std::size_t n, Bytes& out, std::uint64_t& flipped,
                     std::uint64_t& dropped, std::uint64_t& repeated) {
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t b = p[i];
        if (hit(f_.drop_one_in)) {
            ++dropped;
            continue;
        }
        if (hit(f_.flip_one_in)) {
            // Changes exactly one bit: a draw of 3 modulo 8 turns 0x41 into 0x49.
            b ^= std::uint8_t(1u << (next() % 8));
            ++flipped;
        }
        out.push_back(b);
        if (hit(f_.repeat_one_in)) {
            out.push_back(b);
            ++repeated;
        }
    }
}

// ---- the line -----------------------------------------------------------------------------

Line::~Line() {
    if (own_ && fd_ >= 0) ::close(fd_);
    if (hold_ >= 0) ::close(hold_);
}

// `own` decides whether close_link() and the destructor close the descriptor. `pty_master` makes
// pull() and write_raw() take EIO as an absent host rather than a failure, as long as hold_ is not
// open.
void Line::set_fd(int fd, bool own, bool pty_master) {
    fd_ = fd;
    own_ = own;
    pty_master_ = pty_master;
}

void Line::configure(const LineConfig& c) {
    // Ten bits on the wire carry one byte (start, eight data, stop), so 9600 baud becomes 960
    // bytes per second. A baud of 0 leaves the pacers alone.
    if (c.baud) {
        tx_pace_.set_rate(c.baud / 10.0);
        rx_pace_.set_rate(c.baud / 10.0);
    }
    pace_rx_ = c.baud && c.pace_reading;
    // The two directions start from different states: seed 1 gives 3 here and 0x5557 below.
    to_host_.setup(c.to_host, c.seed * 2 + 1);
    from_host_.setup(c.from_host, c.seed * 2 + 0x5555);
    die_rx_ = c.die_after_rx_bytes;
    die_tx_ = c.die_after_tx_bytes;
}

static int ms_until(TimePoint deadline) {
    if (deadline == kNever) return -1;
    auto now = Clock::now();
    if (deadline <= now) return 0;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
    // Rounded up, so that 300 us becomes 1 ms; rounding down would make poll() return at once,
    // again and again, until the deadline.
    long long ms = (us + 999) / 1000;
    return int(std::min<long long>(ms, INT_MAX));
}

// Returns the line's poll events, or 0 at the deadline. With `events` 0 it is a sleep that only
// the wake-up pipe can cut short. Error and hang-up events are returned too, and the caller's read
// or write then finds out what happened.
short Line::wait(short events, TimePoint deadline) {
    for (;;) {
        pollfd p[2];
        p[0] = {e_.wake_r, POLLIN, 0};
        int n = 1;
        if (events && !closed_ && fd_ >= 0) {
            p[1] = {fd_, events, 0};
            n = 2;
        }
        int t = ms_until(deadline);
        int r = ::poll(p, nfds_t(n), t);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw LinkDown{};
        }
        if (p[0].revents) {
            // The stop is tested before the byte is read, so the byte stays in the pipe and a
            // later poll() wakes at once too.
            if (e_.stop_requested()) throw Stopped{};
            char c;
            (void)!::read(e_.wake_r, &c, 1);
            if (e_.take_kill()) {
                e_.logf("line: closed on request (the peer dies)");
                close_link();
                throw LinkDown{};
            }
            continue;
        }
        if (n == 2 && p[1].revents) return p[1].revents;
        if (r == 0 && deadline != kNever && Clock::now() >= deadline) return 0;
    }
}

// Returns true once rx_ holds data and false at the deadline; a line that has ended throws
// instead.
bool Line::pull(TimePoint deadline) {
    std::uint8_t buf[4096];
    for (;;) {
        if (closed_) throw LinkDown{};
        std::size_t room = sizeof buf;
        if (pace_rx_) {
            room = rx_pace_.allowed(Clock::now(), room);
            if (room == 0) {
                TimePoint t = std::min(deadline, rx_pace_.next_time());
                wait(0, t);
                if (Clock::now() >= deadline) return false;
                continue;
            }
        }
        short rev = wait(POLLIN, deadline);
        if (rev == 0) return false;
        ssize_t r = ::read(fd_, buf, room);
        if (r > 0) {
            std::size_t n = std::size_t(r);
            // Pacing counts what was read from the descriptor, before the limit below cuts n.
            if (pace_rx_) rx_pace_.consume(n);
            bool die = false;
            // With a limit of 100, 90 bytes counted and 30 just read, 10 are kept and the other 20
            // are discarded. A negative limit means none.
            if (die_rx_ >= 0 && n_rx_ + (long long)n >= die_rx_) {
                n = std::size_t(die_rx_ - n_rx_);
                die = true;
            }
            n_rx_ += (long long)n;
            Bytes got;
            std::uint64_t fl = 0, dr = 0, rp = 0;
            if (from_host_.any())
                from_host_.apply(buf, n, got, fl, dr, rp);
            else
                got.assign(buf, buf + n);
            rx_.insert(rx_.end(), got.begin(), got.end());
            e_.upd([&](Stats& s) {
                s.bytes_rx += n;
                s.faults_flipped += fl;
                s.faults_dropped += dr;
                s.faults_repeated += rp;
                s.faults_injected += fl + dr + rp;
            });
            if (die) {
                e_.logf("line: dies after %lld bytes read", n_rx_);
                close_link();
            }
            // Bytes that came before the death are still delivered, and the next pull() throws. If
            // faults dropped the whole piece, the loop reads on.
            if (!rx_.empty()) return true;
            if (die) throw LinkDown{};
            continue;
        }
        if (r == 0) {
            e_.logf("line: end of file from the far side");
            close_link();
            throw LinkDown{};
        }
        if (errno == EAGAIN || errno == EINTR) continue;
        if (errno == EIO && pty_master_ && hold_ < 0) {
            if (watch_hangup_) throw HostHangup{};
            // A pty master whose slave nobody has open: wait for the host to open it.
            wait(0, std::min(deadline, after_ms(20)));
            if (Clock::now() >= deadline) return false;
            continue;
        }
        e_.logf("line: read failed: %s", std::strerror(errno));
        close_link();
        throw LinkDown{};
    }
}

std::optional<std::uint8_t> Line::read_byte(TimePoint deadline) {
    if (filter_) return filter_->read(deadline);
    return read_raw(deadline);
}

// Buffered bytes are handed out even after the line has closed; LinkDown comes only once rx_ is
// empty.
std::optional<std::uint8_t> Line::read_raw(TimePoint deadline) {
    if (rx_.empty()) {
        if (closed_) throw LinkDown{};
        if (!pull(deadline)) return std::nullopt;
    }
    std::uint8_t b = rx_.front();
    rx_.pop_front();
    return b;
}

// Discards input until nothing has come for quiet_ms. Each arrival restarts that period, but
// `limit` ends the purge even if the host never falls quiet.
void Line::purge(int quiet_ms, TimePoint limit) {
    rx_.clear();
    while (Clock::now() < limit) {
        TimePoint d = std::min(limit, after_ms(quiet_ms));
        if (!pull(d)) break;
        rx_.clear();
    }
    rx_.clear();
}

// Reaching the deadline is no error here: the loop ends and `done` tells how many bytes went out.
void Line::write_raw(const std::uint8_t* p, std::size_t n, TimePoint deadline, std::size_t* done) {
    std::size_t off = 0;
    while (off < n) {
        if (closed_) throw LinkDown{};
        std::size_t k = n - off;
        if (tx_pace_.active()) {
            k = tx_pace_.allowed(Clock::now(), k);
            if (k == 0) {
                TimePoint t = std::min(deadline, tx_pace_.next_time());
                wait(0, t);
                if (Clock::now() >= deadline) break;
                continue;
            }
        }
        if (die_tx_ >= 0 && n_tx_ + (long long)k >= die_tx_) {
            k = std::size_t(die_tx_ - n_tx_);
            // The limit was reached with bytes still to send: at 95 of 100 with 20 to go, one pass
            // writes 5 and the next arrives here. A limit met exactly at the end of the buffer is
            // handled after the loop.
            if (k == 0) {
                e_.logf("line: dies after %lld bytes written", n_tx_);
                close_link();
                throw LinkDown{};
            }
        }
        short rev = wait(POLLOUT, deadline);
        if (rev == 0) break;
        ssize_t r = ::write(fd_, p + off, k);
        if (r > 0) {
            off += std::size_t(r);
            n_tx_ += r;
            tx_pace_.consume(std::size_t(r));
            e_.upd([&](Stats& s) { s.bytes_tx += std::uint64_t(r); });
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (r < 0 && errno == EIO && pty_master_ && hold_ < 0) {
            if (watch_hangup_) throw HostHangup{};
            // Nobody has the slave open: the bytes have no one to go to.
            wait(0, std::min(deadline, after_ms(20)));
            if (Clock::now() >= deadline) break;
            continue;
        }
        e_.logf("line: write failed: %s", std::strerror(errno));
        close_link();
        throw LinkDown{};
    }
    if (done) *done = off;
    if (die_tx_ >= 0 && n_tx_ >= die_tx_) {
        e_.logf("line: dies after %lld bytes written", n_tx_);
        close_link();
        throw LinkDown{};
    }
}

// Faults are applied to the whole buffer first, so pacing and the write limit count the bytes
// after drops and repeats.
void Line::write(const std::uint8_t* p, std::size_t n) {
    if (closed_) throw LinkDown{};
    if (to_host_.any()) {
        Bytes out;
        std::uint64_t fl = 0, dr = 0, rp = 0;
        to_host_.apply(p, n, out, fl, dr, rp);
        if (fl + dr + rp)
            e_.upd([&](Stats& s) {
                s.faults_flipped += fl;
                s.faults_dropped += dr;
                s.faults_repeated += rp;
                s.faults_injected += fl + dr + rp;
            });
        write_raw(out.data(), out.size(), kNever, nullptr);
    } else {
        write_raw(p, n, kNever, nullptr);
    }
}

bool Line::try_write_byte(std::uint8_t b, TimePoint deadline) {
    if (closed_) throw LinkDown{};
    Bytes out;
    std::uint64_t fl = 0, dr = 0, rp = 0;
    to_host_.apply(&b, 1, out, fl, dr, rp);
    if (fl + dr + rp)
        e_.upd([&](Stats& s) {
            s.faults_flipped += fl;
            s.faults_dropped += dr;
            s.faults_repeated += rp;
            s.faults_injected += fl + dr + rp;
        });
    std::size_t done = 0;
    write_raw(out.data(), out.size(), deadline, &done);
    // A dropped byte leaves nothing to send and so counts as written. False can also mean that one
    // copy of a repeated byte went out.
    return done == out.size();
}

// A stop or a kill request still gets through, as an exception from wait().
void Line::sleep_until(TimePoint t) {
    while (Clock::now() < t) wait(0, t);
}

void Line::close_link() {
    if (closed_) return;
    closed_ = true;
    // Bytes already written were on the wire when the peer died: let the host have them
    // (closing a pty master discards what its slave has not read yet).
    // The pty moves written bytes to the slave's queue a moment later, so the queue must be
    // seen empty twice.
    for (int i = 0, empty = 0; hold_ >= 0 && i < 100 && empty < 2; ++i) {
        int n = 0;
        if (::ioctl(hold_, FIONREAD, &n) != 0) break;
        empty = n > 0 ? 0 : empty + 1;
        // The poll serves as a 5 ms pause that a stop can end, so 100 rounds hold the close up for
        // about half a second at most.
        pollfd p{e_.wake_r, POLLIN, 0};
        if (::poll(&p, 1, 5) > 0 && e_.stop_requested()) break;
    }
    if (fd_ >= 0 && own_) ::close(fd_);
    fd_ = -1;
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
    e_.upd([](Stats& s) { s.link_closed = true; });
}

}  // namespace rksim
