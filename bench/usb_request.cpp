// USB instrument requests per second through the library and the driver library against the
// simulated instrument, next to the same transfers made directly on the simulator's socket
// in the same run, in alternated rounds; and the cost of the driver session's start, which
// holding the port lock keeps out of repeated requests. With strace installed, the system
// calls per request of both sides too.
//   bench_usb_request [SECONDS]           SECONDS per request figure (default 4)
//   bench_usb_request --count lib|raw BYTES REQUESTS   (the counting pass runs this)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <rkcom.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench.h"
#include "rksim/usb.hpp"

using namespace rkbench;

namespace {

// The simulator's wire spoken directly: what a driver library with no overhead would send.
class RawBus {
public:
    // Connects over loopback and then blocks until the bus sends its first message, so the object
    // is usable for transfers as soon as it exists. An instrument must therefore be attached to
    // the bus; a first message of any other kind throws.
    explicit RawBus(unsigned port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) throw std::runtime_error("connect");
        // Each transfer is a small frame followed by a wait for its reply, so frames must leave at
        // once and not be held back to be merged with later data.
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The instrument's arrival names it.
        std::vector<uint8_t> m = next();
        // Byte 0 is the message type; the four bytes after it are the device number that each
        // later transfer has to carry.
        if (m.empty() || m[0] != 1) throw std::runtime_error("no instrument");
        dev_ = get32(&m[1]);
    }
    ~RawBus() { close(fd_); }

    // One bulk transfer; false when it failed. IN data into `in`.
    bool bulk(uint8_t ep, const uint8_t *out, uint32_t len, std::vector<uint8_t> *in) {
        std::vector<uint8_t> b;
        // The length counts the type byte, 17 bytes of fixed fields (4 + 4 + 1 + 4 + 4) and any
        // OUT data, but not itself. An 8-byte OUT transfer gives 26, so 30 bytes go on the socket;
        // an IN transfer gives 18 whatever `len` asks for.
        put32(b, 1 + 17 + (out ? len : 0));
        b.push_back(10);
        put32(b, ++req_);
        put32(b, dev_);
        b.push_back(ep);
        put32(b, len);
        put32(b, 2000);
        if (out) b.insert(b.end(), out, out + len);
        if (send(fd_, b.data(), b.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(b.size())) return false;
        for (;;) {
            std::vector<uint8_t> m = next();
            if (m.empty()) return false;
            // Messages of other types may come in between and are dropped. The first one of type 3
            // is taken as this transfer's reply without comparing request numbers, which holds
            // only while one transfer is outstanding at a time.
            if (m[0] != 3) continue;
            // A reply has a 13-byte head with the status at offset 5, zero for success; whatever
            // follows the head is the IN data.
            if (get32(&m[5]) != 0) return false;
            if (in) in->assign(m.begin() + 13, m.end());
            return true;
        }
    }

    // A request and its answer by the transfer header protocol, as the transport makes it.
    bool request(const std::vector<uint8_t> &req, std::vector<uint8_t> &answer, uint32_t cap) {
        std::vector<uint8_t> chunk;
        uint8_t h[8] = {};
        // A negative count announces a request of that many bytes, a positive one asks for an
        // answer of up to that many. For 16 bytes the header starts F0 FF FF FF on a little-endian
        // host.
        int32_t n = -static_cast<int32_t>(req.size());
        memcpy(h, &n, 4);
        if (!bulk(0x02, h, 8, nullptr) || !bulk(0x81, nullptr, 8, &chunk) || chunk.size() < 4) return false;
        // The instrument replies to each header with the chunk size for that direction. With 512,
        // a 4096-byte request goes out as eight transfers.
        uint32_t cs = get32(chunk.data());
        for (size_t off = 0; off < req.size(); off += cs)
            if (!bulk(0x02, req.data() + off, static_cast<uint32_t>(std::min<size_t>(cs, req.size() - off)), nullptr))
                return false;
        n = static_cast<int32_t>(cap);
        memcpy(h, &n, 4);
        if (!bulk(0x02, h, 8, nullptr) || !bulk(0x81, nullptr, 8, &chunk) || chunk.size() < 4) return false;
        cs = get32(chunk.data());
        answer.clear();
        std::vector<uint8_t> piece;
        while (answer.size() < cap) {
            uint32_t want = static_cast<uint32_t>(std::min<size_t>(cs, cap - answer.size()));
            if (!bulk(0x81, nullptr, want, &piece)) return false;
            answer.insert(answer.end(), piece.begin(), piece.end());
            // A piece shorter than asked for ends the answer. With a cap of 4160 and chunks of
            // 512, a 4096-byte answer fills eight reads, and the ninth, for the remaining 64
            // bytes, comes back short.
            if (piece.size() < want) break;
        }
        return true;
    }

private:
    static uint32_t get32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
    static void put32(std::vector<uint8_t> &b, uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    // The next message, read as a buffer fills: one receive call per message when it came
    // whole, as a reader that knows the wire would read.
    std::vector<uint8_t> next() {
        for (;;) {
            size_t have = tail_ - head_;
            if (have >= 4) {
                size_t len = get32(&buf_[head_]);
                if (len == 0) return {};
                if (have >= 4 + len) {
                    std::vector<uint8_t> m(buf_.begin() + head_ + 4, buf_.begin() + head_ + 4 + len);
                    head_ += 4 + len;
                    return m;
                }
                if (buf_.size() < 4 + len + 4096) buf_.resize(4 + len + 4096);
            }
            memmove(buf_.data(), buf_.data() + head_, have);
            head_ = 0;
            tail_ = have;
            ssize_t r = recv(fd_, buf_.data() + tail_, buf_.size() - tail_, 0);
            if (r <= 0) return {};
            tail_ += static_cast<size_t>(r);
        }
    }
    std::vector<uint8_t> buf_ = std::vector<uint8_t>(65536);
    size_t head_ = 0, tail_ = 0;
    int fd_ = -1;
    uint32_t dev_ = 0, req_ = 0;
};

// The simulated instrument, the library's USB port and the direct link, with one request of
// each side.
struct Requests {
    rksim::UsbBus bus;
    std::string dir;
    HWND h = nullptr;
    std::unique_ptr<RawBus> raw;
    std::vector<uint8_t> req, ans, got;

    Requests() {
        if (!bus.start()) throw std::runtime_error("cannot start the simulated instrument");
        rksim::UsbInstrumentConfig cfg;
        cfg.serial = "4711";
        cfg.chunk = 512;
        bus.attach(cfg);
        setenv("RKCOM_USBSIM", bus.address().c_str(), 1);
        char d[] = "/tmp/rkcom-bench-XXXXXX";
        if (!mkdtemp(d)) throw std::runtime_error("mkdtemp");
        dir = d;
        setenv("RKCOM_MUTEX_DIR", (dir + "/mutex").c_str(), 1);
        h = CreateCommServerWindow(nullptr, nullptr);
        RkComSettings s;
        s.dwSize = 16;
        s.wPhysComm = RKPHYS_JUSB;
        s.wDataBits = s.wStopBits = 0;
        if (InitComm(h, &s, 1) != 1) throw std::runtime_error("cannot open the USB port");
        raw = std::make_unique<RawBus>(bus.port());
    }
    ~Requests() {
        DestroyWindow(h);
        std::string rm = "rm -rf '" + dir + "'";
        if (system(rm.c_str()) != 0) {
        }
    }
    void size(size_t n) {
        req.resize(n);
        for (size_t i = 0; i < req.size(); ++i) req[i] = static_cast<uint8_t>(i * 7 + 1);
        ans.assign(n + 64, 0);
    }
    bool lib() {
        return RkSimpleDataGet2(h, 0, req.data(), static_cast<DWORD>(req.size()), ans.data(),
                                static_cast<DWORD>(ans.size()), 2000, nullptr, 0) == static_cast<LONG>(req.size());
    }
    bool ref() { return raw->request(req, got, static_cast<uint32_t>(ans.size())) && got.size() == req.size(); }
};

// The counting pass: exactly n requests of one side and size (setting up included; the caller
// divides the difference of two counts).
int countMode(const std::string &mode, size_t size, long n) {
    Requests q;
    q.size(size);
    RkEnterComSection(q.h);
    bool ok = true;
    for (long i = 0; ok && i < n; ++i) ok = mode == "lib" ? q.lib() : q.ref();
    RkLeaveComSection(q.h);
    return ok ? 0 : 1;
}

void countCallsPerRequest(const char *self, size_t size) {
    printCallsPerExchange(self, "request", "the simulator's included", "lib", "rkcom", "raw", "direct",
                          std::to_string(size), 100);
}

}  // namespace

int main(int argc, char **argv) {
    try {
        if (argc == 5 && std::string(argv[1]) == "--count")
            return countMode(argv[2], static_cast<size_t>(atol(argv[3])), atol(argv[4]));
        double secs = argc > 1 ? atof(argv[1]) : 4.0;
        if (secs <= 0) secs = 4.0;
        Requests q;
        HWND h = q.h;
        struct Case {
            const char *what;
            size_t size;
        } cases[] = {{"USB request 16 B, answer 16 B", 16}, {"USB request 4 KiB, answer 4 KiB", 4096}};
        for (const Case &c : cases) {
            q.size(c.size);
            auto lib = [&] { return q.lib(); };
            auto ref = [&] { return q.ref(); };
            RkEnterComSection(h);  // one driver session for all the requests
            ratePerSecond(0.2, lib);  // warm-up
            ratePerSecond(0.2, ref);
            // Rounds of each side in turn, so that a change of the machine's load meets both.
            auto [l, r] = alternateSides(secs, 8, lib, ref);
            RkLeaveComSection(h);
            printRatio(c.what, l.rate(), r.rate(), "/s   ", 0.95);
            printf("    context switches per request (the simulator's included): rkcom %.1f, direct %.1f\n",
                   l.switchesPer(), r.switchesPer());
            fflush(stdout);
            countCallsPerRequest(argv[0], c.size);
        }

        // Without the port lock held, every request starts and ends the driver session.
        std::vector<uint8_t> req(16, 'x'), ans(64);
        long n = 0;
        double unheld = ratePerSecond(1.0, [&] {
            return RkSimpleDataGet2(h, 0, req.data(), 16, ans.data(), 64, 2000, nullptr, 0) == 16;
        }, &n);
        RkEnterComSection(h);
        double held = ratePerSecond(1.0, [&] {
            return RkSimpleDataGet2(h, 0, req.data(), 16, ans.data(), 64, 2000, nullptr, 0) == 16;
        });
        RkLeaveComSection(h);
        printf("%-34s %.1f ms per request without the port lock held, %.3f ms with it (session start kept out)\n",
               "USB session start", 1000.0 / unheld, 1000.0 / held);
        printRatio("USB held lock vs session per request", held, unheld, "/s   ", 10.0);
    } catch (const std::exception &e) {
        fprintf(stderr, "bench_usb_request: %s\n", e.what());
        return 1;
    }
    return 0;
}
