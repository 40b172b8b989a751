// rkcom --trace FILE and rkcom trace show FILE: the capture of every port's bytes, and the
// capture as text for those without Wireshark. The decoding is that of the Wireshark
// dissector beside the library (rkcom.lua): the same frames, fields and verdicts.
#include <stdarg.h>
#include <stdio.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "tool.h"
#include "trace.h"
#include "trace_file.h"

namespace rkt {

// Looks at args[0] alone, so the option counts only ahead of the subcommand, and erases what it
// used so that the subcommand moves to the front. No option at all is success too; false means the
// error is already on stderr.
bool takeTraceOption(std::vector<std::string> &args) {
    if (args.empty()) return true;
    std::string file;
    if (args[0] == "--trace") {
        if (args.size() < 2 || args[1].empty()) {
            fprintf(stderr, "rkcom: --trace needs a file\n");
            return false;
        }
        // The size test above guarantees the second element, so erasing two stays within the
        // vector.
        file = args[1];
        args.erase(args.begin(), args.begin() + 2);
    } else if (args[0].rfind("--trace=", 0) == 0) {
        // "--trace=" is 8 characters long: "--trace=a.cap" leaves "a.cap".
        file = args[0].substr(8);
        args.erase(args.begin());
        if (file.empty()) {
            fprintf(stderr, "rkcom: --trace needs a file\n");
            return false;
        }
    } else {
        return true;
    }
    // The library opens the file when the first port opens.
    setenv("RKCOM_TRACE", file.c_str(), 1);
    return true;
}

namespace {

using rktrace::File;
using rktrace::Packet;

// Indexed by a packet's direction value, hence the empty entry at 0.
const char *const kDir[] = {"", "<-", "->"};  // in: read by the port; out: written by it
// A line longer than this without its end is shown in pieces.
const size_t kLongestLine = 4096;
// Largest length byte accepted in a framed data frame; a bigger one tells TakeUnits that it is not
// standing at the start of a frame.
const size_t kFramedBlock = 120;

// CRC-16/MCRF4XX over the half-open range [from, to): start 0xFFFF, low bit first, no final
// inversion. 0x8408 is the polynomial 0x1021 with its bits reversed, which is why the shift goes
// right. The text "123456789" gives 0x6F91.
uint16_t Mcrf4xx(const std::string &s, size_t from, size_t to) {
    uint16_t crc = 0xFFFF;
    for (size_t i = from; i < to; ++i) {
        crc ^= static_cast<uint8_t>(s[i]);
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
    }
    return crc;
}

// Two's complement of the byte sum, in the low byte: bytes 01 02 sum to 3 and give 0xFD. The outer
// mask turns 256 into 0 when the sum's low byte is 0. The high byte of the result stays 0, so a
// received check field must have 0 there to match.
uint16_t Checksum(const std::string &s, size_t from, size_t to) {
    unsigned sum = 0;
    for (size_t i = from; i < to; ++i) sum += static_cast<uint8_t>(s[i]);
    return static_cast<uint16_t>((256 - (sum & 0xFF)) & 0xFF);
}

// The same 0x1021 polynomial as Mcrf4xx but high bit first and starting from 0, so the two are not
// interchangeable: "123456789" gives 0x31C3 here.
uint16_t Crc16Xmodem(const std::string &s, size_t from, size_t to) {
    uint16_t crc = 0;
    for (size_t i = from; i < to; ++i) {
        crc ^= static_cast<uint16_t>(static_cast<uint8_t>(s[i]) << 8);
        for (int k = 0; k < 8; ++k)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

// The cast keeps bytes from 0x80 up from turning negative where char is signed. There is no bounds
// check; callers test the size first.
uint8_t At(const std::string &s, size_t i) { return static_cast<uint8_t>(s[i]); }

std::string Hex(const std::string &s, size_t shown) {
    std::string out;
    // Room for a space, two hex digits and the zero byte.
    char b[4];
    for (size_t i = 0; i < s.size() && i < shown; ++i) {
        snprintf(b, sizeof b, "%s%02x", i ? " " : "", At(s, i));
        out += b;
    }
    if (s.size() > shown) out += " ...";
    return out;
}

// Declared apart from its definition because GCC takes the attribute in this place on a
// declaration only.
std::string Fmt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char *fmt, ...) {
    // Longer results are cut to 255 characters, so callers append quoted data to the result
    // instead of formatting it through here.
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// One decoded unit: a line, a frame, a block or a control byte, with the bytes it came in.
struct Unit {
    std::string what;  // the decoded fields
    std::string raw;
    bool bad = false;  // a check field that does not match
};

// The bytes of one port and direction not yet decoded: a frame split across reads waits
// here for its rest.
struct Stream {
    std::string pending;
    // -1 until the first packet; afterwards this and flags follow the latest packet of the stream.
    int protocol = -1;
    uint8_t flags = 0;
};

// Bytes as a quoted string, cut after `shown` of them.
std::string Quoted(const char *p, size_t n, size_t shown) {
    // The count in brackets is the full length, not the number of bytes left out.
    return n <= shown ? quoted(p, n) : quoted(p, shown) + Fmt("... (%zu bytes)", n);
}

// Takes the units that are complete at the front of st.pending; data fields are shown up
// to `shown` bytes.
std::vector<Unit> TakeUnits(Stream &st, size_t shown) {
    std::vector<Unit> units;
    std::string &p = st.pending;
    // Each round either settles on n of at least 1 and removes that many bytes, or breaks and
    // leaves an incomplete unit in pending for the next packet. A new branch must keep to this, or
    // the loop would not end.
    for (;;) {
        if (p.empty()) break;
        Unit u;
        size_t n = 0;
        if (st.protocol == rktrace::kText) {
            size_t end = p.find_first_of("\r\n");
            if (end == std::string::npos) {
                if (p.size() < kLongestLine) break;
                n = kLongestLine;
                u.what = "text (piece) " + Quoted(p.data(), n, shown);
            } else {
                n = end + 1;
                // CR LF counts as one line end when both bytes are already pending.
                if (p[end] == '\r' && n < p.size() && p[n] == '\n') ++n;
                // A whole line shows at least 256 bytes, even when the caller's limit is 32.
                u.what = "text " + Quoted(p.data(), n, std::max<size_t>(shown, 256));
            }
        } else if (st.protocol == rktrace::kFramed) {
            if (p.size() < 2) break;
            // The top two bits of the second byte choose the layout: 0x8F gives 2, a three-byte
            // control frame; 0xC5 gives 3, with the low six bits as length 5; 0 and 1 are data
            // frames.
            uint8_t kind = At(p, 1) >> 6;
            if (kind == 2) {
                if (p.size() < 3) break;
                n = 3;
                uint8_t code = At(p, 2);
                u.what = Fmt("framed %s addr=0x%02x code=%u", code == 15 ? "ack-next" : "repeat-request", At(p, 0), code);
            } else if (kind == 3) {
                size_t len = At(p, 1) & 0x3F;
                if (p.size() < 2 + len) break;
                n = 2 + len;
                u.what = Fmt("framed sys-control addr=0x%02x len=%zu data=", At(p, 0), len) + Quoted(p.data() + 2, len, shown);
            } else {
                // A data frame has six bytes before its data: address, block number and block
                // count of two bytes each, high byte first, and the length. Two check bytes follow
                // the data, so 10 data bytes make a frame of 18.
                if (p.size() < 6) break;
                size_t len = At(p, 5);
                if (len > kFramedBlock) {
                    // Not the start of a frame: one byte is skipped and the rest looked at again.
                    n = 1;
                    u.what = Fmt("framed stray byte 0x%02x", At(p, 0));
                } else {
                    if (p.size() < 8 + len) break;
                    n = 8 + len;
                    unsigned block = (At(p, 1) << 8) | At(p, 2), blocks = (At(p, 3) << 8) | At(p, 4);
                    // The check field comes low byte first, unlike the block numbers above and the
                    // XMODEM CRC below.
                    uint16_t got = static_cast<uint16_t>(At(p, 6 + len) | At(p, 7 + len) << 8);
                    // Either check covers the header as well as the data, and the packet's flags
                    // choose between them.
                    uint16_t want = (st.flags & rktrace::kChecksumMode) ? Checksum(p, 0, 6 + len) : Mcrf4xx(p, 0, 6 + len);
                    u.bad = got != want;
                    u.what = Fmt("framed data addr=0x%02x block=%u blocks=%u len=%zu check=0x%04x ", At(p, 0), block, blocks,
                                 len, got) +
                             (u.bad ? Fmt("BAD (expected 0x%04x)", want) : std::string("good")) +
                             " data=" + Quoted(p.data() + 6, len, shown);
                }
            }
        } else if (st.protocol == rktrace::kXmodem) {
            uint8_t b = At(p, 0);
            if (b == 0x01 || b == 0x02) {
                size_t size = b == 0x01 ? 128 : 1024;
                // Three bytes before the data and two of CRC after it: 133 bytes in all for SOH,
                // 1029 for STX.
                if (p.size() < 5 + size) break;
                n = 5 + size;
                uint8_t num = At(p, 1), comp = At(p, 2);
                uint16_t got = static_cast<uint16_t>(At(p, 3 + size) << 8 | At(p, 4 + size));
                // The CRC covers the data alone; the block number is guarded by its complement
                // instead.
                uint16_t want = Crc16Xmodem(p, 3, 3 + size);
                // Block 5 goes with 0xFA, as both add up to 0xFF. The cast drops the carry of the
                // int sum.
                bool compOk = static_cast<uint8_t>(num + comp) == 0xFF;
                u.bad = got != want || !compOk;
                u.what = Fmt("xmodem %s block=%u complement=0x%02x %s len=%zu crc=0x%04x ", b == 0x01 ? "SOH" : "STX", num,
                             comp, compOk ? "good" : "BAD", size, got) +
                         (got != want ? Fmt("BAD (expected 0x%04x)", want) : std::string("good"));
            } else {
                n = 1;
                const char *name = b == 0x04 ? "EOT" : b == 0x06 ? "ACK" : b == 0x15 ? "NAK" : b == 0x18 ? "CAN" : b == 'C' ? "C (start, CRC)" : nullptr;
                u.what = name ? std::string("xmodem ") + name : Fmt("xmodem byte 0x%02x", b);
            }
        } else {
            // An unknown protocol has no known frame ends, so everything pending is taken at once
            // and nothing waits.
            n = p.size();
            u.what = Fmt("protocol %d", st.protocol);
        }
        // The bytes are copied before the erase, and u.what was built earlier still, since it
        // reads from p.
        u.raw = p.substr(0, n);
        p.erase(0, n);
        units.push_back(std::move(u));
    }
    return units;
}

// State of one listing: cmdTrace counts into bad, while Print sets t0 from the first line it
// prints, so times are relative to that line.
struct Show {
    bool full = false;
    size_t bad = 0;
    double t0 = -1;

    // dir: the direction of the bytes, when not the packet's.
    void Print(size_t number, const File &f, const Packet &pk, const std::string &what, const std::string &raw,
               int dir = -1) {
        const rktrace::Interface &i = f.interfaces[pk.interfaceId];
        // Interfaces can differ in tick rate, so ticks become seconds before they are compared:
        // 1500000 ticks at 1000000 a second are 1.5.
        double t = static_cast<double>(pk.ticks) / static_cast<double>(i.ticksPerSecond);
        if (t0 < 0) t0 = t;
        uint8_t d = dir < 0 ? pk.direction() : static_cast<uint8_t>(dir);
        printf("%5zu %11.6f %-10s %s %s  | %s\n", number, t - t0, i.name.c_str(), d < 3 ? kDir[d] : "?", what.c_str(),
               Hex(raw, full ? raw.size() : 24).c_str());
    }
};

}  // namespace

int cmdTrace(const std::vector<std::string> &argv) {
    Args a = parseArgs(argv, "trace", {}, {"--full"});
    if (a.pos.size() != 2 || a.pos[0] != "show") throw UsageError("'show FILE' expected");
    File f;
    std::string error;
    bool whole = rktrace::Load(a.pos[1], &f, &error);
    // A capture that fails to load part way is still shown as far as its packets go; the error is
    // then reported after the listing.
    if (!whole && f.packets.empty()) throw Failure(a.pos[1] + ": " + error);
    Show show;
    show.full = a.has("--full");
    for (size_t i = 0; i < f.interfaces.size(); ++i)
        printf("interface %zu: %s (%s)%s\n", i, f.interfaces[i].name.c_str(), f.interfaces[i].description.c_str(),
               f.interfaces[i].linkType == rktrace::kLinkType ? "" : ", not of the rkcom link type");
    // Keyed by interface and direction, so that interleaved ports and directions do not mix their
    // unfinished bytes.
    std::map<std::pair<uint32_t, int>, Stream> streams;
    for (size_t n = 0; n < f.packets.size(); ++n) {
        const Packet &pk = f.packets[n];
        // Skipped packets still count in n, so the printed numbers remain positions in the file.
        // The size test comes before any header field is read.
        if (f.interfaces[pk.interfaceId].linkType != rktrace::kLinkType || pk.bytes.size() < rktrace::kHeaderSize) continue;
        std::string data = pk.data();
        size_t number = n + 1;
        // Requests and answers are shown one per packet and bypass the streams, leaving pending
        // bytes as they are.
        if (pk.kind() == rktrace::kRequest || pk.kind() == rktrace::kAnswer) {
            std::string what = pk.kind() == rktrace::kRequest ? "request" : "answer";
            // In a request on an http port the first zero byte parts the object's name from the
            // body; without one the data is shown plainly.
            size_t nul = data.find('\0');
            // The port's name selects the request layout. On a "can:" port, bytes 00 10 02 read as
            // object 1000.2, the index being low byte first; exactly three bytes are a read, more
            // are a write.
            const std::string &port = f.interfaces[pk.interfaceId].name;
            if (pk.kind() == rktrace::kRequest && port.rfind("can:", 0) == 0 && data.size() >= 3)
                what += Fmt(" object=%04X.%u ", At(data, 0) | At(data, 1) << 8, At(data, 2)) +
                        (data.size() > 3 ? Fmt("written %zu bytes ", data.size() - 3) +
                                               Quoted(data.data() + 3, data.size() - 3, show.full ? SIZE_MAX : 64)
                                         : std::string("read"));
            else if (pk.kind() == rktrace::kRequest && nul != std::string::npos && port.rfind("http", 0) == 0)
                what += " object=" + quoted(data.data(), nul) + Fmt(" body %zu bytes ", data.size() - nul - 1) +
                        Quoted(data.data() + nul + 1, data.size() - nul - 1, show.full ? SIZE_MAX : 64);
            else
                what += Fmt(" %zu bytes ", data.size()) + Quoted(data.data(), data.size(), show.full ? SIZE_MAX : 64);
            show.Print(number, f, pk, what, data);
            continue;
        }
        // In the framed protocol and XMODEM each side waits for the other: bytes of the
        // other direction mean that a frame left unfinished here was broken off.
        int otherDir = pk.direction() == rktrace::kIn ? rktrace::kOut : rktrace::kIn;
        Stream &other = streams[{pk.interfaceId, otherDir}];
        // Text is left out because a line may continue after bytes of the other direction.
        if (!other.pending.empty() && other.protocol != rktrace::kText) {
            show.Print(number, f, pk, Fmt("broken frame, %zu bytes dropped", other.pending.size()), other.pending,
                       otherDir);
            other.pending.clear();
        }
        Stream &st = streams[{pk.interfaceId, pk.direction()}];
        // Bytes held under one protocol cannot be finished under another, so they are reported and
        // dropped before the new protocol is set.
        if (st.protocol != pk.protocol() && !st.pending.empty()) {
            show.Print(number, f, pk, Fmt("unfinished, %zu bytes dropped", st.pending.size()), st.pending);
            st.pending.clear();
        }
        st.protocol = pk.protocol();
        // Protocol and flags must be set before TakeUnits reads them; a frame split across packets
        // is checked by the flags of the packet that completes it.
        st.flags = pk.flags();
        st.pending += data;
        // One packet may yield no line or several, each under the number of the packet that
        // completed the unit.
        for (Unit &u : TakeUnits(st, show.full ? SIZE_MAX : 32)) {
            if (u.bad) ++show.bad;
            show.Print(number, f, pk, u.what, u.raw);
        }
    }
    // Looking up the other direction also creates empty streams; the test on pending passes over
    // them.
    for (auto &[key, st] : streams)
        if (!st.pending.empty())
            printf("%s %s: %zu bytes at the end without their frame's end  | %s\n", f.interfaces[key.first].name.c_str(),
                   kDir[key.second], st.pending.size(), Hex(st.pending, 24).c_str());
    if (!whole) fprintf(stderr, "rkcom trace: %s: %s\n", a.pos[1].c_str(), error.c_str());
    printf("%zu packets, %zu frames with a bad check field\n", f.packets.size(), show.bad);
    // Bad check fields and a partly loaded file still end with exit code 0; they show in the
    // output only.
    return kExitOk;
}

}  // namespace rkt
