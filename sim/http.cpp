// The HTTP instrument: a small HTTP/1.x server of its own on plain sockets, one thread per
// connection, with faults on demand.
#include "rksim/http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

namespace rksim {

namespace {

// Serves HTTP on plain sockets, makes chosen connections or answers fail in set ways, and counts
// what came of them. start() binds a listener, opens a wake pipe and runs the accept loop in a
// thread; that loop gives each accepted connection its own thread, which reads one request, takes
// an answer from cfg.answer or the default, and sends it with the delay, drip, stall or flood the
// answer asks for. stop() wakes the waiting threads through the pipe and joins them. Counters,
// recorded requests and the last upload share one mutex, through which wait_until() follows them;
// a second mutex covers the thread list.
std::vector<std::uint8_t> to_bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

// Names compare without regard to case and the first match wins when a header is repeated. A
// missing header and an empty one both give "", so has_header() is what tells them apart.
std::string HttpRequest::header(const std::string& name) const {
    for (auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return "";
}

bool HttpRequest::has_header(const std::string& name) const {
    for (auto& h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
    return false;
}

HttpAnswer HttpAnswer::text(const std::string& s, int status) { return bytes(to_bytes(s), status); }

HttpAnswer HttpAnswer::bytes(std::vector<std::uint8_t> b, int status) {
    HttpAnswer a;
    a.status = status;
    // Only these three codes have a phrase of their own; any other status goes out as "Error"
    // unless the caller sets reason afterwards.
    a.reason = status == 200 ? "OK" : status == 404 ? "Not Found" : status == 413 ? "Payload Too Large" : "Error";
    a.body = std::move(b);
    return a;
}

// The i >> 8 term keeps the pattern from repeating every 256 bytes, so a block that is lost or
// shifted by 256 shows up: byte 0 is 1, byte 1 is 8, but byte 256 is 14 (1792 + 13 + 1 = 1806, low
// eight bits).
std::uint8_t pattern_byte(std::size_t i) { return static_cast<std::uint8_t>((i * 7 + (i >> 8) * 13 + 1) & 0xFF); }

struct HttpInstrument::State {
    HttpConfig cfg;
    int listen_fd = -1;
    // A pipe that stop() writes one byte to. Nobody reads that byte, so the read end stays
    // readable and the one write wakes every thread polling it.
    int wake[2] = {-1, -1};
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    // Guards workers only; stats, requests and upload are under sm, which also goes with cv.
    std::mutex m;
    mutable std::mutex sm;
    mutable std::condition_variable cv;
    struct Worker {
        std::thread t;
        // Shared by the list entry and the thread's lambda, and set as the thread's last act, so a
        // join after seeing it true hardly waits.
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Worker> workers;
    HttpStats stats;
    std::vector<HttpRequest> requests;
    std::vector<std::uint8_t> upload;
    // Numbers run on across stop() and start(), so the close_first and reset_first faults are used
    // up once per instrument, not once per start.
    std::atomic<int> conn_no{0}, req_no{0};

    // Takes a pointer to the counter's member so that one function locks, adds and wakes
    // wait_until() for whichever counter it is given. The caller must not hold sm already.
    void bump(std::uint64_t HttpStats::*f, std::uint64_t n = 1) {
        std::lock_guard lk(sm);
        stats.*f += n;
        cv.notify_all();
    }
    // Waits until fd is ready for ev, the stop, or ms (-1: no limit). 1 ready, 0 time-out,
    // -1 stopping.
    int wait_fd(int fd, short ev, int ms) {
        pollfd p[2] = {{fd, ev, 0}, {wake[0], POLLIN, 0}};
        for (;;) {
            int r = poll(p, 2, ms);
            // An interrupted poll starts over with the full ms, so signals can stretch a wait.
            if (r < 0 && errno == EINTR) continue;
            // The stop is tested before time-out and readiness, so a connection with data always
            // pending still notices it.
            if (stopping || (p[1].revents & POLLIN)) return -1;
            if (r == 0) return 0;
            return 1;
        }
    }
    bool send_all(int fd, const std::uint8_t* p, std::size_t n) {
        while (n) {
            // The time-out applies to each wait, not to the whole buffer: a slow client that keeps
            // taking bytes is served to the end.
            if (wait_fd(fd, POLLOUT, cfg.read_timeout_ms) != 1) return false;
            // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it
            // SIGPIPE would by default end the whole process.
            ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
            if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (w <= 0) return false;
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }
    // Reads one request; false when the peer went, the stop came or it was malformed.
    bool read_request(int fd, HttpRequest& req, bool& too_big) {
        std::string buf;
        std::size_t end = std::string::npos;
        char tmp[4096];
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            // Checked before each read, so a head may pass the limit by up to one 4096-byte read
            // before it is refused.
            if (buf.size() > 65536) return false;
            if (wait_fd(fd, POLLIN, cfg.read_timeout_ms) != 1) return false;
            ssize_t r = ::recv(fd, tmp, sizeof tmp, 0);
            if (r <= 0) return false;
            buf.append(tmp, static_cast<std::size_t>(r));
        }
        req.head = buf.substr(0, end + 4);
        std::size_t le = req.head.find("\r\n");
        std::string line = req.head.substr(0, le);
        // For "POST /echo HTTP/1.1" a is 4 and b is 10, which gives the target substr(5, 5),
        // "/echo". With fewer than two spaces b is npos and the request is refused.
        std::size_t a = line.find(' '), b = a == std::string::npos ? a : line.find(' ', a + 1);
        if (b == std::string::npos) return false;
        req.method = line.substr(0, a);
        req.target = line.substr(a + 1, b - a - 1);
        req.version = line.substr(b + 1);
        std::size_t at = le + 2;
        // end is where the last header line's own CRLF starts, so each find below succeeds; after
        // the last line at becomes end + 2 and the loop stops. With no headers at all it starts
        // there.
        while (at < end) {
            std::size_t e = req.head.find("\r\n", at);
            std::string h = req.head.substr(at, e - at);
            at = e + 2;
            std::size_t c = h.find(':');
            // A line without a colon is skipped rather than failing the request.
            if (c == std::string::npos) continue;
            std::string v = h.substr(c + 1);
            v.erase(0, v.find_first_not_of(" \t"));
            req.headers.emplace_back(h.substr(0, c), v);
        }
        unsigned long long want = 0;
        // Without this header want stays 0 and the body is empty, whatever bytes follow the head.
        if (req.has_header("Content-Length")) want = std::strtoull(req.header("Content-Length").c_str(), nullptr, 10);
        too_big = want > cfg.max_body;
        std::string rest = buf.substr(end + 4);
        // An oversized body is left unread and req.body stays empty; serve() then answers 413. A
        // body of exactly max_body is still accepted.
        if (too_big) return true;
        req.body.assign(rest.begin(), rest.end());
        while (req.body.size() < want) {
            if (wait_fd(fd, POLLIN, cfg.read_timeout_ms) != 1) return false;
            ssize_t r = ::recv(fd, tmp, std::min<std::size_t>(sizeof tmp, want - req.body.size()), 0);
            if (r <= 0) return false;
            req.body.insert(req.body.end(), tmp, tmp + r);
        }
        // The reads of the head may have picked up bytes beyond the declared body. They are
        // dropped, since a connection carries one request.
        if (req.body.size() > want) req.body.resize(want);
        return true;
    }
    void reset(int fd) {
        // Lingering with a zero time makes close() send a reset instead of the orderly end.
        linger lg{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        ::close(fd);
    }
    void serve(int fd) {
        int no = conn_no++;
        bump(&HttpStats::connections);
        // With close_first = 2, connections 0 and 1 are closed here and number 2 is the first to
        // be read.
        if (no < cfg.close_first) {
            bump(&HttpStats::closed_unread);
            ::close(fd);
            return;
        }
        HttpRequest req;
        bool too_big = false;
        if (!read_request(fd, req, too_big)) {
            ::close(fd);
            return;
        }
        // Counted apart from connections: those closed unread or sending a malformed request use
        // up none of reset_first.
        int rno = req_no++;
        {
            // The count and the record change under one lock, so a waiter that sees requests reach
            // n also finds n entries in requests(). Requests about to be reset are recorded too.
            std::lock_guard lk(sm);
            stats.requests++;
            requests.push_back(req);
            cv.notify_all();
        }
        if (rno < cfg.reset_first) {
            bump(&HttpStats::resets_sent);
            reset(fd);
            return;
        }
        HttpAnswer ans;
        if (too_big) ans = HttpAnswer::text("too large\r\n", 413);
        else if (cfg.answer) ans = cfg.answer(req);
        else ans = http_default_answer(req);
        // Stored before the answer is sent, so a client that has read its OK can rely on
        // last_upload(). A custom cfg.answer turns this storing off.
        if (!too_big && req.method == "POST" && req.target == "/upload" && !cfg.answer) {
            std::lock_guard lk(sm);
            upload = req.body;
        }
        // A client that leaves during the delay (its end becomes readable) is not waited for.
        if (ans.delay_ms > 0 && wait_fd(fd, POLLIN, ans.delay_ms) != 0) {
            bump(&HttpStats::client_gone_early);
            ::close(fd);
            return;
        }
        // Waits a drip's pause; false when the client left or the stop came.
        const int pause_ms = ans.drip_ms > 0 ? ans.drip_ms : 500;
        // The client is expected to stay silent here: its end turning readable, by data or by a
        // close, counts as leaving.
        auto drip_pause = [&] { return wait_fd(fd, POLLIN, pause_ms) == 0; };
        bool ok = true;
        for (int i = 0; ok && i < ans.interim; ++i) {
            static const std::string processing = "HTTP/1.1 102 Processing\r\n\r\n";
            ok = send_all(fd, reinterpret_cast<const std::uint8_t*>(processing.data()), processing.size()) && drip_pause();
        }
        std::string head = "HTTP/1.0 " + std::to_string(ans.status) + " " + ans.reason + "\r\n";
        head += "Server: rksim\r\nConnection: close\r\n";
        if (ans.length == HttpAnswer::Length::Exact) head += "Content-Length: " + std::to_string(ans.body.size()) + "\r\n";
        if (ans.length == HttpAnswer::Length::Declared) head += "Content-Length: " + std::to_string(ans.declared) + "\r\n";
        for (auto& h : ans.extra_headers) head += h + "\r\n";
        head += "\r\n";
        std::size_t body_n = ans.body.size();
        // The head still declares the full body: with 10 bytes, Length::Exact and stall_after 3,
        // the client is told 10 and gets 3.
        if (ans.stall_after >= 0) body_n = std::min<std::size_t>(body_n, static_cast<std::size_t>(ans.stall_after));
        if (ans.drip_ms > 0) {
            // The head drips a line at a time, the body below a byte at a time, with no pause
            // after the last byte.
            for (std::size_t at = 0; ok && at < head.size();) {
                std::size_t e = std::min(head.find('\n', at) + 1, head.size());
                ok = send_all(fd, reinterpret_cast<const std::uint8_t*>(head.data()) + at, e - at) && drip_pause();
                at = e;
            }
            for (std::size_t i = 0; ok && i < body_n; ++i) {
                ok = send_all(fd, ans.body.data() + i, 1) && (i + 1 == body_n || drip_pause());
                if (ok) bump(&HttpStats::bytes_out, 1);
            }
        } else {
            if (ok) ok = send_all(fd, reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
            if (ok) ok = send_all(fd, ans.body.data(), body_n);
            if (ok) bump(&HttpStats::bytes_out, body_n);
        }
        if (ok && ans.stall_after >= 0) {
            // Silence until the client gives up.
            char c;
            // Bytes the client still sends are read and thrown away, so only its close, an error
            // or the stop ends the silence.
            while (wait_fd(fd, POLLIN, -1) == 1) {
                ssize_t r = ::recv(fd, &c, 1, 0);
                if (r <= 0) break;
            }
            bump(&HttpStats::client_gone_early);
            ::close(fd);
            return;
        }
        if (ok && ans.flood) {
            // Sent after the regular body and thus beyond any exact Content-Length, until a send
            // fails.
            std::vector<std::uint8_t> chunk(16384, 'F');
            while (send_all(fd, chunk.data(), chunk.size())) bump(&HttpStats::bytes_out, chunk.size());
            bump(&HttpStats::client_gone_early);
            ::close(fd);
            return;
        }
        if (!ok) {
            bump(&HttpStats::client_gone_early);
            ::close(fd);
            return;
        }
        bump(&HttpStats::answers);
        // Our side is done; watch how the client leaves: an orderly close or a reset.
        shutdown(fd, SHUT_WR);
        char tmp[4096];
        // Reading what is left also matters for a refused body: closing with unread data can reset
        // the connection before the client has read its 413. If end_wait_ms passes in silence,
        // neither a close nor a reset is counted.
        for (;;) {
            int w = wait_fd(fd, POLLIN, cfg.end_wait_ms);
            if (w != 1) break;
            ssize_t r = ::recv(fd, tmp, sizeof tmp, 0);
            if (r > 0) continue;
            if (r == 0) bump(&HttpStats::client_closes);
            else if (errno == ECONNRESET) bump(&HttpStats::client_resets);
            break;
        }
        ::close(fd);
    }
    void accept_loop() {
        for (;;) {
            if (wait_fd(listen_fd, POLLIN, -1) != 1) return;
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard lk(m);
            // Connections that ended are joined here, so a long run keeps no dead threads.
            for (auto it = workers.begin(); it != workers.end();) {
                if (*it->done) {
                    it->t.join();
                    it = workers.erase(it);
                } else {
                    ++it;
                }
            }
            auto done = std::make_shared<std::atomic<bool>>(false);
            workers.push_back({std::thread([this, fd, done] {
                                   serve(fd);
                                   *done = true;
                               }),
                               done});
        }
    }
};

// The method is tested first, so a GET gives 404 even for a known target.
HttpAnswer http_default_answer(const HttpRequest& r) {
    if (r.method != "POST") return HttpAnswer::text("not found\r\n", 404);
    if (r.target == "/measure") return HttpAnswer::text("+1.2345E+00\r\n");
    if (r.target == "/echo") return HttpAnswer::bytes(r.body);
    if (r.target == "/upload") return HttpAnswer::text("OK");
    if (r.target.compare(0, 6, "/size/") == 0) {
        std::size_t n = std::strtoull(r.target.c_str() + 6, nullptr, 10);
        if (n > (64u << 20)) return HttpAnswer::text("too large\r\n", 413);
        // Made once and copied: a benchmark's peer should not spend its time computing.
        static std::mutex m;
        // Shared by all connections and only ever grown: after /size/10, /size/4 copies the first
        // four bytes and computes nothing. The lock is needed because each connection runs in its
        // own thread.
        static std::vector<std::uint8_t> made;
        std::lock_guard lk(m);
        for (std::size_t i = made.size(); i < n; ++i) made.push_back(pattern_byte(i));
        return HttpAnswer::bytes(std::vector<std::uint8_t>(made.begin(), made.begin() + static_cast<long>(n)));
    }
    return HttpAnswer::text("not found\r\n", 404);
}

HttpInstrument::HttpInstrument(HttpConfig cfg) : s_(std::make_unique<State>()) { s_->cfg = std::move(cfg); }

HttpInstrument::~HttpInstrument() { stop(); }

namespace {

// Returns a listening socket, or -1 with the cause in err; err is untouched on success. It does
// not throw, so callers can go on to another address.
int bind_one(const std::string& addr, std::uint16_t port, int& err) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    int one = 1;
    // Allows the same address and port to be bound again while old connections are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) {
        ::close(fd);
        err = EINVAL;
        return -1;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
        err = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool HttpInstrument::can_bind(std::uint16_t port) {
    int err = 0;
    for (int i = 200; i < 254; ++i) {
        int fd = bind_one("127.13.1." + std::to_string(i), port, err);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        if (err != EADDRINUSE) return false;
    }
    return false;
}

void HttpInstrument::start() {
    auto& s = *s_;
    if (s.listen_fd >= 0) return;
    int err = EADDRINUSE;
    if (!s.cfg.address.empty()) {
        s.listen_fd = bind_one(s.cfg.address, s.cfg.port, err);
    } else {
        in_addr a{}, b{};
        if (inet_pton(AF_INET, s.cfg.first.c_str(), &a) != 1 || inet_pton(AF_INET, s.cfg.last.c_str(), &b) != 1)
            throw std::system_error(EINVAL, std::generic_category(), "rksim http: bad address range");
        for (std::uint32_t x = ntohl(a.s_addr); x <= ntohl(b.s_addr) && s.listen_fd < 0; ++x) {
            in_addr c{htonl(x)};
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &c, text, sizeof text);
            s.listen_fd = bind_one(text, s.cfg.port, err);
            // Kept so that address() reports the one found; a later start() then binds it again
            // instead of searching.
            if (s.listen_fd >= 0) s.cfg.address = text;
            else if (err != EADDRINUSE) break;
        }
    }
    if (s.listen_fd < 0)
        throw std::system_error(err, std::generic_category(),
                                "rksim http: cannot listen on " + (s.cfg.address.empty() ? s.cfg.first : s.cfg.address) +
                                    ":" + std::to_string(s.cfg.port));
    if (::pipe2(s.wake, O_CLOEXEC) != 0) {
        // Saved first because close() may change errno. The listener is undone so that start() can
        // be called again.
        int e = errno;
        ::close(s.listen_fd);
        s.listen_fd = -1;
        throw std::system_error(e, std::generic_category(), "rksim http: pipe");
    }
    // Must come before the thread starts: after an earlier stop() the flag is still true and the
    // accept loop would return at once.
    s.stopping = false;
    s.acceptor = std::thread([this] { s_->accept_loop(); });
}

void HttpInstrument::stop() {
    auto& s = *s_;
    if (s.listen_fd < 0) return;
    s.stopping = true;
    char c = 1;
    (void)!::write(s.wake[1], &c, 1);
    // The acceptor goes first, so no worker can be added after the list is taken. The pipe and
    // listener are closed only after all joins, as the threads still poll them.
    if (s.acceptor.joinable()) s.acceptor.join();
    std::list<State::Worker> ws;
    {
        std::lock_guard lk(s.m);
        ws.swap(s.workers);
    }
    for (auto& w : ws) w.t.join();
    ::close(s.listen_fd);
    ::close(s.wake[0]);
    ::close(s.wake[1]);
    s.listen_fd = s.wake[0] = s.wake[1] = -1;
}

const std::string& HttpInstrument::address() const { return s_->cfg.address; }
std::uint16_t HttpInstrument::port() const { return s_->cfg.port; }

HttpStats HttpInstrument::stats() const {
    std::lock_guard lk(s_->sm);
    return s_->stats;
}

std::vector<HttpRequest> HttpInstrument::requests() const {
    std::lock_guard lk(s_->sm);
    return s_->requests;
}

std::vector<std::uint8_t> HttpInstrument::last_upload() const {
    std::lock_guard lk(s_->sm);
    return s_->upload;
}

// The predicate runs with sm held, so it must not call stats(), requests() or last_upload(), which
// would lock it again. It is tested once before waiting, and at the time-out its last result is
// returned.
bool HttpInstrument::wait_until(const std::function<bool(const HttpStats&)>& pred,
                                std::chrono::milliseconds timeout) const {
    std::unique_lock lk(s_->sm);
    return s_->cv.wait_for(lk, timeout, [&] { return pred(s_->stats); });
}

}  // namespace rksim
