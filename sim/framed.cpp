// Framed personality: the instrument's side of the framed link and its block transfer.
//
// What an instrument must do to get along with the host:
// - Every frame starts with an address byte; byte 1's top two bits give the kind:
//   00/01 data block  [addr][blk hi][blk lo][nblk hi][nblk lo][L][L data][chk lo][chk hi]
//                     block numbers 0..0x7FFF, L 0..120, frame length 8 + L;
//   10    acknowledgement [addr][0x80][code], 3 bytes; code 15 = next, anything else = repeat;
//   11    sys-control [addr][0xC0|n][n data], n 0..63, no check field.
// - Check field over address byte to the last data byte, sent low byte first: in CRC mode
//   CRC-16/MCRF4XX (reflected 0x1021, init 0xFFFF, no final xor); in checksum mode
//   (256 - sum of the bytes mod 256) mod 256, then a zero byte.
// - The host accepts any address byte; we send our own address in every frame.
// - A request of n bytes comes as ceil(n/120) blocks; block k carries bytes k*120.. and every
//   block names the total count. The host sends block k+1 only after our ACK_NEXT and block k
//   again after any other code. Every block but the last is acknowledged; the last one is
//   not: the answer is what ends the exchange. An acknowledgement after the host's last
//   block finds nothing to send and counts on the host as a failure, so none is sent.
// - A request never has 0 blocks on the wire (the host sends nothing for 0 bytes).
// - The answer goes back the same way: blocks of up to 120 bytes, the next after the host's
//   ACK_NEXT, the same again after any other code, the last one not acknowledged. An empty
//   answer is one block with L = 0 and a count of 1. A short answer (1..63 bytes) may also go
//   as one sys-control frame; a sys-control frame without data is not complete for the host
//   until a third byte, so an empty answer never goes that way.
// - The host writes one frame and then waits for the other side: we never write two frames
//   without a frame of the host between them (it could lose the second).
// - When one of our frames stops short (silence inside it) while the host still expects two
//   or more blocks, the host flushes its line after a long idle time and asks for a repeat:
//   we then write the current block again in full. Silence inside the last block or two is
//   only a time-out on the host.
// - A sys-control request is answered like a block request.
// Beyond the host's own behaviour, as a sane instrument: a block that comes twice (our
// acknowledgement was lost and the host repeats) is acknowledged again but stored once; a
// block with a bad check field is answered with a repeat request; a frame broken off by
// silence is dropped, with a repeat request when the host waits for an acknowledgement; a
// repeat request after our last frame gets that frame once more.
#include "engine.hpp"

namespace rksim {
namespace {

constexpr std::uint8_t kAckNext = 15;
constexpr std::uint8_t kAckRepeat = 255;
constexpr std::size_t kBlock = 120;

struct Frame {
    enum Kind { Data, Ack, Sys, Broken } kind = Broken;
    Bytes raw;
    bool ok = true;
    unsigned block = 0, blocks = 0;
    std::uint8_t code = 0;
    Bytes data;
    std::uint8_t addr() const { return raw.empty() ? 0 : raw[0]; }
};

class Framed {
public:
    explicit Framed(Engine& e) : e_(e), c_(e.cfg.framed), line_(e.line) {}
    void serve();

private:
    std::optional<Frame> read_frame(TimePoint first_deadline);
    void send_ack(std::uint8_t code);
    void on_data(const Frame& f);
    void on_broken(const Frame& f);
    std::optional<Frame> answer(const FramedRequest& req);
    Bytes data_frame(unsigned k, unsigned m, const std::uint8_t* p, std::size_t n) const;
    void write_data_frame(const Bytes& fr);
    static bool every(std::uint32_t n, std::uint64_t& count) { return n && ++count % n == 0; }

    Engine& e_;
    const FramedConfig& c_;
    Line& line_;

    // request being received
    bool active_ = false;
    Bytes req_;
    unsigned next_ = 0, count_ = 0;
    std::uint8_t req_addr_ = 0;
    long long data_frames_rx_ = 0;
    long long data_frames_tx_ = 0;
    Bytes last_final_;  // last frame of the last answer, for a repeat request after it
    std::optional<Frame> pending_;
    std::uint64_t n_acks_next_ = 0, n_good_mid_ = 0, n_acks_from_host_ = 0, n_acked_by_host_ = 0;
};

std::optional<Frame> Framed::read_frame(TimePoint first_deadline) {
    Frame f;
    auto b0 = line_.read_byte(first_deadline);
    if (!b0) return std::nullopt;
    f.raw.push_back(*b0);
    auto more = [&](std::size_t total) {
        while (f.raw.size() < total) {
            auto b = line_.read_byte(after_ms(c_.frame_timeout_ms));
            if (!b) return false;
            f.raw.push_back(*b);
        }
        return true;
    };
    if (!more(2)) return f;  // Broken
    std::uint8_t b1 = f.raw[1];
    if ((b1 & 0xC0) == 0x80) {
        if (!more(3)) return f;
        f.kind = Frame::Ack;
        f.code = f.raw[2];
        return f;
    }
    if ((b1 & 0xC0) == 0xC0) {
        std::size_t n = b1 & 0x3F;
        if (!more(2 + n)) return f;
        f.kind = Frame::Sys;
        f.data.assign(f.raw.begin() + 2, f.raw.end());
        return f;
    }
    if (!more(6)) return f;
    std::size_t len = f.raw[5];
    if (!more(8 + len)) return f;
    f.kind = Frame::Data;
    f.block = (unsigned(f.raw[1]) << 8) | f.raw[2];
    f.blocks = (unsigned(f.raw[3]) << 8) | f.raw[4];
    f.data.assign(f.raw.begin() + 6, f.raw.begin() + 6 + long(len));
    std::uint16_t want = frame_check(f.raw.data(), 6 + len, c_.checksum_mode);
    std::uint16_t got = std::uint16_t(f.raw[6 + len] | (f.raw[7 + len] << 8));
    f.ok = want == got;
    return f;
}

void Framed::send_ack(std::uint8_t code) {
    Bytes a{c_.address, 0x80, code};
    line_.write(a);
    e_.upd([&](Stats& s) {
        if (code == kAckNext)
            ++s.blocks_acked;
        else
            ++s.repeats_requested;
    });
}

Bytes Framed::data_frame(unsigned k, unsigned m, const std::uint8_t* p, std::size_t n) const {
    Bytes fr{c_.address, std::uint8_t(k >> 8), std::uint8_t(k), std::uint8_t(m >> 8),
             std::uint8_t(m), std::uint8_t(n)};
    fr.insert(fr.end(), p, p + n);
    std::uint16_t chk = frame_check(fr.data(), fr.size(), c_.checksum_mode);
    fr.push_back(std::uint8_t(chk & 0xFF));
    fr.push_back(std::uint8_t(chk >> 8));
    return fr;
}

void Framed::write_data_frame(const Bytes& fr) {
    e_.write_message(fr, data_frames_tx_++);
    e_.upd([](Stats& s) { ++s.data_frames_tx; });
}

void Framed::on_broken(const Frame& f) {
    e_.upd([](Stats& s) { ++s.frames_rx_broken; });
    e_.logf("framed: frame broken off after %zu bytes", f.raw.size());
    // Does the host wait for an acknowledgement? Only while it sends a block that is not its
    // last; learn which block from the partial header, else from the request under way.
    long long k = -1, m = -1;
    if (f.raw.size() >= 5 && (f.raw[1] & 0x80) == 0) {
        k = (f.raw[1] << 8) | f.raw[2];
        m = (f.raw[3] << 8) | f.raw[4];
    } else if (active_ && f.raw.size() >= 2 && (f.raw[1] & 0x80) == 0) {
        k = next_;
        m = count_;
    }
    if (k >= 0 && k + 1 < m) send_ack(kAckRepeat);
}

void Framed::on_data(const Frame& f) {
    long long idx = data_frames_rx_++;
    e_.upd([](Stats& s) { ++s.data_frames_rx; });
    if (c_.die_at_rx_block >= 0 && idx == c_.die_at_rx_block) {
        e_.logf("framed: the line dies at request block %lld", idx);
        line_.close_link();
        throw LinkDown{};
    }
    if (!f.ok) {
        e_.upd([](Stats& s) { ++s.frames_rx_bad; });
        e_.logf("framed: bad check field in block %u/%u", f.block, f.blocks);
        send_ack(kAckRepeat);
        return;
    }
    unsigned k = f.block, m = f.blocks;
    bool last = k + 1 >= m;
    if (k == 0) {
        active_ = true;
        req_.clear();
        next_ = 0;
        count_ = m;
        last_final_.clear();
    } else if (!active_ || m != count_ || k > next_) {
        e_.upd([](Stats& s) { ++s.out_of_sequence; });
        e_.logf("framed: block %u/%u out of sequence (expected %u/%u)", k, m, next_, count_);
        return;
    } else if (k < next_) {
        // Our acknowledgement was lost and the host repeats: keep the data once.
        e_.upd([](Stats& s) { ++s.duplicate_blocks; });
        e_.logf("framed: block %u/%u again, not stored twice", k, m);
        if (!last) send_ack(kAckNext);
        return;
    }
    if (!last && every(c_.nak_block_every, n_good_mid_)) {
        e_.upd([](Stats& s) { ++s.faults_injected; });
        e_.logf("framed: fault: repeat asked for good block %u/%u", k, m);
        send_ack(kAckRepeat);
        return;
    }
    req_.insert(req_.end(), f.data.begin(), f.data.end());
    req_addr_ = f.addr();
    next_ = k + 1;
    if (!last) {
        if (every(c_.lose_ack_every, n_acks_next_)) {
            e_.upd([](Stats& s) {
                ++s.acks_lost;
                ++s.faults_injected;
            });
            e_.logf("framed: fault: acknowledgement of block %u/%u withheld", k, m);
            return;
        }
        send_ack(kAckNext);
        return;
    }
    active_ = false;
    FramedRequest r;
    r.data = req_;
    r.address = req_addr_;
    r.blocks = m;
    e_.set_last_request(r.data);
    e_.upd([](Stats& s) { ++s.requests; });
    e_.logf("framed: request of %zu bytes in %u blocks", r.data.size(), m);
    pending_ = answer(r);
}

std::optional<Frame> Framed::answer(const FramedRequest& req) {
    std::optional<Bytes> ans = c_.answer ? c_.answer(req) : std::optional<Bytes>(req.data);
    if (!ans) {
        e_.logf("framed: no answer");
        return std::nullopt;
    }
    e_.set_last_answer(*ans);
    line_.sleep_ms(c_.answer_delay_ms);
    const Bytes& a = *ans;
    AnswerKind kind = req.sys_control ? c_.sys_control_answer : c_.block_answer;
    if (kind == AnswerKind::SysControl && !a.empty() && a.size() <= 63) {
        Bytes fr{c_.address, std::uint8_t(0xC0 | a.size())};
        fr.insert(fr.end(), a.begin(), a.end());
        line_.write(fr);
        last_final_ = fr;
        e_.upd([](Stats& s) {
            ++s.sys_frames_tx;
            ++s.answers_complete;
        });
        e_.logf("framed: answered %zu bytes in a sys-control frame", a.size());
        return std::nullopt;
    }
    std::size_t nblk = a.empty() ? 1 : (a.size() + kBlock - 1) / kBlock;
    if (nblk > 0x8000) {
        e_.upd([](Stats& s) { ++s.answers_abandoned; });
        e_.logf("framed: answer of %zu bytes is too long for the block numbers", a.size());
        return std::nullopt;
    }
    unsigned m = unsigned(nblk);
    unsigned k = 0;
    int repeats = 0;
    while (k < m) {
        std::size_t off = std::size_t(k) * kBlock;
        std::size_t n = std::min(kBlock, a.size() - off);
        Bytes fr = data_frame(k, m, a.data() + off, n);
        write_data_frame(fr);
        if (k + 1 == m) {
            last_final_ = fr;
            e_.upd([](Stats& s) { ++s.answers_complete; });
            e_.logf("framed: answered %zu bytes in %u blocks", a.size(), m);
            return std::nullopt;
        }
        // Wait for the host's verdict on block k.
        TimePoint deadline = c_.ack_timeout_ms > 0 ? after_ms(c_.ack_timeout_ms) : kNever;
        bool advance = false, resend = false;
        while (!advance && !resend) {
            auto f = read_frame(deadline);
            if (!f) {
                e_.logf("framed: no acknowledgement of block %u/%u", k, m);
                resend = true;
                break;
            }
            e_.upd([](Stats& s) { ++s.frames_rx; });
            if (f->kind == Frame::Broken) {
                e_.upd([](Stats& s) { ++s.frames_rx_broken; });
                continue;
            }
            if (f->kind != Frame::Broken && !c_.accept_any_address && f->addr() != c_.address)
                continue;
            if (f->kind != Frame::Ack) {
                // The host has moved on to a new request.
                e_.upd([](Stats& s) { ++s.answers_abandoned; });
                e_.logf("framed: answer given up at block %u/%u for a new frame", k, m);
                return f;
            }
            e_.upd([&](Stats& s) {
                ++s.ack_frames_rx;
                if (f->code == kAckNext)
                    ++s.acks_next_rx;
                else
                    ++s.acks_repeat_rx;
            });
            if (every(c_.ignore_ack_every, n_acks_from_host_)) {
                e_.upd([](Stats& s) {
                    ++s.acks_lost;
                    ++s.faults_injected;
                });
                e_.logf("framed: fault: acknowledgement of block %u/%u ignored", k, m);
                if (deadline == kNever) deadline = after_ms(500);
                continue;  // resend after the time-out
            }
            if (f->code != kAckNext) {
                resend = true;
            } else if (every(c_.repeat_block_every, n_acked_by_host_)) {
                e_.upd([](Stats& s) { ++s.faults_injected; });
                e_.logf("framed: fault: block %u/%u sent again", k, m);
                resend = true;
            } else {
                advance = true;
            }
        }
        if (advance) {
            ++k;
            repeats = 0;
            continue;
        }
        if (++repeats > c_.max_repeats) {
            e_.upd([](Stats& s) { ++s.answers_abandoned; });
            e_.logf("framed: answer given up after %d repeats of block %u/%u", c_.max_repeats, k, m);
            return std::nullopt;
        }
        e_.upd([](Stats& s) { ++s.block_resends; });
    }
    return std::nullopt;
}

void Framed::serve() {
    for (;;) {
        Frame f;
        if (pending_) {
            f = std::move(*pending_);
            pending_.reset();
        } else {
            f = *read_frame(kNever);
            e_.upd([](Stats& s) { ++s.frames_rx; });
        }
        if (f.kind != Frame::Broken && !c_.accept_any_address && f.addr() != c_.address) {
            e_.logf("framed: frame for address %02x ignored", f.addr());
            continue;
        }
        switch (f.kind) {
        case Frame::Broken: on_broken(f); break;
        case Frame::Data: on_data(f); break;
        case Frame::Ack:
            e_.upd([&](Stats& s) {
                ++s.ack_frames_rx;
                if (f.code == kAckNext)
                    ++s.acks_next_rx;
                else
                    ++s.acks_repeat_rx;
            });
            if (f.code != kAckNext && !last_final_.empty()) {
                // The host did not get our last frame: once more.
                e_.logf("framed: last answer frame written again on request");
                if ((last_final_[1] & 0x80) == 0)
                    write_data_frame(last_final_);
                else
                    line_.write(last_final_);
                e_.upd([](Stats& s) { ++s.block_resends; });
            } else {
                e_.logf("framed: acknowledgement %02x with nothing under way", f.code);
            }
            break;
        case Frame::Sys: {
            e_.upd([](Stats& s) { ++s.sys_frames_rx; ++s.requests; });
            active_ = false;
            last_final_.clear();
            FramedRequest r;
            r.data = f.data;
            r.sys_control = true;
            r.address = f.addr();
            e_.set_last_request(r.data);
            e_.logf("framed: sys-control request of %zu bytes", r.data.size());
            pending_ = answer(r);
            break;
        }
        }
    }
}

}  // namespace

void serve_framed(Engine& e) { Framed(e).serve(); }

}  // namespace rksim
