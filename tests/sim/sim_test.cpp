// The simulator driven from the host side of a real pseudo-terminal with plain termios I/O.
// Frames and check sums here are built by this file's own code, not the simulator's.
#include "rksim/sim.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using rksim::Bytes;
using Clock = std::chrono::steady_clock;

namespace {

// ---- the test's own check sums ------------------------------------------------------------

// The framed check field as the host's register sees it: MSB-first CRC-CCITT fed LSB first,
// the register bit-reversed at the end.
std::uint16_t host_crc(const Bytes& b, std::size_t n) {
    std::uint16_t reg = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i)
        for (int bit = 0; bit < 8; ++bit) {
            // x compares the bit leaving the register with the next data bit. The polynomial is
            // applied when they differ, after the shift.
            bool x = ((reg >> 15) ^ (b[i] >> bit)) & 1;
            reg = std::uint16_t(reg << 1);
            if (x) reg ^= 0x1021;
        }
    // Swaps bit i with bit 15 - i. With no input the register is still 0xFFFF, which reversal
    // leaves alone, so the check value of an empty buffer is 0xFFFF.
    std::uint16_t rev = 0;
    for (int i = 0; i < 16; ++i)
        if (reg & (1u << i)) rev |= std::uint16_t(1u << (15 - i));
    return rev;
}

// Checksum mode gives the byte that brings the sum to a multiple of 256, with a zero high byte.
// For "abc" the sum is 294, its low byte is 38, and 256 - 38 = 218 = 0xDA. The outer mask turns
// 256 into 0 when the sum is already a multiple.
std::uint16_t host_check(const Bytes& b, std::size_t n, bool checksum) {
    if (!checksum) return host_crc(b, n);
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += b[i];
    return std::uint16_t((256 - (sum & 0xFF)) & 0xFF);
}

// CRC-16/XMODEM in the byte-swapping form.
std::uint16_t xm_crc(const std::uint8_t* p, std::size_t n) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc = std::uint16_t((crc >> 8) | (crc << 8));
        crc ^= p[i];
        crc ^= std::uint16_t((crc & 0xFF) >> 4);
        // One reading of the low byte serves both steps below, because the shift by 12 changes
        // only the top four bits. It has to be taken after the shift by 4, which does change the
        // low byte.
        std::uint16_t t = crc & 0xFF;
        crc ^= std::uint16_t(t << 12);
        crc ^= std::uint16_t(t << 5);
    }
    return crc;
}

Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A program found on PATH, or empty.
std::string in_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    std::size_t start = 0;
    // The last entry has no colon after it; its end is set to the string's length, start then
    // moves one beyond it and the loop stops. Empty entries are skipped.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string cand = dirs.substr(start, end - start) + "/" + name;
        if (end > start && ::access(cand.c_str(), X_OK) == 0) return cand;
        start = end + 1;
    }
    return {};
}

// ---- the test's own frames ----------------------------------------------------------------

Bytes data_frame(std::uint8_t addr, unsigned k, unsigned m, const Bytes& d, bool checksum = false) {
    // Layout: address, block number k, block count m (both high byte first), one length byte, the
    // data, and then the check field with its low byte first. The check covers the header and the
    // data. An empty block is therefore 8 bytes long. The high byte of k must stay below 0x80,
    // because read_frame takes the top bits of that position as the frame type.
    Bytes f{addr, std::uint8_t(k >> 8), std::uint8_t(k), std::uint8_t(m >> 8), std::uint8_t(m),
            std::uint8_t(d.size())};
    f.insert(f.end(), d.begin(), d.end());
    std::uint16_t c = host_check(f, f.size(), checksum);
    f.push_back(std::uint8_t(c));
    f.push_back(std::uint8_t(c >> 8));
    return f;
}
// Three bytes without a check field. Code 15 asks for the next block; the tests use 255 to ask for
// the same block again.
Bytes ack_frame(std::uint8_t code, std::uint8_t addr = 0x21) { return {addr, 0x80, code}; }
Bytes sys_frame(const Bytes& d, std::uint8_t addr = 0x21) {
    // The length shares its byte with the type bits and has six bits, so d may hold 63 bytes at
    // most. "ST?" gives 0xC3.
    Bytes f{addr, std::uint8_t(0xC0 | d.size())};
    f.insert(f.end(), d.begin(), d.end());
    return f;
}

// ---- host side of the pty -----------------------------------------------------------------

class Host {
public:
    // A failed open raises no error here; the caller asks ok(). Raw mode matters because the
    // terminal would otherwise echo input and translate or hold back bytes such as 0x0D, 0x03 and
    // 0x04.
    explicit Host(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        if (fd_ < 0) return;
        termios t{};
        ::tcgetattr(fd_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd_, TCSANOW, &t);
    }
    ~Host() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    void write(const Bytes& b) {
        std::size_t off = 0;
        // A write may take only part of the buffer, for instance when the terminal's queue is
        // full, so the loop goes on from where it stopped.
        while (off < b.size()) {
            ssize_t r = ::write(fd_, b.data() + off, b.size() - off);
            if (r <= 0) {
                ADD_FAILURE() << "write: " << std::strerror(errno);
                return;
            }
            off += std::size_t(r);
        }
    }
    void write(const std::string& s) { write(str(s)); }
    // Up to n bytes; stops at the time-out. Sets `eof` when the line went away.
    Bytes read_n(std::size_t n, std::chrono::milliseconds timeout) {
        // Asks for no more than is still missing, so the bytes of a following frame stay in the
        // queue. read_frame depends on this when two frames arrive together.
        Bytes out;
        auto end = Clock::now() + timeout;
        while (out.size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) break;
            std::uint8_t buf[4096];
            ssize_t r = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
            // Zero and an error are treated alike, because a pseudo-terminal whose other side has
            // closed may report an I/O error on Linux instead of an end of file.
            if (r <= 0) {
                eof = true;
                break;
            }
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }
    // Everything until the line has been quiet for `quiet`.
    Bytes read_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit = 5000ms) {
        Bytes out;
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            // Each round collects for the length of `quiet`, or until 65536 bytes came or the line
            // closed, and the first round that brings nothing ends the loop. The limit is looked
            // at between rounds, so the call can run over it by one round.
            Bytes b = read_n(1 << 16, quiet);
            if (b.empty()) break;
            out.insert(out.end(), b.begin(), b.end());
            // read_n returns after `quiet` only when nothing came; keep going otherwise
        }
        return out;
    }
    // Takes a byte off the line when one comes, so after a false result the next frame lacks its
    // first byte. A closed line also counts as silent; eof tells the two apart.
    bool silent_for(std::chrono::milliseconds d) { return read_n(1, d).empty(); }

    struct Frame {
        enum Kind { None, Data, Ack, Sys } kind = None;
        Bytes raw;
        unsigned k = 0, m = 0;
        Bytes data;
        std::uint8_t code = 0;
        bool check_ok = false;
    };
    // Reads one frame in parts, each with the full time-out. `kind` is set once the frame is
    // complete, so a frame that breaks off stays None and callers can test for that alone.
    Frame read_frame(std::chrono::milliseconds timeout, bool checksum = false) {
        Frame f;
        f.raw = read_n(2, timeout);
        if (f.raw.size() < 2) return f;
        // The top two bits of byte 1 give the type: 10 is an acknowledgement with one more byte,
        // 11 a sys-control frame with its length in the low six bits, and the rest are data
        // blocks.
        if ((f.raw[1] & 0xC0) == 0x80) {
            Bytes c = read_n(1, timeout);
            if (c.size() != 1) return f;
            f.raw.push_back(c[0]);
            f.kind = Frame::Ack;
            f.code = c[0];
            return f;
        }
        if ((f.raw[1] & 0xC0) == 0xC0) {
            std::size_t n = f.raw[1] & 0x3F;
            Bytes d = read_n(n, timeout);
            if (d.size() != n) return f;
            f.raw.insert(f.raw.end(), d.begin(), d.end());
            f.kind = Frame::Sys;
            f.data = d;
            return f;
        }
        Bytes h = read_n(4, timeout);
        if (h.size() != 4) return f;
        f.raw.insert(f.raw.end(), h.begin(), h.end());
        // Byte 5 is the data length; the two extra bytes read with the data are the check field.
        std::size_t len = f.raw[5];
        Bytes rest = read_n(len + 2, timeout);
        if (rest.size() != len + 2) return f;
        f.raw.insert(f.raw.end(), rest.begin(), rest.end());
        f.kind = Frame::Data;
        f.k = (f.raw[1] << 8) | f.raw[2];
        f.m = (f.raw[3] << 8) | f.raw[4];
        f.data.assign(f.raw.begin() + 6, f.raw.begin() + 6 + long(len));
        // A wrong check field does not change `kind`. The frame still counts as Data with check_ok
        // false, and the caller decides whether to ask for it again.
        std::uint16_t c = host_check(f.raw, 6 + len, checksum);
        f.check_ok = f.raw[6 + len] == std::uint8_t(c) && f.raw[7 + len] == std::uint8_t(c >> 8);
        return f;
    }

    bool eof = false;

private:
    int fd_ = -1;
};

// The simulator must have its pseudo-terminal before start(), and the host opens the slave by name
// after that. Members are destroyed in reverse order, so the host closes its side before the
// simulator goes.
struct Running {
    explicit Running(rksim::Config c) : sim(std::move(c)) {
        sim.open_pty();
        sim.start();
        host = std::make_unique<Host>(sim.slave_path());
    }
    rksim::Simulator sim;
    std::unique_ptr<Host> host;
};

rksim::Config text_config() {
    rksim::Config c;
    c.personality = rksim::Personality::Text;
    c.text.answers["ID?"] = "RKSIM,1.0";
    return c;
}

// The simulator's own address is 0x12 while the tests' frames carry 0x21. They are served because
// the address filter is off unless a test turns it on.
rksim::Config framed_config() {
    rksim::Config c;
    c.personality = rksim::Personality::Framed;
    c.framed.address = 0x12;
    // Answer: the request reversed, behind a 2-byte length, so each byte is checkable.
    c.framed.answer = [](const rksim::FramedRequest& r) -> std::optional<Bytes> {
        Bytes a{std::uint8_t(r.data.size() >> 8), std::uint8_t(r.data.size())};
        a.insert(a.end(), r.data.rbegin(), r.data.rend());
        return a;
    };
    return c;
}

// i * 7 alone would repeat after 256 bytes, so i >> 8 is added to make each stretch of 256 differ;
// blocks that are swapped or stored twice then show up. The salt gives different data for the same
// length.
Bytes pattern(std::size_t n, unsigned salt = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i * 7 + salt + (i >> 8));
    return b;
}

// The test's own form of the answer set up in framed_config: "ST?" becomes 00 03 followed by
// "?TS". It is two bytes longer than the request, which moves the block boundaries.
Bytes reversed_answer(const Bytes& req) {
    Bytes a{std::uint8_t(req.size() >> 8), std::uint8_t(req.size())};
    a.insert(a.end(), req.rbegin(), req.rend());
    return a;
}

// Sends a request as blocks the way a correct host does; returns false on a protocol fault.
void send_request(Host& h, const Bytes& req, bool checksum = false) {
    // Rounds up to blocks of 120 bytes: 120 gives 1, 121 gives 2, and an empty request still goes
    // out as one empty block.
    std::size_t m = req.empty() ? 1 : (req.size() + 119) / 120;
    for (std::size_t k = 0; k < m; ++k) {
        std::size_t off = k * 120;
        Bytes d(req.begin() + long(off), req.begin() + long(std::min(req.size(), off + 120)));
        h.write(data_frame(0x21, unsigned(k), unsigned(m), d, checksum));
        // The last block gets no acknowledgement, because the answer itself follows it. Waiting
        // for one here would take the first bytes of the answer off the line. A failed ASSERT
        // leaves this helper but not the test.
        if (k + 1 < m) {
            auto a = h.read_frame(2000ms);
            ASSERT_EQ(a.kind, Host::Frame::Ack) << "block " << k;
            ASSERT_EQ(a.code, 15) << "block " << k;
            ASSERT_EQ(a.raw[0], 0x12);
            ASSERT_EQ(a.raw[1], 0x80);
        }
    }
}

// Receives an answer as a correct host does: ACK_NEXT for every block but the last.
Bytes receive_answer(Host& h, bool checksum = false, unsigned* blocks = nullptr) {
    Bytes out;
    for (unsigned k = 0;; ++k) {
        auto f = h.read_frame(2000ms, checksum);
        EXPECT_EQ(f.kind, Host::Frame::Data) << "answer block " << k;
        // Without a data frame there is no block count to go by, so what has been collected so far
        // is returned and the caller's comparison fails.
        if (f.kind != Host::Frame::Data) return out;
        EXPECT_TRUE(f.check_ok) << "answer block " << k;
        EXPECT_EQ(f.k, k);
        EXPECT_EQ(f.raw[0], 0x12);
        out.insert(out.end(), f.data.begin(), f.data.end());
        if (blocks) *blocks = f.m;
        if (k + 1 >= f.m) return out;
        // Checked for blocks that have a successor: these must be full, and only the last may be
        // shorter.
        EXPECT_EQ(f.data.size(), 120u);
        h.write(ack_frame(15));
    }
}

// ---- check sums ---------------------------------------------------------------------------

TEST(SimCrc, CheckValues) {
    struct Case {
        const char* in;
        std::uint16_t mcrf, xmodem;
    } cases[] = {{"123456789", 0x6F91, 0x31C3}, {"abc", 0x61DA, 0x9DD6}, {"", 0xFFFF, 0x0000}};
    // Each value is checked against the simulator's function and against this file's own, so an
    // error shared by both forms would still show against the fixed numbers.
    for (const auto& c : cases) {
        Bytes b = str(c.in);
        EXPECT_EQ(rksim::crc16_mcrf4xx(b.data(), b.size()), c.mcrf) << c.in;
        EXPECT_EQ(rksim::crc16_xmodem(b.data(), b.size()), c.xmodem) << c.in;
        EXPECT_EQ(host_crc(b, b.size()), c.mcrf) << c.in;
        EXPECT_EQ(xm_crc(b.data(), b.size()), c.xmodem) << c.in;
    }
    Bytes abc = str("abc");
    EXPECT_EQ(rksim::frame_check(abc.data(), 3, true), 0x00DA);
    EXPECT_EQ(rksim::frame_check(abc.data(), 3, false), 0x61DA);
}

TEST(SimCrc, AgreesWithIndependentFormsOnRandomData) {
    std::uint32_t s = 12345;
    for (int round = 0; round < 200; ++round) {
        Bytes b(std::size_t(round * 3));
        // A fixed start value gives the same bytes in each run, so a failure can be repeated. The
        // upper bits are used because the low bits of such a generator repeat after short periods.
        // The lengths run from 0 to 597 in steps of 3.
        for (auto& x : b) x = std::uint8_t((s = s * 1103515245 + 12345) >> 16);
        EXPECT_EQ(rksim::crc16_mcrf4xx(b.data(), b.size()), host_crc(b, b.size()));
        EXPECT_EQ(rksim::crc16_xmodem(b.data(), b.size()), xm_crc(b.data(), b.size()));
        EXPECT_EQ(rksim::frame_check(b.data(), b.size(), true), host_check(b, b.size(), true));
    }
}

// ---- text ---------------------------------------------------------------------------------

TEST(SimText, AnswersWithTerminator) {
    struct Case {
        // Without a terminator a message ends when the line falls silent, and the answer then
        // carries no terminator either. Otherwise the answer ends with the same byte as the
        // request.
        std::optional<std::uint8_t> term;
        std::string sent, expected;
    } cases[] = {
        {'\r', "ID?\r", "RKSIM,1.0\r"},
        {'\n', "ID?\n", "RKSIM,1.0\n"},
        {0x03, "ID?\x03", "RKSIM,1.0\x03"},
        {std::nullopt, "ID?", "RKSIM,1.0"},
        {'\r', "MEAS 5\r", "MEAS 5\r"},  // not in the table: echoed as it came
    };
    for (const auto& c : cases) {
        auto cfg = text_config();
        cfg.text.terminator = c.term;
        Running r(cfg);
        ASSERT_TRUE(r.host->ok());
        r.host->write(c.sent);
        Bytes got = r.host->read_n(c.expected.size(), 2000ms);
        EXPECT_EQ(std::string(got.begin(), got.end()), c.expected);
        // The wait catches a doubled answer or a stray terminator, which reading exactly the
        // expected length would miss.
        EXPECT_TRUE(r.host->silent_for(150ms)) << "nothing after the answer";
        EXPECT_EQ(r.sim.last_request(), str(c.sent));
    }
}

TEST(SimText, MessagesInOneWriteAnsweredEach) {
    Running r(text_config());
    r.host->write("ID?\rA\rB\r");
    // 14 bytes: 10 for the table's answer and 2 for each of the echoed messages.
    Bytes got = r.host->read_n(14, 2000ms);
    EXPECT_EQ(std::string(got.begin(), got.end()), "RKSIM,1.0\rA\rB\r");
    EXPECT_TRUE(r.sim.wait_until([](const rksim::Stats& s) { return s.messages_rx == 3; }, 1s));
}

TEST(SimText, SilenceThenAnswersAgain) {
    auto cfg = text_config();
    cfg.text.silent.insert("QUIET");
    Running r(cfg);
    r.host->write("QUIET\r");
    EXPECT_TRUE(r.host->silent_for(300ms));
    // Shows that the message did arrive; silence alone would look the same if it had been lost.
    EXPECT_TRUE(r.sim.wait_until([](const rksim::Stats& s) { return s.messages_rx == 1; }, 1s));
    r.host->write("ID?\r");
    EXPECT_EQ(r.host->read_n(10, 2000ms), str("RKSIM,1.0\r"));

    auto cfg2 = text_config();
    cfg2.text.default_mode = rksim::TextConfig::Default::Silent;
    Running r2(cfg2);
    r2.host->write("ANY\r");
    EXPECT_TRUE(r2.host->silent_for(300ms));
    EXPECT_EQ(r2.sim.stats().answers_tx, 0u);
}

TEST(SimText, PiecesWithPauses) {
    auto cfg = text_config();
    cfg.text.answers["LONG?"] = std::string(29, 'x');  // 30 bytes with the terminator
    cfg.text.piece_size = 10;
    cfg.text.piece_pause_ms = 150;
    Running r(cfg);
    auto t0 = Clock::now();
    r.host->write("LONG?\r");
    // The window of 100 ms is shorter than the 150 ms pause, so it can hold the first piece only.
    Bytes first = r.host->read_n(30, 100ms);
    EXPECT_EQ(first.size(), 10u) << "only the first piece before the first pause";
    Bytes all = first;
    Bytes rest = r.host->read_n(20, 3000ms);
    all.insert(all.end(), rest.begin(), rest.end());
    auto took = Clock::now() - t0;
    EXPECT_EQ(all, str(std::string(29, 'x') + "\r"));
    // Three pieces of 10 bytes have two pauses between them, 300 ms in all; the bound leaves 20 ms
    // for timer differences.
    EXPECT_GE(took, 280ms) << "two pauses between three pieces";
    EXPECT_LT(took, 3000ms);
}

TEST(SimText, AnswerDelayAndLongAnswer) {
    auto cfg = text_config();
    std::string big;
    for (int i = 0; i < 1000; ++i) big += char('A' + i % 26);
    cfg.text.answers["BIG?"] = big;  // far beyond one 321-byte receive buffer
    cfg.text.answer_delay_ms = 200;
    Running r(cfg);
    auto t0 = Clock::now();
    r.host->write("BIG?\r");
    Bytes got = r.host->read_n(1001, 3000ms);
    EXPECT_GE(Clock::now() - t0, 190ms);
    EXPECT_EQ(got, str(big + "\r"));
    EXPECT_EQ(r.sim.last_answer(), got);
}

TEST(SimText, GeneratorBeforeTable) {
    auto cfg = text_config();
    // The generator is asked first, and nullopt passes the message on to the table; that is how
    // "ID?" still gets its usual answer.
    cfg.text.generator = [](const std::string& cmd) -> std::optional<std::string> {
        if (cmd.rfind("ADD ", 0) == 0) return std::to_string(std::atoi(cmd.c_str() + 4) + 1);
        return std::nullopt;
    };
    Running r(cfg);
    r.host->write("ADD 41\r");
    EXPECT_EQ(r.host->read_n(3, 2000ms), str("42\r"));
    r.host->write("ID?\r");
    EXPECT_EQ(r.host->read_n(10, 2000ms), str("RKSIM,1.0\r"));
}

// ---- framed -------------------------------------------------------------------------------

struct FramedCase {
    // The sizes lie around the 120-byte limit. With its two length bytes the answer to 118 bytes
    // fills one block exactly, 119 needs a second one, and a request of 240 bytes in two blocks
    // gets an answer of 242 in three.
    std::size_t req;
    bool checksum;
};

class SimFramedSizes : public ::testing::TestWithParam<FramedCase> {};

TEST_P(SimFramedSizes, RequestAcknowledgedAndAnswered) {
    auto p = GetParam();
    auto cfg = framed_config();
    cfg.framed.checksum_mode = p.checksum;
    Running r(cfg);
    Bytes req = pattern(p.req, unsigned(p.req));
    send_request(*r.host, req, p.checksum);
    unsigned blocks = 0;
    Bytes ans = receive_answer(*r.host, p.checksum, &blocks);
    EXPECT_EQ(ans, reversed_answer(req));
    EXPECT_EQ(blocks, (ans.size() + 119) / 120);
    // The host does not acknowledge the last answer block, and the simulator must neither repeat
    // it nor send anything more.
    EXPECT_TRUE(r.host->silent_for(200ms)) << "no acknowledgement or frame after the answer";
    EXPECT_EQ(r.sim.last_request(), req);
    auto s = r.sim.stats();
    std::size_t mreq = req.empty() ? 1 : (req.size() + 119) / 120;
    EXPECT_EQ(s.blocks_acked, mreq - 1) << "every request block but the last";
    EXPECT_EQ(s.frames_rx_bad, 0u);
    EXPECT_EQ(s.requests, 1u);
    EXPECT_EQ(s.answers_complete, 1u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SimFramedSizes,
                         ::testing::Values(FramedCase{0, false}, FramedCase{1, false},
                                           FramedCase{118, false}, FramedCase{119, false},
                                           FramedCase{120, false}, FramedCase{121, false},
                                           FramedCase{240, false}, FramedCase{600, false},
                                           FramedCase{1, true}, FramedCase{121, true},
                                           FramedCase{240, true}),
                         [](const ::testing::TestParamInfo<FramedCase>& i) {
                             // Test names within a suite must be unique, and the sizes 1, 121 and
                             // 240 occur in both modes, so the mode is part of the name.
                             return std::to_string(i.param.req) +
                                    (i.param.checksum ? "_checksum" : "_crc");
                         });

TEST(SimFramed, EmptyAnswerIsOneEmptyBlock) {
    auto cfg = framed_config();
    cfg.framed.answer = rksim::answers::fixed({});
    Running r(cfg);
    send_request(*r.host, str("X"));
    auto f = r.host->read_frame(2000ms);
    ASSERT_EQ(f.kind, Host::Frame::Data);
    EXPECT_TRUE(f.check_ok);
    EXPECT_EQ(f.k, 0u);
    EXPECT_EQ(f.m, 1u);
    EXPECT_TRUE(f.data.empty());
    // Six header bytes and two check bytes, with no data between them.
    EXPECT_EQ(f.raw.size(), 8u);
}

TEST(SimFramed, AnswerDelay) {
    auto cfg = framed_config();
    cfg.framed.answer_delay_ms = 250;
    Running r(cfg);
    auto t0 = Clock::now();
    r.host->write(sys_frame(str("T")));
    auto f = r.host->read_frame(3000ms);
    // A one-byte sys-control request gets a short answer, so a single sys-control frame comes back
    // and its arrival alone measures the delay.
    EXPECT_EQ(f.kind, Host::Frame::Sys);
    EXPECT_GE(Clock::now() - t0, 240ms);
}

TEST(SimFramed, SeededAnswerIsExact) {
    auto cfg = framed_config();
    cfg.framed.answer = rksim::answers::seeded(1000);
    Running r(cfg);
    Bytes req = str("GET DATA");
    send_request(*r.host, req);
    Bytes ans = receive_answer(*r.host);
    EXPECT_EQ(ans.size(), 1000u);
    EXPECT_EQ(ans, rksim::seeded_bytes(req, 1000));
    // The bytes depend on the request and not on the length alone, so an answer that belongs to a
    // different request is noticed.
    EXPECT_NE(rksim::seeded_bytes(req, 1000), rksim::seeded_bytes(str("GET DATB"), 1000));
}

TEST(SimFramed, BadCheckFieldAskedAgain) {
    Running r(framed_config());
    Bytes req = pattern(200);
    Bytes b0 = data_frame(0x21, 0, 2, Bytes(req.begin(), req.begin() + 120));
    Bytes bad = b0;
    // Index 10 is the fifth data byte, behind the six header bytes. Header and length stay intact,
    // so the frame is read to its end and fails on its check field alone.
    bad[10] ^= 0x04;
    r.host->write(bad);
    auto a = r.host->read_frame(2000ms);
    ASSERT_EQ(a.kind, Host::Frame::Ack);
    EXPECT_EQ(a.code, 255);
    r.host->write(b0);
    a = r.host->read_frame(2000ms);
    ASSERT_EQ(a.kind, Host::Frame::Ack);
    EXPECT_EQ(a.code, 15);
    r.host->write(data_frame(0x21, 1, 2, Bytes(req.begin() + 120, req.end())));
    // The spoilt copy must leave nothing behind: the answer is built from the whole request, so a
    // block stored twice would change it.
    EXPECT_EQ(receive_answer(*r.host), reversed_answer(req));
    auto s = r.sim.stats();
    EXPECT_EQ(s.frames_rx_bad, 1u);
    EXPECT_EQ(s.repeats_requested, 1u);
}

TEST(SimFramed, RepeatedBlockStoredOnce) {
    auto cfg = framed_config();
    // Acknowledgements are counted one by one: block 0 gets the first, block 1 loses the second,
    // and the repeated block 1 gets the third. The repeat must be acknowledged again but not
    // stored again.
    cfg.framed.lose_ack_every = 2;  // the second ACK_NEXT is withheld
    Running r(cfg);
    Bytes req = pattern(300);
    auto blk = [&](unsigned k) {
        std::size_t off = k * 120;
        return data_frame(0x21, k, 3, Bytes(req.begin() + long(off),
                                            req.begin() + long(std::min<std::size_t>(300, off + 120))));
    };
    r.host->write(blk(0));
    EXPECT_EQ(r.host->read_frame(2000ms).code, 15);
    r.host->write(blk(1));
    EXPECT_TRUE(r.host->silent_for(300ms)) << "acknowledgement lost";
    r.host->write(blk(1));  // the host repeats
    auto a = r.host->read_frame(2000ms);
    ASSERT_EQ(a.kind, Host::Frame::Ack);
    EXPECT_EQ(a.code, 15);
    r.host->write(blk(2));
    EXPECT_EQ(receive_answer(*r.host), reversed_answer(req));
    EXPECT_EQ(r.sim.last_request(), req);
    auto s = r.sim.stats();
    EXPECT_EQ(s.acks_lost, 1u);
    EXPECT_EQ(s.duplicate_blocks, 1u);
}

TEST(SimFramed, HostRepeatRequestGetsSameBlock) {
    auto cfg = framed_config();
    // 250 bytes make three blocks of 120, 120 and 10.
    cfg.framed.answer = rksim::answers::seeded(250);
    Running r(cfg);
    send_request(*r.host, str("R"));
    auto f0 = r.host->read_frame(2000ms);
    ASSERT_EQ(f0.kind, Host::Frame::Data);
    r.host->write(ack_frame(255));
    auto f0b = r.host->read_frame(2000ms);
    // The whole raw frame is compared, so header, data and check field must all be the same in the
    // repeat.
    EXPECT_EQ(f0b.raw, f0.raw);
    r.host->write(ack_frame(0x33));  // any code but 15 asks for a repeat
    EXPECT_EQ(r.host->read_frame(2000ms).raw, f0.raw);
    Bytes ackA5{0x21, 0xA5, 15};       // byte 1 anywhere in 0x80..0xBF
    r.host->write(ackA5);
    auto f1 = r.host->read_frame(2000ms);
    EXPECT_EQ(f1.k, 1u);
    r.host->write(ack_frame(15));
    auto f2 = r.host->read_frame(2000ms);
    EXPECT_EQ(f2.k, 2u);
    EXPECT_EQ(f2.m, 3u);
    EXPECT_TRUE(r.host->silent_for(200ms));
    Bytes all = f0.data;
    all.insert(all.end(), f1.data.begin(), f1.data.end());
    all.insert(all.end(), f2.data.begin(), f2.data.end());
    EXPECT_EQ(all, rksim::seeded_bytes(str("R"), 250));
    // Two repeats were asked for, one with 255 and one with 0x33. The acknowledgement with 0xA5 in
    // byte 1 counts as a normal one and moves on to block 1.
    EXPECT_EQ(r.sim.stats().block_resends, 2u);
}

TEST(SimFramed, SysControlRequestAndAnswers) {
    auto cfg = framed_config();
    Running r(cfg);
    // Short answer: one sys-control frame.
    r.host->write(sys_frame(str("ST?")));
    auto f = r.host->read_frame(2000ms);
    ASSERT_EQ(f.kind, Host::Frame::Sys);
    EXPECT_EQ(f.raw[0], 0x12);
    EXPECT_EQ(f.data, reversed_answer(str("ST?")));
    // Answer above 63 bytes: data blocks.
    Bytes long_req = pattern(62);
    // 62 bytes and the two length bytes make 64, one more than a sys-control frame can hold, so
    // the answer switches to data blocks although the request was a sys-control frame.
    r.host->write(sys_frame(long_req));
    EXPECT_EQ(receive_answer(*r.host), reversed_answer(long_req));
    EXPECT_EQ(r.sim.stats().sys_frames_rx, 2u);
}

TEST(SimFramed, BlockRequestAnsweredBySysControlWhenAsked) {
    auto cfg = framed_config();
    // The kind of the answer normally follows from the request; this setting overrides it for
    // requests that come as blocks.
    cfg.framed.block_answer = rksim::AnswerKind::SysControl;
    Running r(cfg);
    send_request(*r.host, str("HELLO"));
    auto f = r.host->read_frame(2000ms);
    ASSERT_EQ(f.kind, Host::Frame::Sys);
    EXPECT_EQ(f.data, reversed_answer(str("HELLO")));
}

TEST(SimFramed, TwoFramesInOneWriteBothServed) {
    Running r(framed_config());
    Bytes two = sys_frame(str("A1"));
    Bytes second = sys_frame(str("B22"));
    two.insert(two.end(), second.begin(), second.end());
    // Nothing on the line separates the two frames. The receiver has to find the second by the
    // length in the first and must not drop bytes that it has already read.
    r.host->write(two);
    auto f1 = r.host->read_frame(2000ms);
    auto f2 = r.host->read_frame(2000ms);
    EXPECT_EQ(f1.data, reversed_answer(str("A1")));
    EXPECT_EQ(f2.data, reversed_answer(str("B22")));
}

TEST(SimFramed, AddressFilter) {
    auto cfg = framed_config();
    // With the filter on, a frame to any address other than the simulator's own is passed over
    // without even a request to repeat it.
    cfg.framed.accept_any_address = false;
    Running r(cfg);
    r.host->write(sys_frame(str("X"), 0x21));
    EXPECT_TRUE(r.host->silent_for(300ms));
    r.host->write(sys_frame(str("Y"), 0x12));
    EXPECT_EQ(r.host->read_frame(2000ms).data, reversed_answer(str("Y")));
}

TEST(SimFramed, BrokenFrameDroppedAndRepeatAsked) {
    auto cfg = framed_config();
    cfg.framed.frame_timeout_ms = 150;
    Running r(cfg);
    Bytes req = pattern(130);
    Bytes b0 = data_frame(0x21, 0, 2, Bytes(req.begin(), req.begin() + 120));
    // 40 of the frame's 128 bytes. After 150 ms without more the simulator gives the piece up and
    // answers 255, and the bytes that follow must be read as the start of a new frame.
    r.host->write(Bytes(b0.begin(), b0.begin() + 40));  // then silence inside the frame
    auto a = r.host->read_frame(2000ms);
    ASSERT_EQ(a.kind, Host::Frame::Ack);
    EXPECT_EQ(a.code, 255);
    send_request(*r.host, req);
    EXPECT_EQ(receive_answer(*r.host), reversed_answer(req));
    EXPECT_EQ(r.sim.stats().frames_rx_broken, 1u);
}

TEST(SimFramed, IgnoredAckMakesSimRepeatBlock) {
    auto cfg = framed_config();
    cfg.framed.answer = rksim::answers::seeded(300);
    // A value of 1 makes each acknowledgement count as lost, so block 0 comes again after the 200
    // ms time-out and block 1 is never reached.
    cfg.framed.ignore_ack_every = 1;
    cfg.framed.ack_timeout_ms = 200;
    cfg.framed.max_repeats = 3;
    Running r(cfg);
    // Measured from before the request: the block, and so its time-out, comes after it,
    // whatever the load (a later start could see less than the time-out).
    auto t0 = Clock::now();
    send_request(*r.host, str("Q"));
    auto f0 = r.host->read_frame(2000ms);
    r.host->write(ack_frame(15));  // ignored
    auto again = r.host->read_frame(2000ms);
    EXPECT_GE(Clock::now() - t0, 150ms) << "repeated after the acknowledgement time-out";
    EXPECT_EQ(again.raw, f0.raw);
    EXPECT_GE(r.sim.stats().acks_lost, 1u);
}

TEST(SimFramed, RepeatBlockFault) {
    auto cfg = framed_config();
    cfg.framed.answer = rksim::answers::seeded(300);
    cfg.framed.repeat_block_every = 1;  // every acknowledged block comes once more
    Running r(cfg);
    send_request(*r.host, str("Q"));
    auto f0 = r.host->read_frame(2000ms);
    r.host->write(ack_frame(15));
    EXPECT_EQ(r.host->read_frame(2000ms).raw, f0.raw) << "block 0 again";
    r.host->write(ack_frame(15));
    EXPECT_EQ(r.host->read_frame(2000ms).raw, f0.raw) << "and again: every acknowledgement";
    // Two acknowledgements were sent and both set off the fault. Block 0 comes three times in all.
    EXPECT_EQ(r.sim.stats().faults_injected, 2u);
}

TEST(SimFramed, StallInsideFrame) {
    auto cfg = framed_config();
    cfg.framed.answer = rksim::answers::seeded(100);
    // The line pauses for 300 ms after 3 bytes, which is inside the header of the only answer
    // block.
    cfg.stall = {0, 3, 300, false};
    Running r(cfg);
    // The pause is measured from before the request (it comes after it whatever the load);
    // where it falls is what the simulator's log says.
    auto t0 = Clock::now();
    send_request(*r.host, str("S"));
    Bytes head = r.host->read_n(3, 2000ms);
    EXPECT_EQ(head.size(), 3u);
    // The frame has 6 + 100 + 2 = 108 bytes, and three of them are already read. Joined together
    // they must be the undamaged frame: a pause delays bytes but loses none.
    Bytes rest = r.host->read_n(108 - 3, 2000ms);
    EXPECT_GE(Clock::now() - t0, 280ms);
    head.insert(head.end(), rest.begin(), rest.end());
    EXPECT_EQ(head.size(), 108u);
    EXPECT_EQ(Bytes(head.begin() + 6, head.end() - 2), rksim::seeded_bytes(str("S"), 100));
    EXPECT_EQ(r.sim.last_answer(), rksim::seeded_bytes(str("S"), 100));
    auto log = r.sim.log();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
        return l.find("paused 300 ms after 3 bytes") != std::string::npos;
    }));
}

TEST(SimFramed, StallForeverThenHostAsksRepeat) {
    auto cfg = framed_config();
    cfg.framed.answer = rksim::answers::seeded(300);
    // A length of -1 means that the rest of the frame does not come by itself.
    cfg.stall = {0, 10, -1, false};
    Running r(cfg);
    send_request(*r.host, str("S"));
    EXPECT_EQ(r.host->read_n(200, 300ms).size(), 10u);
    EXPECT_TRUE(r.host->silent_for(300ms));
    // The repeat starts with a complete new frame and does not continue at byte 11, so the host
    // has to discard the 10 bytes it holds. The stall must not hit the repeat, as the count of 1
    // confirms.
    r.host->write(ack_frame(255));  // what a host does after silence inside a frame
    auto f = r.host->read_frame(2000ms);
    ASSERT_EQ(f.kind, Host::Frame::Data);
    EXPECT_TRUE(f.check_ok);
    EXPECT_EQ(f.k, 0u);
    EXPECT_EQ(r.sim.stats().stalls, 1u);
}

TEST(SimFramed, PeerDiesMidTransfer) {
    auto cfg = framed_config();
    // Blocks count from 0, so the simulator takes and acknowledges block 0 and closes the line at
    // the second block.
    cfg.framed.die_at_rx_block = 1;
    Running r(cfg);
    Bytes req = pattern(300);
    r.host->write(data_frame(0x21, 0, 3, Bytes(req.begin(), req.begin() + 120)));
    EXPECT_EQ(r.host->read_frame(2000ms).code, 15);
    r.host->write(data_frame(0x21, 1, 3, Bytes(req.begin() + 120, req.begin() + 240)));
    EXPECT_TRUE(r.sim.wait_until([](const rksim::Stats& s) { return s.link_closed; }, 2s));
    // eof is set by a read and by nothing else, so one has to be tried even though no data is
    // expected.
    r.host->read_n(1, 500ms);
    EXPECT_TRUE(r.host->eof) << "the host sees the line go";
}

TEST(SimFramed, KillLinkFromTest) {
    Running r(framed_config());
    r.sim.kill_link();
    EXPECT_TRUE(r.sim.wait_until([](const rksim::Stats& s) { return s.link_closed; }, 2s));
    r.host->read_n(1, 500ms);
    EXPECT_TRUE(r.host->eof);
}

// ---- line faults --------------------------------------------------------------------------

Bytes faulty_answer(std::uint64_t seed, rksim::DirectionFaults f) {
    auto cfg = text_config();
    cfg.text.answers["DATA?"] = std::string(3999, 'U');
    cfg.line.to_host = f;
    cfg.line.seed = seed;
    Running r(cfg);
    r.host->write("DATA?\r");
    // Once the answer is written it is all in the terminal's queue.
    EXPECT_TRUE(r.sim.wait_until([](const rksim::Stats& s) { return s.answers_tx == 1; }, 5s));
    return r.host->read_quiet(50ms);
}

TEST(SimFaults, DeterministicWithSeed) {
    struct Case {
        // The rates are one in so many bytes, in the order flip, drop, repeat. For 4000 bytes, one
        // in 10 gives about 400 faults and one in 20 about 200; the bounds are wide enough that
        // the choice of seed does not matter much.
        rksim::DirectionFaults f;
        int lo, hi;          // bounds of the byte difference count / length change
        bool length_change;  // drop/repeat change the length; flip does not
    } cases[] = {
        {{10, 0, 0}, 250, 600, false},
        {{0, 20, 0}, 100, 350, true},
        {{0, 0, 20}, 100, 350, true},
    };
    Bytes clean(3999, 'U');
    clean.push_back('\r');
    for (const auto& c : cases) {
        Bytes a = faulty_answer(7, c.f);
        Bytes b = faulty_answer(7, c.f);
        Bytes other = faulty_answer(8, c.f);
        EXPECT_EQ(a, b) << "same seed, same faults";
        EXPECT_NE(a, other) << "another seed, other faults";
        long change;
        if (c.length_change) {
            change = std::labs(long(a.size()) - long(clean.size()));
        } else {
            // Equal length is required first, since the loop reads both buffers by the same index.
            ASSERT_EQ(a.size(), clean.size());
            change = 0;
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (a[i] != clean[i]) {
                    ++change;
                    EXPECT_EQ(__builtin_popcount(a[i] ^ clean[i]), 1) << "one bit per fault";
                }
            }
        }
        EXPECT_GE(change, c.lo);
        EXPECT_LE(change, c.hi);
    }
}

TEST(SimFaults, FromHostDirectionAndCounters) {
    auto run = [](std::uint64_t seed, rksim::Stats* st) {
        auto cfg = text_config();
        // No terminator, because a flipped byte could happen to equal it and split the message.
        // The 100 ms gap ends the message instead, and read_quiet waits longer than that for the
        // echo.
        cfg.text.terminator.reset();
        cfg.text.gap_ms = 100;
        cfg.line.from_host.flip_one_in = 10;
        cfg.line.seed = seed;
        Running r(cfg);
        r.host->write(Bytes(2000, 0x00));
        Bytes echo = r.host->read_quiet(400ms);
        if (st) *st = r.sim.stats();
        return echo;
    };
    rksim::Stats st;
    Bytes a = run(3, &st), b = run(3, nullptr);
    EXPECT_EQ(a, b);
    ASSERT_EQ(a.size(), 2000u);
    long flipped = std::count_if(a.begin(), a.end(), [](std::uint8_t x) { return x != 0; });
    // All bytes were sent as 0x00, and a single flipped bit makes a byte non-zero, so the non-zero
    // bytes in the echo are exactly the flips. About 2000 / 10 = 200 are expected.
    EXPECT_EQ(std::uint64_t(flipped), st.faults_flipped);
    EXPECT_GT(flipped, 100);
    EXPECT_LT(flipped, 350);
    EXPECT_EQ(st.bytes_rx, 2000u);
}

TEST(SimFaults, DieAfterBytesWritten) {
    auto cfg = text_config();
    cfg.text.answers["DATA?"] = std::string(500, 'z');
    cfg.line.die_after_tx_bytes = 100;
    Running r(cfg);
    r.host->write("DATA?\r");
    Bytes got = r.host->read_n(1000, 2000ms);
    // The answer has 501 bytes, but the line closes after 100. Those already written still have to
    // reach the host before it sees the end.
    EXPECT_EQ(got.size(), 100u);
    EXPECT_TRUE(r.host->eof);
}

// A correct host that asks for a repeat of every spoilt frame gets the exact answer through
// a line that flips and drops bytes.
TEST(SimFaults, FramedAnswerThroughNoisyLine) {
    auto cfg = framed_config();
    cfg.framed.answer = rksim::answers::seeded(1500);
    // Only the direction to the host is disturbed, so the acknowledgements arrive intact and each
    // 255 leads to exactly one repeat. The final comparison of block_resends with `asked` relies
    // on that.
    cfg.line.to_host = {400, 600, 0};
    cfg.line.seed = 11;
    Running r(cfg);
    send_request(*r.host, str("NOISY"));
    Bytes out;
    unsigned k = 0, asked = 0;
    bool done = false;
    // 1500 bytes are 13 blocks. The bound on the rounds ends the test if the transfer makes no
    // progress.
    for (int guard = 0; guard < 300 && !done; ++guard) {
        auto f = r.host->read_frame(300ms);
        if (f.kind != Host::Frame::Data || !f.check_ok || f.k != k) {
            // Clears what is left of the damaged frame before the repeat is asked for. A dropped
            // byte shifts all that follows it, and leftovers would be read as the start of the
            // next frame.
            r.host->read_quiet(50ms);
            r.host->write(ack_frame(255));
            ++asked;
            continue;
        }
        out.insert(out.end(), f.data.begin(), f.data.end());
        if (k + 1 >= f.m)
            done = true;
        else
            r.host->write(ack_frame(15));
        ++k;
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(out, rksim::seeded_bytes(str("NOISY"), 1500));
    auto s = r.sim.stats();
    EXPECT_GT(s.faults_injected, 0u);
    EXPECT_GT(asked, 0u);
    EXPECT_EQ(s.block_resends, asked);
}

// ---- pacing -------------------------------------------------------------------------------

TEST(SimPacing, WritesNoFasterThanBaud) {
    auto cfg = text_config();
    cfg.text.answers["DATA?"] = std::string(479, 'p');  // 480 bytes at 960 bytes/s: 0.5 s
    cfg.line.baud = 9600;
    Running r(cfg);
    auto t0 = Clock::now();
    r.host->write("DATA?\r");
    Bytes first = r.host->read_n(1, 2000ms);
    ASSERT_EQ(first.size(), 1u);
    Bytes got = r.host->read_n(479, 5000ms);
    auto took = Clock::now() - t0;
    EXPECT_EQ(got.size(), 479u);
    // 480 bytes at 960 bytes per second take 500 ms; the bound leaves 50 ms for what may go out at
    // once at the start.
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 3000ms);
}

TEST(SimPacing, ReadsNoFasterThanBaudWhenAsked) {
    auto cfg = text_config();
    cfg.text.terminator.reset();
    cfg.text.default_mode = rksim::TextConfig::Default::Silent;
    cfg.line.baud = 19200;  // 1920 bytes/s
    cfg.line.pace_reading = true;
    Running r(cfg);
    r.host->write(Bytes(1920, 'r'));
    std::this_thread::sleep_for(300ms);
    // At 1920 bytes per second 300 ms allow 576 bytes. The upper bound adds 150 for chunked reads
    // and a late wake-up, and the lower one shows that reading has begun at all.
    auto n = r.sim.stats().bytes_rx;
    EXPECT_GE(n, 200u);
    EXPECT_LE(n, 1920u * 300 / 1000 + 150);
    // The remaining bytes wait in the terminal's queue and must all be read in the end: pacing
    // delays but does not drop.
    EXPECT_TRUE(r.sim.wait_until([](const rksim::Stats& s) { return s.bytes_rx == 1920; }, 5s));
}

// ---- xmodem -------------------------------------------------------------------------------

Bytes xm_block(unsigned num, const Bytes& data) {
    // The first byte tells the size, 0x02 for 1024 bytes and 0x01 otherwise, so data must be
    // exactly 1024 or 128 bytes long. The number and its complement wrap at 256: block 256 goes
    // out as 0x00 and 0xFF.
    Bytes b{std::uint8_t(data.size() == 1024 ? 0x02 : 0x01), std::uint8_t(num),
            std::uint8_t(255 - (num & 0xFF))};
    b.insert(b.end(), data.begin(), data.end());
    std::uint16_t c = xm_crc(data.data(), data.size());
    // High byte first, the opposite of the check field in the framed protocol.
    b.push_back(std::uint8_t(c >> 8));
    b.push_back(std::uint8_t(c));
    return b;
}

// Splits a file as the file sender does: 1024-byte blocks, a short tail in a 128-byte block
// when it fits, 0x1A fill.
std::vector<Bytes> xm_split(const Bytes& file) {
    std::vector<Bytes> out;
    for (std::size_t off = 0; off < file.size(); off += 1024) {
        std::size_t n = std::min<std::size_t>(1024, file.size() - off);
        Bytes d(file.begin() + long(off), file.begin() + long(off + n));
        // 1100 bytes give one block of 1024 and a tail of 76, filled up to 128. A tail of 952
        // bytes is filled up to 1024. An empty file gives no blocks.
        d.resize(n < 128 ? 128 : 1024, 0x1A);
        out.push_back(d);
    }
    return out;
}

// A short interval between the "C" bytes keeps the tests quick. Without restart the simulator does
// not begin another session after the file, so no new "C" gets mixed up with the answers.
rksim::Config xm_config() {
    rksim::Config c;
    c.personality = rksim::Personality::Xmodem;
    c.xmodem.c_interval_ms = 100;
    c.xmodem.restart = false;
    return c;
}

// Returns 0 when nothing came within three seconds; none of the expected answers has that value.
std::uint8_t xm_answer(Host& h) {
    Bytes a = h.read_n(1, 3000ms);
    return a.empty() ? 0 : a[0];
}

// Takes one "C" off the line. The next follows after the interval if no block has begun, so the
// first block must be sent at once or a "C" will be read in place of its answer.
void xm_wait_c(Host& h) {
    Bytes c = h.read_n(1, 3000ms);
    ASSERT_EQ(c, Bytes{'C'});
}

TEST(SimXmodem, ReceivesSmallFile) {
    Running r(xm_config());
    Bytes file = pattern(1100, 3);
    xm_wait_c(*r.host);
    auto blocks = xm_split(file);
    ASSERT_EQ(blocks.size(), 2u);
    ASSERT_EQ(blocks[1].size(), 128u);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        r.host->write(xm_block(unsigned(i + 1), blocks[i]));
        EXPECT_EQ(xm_answer(*r.host), 0x06) << "block " << i + 1;
    }
    r.host->write(Bytes{0x04});
    EXPECT_EQ(xm_answer(*r.host), 0x06);
    // The receiver keeps the fill bytes, since the protocol does not transmit the file's length:
    // 1100 bytes arrive as 1024 + 128 = 1152.
    Bytes expect = blocks[0];
    expect.insert(expect.end(), blocks[1].begin(), blocks[1].end());
    EXPECT_TRUE(r.sim.wait_until([](const rksim::Stats& s) { return s.xm_files == 1; }, 2s));
    EXPECT_EQ(r.sim.completed_file(), expect);
    EXPECT_EQ(r.sim.stats().xm_blocks_ok, 2u);
}

TEST(SimXmodem, BadBlocksAndDuplicates) {
    Running r(xm_config());
    xm_wait_c(*r.host);
    Bytes d1 = pattern(1024, 1), d2 = pattern(128, 2);
    Bytes bad = xm_block(1, d1);
    // Index 500 lies in the data, behind the three header bytes, so the block's number is right
    // and only the CRC fails.
    bad[500] ^= 0x10;
    r.host->write(bad);
    EXPECT_EQ(xm_answer(*r.host), 0x15) << "corrupted block: NAK";
    Bytes badnum = xm_block(1, d1);
    badnum[2] = 0x00;  // complement does not match
    r.host->write(badnum);
    EXPECT_EQ(xm_answer(*r.host), 0x15);
    r.host->write(xm_block(1, d1));
    EXPECT_EQ(xm_answer(*r.host), 0x06);
    // A repeat of the block just taken must be acknowledged, or the sender would never move on,
    // but it must not be stored again; the comparison with `expect` shows both.
    r.host->write(xm_block(1, d1));  // ACK lost, sender repeats
    EXPECT_EQ(xm_answer(*r.host), 0x06);
    r.host->write(xm_block(2, d2));
    EXPECT_EQ(xm_answer(*r.host), 0x06);
    r.host->write(Bytes{0x04});
    EXPECT_EQ(xm_answer(*r.host), 0x06);
    Bytes expect = d1;
    expect.insert(expect.end(), d2.begin(), d2.end());
    EXPECT_TRUE(r.sim.wait_until([](const rksim::Stats& s) { return s.xm_files == 1; }, 2s));
    EXPECT_EQ(r.sim.completed_file(), expect);
    // Each kind of damage has its own counter, so a bad complement must be found in the header and
    // not reported as a CRC error.
    auto s = r.sim.stats();
    EXPECT_EQ(s.xm_crc_errors, 1u);
    EXPECT_EQ(s.xm_header_errors, 1u);
    EXPECT_EQ(s.xm_duplicates, 1u);
}

// Each scope starts its own simulator with a single fault option, and the simulator is gone before
// the next scope begins, so the options cannot affect each other.
TEST(SimXmodem, FaultOptions) {
    // NAK block 2 twice, then take it.
    {
        auto cfg = xm_config();
        cfg.xmodem.nak_block = 2;
        cfg.xmodem.nak_times = 2;
        Running r(cfg);
        xm_wait_c(*r.host);
        r.host->write(xm_block(1, pattern(128, 1)));
        EXPECT_EQ(xm_answer(*r.host), 0x06);
        for (int i = 0; i < 2; ++i) {
            r.host->write(xm_block(2, pattern(128, 2)));
            EXPECT_EQ(xm_answer(*r.host), 0x15);
        }
        r.host->write(xm_block(2, pattern(128, 2)));
        EXPECT_EQ(xm_answer(*r.host), 0x06);
    }
    // CAN at block 2.
    {
        auto cfg = xm_config();
        cfg.xmodem.can_at_block = 2;
        Running r(cfg);
        xm_wait_c(*r.host);
        r.host->write(xm_block(1, pattern(128, 1)));
        EXPECT_EQ(xm_answer(*r.host), 0x06);
        r.host->write(xm_block(2, pattern(128, 2)));
        // Two CAN bytes come instead of an acknowledgement; that is how the receiver breaks off
        // the transfer.
        EXPECT_EQ(r.host->read_n(2, 2000ms), (Bytes{0x18, 0x18}));
    }
    // Stops answering at block 2.
    {
        auto cfg = xm_config();
        cfg.xmodem.stop_at_block = 2;
        Running r(cfg);
        xm_wait_c(*r.host);
        r.host->write(xm_block(1, pattern(128, 1)));
        EXPECT_EQ(xm_answer(*r.host), 0x06);
        r.host->write(xm_block(2, pattern(128, 2)));
        EXPECT_TRUE(r.host->silent_for(400ms));
    }
    // Never sends C.
    {
        auto cfg = xm_config();
        cfg.xmodem.send_c = false;
        Running r(cfg);
        EXPECT_TRUE(r.host->silent_for(500ms));
    }
    // NAKs the first EOT.
    {
        auto cfg = xm_config();
        cfg.xmodem.nak_first_eot = true;
        Running r(cfg);
        xm_wait_c(*r.host);
        r.host->write(xm_block(1, pattern(128, 1)));
        EXPECT_EQ(xm_answer(*r.host), 0x06);
        r.host->write(Bytes{0x04});
        EXPECT_EQ(xm_answer(*r.host), 0x15);
        // The sender repeats the EOT after the NAK, and the second one closes the file.
        r.host->write(Bytes{0x04});
        EXPECT_EQ(xm_answer(*r.host), 0x06);
    }
}

TEST(SimXmodem, NextSessionAfterEot) {
    auto cfg = xm_config();
    cfg.xmodem.restart = true;
    Running r(cfg);
    // Each session waits for a new "C" and numbers its blocks from 1 again. The data differ per
    // session, so a completed file left over from the first would be noticed in the second.
    for (unsigned session = 1; session <= 2; ++session) {
        xm_wait_c(*r.host);
        Bytes d = pattern(128, session);
        r.host->write(xm_block(1, d));
        EXPECT_EQ(xm_answer(*r.host), 0x06);
        r.host->write(Bytes{0x04});
        EXPECT_EQ(xm_answer(*r.host), 0x06);
        EXPECT_TRUE(r.sim.wait_until([&](const rksim::Stats& s) { return s.xm_files == session; }, 2s));
        EXPECT_EQ(r.sim.completed_file(), d);
    }
}

TEST(SimXmodem, RepeatsCUntilSenderStarts) {
    Running r(xm_config());
    auto t0 = Clock::now();
    Bytes cs = r.host->read_n(3, 2000ms);
    EXPECT_EQ(cs, (Bytes{'C', 'C', 'C'}));
    // From the first to the third "C" two intervals of 100 ms pass. The bound is lower because the
    // first may have been sent before the clock was read.
    EXPECT_GE(Clock::now() - t0, 150ms) << "C is repeated at its interval, not in a burst";
}

// lrzsz's sx, a sender no one here wrote, against the receiver.
TEST(SimXmodem, ReceivesFromLrzszSx) {
    std::string sx = in_path("sx");
    if (sx.empty()) GTEST_SKIP() << "lrzsz not installed";
    auto dir = std::filesystem::temp_directory_path() / ("rksim-sx-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    Bytes file = pattern(3000, 9);
    auto path = dir / "f.bin";
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
    }
    // The sender is a separate process that needs time to start, and the receiver goes on offering
    // "C" until it does.
    auto cfg = xm_config();
    cfg.xmodem.c_interval_ms = 300;
    rksim::Simulator sim(cfg);
    sim.open_pty();
    sim.start();
    std::string slave = sim.slave_path();
    pid_t pid = ::fork();
    // The child uses the slave as both its input and its output, which is where sx speaks the
    // protocol. If the program cannot be started, _exit ends the child without running the test
    // program's exit handlers or flushing its copied buffers.
    if (pid == 0) {
        int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
        ::dup2(fd, 0);
        ::dup2(fd, 1);
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 2);
        ::execl(sx.c_str(), "sx", "-k", "-X", "-b", path.c_str(), (char*)nullptr);
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    // Waits up to 300 * 50 ms = 15 s. As soon as waitpid has collected the child the loop ends
    // with its status stored.
    for (int i = 0; i < 300 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(50ms);
    // If the loop has already collected the child, this call returns -1 and leaves the status
    // alone; 0 means that it is still running and has to be killed.
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "sx did not finish";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(sim.wait_until([](const rksim::Stats& s) { return s.xm_files == 1; }, 2s));
    Bytes got = sim.completed_file();
    Bytes expect = file;
    // 3000 bytes go out as three blocks of 1024, the last one filled with 72 bytes of 0x1A.
    expect.resize(3072, 0x1A);
    EXPECT_EQ(got, expect);
    sim.stop();
    std::filesystem::remove_all(dir);
}

// ---- life cycle ---------------------------------------------------------------------------

TEST(SimLife, StopIsPrompt) {
    for (auto p : {rksim::Personality::Text, rksim::Personality::Framed,
                   rksim::Personality::Xmodem}) {
        rksim::Config c;
        c.personality = p;
        // At 300 baud about 30 bytes leave per second, so the 1000 bytes would take more than half
        // a minute. stop() has to break into that write and return within 500 ms.
        c.line.baud = 300;  // slow line: a long write under way when stopped
        c.text.answers["X"] = std::string(1000, 'x');
        c.text.terminator.reset();
        rksim::Simulator sim(c);
        sim.open_pty();
        sim.start();
        Host h(sim.slave_path());
        h.write("X");
        std::this_thread::sleep_for(200ms);
        auto t0 = Clock::now();
        sim.stop();
        EXPECT_LT(Clock::now() - t0, 500ms);
        EXPECT_FALSE(sim.running());
        // Stopping on request must not be recorded as an error.
        EXPECT_TRUE(sim.error().empty());
    }
}

TEST(SimLife, AttachToFd) {
    int sp[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
    rksim::Simulator sim(text_config());
    sim.attach_fd(sp[0], true);
    sim.start();
    const char q[] = "ID?\r";
    // Four bytes, leaving out the string's closing zero, which would otherwise begin the next
    // message.
    ASSERT_EQ(::write(sp[1], q, 4), 4);
    char buf[16] = {};
    std::size_t n = 0;
    // A stream socket may deliver the ten bytes in pieces, so they are collected until complete or
    // until two seconds bring nothing.
    while (n < 10) {
        pollfd p{sp[1], POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) break;
        ssize_t r = ::read(sp[1], buf + n, sizeof buf - 1 - n);
        if (r <= 0) break;
        n += std::size_t(r);
    }
    EXPECT_EQ(std::string(buf, n), "RKSIM,1.0\r");
    ::close(sp[1]);  // the far end goes: the simulator notices
    EXPECT_TRUE(sim.wait_until([](const rksim::Stats& s) { return s.link_closed; }, 2s));
    sim.stop();
}

// A device path made by socat (two linked pseudo-terminals), as for a real serial line.
TEST(SimLife, OpenDeviceOverSocatLink) {
    std::string socat = in_path("socat");
    if (socat.empty()) GTEST_SKIP() << "socat not installed";
    auto dir = std::filesystem::temp_directory_path() / ("rksim-socat-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto a = dir / "a", b = dir / "b";
    std::string pa = "PTY,raw,echo=0,link=" + a.string();
    std::string pb = "PTY,raw,echo=0,link=" + b.string();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(socat.c_str(), "socat", pa.c_str(), pb.c_str(), (char*)nullptr);
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // socat makes the two links after it has started, so the test waits up to 2 s for both before
    // opening them.
    for (int i = 0; i < 100 && !(std::filesystem::exists(a) && std::filesystem::exists(b)); ++i)
        std::this_thread::sleep_for(20ms);
    {
        auto cfg = text_config();
        cfg.line.baud = 115200;
        rksim::Simulator sim(cfg);
        sim.open_device(a.string());
        // A name exists only for a pseudo-terminal that the simulator made itself; here it opened
        // a device that was already there.
        EXPECT_TRUE(sim.slave_path().empty());
        sim.start();
        Host h(b.string());
        ASSERT_TRUE(h.ok());
        h.write("ID?\r");
        EXPECT_EQ(h.read_n(10, 2000ms), str("RKSIM,1.0\r"));
        sim.stop();
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
}

// Without our own hold on the slave, the host may open and close the device at will.
TEST(SimLife, HostOpensLateAndReopens) {
    auto cfg = text_config();
    // While no host has the slave open, the simulator's side may get hang-up errors on reading. It
    // has to wait through them and not take them for a closed line.
    cfg.hold_slave = false;
    rksim::Simulator sim(cfg);
    sim.open_pty();
    sim.start();
    std::this_thread::sleep_for(100ms);
    for (int round = 0; round < 2; ++round) {
        // The host closes the device at the end of each round, so the second round shows that the
        // simulator serves a host that comes back.
        Host h(sim.slave_path());
        ASSERT_TRUE(h.ok());
        h.write("ID?\r");
        EXPECT_EQ(h.read_n(10, 2000ms), str("RKSIM,1.0\r")) << "round " << round;
    }
    auto t0 = Clock::now();
    sim.stop();
    EXPECT_LT(Clock::now() - t0, 500ms);
}

// The rksim program: prints the slave, makes the link, serves, exits cleanly on SIGTERM.
TEST(SimProgram, ServesAndExitsOnSignal) {
    auto dir = std::filesystem::temp_directory_path() / ("rksim-prog-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto link = dir / "line";
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    // The child's standard output becomes the pipe, from which the parent reads the name of the
    // slave.
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execl(RKSIM_PROGRAM, "rksim", "--personality", "text", "--terminator", "0a", "--answer",
                "ID?=PROG", "--link", link.c_str(), (char*)nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    // Reading up to the line break also waits until the program is ready. The parent closed its
    // own write end before this, so if the child dies early the read ends and does not block.
    std::string path;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') path += c;
    ::close(out[0]);
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    // Looked at right after the name was printed, so the link has to be in place before the
    // program prints that line.
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), path);
    {
        Host h(link.string());
        ASSERT_TRUE(h.ok());
        // The terminator was given in hexadecimal as 0a, a line feed, and the answer comes back
        // with the same ending.
        h.write("ID?\n");
        EXPECT_EQ(h.read_n(5, 2000ms), str("PROG\n"));
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A signal handled by the program gives a normal exit with code 0, whereas one that kills it
    // would fail here. The link must be gone as well, since the program made it.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    std::filesystem::remove_all(dir);
}

TEST(SimProgram, Help) {
    FILE* p = ::popen(RKSIM_PROGRAM " --help", "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    // pclose returns the program's wait status, so it is called after all the output has been
    // read; 0 means a clean exit.
    int rc = ::pclose(p);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(text.find("--personality"), std::string::npos);
    EXPECT_NE(text.find("--baud"), std::string::npos);
}

}  // namespace
