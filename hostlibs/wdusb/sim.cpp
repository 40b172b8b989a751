// The simulated-instrument backend: devices and transfers come from the instrument
// simulator over a byte stream (its wire is described with the simulator, rksim/usb.hpp).
#include <string.h>

#include <chrono>
#include <map>

#include "internal.h"

namespace wdu {
namespace {

enum : BYTE { kAttach = 1, kDetach = 2, kReply = 3, kBulk = 10, kControl = 11, kString = 12, kReset = 13 };
enum : DWORD { kDone = 0, kStall = 1, kTimeout = 2, kNoDevice = 3, kBad = 4 };

// Beyond a request's own time-out the simulator gets this long before it counts as gone.
constexpr DWORD kGraceMs = 5000;
// Requests whose own call has no time-out: bounded as a USB stack bounds the control
// transfers behind them, so that an instrument that never answers cannot hold its caller.
constexpr DWORD kStringMs = 1000;
constexpr DWORD kResetMs = 5000;

void put16(Bytes &b, WORD v) {
    b.push_back(BYTE(v));
    b.push_back(BYTE(v >> 8));
}
void put32(Bytes &b, DWORD v) {
    for (int i = 0; i < 4; ++i) b.push_back(BYTE(v >> (8 * i)));
}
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

class SimBackend : public Backend {
public:
    SimBackend(Session *s, std::string address) : session_(s), address_(std::move(address)) {}
    ~SimBackend() override { stop(); }

    DWORD start() override {
        link_ = Link::connect(address_);
        if (!link_) return WD_DEVICE_NOT_FOUND;
        reader_ = std::thread([this] { readLoop(); });
        return WD_STATUS_SUCCESS;
    }

    void stop() override {
        if (!link_) return;
        link_->shutdown();
        if (reader_.joinable()) reader_.join();
        link_.reset();
    }

    DWORD stringDesc(DevId dev, BYTE index, WORD lang, Bytes &text) override {
        Bytes body;
        body.push_back(index);
        put16(body, lang);
        put32(body, 255);
        return call(kString, dev, body, kStringMs, &text);
    }

    DWORD bulk(DevId dev, DWORD ep, bool read, void *buf, DWORD len, DWORD *done, DWORD timeout) override {
        Bytes body;
        body.push_back(BYTE(ep));
        put32(body, len);
        put32(body, timeout);
        if (!read) body.insert(body.end(), static_cast<BYTE *>(buf), static_cast<BYTE *>(buf) + len);
        Bytes data;
        DWORD st = call(kBulk, dev, body, timeout, read ? &data : nullptr);
        if (read) {
            if (data.size() > len) return WD_OVERFLOW;
            if (!data.empty()) memcpy(buf, data.data(), data.size());
            *done = DWORD(data.size());
        } else if (st == WD_STATUS_SUCCESS) {
            *done = len;
        }
        return st;
    }

    DWORD control(DevId dev, const BYTE setup[8], bool read, void *buf, DWORD len, DWORD *done,
                  DWORD timeout) override {
        Bytes body(setup, setup + 8);
        put32(body, timeout);
        if (!read && len) body.insert(body.end(), static_cast<BYTE *>(buf), static_cast<BYTE *>(buf) + len);
        Bytes data;
        DWORD st = call(kControl, dev, body, timeout, &data);
        if (read) {
            size_t n = std::min<size_t>(data.size(), len);
            if (n) memcpy(buf, data.data(), n);
            *done = DWORD(n);
        } else if (st == WD_STATUS_SUCCESS) {
            *done = len;
        }
        return st;
    }

    DWORD resetPipe(DevId dev, DWORD ep) override {
        Bytes body;
        body.push_back(BYTE(ep));
        return call(kReset, dev, body, kResetMs, nullptr);
    }

private:
    struct Pending {
        bool done = false;
        DWORD status = WD_DEVICE_NOT_FOUND;
        Bytes data;
    };

    DWORD call(BYTE type, DevId dev, const Bytes &rest, DWORD timeout, Bytes *data) {
        std::unique_lock<std::mutex> g(mu_);
        if (closed_) return WD_DEVICE_NOT_FOUND;
        DWORD req = nextReq_++;
        auto &p = pending_[req];
        Bytes msg;
        put32(msg, DWORD(1 + 8 + rest.size()));
        msg.push_back(type);
        put32(msg, req);
        put32(msg, DWORD(dev));
        msg.insert(msg.end(), rest.begin(), rest.end());
        g.unlock();
        bool sent;
        {
            // Sends in one piece, so that requests of several threads do not interleave.
            std::lock_guard<std::mutex> w(sendMu_);
            sent = link_->send(msg.data(), msg.size());
        }
        g.lock();
        if (!sent) {
            pending_.erase(req);
            return WD_DEVICE_NOT_FOUND;
        }
        auto ready = [&] { return p.done || closed_; };
        // The simulator answers most transfers within microseconds: a short spin spares the
        // sleep and wake-up that would cost more than the exchange.
        for (int i = 0; i < 200 && !ready(); ++i) {
            g.unlock();
            std::this_thread::yield();
            g.lock();
        }
        if (timeout == 0 || timeout == INFINITE) cv_.wait(g, ready);
        else cv_.wait_for(g, std::chrono::milliseconds(DWORD64(timeout) + kGraceMs), ready);
        DWORD st = p.done ? p.status : closed_ ? DWORD(WD_DEVICE_NOT_FOUND) : DWORD(WD_TIME_OUT_EXPIRED);
        if (data) *data = std::move(p.data);
        pending_.erase(req);
        return st;
    }

    void readLoop() {
        for (;;) {
            BYTE lenb[4];
            if (!link_->recvAll(lenb, 4)) break;
            DWORD len = get32(lenb);
            if (len == 0 || len > (64u << 20)) break;
            Bytes m(len);
            if (!link_->recvAll(m.data(), len)) break;
            const BYTE *p = m.data() + 1;
            size_t n = len - 1;
            if (m[0] == kAttach && n >= 6) {
                DWORD dev = get32(p);
                WORD dn = get16(p + 4);
                if (6 + size_t(dn) + 2 > n) continue;
                Bytes dd(p + 6, p + 6 + dn);
                WORD cn = get16(p + 6 + dn);
                if (8 + size_t(dn) + cn > n) continue;
                Bytes cd(p + 8 + dn, p + 8 + dn + cn);
                session_->reportAttach(dev, dd, cd);
            } else if (m[0] == kDetach && n >= 4) {
                session_->reportDetach(get32(p));
            } else if (m[0] == kReply && n >= 12) {
                DWORD req = get32(p), status = get32(p + 4), dn = get32(p + 8);
                if (12 + size_t(dn) > n) continue;
                std::lock_guard<std::mutex> g(mu_);
                auto it = pending_.find(req);
                if (it == pending_.end()) continue;  // its caller gave up
                it->second.done = true;
                it->second.status = mapStatus(status);
                it->second.data.assign(p + 12, p + 12 + dn);
                cv_.notify_all();
            }
        }
        std::lock_guard<std::mutex> g(mu_);
        closed_ = true;
        cv_.notify_all();
    }

    Session *session_;
    std::string address_;
    std::unique_ptr<Link> link_;
    std::thread reader_;
    std::mutex mu_, sendMu_;
    std::condition_variable cv_;
    std::map<DWORD, Pending> pending_;
    DWORD nextReq_ = 1;
    bool closed_ = false;
};

}  // namespace

std::unique_ptr<Backend> makeSimBackend(Session *s, const std::string &address) {
    return std::make_unique<SimBackend>(s, address);
}

}  // namespace wdu
