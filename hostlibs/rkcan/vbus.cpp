// The virtual bus: each participant holds one UDP port of 127.0.0.1 out of kVirtualSlots
// consecutive ones (its slot) and sends every frame as a datagram to the others.
#include <cstring>
#include <deque>
#include <vector>

#include "bus.h"
#include "rkuiext.h"
#include "udp.h"
#include "vbus_wire.h"

namespace rkcan {

namespace {

// Datagrams read by one pump; rounds of it that drop what waits before a request.
constexpr int kPumpMax = 256;
constexpr int kDrainRounds = 64;

class VirtualBus : public Bus {
public:
    explicit VirtualBus(unsigned short first) : first_(first) {}
    ~VirtualBus() override {
        if (slot_ >= 0) Broadcast(kVbBye, nullptr, true);
    }

    bool Join() {
        for (int i = 0; i < kVirtualSlots; i++) {
            if (udp_.Bind(static_cast<unsigned short>(first_ + i))) {
                slot_ = i;
                Broadcast(kVbHello, nullptr, true);
                return true;
            }
        }
        return false;
    }

    // Sends only: what came meanwhile (a hello to answer, the peer's next flow control) is read
    // by the next Receive or Drain, which every transfer reaches before it waits.
    bool Send(const Frame &f) override {
        return Broadcast(kVbFrame, &f, !VbToKnownPeersOnly(f));
    }

    // One system call per peer for the whole block where the system has it.
    bool SendBlock(const Frame *f, std::size_t n) override {
        if (n == 0) return true;
        const bool known = VbToKnownPeersOnly(f[0]);
        for (std::size_t i = 1; i < n; i++)
            if (VbToKnownPeersOnly(f[i]) != known) return Bus::SendBlock(f, n);
        block_.resize(n * kVbSize);
        for (std::size_t i = 0; i < n; i++) VbEncode(kVbFrame, &f[i], block_.data() + i * kVbSize);
        bool ok = true;
        for (int i = 0; i < kVirtualSlots; i++) {
            if (i == slot_ || (known && !peers_[i])) continue;
            // As in Broadcast: a slot nobody holds swallows the datagrams.
            if (!udp_.SendEach(static_cast<unsigned short>(first_ + i), block_.data(), kVbSize, n) && peers_[i])
                ok = false;
        }
        return ok;
    }

    // Ends at ms whatever else comes: announcements, which carry no frame, can arrive without
    // end from a participant that floods the bus.
    int Receive(Frame &f, DWORD ms) override {
        DWORD start = 0;
        for (bool first = true;; first = false) {
            if (!queue_.empty()) {
                f = queue_.front();
                queue_.pop_front();
                return 1;
            }
            // The clock only when there is something to wait for.
            if (first) start = GetTickCount();
            DWORD spent = first ? 0 : GetTickCount() - start;
            if (ms != INFINITE && spent >= ms) {
                // What is waiting already still counts.
                if (Pump(0) < 0) return -1;
                if (queue_.empty()) return 0;
                continue;
            }
            if (Pump(ms == INFINITE ? INFINITE : ms - spent) < 0) return -1;
        }
    }

    void Drain() override {
        // At most what a full socket buffer holds: a flood does not hold the next request up.
        for (int i = 0; i < kDrainRounds && Pump(0) > 0; i++) {}
        queue_.clear();
    }

    void ApplyBitRate(DWORD bitRate) override {
        RkDebugOut("rkcan: %s: bit rate %lu noted; the virtual bus has no bit timing\n",
                   Name().c_str(), bitRate);
    }

    std::string Name() const override {
        return "virtual bus " + std::to_string(first_) + " slot " + std::to_string(slot_);
    }

private:
    // Reads what came within ms, then what is waiting, about kPumpMax datagrams at most:
    // frames into the queue, announcements into the peer set. It returns once a read has
    // queued a frame. Datagrams read, 0 when none, -1 on failure.
    int Pump(DWORD ms) {
        int count = 0;
        const size_t queued = queue_.size();
        for (;;) {
            if (count >= kPumpMax || queue_.size() > queued) return count;
            int got = udp_.ReceiveMany(in_, inLen_, inFrom_, kReadMax, count ? 0 : ms);
            if (got < 0) return count ? count : -1;
            if (got == 0) return count;
            count += got;
            for (int i = 0; i < got; i++) Take(in_[i], inLen_[i], inFrom_[i]);
        }
    }

    // One datagram: a frame into the queue, an announcement into the peer set.
    void Take(const unsigned char *buf, int n, unsigned short from) {
        int peer = int(from) - int(first_);
        if (peer < 0 || peer >= kVirtualSlots || peer == slot_) return;
        VbDatagram d;
        if (!VbDecode(buf, size_t(n), d)) return;  // not one of ours
        switch (d.kind) {
        case kVbHello:
            peers_[peer] = true;
            SendOne(peer, kVbWelcome, nullptr);
            break;
        case kVbWelcome:
            peers_[peer] = true;
            break;
        case kVbBye:
            peers_[peer] = false;
            break;
        case kVbFrame:
            peers_[peer] = true;
            queue_.push_back(d.frame);
            break;
        }
    }

    bool SendOne(int peer, unsigned char kind, const Frame *f) {
        unsigned char buf[kVbSize];
        VbEncode(kind, f, buf);
        return udp_.SendTo(static_cast<unsigned short>(first_ + peer), buf, sizeof buf);
    }

    // Every slot, or only the participants heard from (see VbToKnownPeersOnly).
    bool Broadcast(unsigned char kind, const Frame *f, bool allSlots) {
        bool ok = true;
        for (int i = 0; i < kVirtualSlots; i++) {
            if (i == slot_ || (!allSlots && !peers_[i])) continue;
            // A slot nobody holds swallows the datagram; only a local failure counts.
            if (!SendOne(i, kind, f) && peers_[i]) ok = false;
        }
        return ok;
    }

    unsigned short first_;
    int slot_ = -1;
    Udp udp_;
    bool peers_[kVirtualSlots] = {};
    std::deque<Frame> queue_;
    std::vector<unsigned char> block_;  // the datagrams of SendBlock
    // What one read of Pump takes in.
    static constexpr int kReadMax = 32;
    unsigned char in_[kReadMax][Udp::kDatagramCap];
    int inLen_[kReadMax];
    unsigned short inFrom_[kReadMax];
};

}  // namespace

std::unique_ptr<Bus> OpenVirtualBus(unsigned short firstPort) {
    if (firstPort == 0 || int(firstPort) + kVirtualSlots > 65536) return nullptr;
    auto bus = std::make_unique<VirtualBus>(firstPort);
    if (!bus->Join()) {
        RkDebugOut("rkcan: virtual bus %u: all %d slots are taken\n", unsigned(firstPort), kVirtualSlots);
        return nullptr;
    }
    return bus;
}

}  // namespace rkcan
