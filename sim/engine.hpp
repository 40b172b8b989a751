// Inner workings of the simulator: the line (poll-driven I/O with a wake-up pipe, pacing and
// fault injection) and the engine that runs one personality on it.
#pragma once

#include "rksim/sim.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <mutex>
#include <thread>

namespace rksim {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
inline constexpr TimePoint kNever = TimePoint::max();

inline TimePoint after_ms(long long ms) { return Clock::now() + std::chrono::milliseconds(ms); }

// Thrown out of any wait when stop() was called.
struct Stopped {};
// Thrown when the line is gone (closed by a fault, kill_link, or the far end).
struct LinkDown {};
// Thrown, while hang-ups are watched, when the host has closed a pty line (its DTR drop).
struct HostHangup {};

// At most one byte per `byte_time`; credit left over from idle time is capped so that a
// quiet line never allows a burst.
class Pacer {
public:
    void set_rate(double bytes_per_second);
    bool active() const { return bt_ns_ > 0; }
    std::size_t allowed(TimePoint now, std::size_t want);
    void consume(std::size_t n);
    TimePoint next_time() const { return next_; }

private:
    long long bt_ns_ = 0;
    TimePoint next_{};
};

class FaultDir {
public:
    void setup(const DirectionFaults& f, std::uint64_t seed) { f_ = f; state_ = seed; }
    // Applies the faults to p[0..n) and appends the result to out; returns faults made.
    void apply(const std::uint8_t* p, std::size_t n, Bytes& out, std::uint64_t& flipped,
               std::uint64_t& dropped, std::uint64_t& repeated);
    bool any() const { return f_.any(); }

private:
    std::uint64_t next();
    bool hit(std::uint32_t one_in) { return one_in != 0 && next() % one_in == 0; }
    DirectionFaults f_;
    std::uint64_t state_ = 1;
};

class Engine;

class Line {
public:
    explicit Line(Engine& e) : e_(e) {}
    ~Line();

    void set_fd(int fd, bool own, bool pty_master = false);
    void set_hold(int slave_fd) { hold_ = slave_fd; }
    void configure(const LineConfig& c);
    bool has_fd() const { return fd_ >= 0 || closed_; }

    // Next byte, or nullopt when the deadline passed first; through the filter when set.
    std::optional<std::uint8_t> read_byte(TimePoint deadline);
    std::optional<std::uint8_t> read_raw(TimePoint deadline);
    void unread(std::uint8_t b) { rx_.push_front(b); }

    // Sees the bytes the personality reads (the modem's data mode) and may end it by throwing.
    struct Filter {
        virtual ~Filter() = default;
        virtual std::optional<std::uint8_t> read(TimePoint deadline) = 0;
    };
    void set_filter(Filter* f) { filter_ = f; }
    // While set, a pty whose slave the host has closed throws HostHangup instead of waiting
    // for the host to open it again.
    void watch_hangup(bool on) { watch_hangup_ = on; }
    // Drop input until the line has been quiet for quiet_ms (at most until `limit`).
    void purge(int quiet_ms, TimePoint limit);

    void write(const Bytes& b) { write(b.data(), b.size()); }
    void write(const std::uint8_t* p, std::size_t n);
    // One byte, given up when the line cannot take it before the deadline.
    bool try_write_byte(std::uint8_t b, TimePoint deadline);

    void sleep_until(TimePoint t);
    void sleep_ms(long long ms) { if (ms > 0) sleep_until(after_ms(ms)); }
    void close_link();
    bool closed() const { return closed_; }

private:
    // Waits for `events` on the line (0: only for the deadline); returns revents, 0 on time-out.
    short wait(short events, TimePoint deadline);
    bool pull(TimePoint deadline);
    void write_raw(const std::uint8_t* p, std::size_t n, TimePoint deadline, std::size_t* done);

    Engine& e_;
    int fd_ = -1;
    bool own_ = false;
    bool pty_master_ = false;
    int hold_ = -1;
    bool closed_ = false;
    Filter* filter_ = nullptr;
    bool watch_hangup_ = false;
    std::deque<std::uint8_t> rx_;
    Pacer tx_pace_, rx_pace_;
    bool pace_rx_ = false;
    FaultDir to_host_, from_host_;
    long long die_rx_ = -1, die_tx_ = -1;
    long long n_rx_ = 0, n_tx_ = 0;
};

class Engine {
public:
    explicit Engine(Config c);
    ~Engine();

    Config cfg;
    Line line;
    std::string slave_path;

    // serving
    void serve();          // the personality, then idle until stopped
    void start();
    void stop();
    std::atomic<bool> running{false};
    bool stop_requested() const { return stop_req_.load(); }
    bool take_kill() { return kill_req_.exchange(false); }
    void request_kill();
    int wake_r = -1, wake_w = -1;

    // counters and records, all under mu
    template <class F> void upd(F f) {
        {
            std::lock_guard<std::mutex> g(mu);
            f(st);
        }
        cv.notify_all();
    }
    void logf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void set_last_request(const Bytes& b) {
        std::lock_guard<std::mutex> g(mu);
        last_request = b;
    }
    void set_last_answer(const Bytes& b) {
        std::lock_guard<std::mutex> g(mu);
        last_answer = b;
    }

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    Stats st;
    Bytes last_request, last_answer;
    Bytes file, completed;
    std::deque<std::string> logs;
    std::string err;

    // A frame or answer written with the stall fault applied; `index` is its ordinal.
    // Pieces: write in chunks of piece bytes with pause ms between them.
    void write_message(const Bytes& b, long long index, std::size_t piece = 0, int pause = 0);

private:
    std::thread th_;
    std::atomic<bool> stop_req_{false};
    std::atomic<bool> kill_req_{false};
    std::mutex run_mu_;
};

void serve_text(Engine& e);
void serve_framed(Engine& e);
void serve_xmodem(Engine& e);
void serve_personality(Engine& e);
void serve_modem(Engine& e);

}  // namespace rksim
