// CAN clients on the virtual bus. One UDP socket on a bus slot serves every configured
// client id; one thread runs all their transfers as small state machines.
#include "rksim/can.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace rksim {

namespace {

using Clock = std::chrono::steady_clock;

// Each slot is one UDP port on loopback, counted up from bus_port, so a participant's slot is also
// its address.
constexpr int kSlots = 32;
// Datagram kinds of the virtual bus.
constexpr std::uint8_t kFrame = 1, kHello = 2, kWelcome = 3, kBye = 4;
// Identifiers.
constexpr unsigned kTimeStamp = 0x080, kEnumQuery = 0x0F0, kEnumAnswer = 0x100, kToClient = 0x600,
                   kFromClient = 0x700;

struct CanFrame {
    unsigned id = 0;
    std::uint8_t len = 0;
    std::uint8_t d[8] = {};
};

// The top byte is widened to unsigned before the shift, since a value of 0x80 or more would
// otherwise reach the sign bit of an int. Bytes 78 56 34 12 give 0x12345678.
std::uint32_t le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }

}  // namespace

struct CanSimulator::Impl {
    int fd = -1;
    int slot = -1;
    std::uint16_t first = 0;
    // Slots heard from and not yet gone with a bye. The bus thread alone reads and writes this, so
    // it takes no lock.
    bool peers[kSlots] = {};
    mutable std::mutex mu;  // objects, faults, trigger
    std::map<std::tuple<std::uint8_t, std::uint16_t, std::uint8_t>, CanBytes> objects;
    std::optional<std::pair<std::uint32_t, std::uint16_t>> trigger;
    CanFaults faults;
    // Also guarded by mu, because set_faults resets both while the bus thread is counting.
    long long tx_count = 0, rx_count = 0;
    // Needs no lock: the bus thread changes it while running, start() before that thread exists,
    // and stop() reads it after the join.
    bool left = false;

    // One client's transfers: the request it is taking in, the answer it is giving out.
    struct Session {
        bool rx = false;
        CanBytes in;
        // Total length announced by the first frame; the request is complete once in.size()
        // reaches it.
        std::size_t in_len = 0;
        // in_sn is the number expected next, and in_block counts consecutive frames since the last
        // flow control went out.
        unsigned in_sn = 0, in_block = 0;
        Clock::time_point in_last;
        bool tx = false;
        CanBytes out;
        // Offset of the first answer byte not yet put into a frame.
        std::size_t out_off = 0;
        unsigned out_sn = 0;
        Clock::time_point out_last;
    };
    // Filled by the constructor and then used by the bus thread alone, so references into it stay
    // valid without a lock.
    std::map<std::uint8_t, Session> sessions;

    void send_raw(int peer, std::uint8_t kind, const CanFrame* f) {
        // Datagrams are always 16 bytes: the tag, the kind, the length, the id with its low byte
        // first, then eight data bytes. Without a frame the rest stays zero.
        std::uint8_t b[16] = {'R', 'K', 'C', 'B', kind};
        if (f) {
            b[5] = f->len;
            b[6] = std::uint8_t(f->id);
            b[7] = std::uint8_t(f->id >> 8);
            std::memcpy(b + 8, f->d, 8);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(std::uint16_t(first + peer));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A full send buffer is waited out for up to 10 ms a try. After 100 tries, or on any other
        // error, the datagram is dropped silently, as a bus gives no delivery promise.
        for (int tries = 0; tries < 100; tries++) {
            if (sendto(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == ssize_t(sizeof b)) return;
            if (errno != EAGAIN && errno != EINTR && errno != ENOBUFS) return;
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 10);
        }
    }

    void announce(std::uint8_t kind) {
        for (int i = 0; i < kSlots; i++)
            if (i != slot) send_raw(i, kind, nullptr);
    }
};

CanSimulator::CanSimulator(CanConfig cfg) : cfg_(std::move(cfg)), impl_(std::make_unique<Impl>()) {
    // put() and the receive path read this copy, not cfg_.faults, so set_faults can replace it
    // during a run.
    impl_->faults = cfg_.faults;
    for (auto id : cfg_.client_ids) {
        impl_->objects[{id, kCanObjDeviceType, 0}] = {'R', 'K', 'S', '1'};
        impl_->sessions[id];
    }
}

// The bus thread uses impl_ and must be joined before the members are destroyed.
CanSimulator::~CanSimulator() { stop(); }

void CanSimulator::set_object(std::uint8_t client, std::uint16_t obj, std::uint8_t sub, CanBytes data) {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->objects[{client, obj, sub}] = std::move(data);
}

// Returns a copy, so the caller holds nothing that a later write on the bus thread could change.
std::optional<CanBytes> CanSimulator::object(std::uint8_t client, std::uint16_t obj, std::uint8_t sub) const {
    std::lock_guard<std::mutex> l(impl_->mu);
    auto it = impl_->objects.find({client, obj, sub});
    if (it == impl_->objects.end()) return std::nullopt;
    return it->second;
}

std::optional<std::pair<std::uint32_t, std::uint16_t>> CanSimulator::last_trigger() const {
    std::lock_guard<std::mutex> l(impl_->mu);
    return impl_->trigger;
}

void CanSimulator::set_faults(const CanFaults& f) {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->faults = f;
    // Fault indexes are counted from zero again after each call, so a test can place a fault
    // relative to this moment.
    impl_->tx_count = impl_->rx_count = 0;
}

void CanSimulator::start() {
    if (running_) return;
    Impl& m = *impl_;
    m.first = cfg_.bus_port;
    m.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m.fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    int sz = 1 << 20;
    // A larger receive buffer holds bursts that arrive while the single thread is busy sending or
    // sleeping in a delay fault. The result is not checked, as the bus also works with the default
    // size.
    setsockopt(m.fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    for (int i = 0; i < kSlots && m.slot < 0; i++) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(std::uint16_t(m.first + i));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Binding is the claim on a slot: a port already held by another participant fails and the
        // next is tried. With bus_port 30000 and the first two ports taken, 30002 gives slot 2.
        if (bind(m.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) m.slot = i;
    }
    if (m.slot < 0) {
        close(m.fd);
        m.fd = -1;
        throw std::runtime_error("virtual bus " + std::to_string(m.first) + ": no free slot");
    }
    m.left = false;
    // Sent after the bind, so that welcomes wait in the socket until the thread starts reading.
    m.announce(kHello);
    // Must be cleared before the thread starts, or run() could leave its loop at once.
    stop_ = false;
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

void CanSimulator::stop() {
    stop_ = true;
    // The join comes before the bye and the close, so the thread can never use a closed
    // descriptor. A second call finds nothing to join and no open socket, and does nothing more.
    if (thread_.joinable()) thread_.join();
    if (impl_->fd >= 0) {
        // A simulator that left through leave_after_tx stays silent here too, so peers are never
        // told it has gone.
        if (!impl_->left) impl_->announce(kBye);
        close(impl_->fd);
        impl_->fd = -1;
    }
    running_ = false;
}

void CanSimulator::run() {
    Impl& m = *impl_;
    auto log = [&](const char* what, unsigned id) {
        if (cfg_.verbose) std::fprintf(stderr, "rksim-can: %s (client %u)\n", what, id);
    };

    // Puts one frame on the bus, through the faults. Consecutive and flow-control frames go
    // to the participants heard from, every other frame to every slot.
    auto put = [&](const CanFrame& f) {
        if (m.left) return;
        long long n;
        CanFaults fl;
        {
            // The fault settings are copied and the lock dropped before sending, so a delay below
            // does not block set_object or set_faults.
            std::lock_guard<std::mutex> l(m.mu);
            n = m.tx_count++;
            fl = m.faults;
        }
        // n counts from zero: with leave_after_tx at 2, frames 0 and 1 go through and the third
        // attempt leaves the bus.
        if (fl.leave_after_tx >= 0 && n >= fl.leave_after_tx) {
            // Gone: no bye, no more answers; the socket stays bound so the slot is not
            // taken over while the test looks.
            m.left = true;
            log("left the bus", f.id & 0xFF);
            return;
        }
        // Lost frames keep their number but do not add to sent_. With drop_tx_every at 3, frames
        // 2, 5 and 8 are lost.
        if (fl.drop_tx.count(n) || (fl.drop_tx_every && (n + 1) % fl.drop_tx_every == 0)) {
            log("frame lost", f.id & 0xFF);
            return;
        }
        if (n == fl.delay_tx && fl.delay_ms > 0) {
            log("frame late", f.id & 0xFF);
            // Sleeps on the only bus thread, so every client stalls and incoming datagrams queue
            // in the socket meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(fl.delay_ms));
        }
        unsigned pci = f.len ? f.d[0] >> 4 : 0;
        // The high nibble of the first byte gives the frame type only for transfer ids;
        // enumeration answers lie below kToClient and so reach every slot.
        bool known_only = f.id >= kToClient && (pci == 2 || pci == 3);
        for (int i = 0; i < kSlots; i++)
            if (i != m.slot && (!known_only || m.peers[i])) m.send_raw(i, kFrame, &f);
        sent_++;
    };

    // Status 0 tells the sender to go on and 2 to give up. The second byte is the number of frames
    // allowed before the next flow control.
    auto flow = [&](std::uint8_t id, std::uint8_t status) {
        CanFrame f;
        f.id = kFromClient + id;
        f.len = 3;
        f.d[0] = std::uint8_t(0x30 | status);
        f.d[1] = std::uint8_t(cfg_.block_size);
        f.d[2] = 0;
        put(f);
    };

    // Sends consecutive frames of the answer: `count` of them, 0 = all.
    auto send_block = [&](std::uint8_t id, Impl::Session& s, unsigned count) {
        for (unsigned i = 0; s.out_off < s.out.size() && (count == 0 || i < count); i++) {
            CanFrame f;
            f.id = kFromClient + id;
            // The last frame carries just what is left: a 10-byte answer sends 6 bytes in its
            // first frame, then one frame with k = 4 and length 5.
            std::size_t k = std::min<std::size_t>(7, s.out.size() - s.out_off);
            f.len = std::uint8_t(k + 1);
            f.d[0] = std::uint8_t(0x20 | (s.out_sn & 0x0F));
            std::memcpy(f.d + 1, s.out.data() + s.out_off, k);
            put(f);
            // Moves on even if put() lost the frame, so the host sees a gap in the sequence
            // numbers, which is how a drop fault shows itself.
            s.out_off += k;
            s.out_sn++;
        }
        s.out_last = Clock::now();
        // If bytes remain, tx stays set and the next flow control from the host resumes at
        // out_off.
        if (s.out_off >= s.out.size()) s.tx = false;
    };

    // Up to 7 bytes go out at once in a single frame. Anything longer sends only a first frame and
    // parks the rest in the session, where send_block takes over when the host's flow control
    // arrives. A newer answer replaces one still in progress.
    auto answer = [&](std::uint8_t id, CanBytes msg) {
        Impl::Session& s = m.sessions[id];
        CanFrame f;
        f.id = kFromClient + id;
        if (msg.size() <= 7) {
            f.len = std::uint8_t(msg.size() + 1);
            f.d[0] = std::uint8_t(msg.size());
            std::memcpy(f.d + 1, msg.data(), msg.size());
            put(f);
            s.tx = false;
            return;
        }
        f.len = 8;
        std::size_t off;
        if (msg.size() <= 0xFFF) {
            // Twelve bits of length: 300 is 0x12C, giving bytes 0x11 and 0x2C, then 6 data bytes.
            // The remaining 294 fill 42 consecutive frames.
            f.d[0] = std::uint8_t(0x10 | msg.size() >> 8);
            f.d[1] = std::uint8_t(msg.size());
            off = 6;
        } else {
            // A zero 12-bit length marks the long form, with the size in the next four bytes, high
            // byte first, and room for just 2 data bytes.
            f.d[0] = 0x10;
            f.d[1] = 0;
            f.d[2] = std::uint8_t(msg.size() >> 24);
            f.d[3] = std::uint8_t(msg.size() >> 16);
            f.d[4] = std::uint8_t(msg.size() >> 8);
            f.d[5] = std::uint8_t(msg.size());
            off = 2;
        }
        std::memcpy(f.d + 8 - off, msg.data(), off);
        s.out = std::move(msg);
        s.out_off = off;
        s.out_sn = 1;
        s.tx = true;
        s.out_last = Clock::now();
        put(f);
    };

    // Echoes bytes 1 to 4 so the host can match the refusal, then adds the code low byte first:
    // 0x06020000 becomes 00 00 02 06. It relies on serve() having checked for at least 5 bytes.
    auto abort_msg = [&](const CanBytes& req, std::uint32_t code) {
        CanBytes a{0x80, req[1], req[2], req[3], req[4]};
        for (int i = 0; i < 4; i++) a.push_back(std::uint8_t(code >> (8 * i)));
        return a;
    };

    auto serve = [&](std::uint8_t id, const CanBytes& req) {
        if (req.size() < 5) return;  // not a request
        served_++;
        std::uint16_t obj = std::uint16_t(req[2] | req[3] << 8);
        std::uint8_t sub = req[4];
        if (req[0] == 0x40) {
            std::optional<CanBytes> v;
            {
                // The lock must be released before answer(), because put() takes the same
                // non-recursive mutex.
                std::lock_guard<std::mutex> l(m.mu);
                // Until a time stamp frame has been received, a read falls through to the object
                // table like any other.
                if (obj == kCanObjTimeStamp && sub == 0 && m.trigger) {
                    CanBytes t;
                    for (int i = 0; i < 4; i++) t.push_back(std::uint8_t(m.trigger->first >> (8 * i)));
                    t.push_back(std::uint8_t(m.trigger->second));
                    t.push_back(std::uint8_t(m.trigger->second >> 8));
                    v = t;
                } else {
                    auto it = m.objects.find({id, obj, sub});
                    if (it != m.objects.end()) v = it->second;
                }
            }
            if (!v) {
                answer(id, abort_msg(req, 0x06020000));  // no such object
                return;
            }
            CanBytes a{0x43, req[1], req[2], req[3], req[4]};
            a.insert(a.end(), v->begin(), v->end());
            answer(id, std::move(a));
        } else if (req[0] == 0x23) {
            if (obj == kCanObjDeviceType || obj == kCanObjTimeStamp) {
                answer(id, abort_msg(req, 0x06010002));  // read only
                return;
            }
            {
                std::lock_guard<std::mutex> l(m.mu);
                // A request of exactly 5 bytes stores an empty object. An object that does not
                // exist yet is created.
                m.objects[{id, obj, sub}] = CanBytes(req.begin() + 5, req.end());
            }
            answer(id, CanBytes{0x60, req[1], req[2], req[3], req[4]});
        } else {
            answer(id, abort_msg(req, 0x05040001));  // unknown command
        }
    };

    auto on_transfer_frame = [&](std::uint8_t id, const CanFrame& f) {
        Impl::Session& s = m.sessions[id];
        unsigned pci = f.d[0] >> 4;
        if (pci == 0) {
            std::size_t n = f.d[0] & 0x0F;
            // The length in the nibble must fit both a single frame and the bytes actually
            // received.
            if (n > 7 || n + 1 > f.len) return;
            // A new single-frame request abandons a longer one still being taken in.
            s.rx = false;
            serve(id, CanBytes(f.d + 1, f.d + 1 + n));
        } else if (pci == 1 && f.len == 8) {
            std::size_t n = std::size_t(f.d[0] & 0x0F) << 8 | f.d[1];
            std::size_t first = 6;
            if (n == 0) {
                // The long form that answer() also writes: four length bytes, then 2 data bytes.
                n = std::size_t(f.d[2]) << 24 | f.d[3] << 16 | f.d[4] << 8 | f.d[5];
                first = 2;
            }
            // Up to 7 bytes belong in a single frame, and the 64 MiB ceiling bounds how far a
            // request can grow.
            if (n <= 7 || n > (64u << 20)) {
                flow(id, 2);
                return;
            }
            s.rx = true;
            s.in.assign(f.d + 8 - first, f.d + 8);
            s.in_len = n;
            s.in_sn = 1;
            s.in_block = 0;
            s.in_last = Clock::now();
            flow(id, 0);
        } else if (pci == 2 && s.rx) {
            // in_sn keeps counting while the frame carries four bits, so 16 matches nibble 0. A
            // repeated frame ends the transfer just as a missing one does.
            if ((f.d[0] & 0x0F) != (s.in_sn & 0x0F)) {
                log("sequence error; transfer dropped", id);
                s.rx = false;
                flow(id, 2);
                return;
            }
            // Only the bytes still missing are taken, so padding in the last frame is ignored.
            std::size_t k = std::min<std::size_t>(7, s.in_len - s.in.size());
            if (f.len < k + 1) {
                s.rx = false;
                flow(id, 2);
                return;
            }
            s.in.insert(s.in.end(), f.d + 1, f.d + 1 + k);
            s.in_sn++;
            s.in_last = Clock::now();
            if (s.in.size() >= s.in_len) {
                s.rx = false;
                // s.in can be passed by reference because answer() writes only the outgoing half
                // of the session.
                serve(id, s.in);
            } else if (++s.in_block == cfg_.block_size) {
                s.in_block = 0;
                flow(id, 0);
            }
        } else if (pci == 3 && s.tx) {
            unsigned st = f.d[0] & 0x0F;
            // A flow control too short to carry a block size counts as 0, which sends the whole
            // rest.
            if (st == 0) send_block(id, s, f.len >= 2 ? f.d[1] : 0);
            else if (st == 2) s.tx = false;  // the host gave up
            else s.out_last = Clock::now();
        }
    };

    // A set, so an id configured twice answers an enumeration once.
    std::set<std::uint8_t> ids(cfg_.client_ids.begin(), cfg_.client_ids.end());
    while (!stop_) {
        pollfd p{m.fd, POLLIN, 0};
        // The 20 ms limit lets the loop notice stop_ and expired transfers on a quiet bus.
        int r = poll(&p, 1, 20);
        auto now = Clock::now();
        // Runs before waiting frames are read. An expired transfer ends without a frame being
        // sent, and its late consecutive frames are then ignored.
        for (auto& [id, s] : m.sessions) {
            auto limit = std::chrono::milliseconds(cfg_.timeout_ms);
            if (s.rx && now - s.in_last > limit) s.rx = false;
            if (s.tx && now - s.out_last > limit) s.tx = false;
        }
        if (r <= 0) continue;
        for (;;) {
            // Larger than a valid datagram, so an oversized one shows up as n != 16 instead of
            // being cut to a size that passes.
            std::uint8_t b[64];
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(m.fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n < 0) break;
            // The sender's port identifies it: with bus_port 30000, port 30003 is peer 3.
            int peer = int(ntohs(from.sin_port)) - int(m.first);
            if (n != 16 || std::memcmp(b, "RKCB", 4) != 0 || peer < 0 || peer >= kSlots || peer == m.slot) continue;
            // After leaving, the queue is still drained but nothing is answered, not even a hello.
            if (m.left) continue;
            // Here continue goes on to the next datagram; only a frame breaks out to the handling
            // below.
            switch (b[4]) {
            case kHello:
                m.peers[peer] = true;
                m.send_raw(peer, kWelcome, nullptr);
                continue;
            case kWelcome: m.peers[peer] = true; continue;
            case kBye: m.peers[peer] = false; continue;
            case kFrame: m.peers[peer] = true; break;
            default: continue;
            }
            CanFrame f;
            f.len = b[5] > 8 ? 8 : b[5];
            // Keeps 11 bits of the id: bytes 05 06 give 0x605, a request to client 5.
            f.id = b[6] | (b[7] & 0x07) << 8;
            std::memcpy(f.d, b + 8, 8);
            if (f.id == kEnumQuery && f.len >= 1 && f.d[0] == 0x01) {
                for (auto id : ids) {
                    CanFrame a;
                    a.id = kEnumAnswer + id;
                    a.len = 1;
                    a.d[0] = 0x01;
                    put(a);
                }
            } else if (f.id == kTimeStamp && f.len == 6) {
                std::lock_guard<std::mutex> l(m.mu);
                m.trigger = std::make_pair(le32(f.d), std::uint16_t(f.d[4] | f.d[5] << 8));
            } else if (f.id >= kToClient && f.id < kToClient + 0x100 && f.len >= 1 && ids.count(std::uint8_t(f.id - kToClient))) {
                bool lost;
                {
                    std::lock_guard<std::mutex> l(m.mu);
                    // Only transfer frames for a configured client are counted, so time stamps and
                    // enumeration queries do not shift the drop_rx indexes. The lock ends before
                    // on_transfer_frame, which takes it again through put() and serve().
                    lost = m.faults.drop_rx.count(m.rx_count++) > 0;
                }
                if (lost) {
                    log("received frame lost", f.id & 0xFF);
                    continue;
                }
                on_transfer_frame(std::uint8_t(f.id - kToClient), f);
            }
        }
    }
}

}  // namespace rksim
