// The engine behind rksim::Simulator: owns the line, the serving thread and the records.
#include "engine.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace rksim {

// Runs one simulated device: Simulator forwards to Engine, whose serve() drives the modem or the
// bare personality. A line must be chosen first with open_pty(), attach_fd() or open_device(), and
// only once; then start() serves on a new thread or run() on the caller's. stop() and
// request_kill() set a flag and write a byte to the wake pipe. Stats, logs and the last messages
// are shared with the serving thread under mu, so their accessors lock it and return copies.
static std::system_error sys_error(const char* what) {
    return std::system_error(errno, std::generic_category(), what);
}

static void set_nonblock(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) throw sys_error("fcntl");
}

static speed_t speed_of(std::uint32_t baud) {
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    // 0 makes make_raw() leave the speed as it is.
    default: return 0;
    }
}

static void make_raw(int fd, std::uint32_t baud) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return;  // not a terminal: nothing to set
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (speed_t sp = speed_of(baud)) {
        ::cfsetispeed(&t, sp);
        ::cfsetospeed(&t, sp);
    }
    ::tcsetattr(fd, TCSANOW, &t);
}

Engine::Engine(Config c) : cfg(std::move(c)), line(*this) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) throw sys_error("pipe2");
    wake_r = p[0];
    wake_w = p[1];
    // Taken from cfg, not c, which has been moved from.
    line.configure(cfg.line);
}

Engine::~Engine() {
    // The thread must be joined before the pipe that wakes it is closed.
    stop();
    ::close(wake_r);
    ::close(wake_w);
}

void Engine::request_kill() {
    // Set before the write, so whoever wakes on the pipe finds the flag.
    kill_req_ = true;
    char c = 'k';
    (void)!::write(wake_w, &c, 1);
}

void Engine::logf(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // Set by the first log call in the process, so all engines share one time origin: a message
    // 12345 ms later is stamped 12.345.
    static const auto t0 = Clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    char line_buf[600];
    std::snprintf(line_buf, sizeof line_buf, "%7lld.%03lld %s", (long long)ms / 1000,
                  (long long)ms % 1000, buf);
    if (cfg.verbose) std::fprintf(stderr, "rksim: %s\n", line_buf);
    // logf() takes mu itself, so calling it with mu held would deadlock.
    std::lock_guard<std::mutex> g(mu);
    logs.emplace_back(line_buf);
    while (logs.size() > cfg.log_limit) logs.pop_front();
}

void Engine::write_message(const Bytes& b, long long index, std::size_t piece, int pause) {
    auto pieces = [&](std::size_t from, std::size_t to) {
        if (piece == 0) {
            line.write(b.data() + from, to - from);
            return;
        }
        // Ten bytes in pieces of 4 go out as 4, 4 and 2, with a pause before the second and the
        // third.
        for (std::size_t off = from; off < to; off += piece) {
            if (off != from) line.sleep_ms(pause);
            line.write(b.data() + off, std::min(piece, to - off));
        }
    };
    const StallFault& s = cfg.stall;
    // The stall hits one message, chosen by its index, and only if bytes remain after the cut:
    // after_bytes 10 does nothing to a 10-byte message.
    if (s.frame_index < 0 || s.frame_index != index || s.after_bytes >= b.size()) {
        pieces(0, b.size());
        return;
    }
    pieces(0, s.after_bytes);
    upd([](Stats& st) {
        ++st.stalls;
        ++st.faults_injected;
    });
    if (s.die) {
        logf("stall: line closed after %zu bytes of frame %lld", s.after_bytes, index);
        line.close_link();
        // Unwinds to Engine::serve(), which then idles until stopped.
        throw LinkDown{};
    }
    if (s.ms < 0) {
        logf("stall: frame %lld cut after %zu bytes, the rest is never sent", index, s.after_bytes);
        // Returns normally, so the caller goes on as if the whole message had been sent.
        return;
    }
    logf("stall: frame %lld paused %d ms after %zu bytes", index, s.ms, s.after_bytes);
    line.sleep_ms(s.ms);
    pieces(s.after_bytes, b.size());
}

void serve_personality(Engine& e) {
    switch (e.cfg.personality) {
    case Personality::Text: serve_text(e); break;
    case Personality::Framed: serve_framed(e); break;
    case Personality::Xmodem: serve_xmodem(e); break;
    }
}

void Engine::serve() {
    try {
        try {
            if (cfg.modem.enabled)
                serve_modem(*this);
            else
                serve_personality(*this);
        } catch (const LinkDown&) {
            // running stays true while idling, so a dead line does not look like a stopped
            // simulator.
            logf("line is down; idle until stopped");
        }
        for (;;) line.sleep_until(kNever);  // ends with Stopped
    } catch (const Stopped&) {
    } catch (const std::exception& ex) {
        logf("error: %s", ex.what());
        std::lock_guard<std::mutex> g(mu);
        err = ex.what();
    }
    // Cleared after err is stored, so anyone who sees it false also finds the error in place.
    running = false;
    cv.notify_all();
}

void Engine::start() {
    std::lock_guard<std::mutex> g(run_mu_);
    // A thread that ended by itself stays joinable until stop() has joined it.
    if (th_.joinable() || running) throw std::logic_error("rksim: already serving");
    if (!line.has_fd()) throw std::logic_error("rksim: no line to serve");
    // Set before the thread exists; set afterwards, it could overwrite the false of a serve() that
    // ended at once.
    running = true;
    th_ = std::thread([this] { serve(); });
}

void Engine::stop() {
    std::lock_guard<std::mutex> g(run_mu_);
    stop_req_ = true;
    char c = 's';
    (void)!::write(wake_w, &c, 1);
    // With run() there is no thread to join, so stop() only signals and does not wait. The serving
    // thread must not call this, as it cannot join itself.
    if (th_.joinable()) th_.join();
}

// ---- Simulator --------------------------------------------------------------------------

Simulator::Simulator(Config cfg) : e_(std::make_unique<Engine>(std::move(cfg))) {}
Simulator::~Simulator() { e_->stop(); }

void Simulator::open_pty() {
    if (e_->line.has_fd()) throw std::logic_error("rksim: line already chosen");
    int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0) throw sys_error("posix_openpt");
    char name[128];
    if (::grantpt(m) != 0 || ::unlockpt(m) != 0 || ::ptsname_r(m, name, sizeof name) != 0) {
        // close() may change errno, which sys_error() reads.
        int er = errno;
        ::close(m);
        errno = er;
        throw sys_error("pty setup");
    }
    int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s < 0) {
        int er = errno;
        ::close(m);
        errno = er;
        throw sys_error("open pty slave");
    }
    // Raw from the start: no echo, no line editing, no CR/LF mapping.
    make_raw(s, 0);
    // A modem sees the host closing the line (its DTR drop) only when we do not hold it.
    if (e_->cfg.hold_slave && !e_->cfg.modem.enabled)
        e_->line.set_hold(s);
    else
        ::close(s);
    set_nonblock(m);
    e_->line.set_fd(m, true, true);
    e_->slave_path = name;
    e_->logf("pty %s", name);
}

// O_NONBLOCK belongs to the open file, so the caller's duplicates of fd become non-blocking too.
// Terminal settings are left alone.
void Simulator::attach_fd(int fd, bool take_ownership) {
    if (e_->line.has_fd()) throw std::logic_error("rksim: line already chosen");
    set_nonblock(fd);
    e_->line.set_fd(fd, take_ownership);
}

void Simulator::open_device(const std::string& path) {
    if (e_->line.has_fd()) throw std::logic_error("rksim: line already chosen");
    // O_NONBLOCK also keeps open() from waiting for carrier on a serial port.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw sys_error(("open " + path).c_str());
    make_raw(fd, e_->cfg.line.baud);
    e_->line.set_fd(fd, true);
    e_->logf("device %s", path.c_str());
}

const std::string& Simulator::slave_path() const { return e_->slave_path; }
void Simulator::start() { e_->start(); }
void Simulator::run() {
    if (!e_->line.has_fd()) throw std::logic_error("rksim: no line to serve");
    e_->running = true;
    e_->serve();
}
void Simulator::stop() { e_->stop(); }
bool Simulator::running() const { return e_->running; }
void Simulator::kill_link() { e_->request_kill(); }

Stats Simulator::stats() const {
    std::lock_guard<std::mutex> g(e_->mu);
    return e_->st;
}

// pred runs with mu held, so it must not call stats() or the other locking accessors. On timeout
// the result is what pred says then.
bool Simulator::wait_until(const std::function<bool(const Stats&)>& pred,
                           std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> g(e_->mu);
    return e_->cv.wait_for(g, timeout, [&] { return pred(e_->st); });
}

Bytes Simulator::last_request() const {
    std::lock_guard<std::mutex> g(e_->mu);
    return e_->last_request;
}
Bytes Simulator::last_answer() const {
    std::lock_guard<std::mutex> g(e_->mu);
    return e_->last_answer;
}
Bytes Simulator::received_file() const {
    std::lock_guard<std::mutex> g(e_->mu);
    return e_->file;
}
Bytes Simulator::completed_file() const {
    std::lock_guard<std::mutex> g(e_->mu);
    return e_->completed;
}
std::vector<std::string> Simulator::log() const {
    std::lock_guard<std::mutex> g(e_->mu);
    return {e_->logs.begin(), e_->logs.end()};
}
// Set when an exception ends serve(); a stop or a closed line leaves it empty.
std::string Simulator::error() const {
    std::lock_guard<std::mutex> g(e_->mu);
    return e_->err;
}

}  // namespace rksim
