// The simulated-instrument backend: devices and transfers come from the instrument
// simulator over a byte stream (its wire is described with the simulator, rksim/usb.hpp).
#include <string.h>

#include <algorithm>
#include <chrono>

#include "internal.h"

namespace wdu {
namespace {

// Values on the wire: 1 to 3 arrive and are handled in readLoop, 10 to 13 are requests sent
// through call.
enum : BYTE { kAttach = 1, kDetach = 2, kReply = 3, kBulk = 10, kControl = 11, kString = 12, kReset = 13 };
enum : DWORD { kDone = 0, kStall = 1, kTimeout = 2, kNoDevice = 3, kBad = 4 };

// Beyond a request's own time-out the simulator gets this long before it counts as gone.
constexpr DWORD kGraceMs = 5000;
// Requests whose own call has no time-out: bounded as a USB stack bounds the control
// transfers behind them, so that an instrument that never answers cannot hold its caller.
constexpr DWORD kStringMs = 1000;
constexpr DWORD kResetMs = 5000;

DWORD get32(const BYTE *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (DWORD(p[3]) << 24); }
WORD get16(const BYTE *p) { return WORD(p[0] | (p[1] << 8)); }

DWORD mapStatus(DWORD s) {
    switch (s) {
    case kDone: return WD_STATUS_SUCCESS;
    case kStall: return WD_STALL;
    case kTimeout: return WD_TIME_OUT_EXPIRED;
    case kNoDevice: return WD_DEVICE_NOT_FOUND;
    default: return WD_INVALID_PARAMETER;
    }
}

// A requester waiting for its reply reads the link itself while no other thread does (it
// leads), and hands on the replies of others that it meets; so a reply wakes the thread
// that waits for it, and only that one. The background reader reads arrivals and removals
// while no requester does. It keeps off the link while requesters have read it lately:
// waiting on the link, it would wake at every reply. An arrival in that while is read by
// the next requester, or by the background reader once the link is quiet for kQuietMs.
class SimBackend : public Backend {
public:
    SimBackend(Session *s, std::string address) : session_(s), address_(std::move(address)) {}
    ~SimBackend() override { stop(); }

    DWORD start() override {
        link_ = Link::connect(address_);
        if (!link_) return WD_DEVICE_NOT_FOUND;
        in_.resize(kInStart);
        reader_ = std::thread([this] { readLoop(); });
        return WD_STATUS_SUCCESS;
    }

    void stop() override {
        if (!link_) return;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (stopping_) return;
            stopping_ = true;
            cv_.notify_all();
            bgCv_.notify_all();
        }
        link_->shutdown();
        if (reader_.joinable()) reader_.join();
        // A requester that leads sees the shutdown and lets go; the link stays until then.
        std::unique_lock<std::mutex> g(mu_);
        closed_ = true;
        cv_.notify_all();
        cv_.wait(g, [this] { return !reading_; });
    }

    DWORD stringDesc(DevId dev, BYTE index, WORD lang, Bytes &text) override {
        BYTE body[7];
        body[0] = index;
        put16(body + 1, lang);
        put32(body + 3, 255);
        Sink sink;
        sink.vec = &text;
        return call(kString, dev, body, sizeof body, nullptr, 0, kStringMs, &sink);
    }

    DWORD bulk(DevId dev, DWORD ep, bool read, void *buf, DWORD len, DWORD *done, DWORD timeout) override {
        BYTE body[9];
        body[0] = BYTE(ep);
        put32(body + 1, len);
        put32(body + 5, timeout);
        if (!read) {
            DWORD st = call(kBulk, dev, body, sizeof body, buf, len, timeout, nullptr);
            if (st == WD_STATUS_SUCCESS) *done = len;
            return st;
        }
        Sink sink;
        sink.buf = static_cast<BYTE *>(buf);
        sink.cap = len;
        DWORD st = call(kBulk, dev, body, sizeof body, nullptr, 0, timeout, &sink);
        if (sink.overflow) return WD_OVERFLOW;
        *done = sink.got;
        return st;
    }

    DWORD control(DevId dev, const BYTE setup[8], bool read, void *buf, DWORD len, DWORD *done,
                  DWORD timeout) override {
        BYTE body[12];
        memcpy(body, setup, 8);
        put32(body + 8, timeout);
        Sink sink;
        if (read) {
            sink.buf = static_cast<BYTE *>(buf);
            sink.cap = len;
            sink.clip = true;
        }
        DWORD st = call(kControl, dev, body, sizeof body, read ? nullptr : buf, read ? 0 : len, timeout, &sink);
        if (read) *done = sink.got;
        else if (st == WD_STATUS_SUCCESS) *done = len;
        return st;
    }

    DWORD resetPipe(DevId dev, DWORD ep) override {
        BYTE body[1] = {BYTE(ep)};
        return call(kReset, dev, body, sizeof body, nullptr, 0, kResetMs, nullptr);
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kInStart = 64 * 1024;  // the input buffer; grows for larger messages
    static constexpr DWORD kMaxMessage = 64u << 20;
    static constexpr int kQuietMs = 20;

    static void put16(BYTE *p, WORD v) {
        p[0] = BYTE(v);
        p[1] = BYTE(v >> 8);
    }
    static void put32(BYTE *p, DWORD v) {
        for (int i = 0; i < 4; ++i) p[i] = BYTE(v >> (8 * i));
    }

    // Where a reply's data goes: a vector, or a caller's buffer (clipped to it, or an
    // overflow when it does not fit).
    struct Sink {
        Bytes *vec = nullptr;
        BYTE *buf = nullptr;
        DWORD cap = 0;
        bool clip = false;
        DWORD got = 0;
        bool overflow = false;
    };
    struct Pending {
        DWORD req = 0;
        bool done = false;
        DWORD status = WD_DEVICE_NOT_FOUND;
        Sink *sink = nullptr;
    };
    enum ReadEnd { kGotOwn, kExpired, kEnded };

    DWORD call(BYTE type, DevId dev, const BYTE *body, size_t nbody, const void *data, size_t ndata,
               DWORD timeout, Sink *sink) {
        Pending p;
        p.sink = sink;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (closed_) return WD_DEVICE_NOT_FOUND;
            p.req = nextReq_++;
            pending_.push_back(&p);
        }
        Bytes msg(4 + 9 + nbody + ndata);
        put32(msg.data(), DWORD(9 + nbody + ndata));
        msg[4] = type;
        put32(&msg[5], p.req);
        put32(&msg[9], DWORD(dev));
        memcpy(&msg[13], body, nbody);
        if (ndata) memcpy(&msg[13 + nbody], data, ndata);
        bool sent;
        {
            // Sends in one piece, so that requests of several threads do not interleave.
            std::lock_guard<std::mutex> w(sendMu_);
            sent = link_->send(msg.data(), msg.size());
        }
        std::unique_lock<std::mutex> g(mu_);
        if (!sent) {
            drop(&p);
            return WD_DEVICE_NOT_FOUND;
        }
        const bool forever = timeout == 0 || timeout == INFINITE;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(DWORD64(timeout) + kGraceMs);
        const bool lead = link_->sharedWaits();
        if (!lead) {
            // The simulator answers most transfers within microseconds: a short spin spares
            // the sleep and wake-up that would cost more than the exchange.
            for (int i = 0; i < 200 && !p.done && !closed_; ++i) {
                g.unlock();
                std::this_thread::yield();
                g.lock();
            }
        }
        bool expired = false;
        while (!p.done && !closed_ && !expired) {
            if (lead && !reading_ && !stopping_) {
                reading_ = true;
                if (bgWaits_) {
                    bgWaits_ = false;
                    link_->kick();
                }
                g.unlock();
                ReadEnd end = readFor(&p, forever, deadline);
                g.lock();
                reading_ = false;
                lastLead_ = Clock::now();
                // A follower or the background reader takes over.
                cv_.notify_all();
                if (end == kExpired) expired = true;
            } else if (forever) {
                cv_.wait(g);
            } else {
                expired = cv_.wait_until(g, deadline) == std::cv_status::timeout;
            }
        }
        DWORD st = p.done ? p.status : closed_ ? DWORD(WD_DEVICE_NOT_FOUND) : DWORD(WD_TIME_OUT_EXPIRED);
        drop(&p);
        return st;
    }

    void drop(Pending *p) {
        for (auto it = pending_.begin(); it != pending_.end(); ++it)
            if (*it == p) {
                pending_.erase(it);
                return;
            }
    }

    // A requester that leads: reads until its own reply is in, its time is up, or the link
    // ends.
    ReadEnd readFor(Pending *own, bool forever, Clock::time_point deadline) {
        for (;;) {
            int ms = -1;
            if (!forever) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
                if (left <= 0) return kExpired;
                ms = int(std::min<long long>(left, 1 << 30));
            }
            bool gotOwn = false;
            if (!pull(own, &gotOwn, ms)) return ended();
            if (gotOwn) return kGotOwn;
        }
    }

    ReadEnd ended() {
        std::lock_guard<std::mutex> g(mu_);
        closed_ = true;
        cv_.notify_all();
        bgCv_.notify_all();
        return kEnded;
    }

    // Reads what the link has or brings within ms and handles every whole message; false
    // when the link ended or spoke nonsense. Only the thread that reads (reading_) calls it.
    bool pull(Pending *own, bool *gotOwn, int ms) {
        if (inHead_ == inTail_) {
            inHead_ = inTail_ = 0;
            if (in_.size() > kInStart) {
                in_.resize(kInStart);
                in_.shrink_to_fit();
            }
        }
        // Room for the message begun (its length is known good) or for a good piece more.
        size_t have = inTail_ - inHead_, need = have + 4096;
        if (have >= 4) need = std::max<size_t>(need, 4 + size_t(get32(&in_[inHead_])));
        if (in_.size() - inHead_ < need) {
            memmove(in_.data(), in_.data() + inHead_, have);
            inHead_ = 0;
            inTail_ = have;
            if (in_.size() < need) in_.resize(need);
        }
        long n = link_->recvSome(in_.data() + inTail_, in_.size() - inTail_, ms);
        if (n == -1) return true;  // nothing came (in time)
        if (n <= 0) return false;
        inTail_ += size_t(n);
        while (inTail_ - inHead_ >= 4) {
            DWORD len = get32(&in_[inHead_]);
            if (len == 0 || len > kMaxMessage) return false;
            if (inTail_ - inHead_ < 4 + size_t(len)) break;
            const BYTE *m = &in_[inHead_ + 4];
            inHead_ += 4 + size_t(len);
            handle(m, len, own, gotOwn);
        }
        return true;
    }

    void handle(const BYTE *m, size_t len, Pending *own, bool *gotOwn) {
        const BYTE *p = m + 1;
        size_t n = len - 1;
        if (m[0] == kAttach && n >= 6) {
            DWORD dev = get32(p);
            WORD dn = get16(p + 4);
            if (6 + size_t(dn) + 2 > n) return;
            Bytes dd(p + 6, p + 6 + dn);
            WORD cn = get16(p + 6 + dn);
            if (8 + size_t(dn) + cn > n) return;
            Bytes cd(p + 8 + dn, p + 8 + dn + cn);
            session_->reportAttach(dev, dd, cd);
        } else if (m[0] == kDetach && n >= 4) {
            session_->reportDetach(get32(p));
        } else if (m[0] == kReply && n >= 12) {
            DWORD req = get32(p), status = get32(p + 4), dn = get32(p + 8);
            if (12 + size_t(dn) > n) return;
            std::lock_guard<std::mutex> g(mu_);
            Pending *to = nullptr;
            for (Pending *q : pending_)
                if (q->req == req) to = q;
            if (!to) return;  // its caller gave up
            to->done = true;
            to->status = mapStatus(status);
            if (Sink *s = to->sink) {
                const BYTE *d = p + 12;
                if (s->vec) {
                    s->vec->assign(d, d + dn);
                } else if (s->buf) {
                    if (dn > s->cap && !s->clip) {
                        s->overflow = true;
                    } else {
                        s->got = std::min(dn, s->cap);
                        if (s->got) memcpy(s->buf, d, s->got);
                    }
                }
            }
            if (to == own) *gotOwn = true;
            else cv_.notify_all();
        }
    }

    // The background reader: reads while no requester does, until the link ends or stops.
    void readLoop() {
        const bool shared = link_->sharedWaits();
        std::unique_lock<std::mutex> g(mu_);
        for (;;) {
            while (shared && !closed_ && !stopping_ &&
                   (reading_ || Clock::now() < lastLead_ + std::chrono::milliseconds(kQuietMs)))
                bgCv_.wait_for(g, std::chrono::milliseconds(kQuietMs));
            if (closed_ || stopping_) break;
            bgWaits_ = true;
            g.unlock();
            int w = link_->waitInput();
            g.lock();
            if (w < 0 || closed_ || stopping_) break;
            if (!bgWaits_) {
                link_->clearKick();  // a requester reads now
                continue;
            }
            bgWaits_ = false;
            reading_ = true;
            g.unlock();
            bool gotOwn = false;
            bool ok = pull(nullptr, &gotOwn, shared ? 0 : -1);
            g.lock();
            reading_ = false;
            cv_.notify_all();
            if (!ok) break;
        }
        closed_ = true;
        cv_.notify_all();
    }

    Session *session_;
    std::string address_;
    std::unique_ptr<Link> link_;
    std::thread reader_;
    std::mutex mu_, sendMu_;
    std::condition_variable cv_;    // requesters: a reply, the link's end, the reader's role free
    std::condition_variable bgCv_;  // the background reader: stop, the link's end
    std::vector<Pending *> pending_;  // the requests whose callers wait, on their stacks
    DWORD nextReq_ = 1;
    bool closed_ = false, stopping_ = false;
    bool reading_ = false;  // a thread reads the link (in_ is its)
    bool bgWaits_ = false;  // the background reader waits on the link
    Clock::time_point lastLead_{};
    Bytes in_;
    size_t inHead_ = 0, inTail_ = 0;
};

}  // namespace

// Only builds the object; the connection is made in start.
std::unique_ptr<Backend> makeSimBackend(Session *s, const std::string &address) {
    return std::make_unique<SimBackend>(s, address);
}

}  // namespace wdu
