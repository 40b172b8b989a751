// Pieces of the benchmarks that run many ports at once: an echoing far end as cheap as a
// raw loop, and worker threads that run their exchanges in rounds the main thread starts.
#pragma once

#include <sys/eventfd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bench.h"

namespace rkbench {

// A pseudo-terminal whose far end sends back what it reads: one thread, poll/read/write, the
// least a peer can cost, so that both sides of a ratio pay the same small price for it.
class EchoPty {
public:
    EchoPty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            throw std::runtime_error("cannot open a pseudo-terminal");
        slave_ = ptsname(master_);
        // Raw from the start, on both ends: no echo, no line editing.
        int s = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (s < 0) throw std::runtime_error("cannot open " + slave_);
        termios t{};
        tcgetattr(s, &t);
        cfmakeraw(&t);
        tcsetattr(s, TCSANOW, &t);
        tcgetattr(master_, &t);
        cfmakeraw(&t);
        tcsetattr(master_, TCSANOW, &t);
        // Kept open, so that the master never sees a hang-up between two users of the line.
        hold_ = s;
        stop_ = eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~EchoPty() {
        uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);
        thread_.join();
        close(stop_);
        close(hold_);
        close(master_);
    }
    EchoPty(const EchoPty &) = delete;
    EchoPty &operator=(const EchoPty &) = delete;
    const std::string &slave() const { return slave_; }

private:
    void run() {
        char buf[4096];
        for (;;) {
            pollfd p[2] = {{master_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[1].revents) return;
            if (!(p[0].revents & POLLIN)) {
                if (p[0].revents) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // hung up: nobody there
                continue;
            }
            ssize_t n = ::read(master_, buf, sizeof buf);
            for (ssize_t off = 0; n > 0 && off < n;) {
                ssize_t w = ::write(master_, buf + off, static_cast<size_t>(n - off));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) break;
                off += w;
            }
        }
    }
    int master_ = -1, hold_ = -1, stop_ = -1;
    std::string slave_;
    std::thread thread_;
};

// Threads that run their exchange in rounds the main thread starts and stops.
class Group {
public:
    // setup(i) runs on worker i's thread and returns its exchange (called with the message).
    using Exchange = std::function<bool(const std::string &)>;
    Group(int n, const std::function<Exchange(int)> &setup) {
        for (int i = 0; i < n; ++i) workers_.emplace_back([this, i, setup] { run(setup(i)); });
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return ready_ == static_cast<int>(workers_.size()); });
    }
    ~Group() {
        {
            std::lock_guard lk(m_);
            quit_ = true;
        }
        cv_.notify_all();
        for (auto &t : workers_) t.join();
    }
    // The first n workers exchange msg for `seconds`; returns the exchanges and the time.
    std::pair<long, double> round(int n, const std::string &msg, double seconds) {
        long before;
        {
            std::lock_guard lk(m_);
            msg_ = msg;
            active_ = n;
            done_ = 0;
            stop_ = false;
            before = total_;
            ++generation_;
        }
        auto t0 = Clock::now();
        cv_.notify_all();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        stop_ = true;
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return done_ == n; });
        if (failed_) throw std::runtime_error("an exchange failed");
        return {total_ - before, std::chrono::duration<double>(Clock::now() - t0).count()};
    }
    // The first n workers do exactly `count` exchanges each.
    void exactly(int n, const std::string &msg, long count) {
        fixed_ = count;
        round(n, msg, 0);
        fixed_ = 0;
    }

private:
    void run(Exchange one) {
        std::unique_lock lk(m_);
        int index = ready_++;
        cv_.notify_all();
        long seen = generation_;
        for (;;) {
            cv_.wait(lk, [&] { return quit_ || generation_ != seen; });
            if (quit_) return;
            seen = generation_;
            if (index >= active_) continue;
            std::string msg = msg_;
            long fixed = fixed_;
            lk.unlock();
            long n = 0;
            bool ok = true;
            while (ok && (fixed ? n < fixed : !stop_.load())) {
                ok = one(msg);
                ++n;
            }
            lk.lock();
            total_ += n;
            failed_ = failed_ || !ok;
            ++done_;
            cv_.notify_all();
        }
    }

    std::vector<std::thread> workers_;
    std::mutex m_;
    std::condition_variable cv_;
    int ready_ = 0, active_ = 0, done_ = 0;
    long generation_ = 0, total_ = 0, fixed_ = 0;
    bool quit_ = false, failed_ = false;
    std::atomic<bool> stop_{false};
    std::string msg_;
};

// Two groups' exchange rates on the first `ports` workers, after a warm-up, in four alternated
// rounds so that a change of load meets both; with their context switches per exchange.
struct GroupPair {
    double rateA, rateB;
    double switchesA, switchesB;
};
inline GroupPair alternateGroups(Group &a, Group &b, int ports, const std::string &msg, double seconds) {
    a.round(ports, msg, 0.2);
    b.round(ports, msg, 0.2);
    long nA = 0, nB = 0, csA = 0, csB = 0;
    double tA = 0, tB = 0;
    for (int r = 0; r < 4; ++r) {
        long c0 = contextSwitches();
        auto [n1, t1] = a.round(ports, msg, seconds / 4);
        long c1 = contextSwitches();
        auto [n2, t2] = b.round(ports, msg, seconds / 4);
        long c2 = contextSwitches();
        nA += n1, tA += t1, csA += c1 - c0;
        nB += n2, tB += t2, csB += c2 - c1;
    }
    return {nA / tA, nB / tB, double(csA) / nA, double(csB) / nB};
}

}  // namespace rkbench
