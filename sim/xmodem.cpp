// XMODEM-1K/CRC receiver: asks with C, takes 128-byte (SOH) and 1024-byte (STX) blocks with a
// CRC-16/XMODEM sent high byte first, answers ACK/NAK, ends at EOT or CAN.
#include "engine.hpp"

namespace rksim {
namespace {

// Plays the receiving side of an XMODEM transfer on the engine's line, with faults that can be set
// to strike at a chosen block. serve runs sessions one after another; each asks for a transfer,
// then checks, stores and acknowledges blocks until the sender ends, cancels or falls silent.
// Received data grows in the engine's file and is copied to completed at the end of a transfer,
// both under the engine's mutex, with its condition variable notified. Block counts for the faults
// run on across sessions.
constexpr std::uint8_t SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15, CAN = 0x18;

// Keeps references to the engine, its configuration and its line, so the engine must outlive it.
class Xmodem {
public:
    explicit Xmodem(Engine& e) : e_(e), c_(e.cfg.xmodem), line_(e.line) {}
    void serve();

private:
    // How a session ended. serve treats all of these alike: the restart setting alone decides
    // whether another session follows.
    enum class End { Done, Dropped, Cancelled, Silent };
    End session(bool first);
    void send(std::uint8_t b);
    void reject(const char* why);
    [[noreturn]] void silent();

    Engine& e_;
    const XmodemConfig& c_;
    Line& line_;
    long long ordinal_ = 0;  // accepted blocks of the whole run, for the faults
    // Never reset, so nak_times limits the forced NAKs of the whole run and not of one session.
    int naks_done_ = 0;
};

// NAKs are counted here, so those for bad blocks, for a first EOT and for planned faults all go
// into the same total.
void Xmodem::send(std::uint8_t b) {
    line_.write(&b, 1);
    if (b == NAK) e_.upd([](Stats& s) { ++s.xm_naks; });
}

void Xmodem::reject(const char* why) {
    e_.logf("xmodem: %s, NAK", why);
    // Let the rest of a spoilt block go by before asking again.
    line_.purge(50, after_ms(2000));
    send(NAK);
}

// Goes on reading and discards the bytes, so the sender meets silence rather than a closed line.
// The loop has no exit; only an exception from a call inside it can end it.
void Xmodem::silent() {
    e_.logf("xmodem: answering nothing from now on");
    for (;;) line_.read_byte(kNever);
}

Xmodem::End Xmodem::session(bool first_session) {
    // Ask for a transfer until the sender starts; after a session, give the sender a
    // moment to go before asking again.
    std::uint8_t first = 0;
    for (int tries = 0, round = 0;; ++round) {
        // c_max limits the number of Cs, with 0 for no limit; after that the loop only listens.
        // With c_max 3, a first session asks in rounds 0 to 2 and a later one in rounds 1 to 3. A
        // stray byte also ends a round, so the next C can come before the interval is over.
        if (c_.send_c && (c_.c_max == 0 || tries < c_.c_max) && (first_session || round > 0)) {
            ++tries;
            // A line that cannot take the C has no one on it: skip it.
            if (line_.try_write_byte('C', after_ms(100))) e_.upd([](Stats& s) { ++s.c_sent; });
        }
        auto b = line_.read_byte(after_ms(c_.c_interval_ms));
        if (!b) continue;
        if (*b == SOH || *b == STX || *b == EOT || *b == CAN) {
            // The byte is already taken off the line, so it is handed to the main loop through
            // pending.
            first = *b;
            break;
        }
        e_.upd([](Stats& s) { ++s.xm_garbage; });
    }
    {
        std::lock_guard<std::mutex> g(e_.mu);
        // Cleared only once a sender has started, so the data of a dropped session can be read
        // until then.
        e_.file.clear();
    }
    e_.logf("xmodem: session starts");
    // Counts on past 255 and is cut to 8 bits where it is compared: after block 255 it is 256,
    // which matches block number 0.
    unsigned expected = 1;  // block number of the next new block
    // Without this, a block numbered 0 at the start would pass for a repeat of the block before 1
    // and be acknowledged, instead of being out of sequence.
    bool any = false;       // a block was taken in this session
    bool eot_naked = false;
    // An int, so that -1 can mean none beside the byte values 0 to 255.
    int pending = first;
    for (;;) {
        std::optional<std::uint8_t> b;
        if (pending >= 0) {
            b = std::uint8_t(pending);
            pending = -1;
        } else {
            b = line_.read_byte(after_ms(c_.idle_restart_ms));
        }
        if (!b) {
            e_.upd([](Stats& s) { ++s.xm_timeouts; });
            e_.logf("xmodem: sender silent, session dropped");
            return End::Dropped;
        }
        if (*b == EOT) {
            e_.upd([](Stats& s) { ++s.xm_eots; });
            // A transfer that ends just before the chosen block goes unanswered too: with
            // stop_at_block 3 and two blocks taken, 2 + 1 >= 3 holds.
            if (c_.stop_at_block >= 0 && ordinal_ + 1 >= c_.stop_at_block) silent();
            if (c_.nak_first_eot && !eot_naked) {
                eot_naked = true;
                e_.logf("xmodem: first EOT, NAK");
                send(NAK);
                continue;
            }
            send(ACK);
            {
                // The copy and the file count change under one lock, so a reader of both sees them
                // agree. completed keeps the previous file until this point.
                std::lock_guard<std::mutex> g(e_.mu);
                e_.completed = e_.file;
                ++e_.st.xm_files;
            }
            e_.cv.notify_all();
            e_.logf("xmodem: EOT, file complete");
            return End::Done;
        }
        if (*b == CAN) {
            e_.upd([](Stats& s) { ++s.xm_cans_rx; });
            e_.logf("xmodem: sender cancelled");
            line_.purge(50, after_ms(1000));
            return End::Cancelled;
        }
        if (*b != SOH && *b != STX) {
            e_.upd([](Stats& s) { ++s.xm_garbage; });
            continue;
        }
        std::size_t size = *b == STX ? 1024 : 128;
        Bytes blk;
        blk.reserve(size + 4);
        bool whole = true;
        // The four extra bytes are the block number, its complement and the two CRC bytes, so 132
        // or 1028 bytes follow the start byte. The time-out applies to each byte, not to the block
        // as a whole.
        while (blk.size() < size + 4) {
            auto x = line_.read_byte(after_ms(c_.block_timeout_ms));
            if (!x) {
                whole = false;
                break;
            }
            blk.push_back(*x);
        }
        if (!whole) {
            e_.upd([](Stats& s) { ++s.xm_timeouts; });
            reject("silence inside a block");
            continue;
        }
        unsigned num = blk[0];
        // A number and its complement differ in every bit: 5 and 0xFA give 0xFF.
        if ((blk[0] ^ blk[1]) != 0xFF) {
            e_.upd([](Stats& s) { ++s.xm_header_errors; });
            reject("block number and its complement disagree");
            continue;
        }
        // The CRC covers the data only, which starts after the two number bytes.
        std::uint16_t crc = crc16_xmodem(blk.data() + 2, size);
        std::uint16_t got = std::uint16_t((blk[size + 2] << 8) | blk[size + 3]);
        if (crc != got) {
            e_.upd([](Stats& s) { ++s.xm_crc_errors; });
            reject("bad CRC");
            continue;
        }
        if (num == (expected & 0xFF)) {
            // The number this block gets if it is accepted. ordinal_ moves on acceptance only, so
            // a block refused below comes back with the same number, and repeats never count. A
            // negative setting turns a fault off.
            long long ord = ordinal_ + 1;
            if (c_.die_at_block >= 0 && ord == c_.die_at_block) {
                e_.upd([](Stats& s) { ++s.faults_injected; });
                e_.logf("xmodem: the line dies at block %lld", ord);
                line_.close_link();
                // Not caught in this class, so it ends serve as well as the session.
                throw LinkDown{};
            }
            if (c_.stop_at_block >= 0 && ord >= c_.stop_at_block) {
                e_.upd([](Stats& s) { ++s.faults_injected; });
                silent();
            }
            if (c_.can_at_block >= 0 && ord == c_.can_at_block) {
                e_.upd([](Stats& s) {
                    ++s.faults_injected;
                    ++s.xm_cans_sent;
                });
                e_.logf("xmodem: CAN at block %lld", ord);
                Bytes cc{CAN, CAN};
                line_.write(cc);
                return End::Cancelled;
            }
            // With nak_block 4 and nak_times 2, the fourth block is refused twice and taken the
            // third time it is sent.
            if (c_.nak_block >= 0 && ord == c_.nak_block && naks_done_ < c_.nak_times) {
                ++naks_done_;
                e_.upd([](Stats& s) { ++s.faults_injected; });
                e_.logf("xmodem: fault: NAK for good block %lld", ord);
                send(NAK);
                continue;
            }
            {
                std::lock_guard<std::mutex> g(e_.mu);
                // Stores the full 128 or 1024 bytes, so padding in the last block stays in the
                // file.
                e_.file.insert(e_.file.end(), blk.begin() + 2, blk.begin() + 2 + long(size));
                ++e_.st.xm_blocks_ok;
            }
            e_.cv.notify_all();
            ++ordinal_;
            ++expected;
            any = true;
            // Sent after the data is stored, so the sender does not move on from a block that is
            // not yet in the file.
            send(ACK);
        } else if (any && num == ((expected - 1) & 0xFF)) {
            // Our ACK was lost: take it again, keep it once.
            e_.upd([](Stats& s) { ++s.xm_duplicates; });
            e_.logf("xmodem: block %u again", num);
            send(ACK);
        } else {
            // A gap cannot be made good, since a NAK only brings the same block again; the
            // transfer is cancelled instead.
            e_.upd([](Stats& s) { ++s.xm_cans_sent; });
            e_.logf("xmodem: block %u out of sequence (expected %u), CAN", num, expected & 0xFF);
            Bytes cc{CAN, CAN};
            line_.write(cc);
            return End::Cancelled;
        }
    }
}

void Xmodem::serve() {
    // Only the first session may send a C straight away; later ones listen for one round first.
    // Without restart, the first session's end leads into silent, which does not return.
    for (bool first = true;; first = false) {
        End end = session(first);
        (void)end;
        if (!c_.restart) silent();
    }
}

}  // namespace

void serve_xmodem(Engine& e) { Xmodem(e).serve(); }

}  // namespace rksim
