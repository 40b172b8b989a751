// The capture's file format as the library writes it (trace/pcapng.h), and the decoding of
// hand-made captures by tshark with our dissector and by rkcom trace show: frames cut
// anywhere, bad check fields of every kind, frames broken off, both check modes.
#include <gtest/gtest.h>

#include <fstream>

#include "readers.h"
#include "rksim/sim.hpp"
#include "trace/pcapng.h"

namespace {

using namespace rktest;

using Bytes = std::string;

// A capture written with the library's encoder: one interface per name, packets in order.
struct Capture {
    // The whole capture in memory, growing with each call. Save writes it out, and a test can also
    // hand it to the parser directly.
    std::string file;
    // Microseconds since the epoch. The fixed start makes the times predictable: packet n, counted
    // from 1, has this value plus n * 1000.
    uint64_t us = 1700000000000000ull;

    // The section header has to be the first block of the file, so the constructor writes it
    // before anything else can be added.
    Capture() { rkpcapng::AppendSection(file, "rkcom tests"); }
    // Interfaces are numbered from 0 in the order of these calls, and Packet refers to them by
    // that number. Add an interface before its packets.
    void Interface(const std::string &name, const std::string &what) { rkpcapng::AppendInterface(file, name, what); }
    void Packet(uint32_t ifId, uint8_t dir, uint8_t protocol, const Bytes &data, uint8_t kind = rkpcapng::kLine,
                uint8_t flags = 0) {
        // These four bytes go in front of the data of each packet, which is why tshark reports a
        // length of 4 plus the payload.
        rkpcapng::Header h{dir, protocol, kind, flags};
        // Moves the clock before the packet is written, so that no two packets share a time.
        us += 1000;
        rkpcapng::AppendPacket(file, ifId, us, h, reinterpret_cast<const uint8_t *>(data.data()), data.size());
    }
    std::string Save(const TempDir &d, const std::string &name) const { return d.write(name, file); }
};

// A framed data block with its check field, computed by the simulator's own code.
Bytes DataFrame(uint8_t addr, unsigned block, unsigned blocks, const Bytes &data, bool checksum = false) {
    // Builds address, block number, block count, length, data and check field. Number and count go
    // high byte first: a count of 255 becomes 00 ff. Five bytes of data make a frame of 6 + 5 + 2
    // = 13 bytes.
    Bytes f;
    f += static_cast<char>(addr);
    f += static_cast<char>(block >> 8);
    f += static_cast<char>(block);
    f += static_cast<char>(blocks >> 8);
    f += static_cast<char>(blocks);
    // The length has a single byte. The callers stay at five bytes of data or fewer.
    f += static_cast<char>(data.size());
    f += data;
    // The check runs over everything so far, the address and the length included. The last
    // argument chooses between the checksum and the CRC.
    uint16_t check = rksim::frame_check(reinterpret_cast<const uint8_t *>(f.data()), f.size(), checksum);
    // Low byte first, the other way round from the block number. The test that damages a checksum
    // relies on the low byte being the second last of the frame.
    f += static_cast<char>(check);
    f += static_cast<char>(check >> 8);
    return f;
}

// Builds one block: start byte, number, complement, data and CRC. The data is not padded, so
// callers pass exactly 1024 bytes for an STX block or 128 for an SOH block.
Bytes XmodemBlock(uint8_t number, const Bytes &data) {
    Bytes b;
    b += static_cast<char>(data.size() == 1024 ? 0x02 : 0x01);
    b += static_cast<char>(number);
    b += static_cast<char>(0xFF - number);
    b += data;
    // Covers the data only, not the number or its complement. A damaged complement therefore
    // leaves the CRC good, which the XMODEM test uses to get the two verdicts apart.
    uint16_t crc = rksim::crc16_xmodem(reinterpret_cast<const uint8_t *>(data.data()), data.size());
    // High byte first, unlike the check field of a framed block.
    b += static_cast<char>(crc >> 8);
    b += static_cast<char>(crc);
    return b;
}

const uint8_t kIn = rkpcapng::kIn, kOut = rkpcapng::kOut;

TEST(TraceFile, BlocksReadBackAsWritten) {
    Capture c;
    c.Interface("COM3", "COM3, serial line");
    c.Interface("usb:4711", "usb:4711, USB instrument");
    std::vector<Bytes> payloads;
    // pcapng pads packet data to a multiple of four bytes. These sizes cover each remainder, the
    // empty payload and one longer than 1024 bytes, so padding that leaked into the data or was
    // miscounted would show.
    for (size_t n : {0, 1, 2, 3, 4, 5, 7, 1029}) payloads.push_back(Bytes(n, static_cast<char>('a' + n % 26)));
    // Interface and flags change with i % 2, direction and kind with i % 3, so fields that were
    // swapped do not match by chance. Packet 4, for example, is incoming on interface 0 with kind
    // 1 and flags 0.
    for (size_t i = 0; i < payloads.size(); ++i)
        c.Packet(static_cast<uint32_t>(i % 2), i % 3 ? kIn : kOut, rkpcapng::kFramed, payloads[i],
                 static_cast<uint8_t>(i % 3), static_cast<uint8_t>(i % 2));
    rktrace::File f;
    std::string error;
    ASSERT_TRUE(rktrace::Parse(c.file, &f, &error)) << error;
    ASSERT_EQ(f.interfaces.size(), 2u);
    EXPECT_EQ(f.interfaces[1].name, "usb:4711");
    EXPECT_EQ(f.interfaces[1].description, "usb:4711, USB instrument");
    EXPECT_EQ(f.interfaces[0].linkType, rktrace::kLinkType);
    EXPECT_EQ(f.interfaces[0].ticksPerSecond, 1000000u);
    ASSERT_EQ(f.packets.size(), payloads.size());
    for (size_t i = 0; i < payloads.size(); ++i) {
        const rktrace::Packet &p = f.packets[i];
        EXPECT_EQ(p.interfaceId, i % 2);
        EXPECT_EQ(p.direction(), i % 3 ? kIn : kOut);
        EXPECT_EQ(p.protocol(), rkpcapng::kFramed);
        EXPECT_EQ(p.kind(), i % 3);
        EXPECT_EQ(p.flags(), i % 2);
        EXPECT_EQ(p.data(), payloads[i]) << i;
        // The clock advances before each packet, so the first one is already 1000 microseconds
        // past the start.
        EXPECT_EQ(p.ticks, 1700000000000000ull + 1000 * (i + 1));
    }
    // A file cut inside a block keeps what came before the cut.
    rktrace::File cut;
    // The last packet carries 1029 bytes, so ten bytes less cut into its block alone. Parse
    // reports the failure, yet the seven packets before it stay in the result.
    EXPECT_FALSE(rktrace::Parse(c.file.substr(0, c.file.size() - 10), &cut, &error));
    EXPECT_EQ(cut.packets.size(), payloads.size() - 1);

    if (!HaveTshark()) return;
    TempDir d("rkcom-trace");
    auto rows = Tshark(c.Save(d, "blocks.pcapng"), {"frame.interface_name", "frame.interface_description", "frame.len",
                                                    "frame.packet_flags_direction", "rkcom.direction"},
                       d);
    ASSERT_EQ(rows.size(), payloads.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][0], i % 2 ? "usb:4711" : "COM3");
        // The four bytes are the header in front of the payload. The empty payload thus has length
        // 4 and the longest 1033, without any padding.
        EXPECT_EQ(rows[i][2], std::to_string(4 + payloads[i].size()));
        // The enhanced packet block's own direction flag: 1 inbound, 2 outbound.
        EXPECT_EQ(rows[i][3], i % 3 ? "0x00000001" : "0x00000002");
        EXPECT_EQ(rows[i][4], i % 3 ? "1" : "2");
    }
}

TEST(TraceDecode, FramedFramesCutAnywhereAndEveryCheckVerdict) {
    Capture c;
    c.Interface("COM3", "COM3, serial line");
    c.Interface("COM4", "COM4, serial line");
    Bytes good = DataFrame(0x11, 0, 2, "hello"), bad = DataFrame(0x11, 1, 2, "world");
    // Six bytes come before the data, so index 8 is the third data byte: 'r' (0x72) turns into 'v'
    // (0x76), and "world" is decoded as "wovld", 776f766c64 in hex.
    bad[8] ^= 0x04;  // a data byte, so the stored check no longer fits
    Bytes sum = DataFrame(0x22, 0, 1, "abc", true), sumBad = DataFrame(0x22, 0, 1, "abd", true);
    // Here the check field itself is damaged, in its low byte, and the data stays "abd". Together
    // with the frame above, both sides of the comparison get to be the wrong one.
    sumBad[sumBad.size() - 2] ^= 0x01;
    // The two acknowledgements differ in the last byte only: 0f is code 15, an ack-next, and ff is
    // code 255, a repeat-request. The control frame has no check field, just two bytes and the
    // data.
    const Bytes ackNext("\x11\x80\x0f", 3), repeat("\x11\x80\xff", 3), sys("\x11\xc3" "ID?", 5);
    // 1: a good block cut after one byte and after six; 3: the rest, its check field.
    c.Packet(0, kIn, rkpcapng::kFramed, good.substr(0, 1));
    // Completes the six bytes in front of the data. The decoder now knows the length but has
    // neither data nor check field, so the frame cannot be shown before packet 3.
    c.Packet(0, kIn, rkpcapng::kFramed, good.substr(1, 5));
    c.Packet(0, kIn, rkpcapng::kFramed, good.substr(6));
    c.Packet(0, kOut, rkpcapng::kFramed, ackNext);                 // 4
    c.Packet(0, kIn, rkpcapng::kFramed, bad);                      // 5
    c.Packet(0, kOut, rkpcapng::kFramed, repeat);                  // 6
    // Four bytes end before the length, so the decoder cannot tell how long this frame would have
    // been.
    c.Packet(0, kIn, rkpcapng::kFramed, good.substr(0, 4));        // 7: broken off ...
    c.Packet(0, kOut, rkpcapng::kFramed, repeat);                  // 8: ... by the host's repeat
    c.Packet(0, kOut, rkpcapng::kFramed, sys);                     // 9
    // The check mode is a flag on the packet and not something read from the frame. The checksum
    // frames go on the second interface, apart from the CRC frames of the first.
    c.Packet(1, kIn, rkpcapng::kFramed, sum, rkpcapng::kLine, rkpcapng::kChecksumMode);     // 10
    c.Packet(1, kIn, rkpcapng::kFramed, sumBad, rkpcapng::kLine, rkpcapng::kChecksumMode);  // 11
    // 12: the same good CRC frame read as if in checksum mode: its check field is wrong then.
    c.Packet(1, kIn, rkpcapng::kFramed, good, rkpcapng::kLine, rkpcapng::kChecksumMode);
    // 13: a stray byte before a frame: read from there, the block count's low byte (255)
    // is the length, above 120, which starts no frame; the byte is skipped.
    c.Packet(0, kIn, rkpcapng::kFramed, "\x33" + DataFrame(0x11, 0, 255, "hello"));
    TempDir d("rkcom-trace");
    std::string file = c.Save(d, "framed.pcapng");

    if (HaveTshark()) {
        const std::vector<std::string> fields = {"frame.number", "rkcom.framed.type", "rkcom.framed.block",
                                                 "rkcom.framed.len", "rkcom.framed.check.status", "rkcom.framed.ack.code",
                                                 "rkcom.framed.sys.len", "rkcom.reassembled_from", "rkcom.broken",
                                                 "rkcom.framed.stray", "rkcom.framed.data"};
        auto rows = Tshark(file, fields, d);
        // One row per packet, including those in which no frame ends. A row's index is therefore
        // the packet number minus one.
        ASSERT_EQ(rows.size(), 13u);
        // Expected fields by row. In row 2 the frame of packets 1 to 3 appears with its first
        // packet, 1, as the origin. Row 7 reports the four dropped bytes of packet 7 on packet 8,
        // where the host's repeat showed that the frame would not go on. Rows 0, 1 and 6 are empty
        // because no frame ends there.
        struct Want {
            size_t row;
            std::vector<std::string> fields;  // from rkcom.framed.type on
        } wants[] = {
            {0, {"", "", "", "", "", "", "", "", "", ""}},
            {1, {"", "", "", "", "", "", "", "", "", ""}},
            {2, {"data", "0", "5", "1", "", "", "1", "", "", "68656c6c6f"}},
            {3, {"ack-next", "", "", "", "15", "", "", "", "", ""}},
            {4, {"data", "1", "5", "0", "", "", "", "", "", "776f766c64"}},
            {5, {"repeat-request", "", "", "", "255", "", "", "", "", ""}},
            {6, {"", "", "", "", "", "", "", "", "", ""}},
            {7, {"repeat-request", "", "", "", "255", "", "7", "4", "", ""}},
            {8, {"sys-control", "", "", "", "", "3", "", "", "", "49443f"}},
            {9, {"data", "0", "3", "1", "", "", "", "", "", "616263"}},
            {10, {"data", "0", "3", "0", "", "", "", "", "", "616264"}},
            {11, {"data", "0", "5", "0", "", "", "", "", "", "68656c6c6f"}},
            {12, {"data", "0", "5", "1", "", "", "", "", "0x33", "68656c6c6f"}},
        };
        for (auto &w : wants) {
            // Leaves out the frame number in the first column, which the message adds instead.
            std::vector<std::string> got(rows[w.row].begin() + 1, rows[w.row].end());
            EXPECT_EQ(got, w.fields) << "frame " << w.row + 1;
        }
        // Two passes (as Wireshark looks at packets again) show what one pass found.
        EXPECT_EQ(Tshark(file, fields, d, nullptr, {"-2"}), rows);
        // A display filter finds the packets with a bad check field.
        auto badRows = Tshark(file, {"frame.number"}, d, nullptr, {"-Y", "rkcom.framed.check.status == 0"});
        // The three bad ones have different causes: a changed data byte in 5, a changed check
        // field in 11 and the wrong check mode in 12.
        EXPECT_EQ(badRows, (std::vector<std::vector<std::string>>{{"5"}, {"11"}, {"12"}}));
        // The bad ones are expert-info errors; the broken-off frame a warning.
        auto experts = Tshark(file, {"_ws.expert.message", "_ws.expert.severity"}, d);
        // The indexes count from 0, so 4, 10 and 11 are packets 5, 11 and 12.
        for (size_t row : {4, 10, 11}) EXPECT_TRUE(Has(experts[row][0], "Bad check field (expected 0x")) << row;
        EXPECT_TRUE(Has(experts[7][0], "Frame broken off"));
        EXPECT_FALSE(Has(experts[2][0], "Bad"));
    }

    Spawned show = Rkcom({"trace", "show", file});
    ASSERT_EQ(show.status, 0) << show.err;
    auto frames = ShowFrames(show.out);
    // Pairs of strings: the packet number at the start of the line, then a part of the text.
    // Packets 1, 2 and 7 have no line of their own. Packets 8 and 13 have two each: the broken
    // frame before the repeat, and the stray byte before the frame behind it.
    const char *const expected[] = {
        "    3 ", "<- framed data addr=0x11 block=0 blocks=2 len=5 check=0x",
        "    4 ", "-> framed ack-next addr=0x11 code=15",
        "    5 ", "<- framed data addr=0x11 block=1 blocks=2 len=5 check=0x",
        "    6 ", "-> framed repeat-request addr=0x11 code=255",
        "    8 ", "<- broken frame, 4 bytes dropped",
        "    8 ", "-> framed repeat-request",
        "    9 ", "-> framed sys-control addr=0x11 len=3 data=\"ID?\"",
        "   10 ", "<- framed data addr=0x22 block=0 blocks=1 len=3 check=0x",
        "   11 ", "<- framed data addr=0x22 block=0 blocks=1 len=3 check=0x",
        "   12 ", "<- framed data addr=0x11 block=0 blocks=2 len=5 check=0x",
        "   13 ", "<- framed stray byte 0x33",
        "   13 ", "<- framed data addr=0x11 block=0 blocks=255 len=5 check=0x",
    };
    // Two strings belong to one line, so the number of lines is half the size of the array. The
    // ASSERT keeps the loop below inside it.
    ASSERT_EQ(frames.size(), std::size(expected) / 2) << show.out;
    for (size_t i = 0; i < frames.size(); ++i) {
        // A prefix test, so the number cannot match somewhere else in the line. The padding in
        // front of it is part of the expected text.
        EXPECT_EQ(frames[i].rfind(expected[2 * i], 0), 0u) << frames[i];
        EXPECT_TRUE(Has(frames[i], expected[2 * i + 1])) << frames[i];
    }
    // Indexes into the printed lines, not packet numbers: 0, 7 and 11 belong to packets 3, 10 and
    // 13. The bad ones in the next loop, 2, 8 and 9, belong to packets 5, 11 and 12.
    for (size_t i : {0, 7, 11}) EXPECT_TRUE(Has(frames[i], " good data=")) << frames[i];
    for (size_t i : {2, 8, 9}) EXPECT_TRUE(Has(frames[i], " BAD (expected 0x")) << frames[i];
    // The broken frame and the stray byte are not counted here: only check fields that do not fit
    // add to the three.
    EXPECT_TRUE(Has(show.out, "13 packets, 3 frames with a bad check field")) << show.out;
}

TEST(TraceDecode, XmodemBlocksAndTheirVerdicts) {
    Capture c;
    c.Interface("COM5", "COM5, serial line");
    Bytes one(1024, 'x'), end(128, '\x1a');
    Bytes badCrc = XmodemBlock(2, one), badComp = XmodemBlock(3, end);
    // Three bytes precede the data, so index 100 lies well inside it. The CRC was computed before
    // the change and no longer fits.
    badCrc[100] ^= 0x10;
    // The complement of block 3 would be 0xfc. The number, the data and the CRC stay as they were.
    badComp[2] = 0x00;
    Bytes first = XmodemBlock(1, one);
    c.Packet(0, kIn, rkpcapng::kXmodem, "C");
    c.Packet(0, kOut, rkpcapng::kXmodem, first.substr(0, 500));  // one block in two reads
    // The first part held the three leading bytes and 497 bytes of data. This one brings the
    // remaining 527 and the CRC.
    c.Packet(0, kOut, rkpcapng::kXmodem, first.substr(500));
    c.Packet(0, kIn, rkpcapng::kXmodem, "\x06");
    c.Packet(0, kOut, rkpcapng::kXmodem, badCrc);
    c.Packet(0, kIn, rkpcapng::kXmodem, "\x15");
    c.Packet(0, kOut, rkpcapng::kXmodem, badComp);
    // Two CAN bytes in one packet: one row in tshark with both types in the field, but two lines
    // in trace show.
    c.Packet(0, kIn, rkpcapng::kXmodem, "\x18\x18");
    c.Packet(0, kOut, rkpcapng::kXmodem, "\x04");
    TempDir d("rkcom-trace");
    std::string file = c.Save(d, "xmodem.pcapng");
    if (HaveTshark()) {
        auto rows = Tshark(file, {"rkcom.xmodem.type", "rkcom.xmodem.block", "rkcom.xmodem.complement.status",
                                  "rkcom.xmodem.crc.status", "rkcom.reassembled_from", "_ws.expert.message"},
                           d);
        ASSERT_EQ(rows.size(), 9u);
        // Joins several values of the same field within one row.
        std::string sep(1, kAggregator);
        const std::vector<std::vector<std::string>> want = {
            {"C", "", "", "", ""},          {"", "", "", "", ""},        {"STX", "1", "1", "1", "2"},
            {"ACK", "", "", "", ""},        {"STX", "2", "1", "0", ""},  {"NAK", "", "", "", ""},
            {"SOH", "3", "0", "1", ""},     {"CAN" + sep + "CAN", "", "", "", ""}, {"EOT", "", "", "", ""},
        };
        for (size_t i = 0; i < rows.size(); ++i) {
            // Takes the first five columns only. The expert message contains a computed CRC, so it
            // is checked separately by its fixed beginning.
            std::vector<std::string> got(rows[i].begin(), rows[i].begin() + 5);
            EXPECT_EQ(got, want[i]) << "frame " << i + 1;
        }
        EXPECT_TRUE(Has(rows[4][5], "Bad XMODEM CRC (expected 0x")) << rows[4][5];
        EXPECT_TRUE(Has(rows[6][5], "Block number and complement disagree")) << rows[6][5];
    }
    Spawned show = Rkcom({"trace", "show", file});
    ASSERT_EQ(show.status, 0) << show.err;
    auto frames = ShowFrames(show.out);
    // Nine lines from nine packets only by coincidence: packet 2 ends no block and gives none,
    // while packet 8 gives two.
    ASSERT_EQ(frames.size(), 9u) << show.out;
    EXPECT_TRUE(Has(frames[0], "<- xmodem C (start, CRC)"));
    // The block is listed under packet 3, where it ends, and not under packet 2, where it started.
    EXPECT_TRUE(Has(frames[1], "    3 ") && Has(frames[1], "-> xmodem STX block=1 complement=0xfe good len=1024 crc=0x"));
    EXPECT_TRUE(Has(frames[3], "-> xmodem STX block=2") && Has(frames[3], "BAD (expected 0x")) << frames[3];
    EXPECT_TRUE(Has(frames[5], "-> xmodem SOH block=3 complement=0x00 BAD len=128")) << frames[5];
    EXPECT_TRUE(Has(frames[6], "<- xmodem CAN") && Has(frames[7], "<- xmodem CAN"));
    EXPECT_TRUE(Has(frames[8], "-> xmodem EOT"));
    // A wrong CRC and a wrong complement both count as a bad check field.
    EXPECT_TRUE(Has(show.out, "9 packets, 2 frames with a bad check field")) << show.out;
}

TEST(TraceDecode, TextLinesAndRequestTransportBodies) {
    Capture c;
    c.Interface("COM6", "COM6, serial line");
    c.Interface("http://127.0.0.1", "http://127.0.0.1, IP instrument (HTTP)");
    // The carriage return and line feed end one line together and do not leave an empty line
    // between them. "ME" has no end yet and waits for the next packet in the same direction.
    c.Packet(0, kOut, rkpcapng::kText, "ID?\r\nME");
    c.Packet(0, kOut, rkpcapng::kText, "AS?\r");
    c.Packet(0, kIn, rkpcapng::kText, "A,1\nB,2\n");
    // A zero byte separates the object from the body: 8 characters, the zero and 3 more make 12.
    // The length has to be given, as the string would otherwise stop at the zero.
    c.Packet(1, kOut, rkpcapng::kText, Bytes("/measure\0V=1", 12), rkpcapng::kRequest);
    // Being an answer, this body is kept whole with its line end and is not cut into text lines.
    c.Packet(1, kIn, rkpcapng::kText, "+1.5E+00\r\n", rkpcapng::kAnswer);
    TempDir d("rkcom-trace");
    std::string file = c.Save(d, "text.pcapng");
    if (HaveTshark()) {
        auto rows = Tshark(file, {"rkcom.text.line", "rkcom.http.object", "rkcom.http.body", "rkcom.answer",
                                  "rkcom.reassembled_from"},
                           d);
        ASSERT_EQ(rows.size(), 5u);
        std::string sep(1, kAggregator);
        EXPECT_EQ(rows[0][0], "ID?");
        EXPECT_EQ(rows[1][0], "MEAS?");
        // The line began in packet 1 and ended in packet 2.
        EXPECT_EQ(rows[1][4], "1");
        EXPECT_EQ(rows[2][0], "A,1" + sep + "B,2");
        EXPECT_EQ(rows[3][1], "/measure");
        // The body without the object and the zero byte: 563d31 is "V=1".
        EXPECT_EQ(rows[3][2], "563d31");
        EXPECT_EQ(rows[4][3], "2b312e35452b30300d0a");
    }
    Spawned show = Rkcom({"trace", "show", file});
    ASSERT_EQ(show.status, 0) << show.err;
    auto frames = ShowFrames(show.out);
    // Packet 1 completes one line, packet 2 the one that began in packet 1, packet 3 two lines,
    // and the request and the answer one each: six in all.
    ASSERT_EQ(frames.size(), 6u) << show.out;
    // trace show keeps the line end and prints it escaped, whereas the tshark field above has the
    // line without it.
    EXPECT_TRUE(Has(frames[0], "-> text \"ID?\\r\\n\""));
    EXPECT_TRUE(Has(frames[1], "    2 ") && Has(frames[1], "-> text \"MEAS?\\r\""));
    EXPECT_TRUE(Has(frames[2], "<- text \"A,1\\n\"") && Has(frames[3], "<- text \"B,2\\n\""));
    EXPECT_TRUE(Has(frames[4], "http://127.0.0.1 -> request object=\"/measure\" body 3 bytes \"V=1\"")) << frames[4];
    EXPECT_TRUE(Has(frames[5], "<- answer 10 bytes \"+1.5E+00\\r\\n\"")) << frames[5];
    EXPECT_TRUE(Has(show.out, "interface 1: http://127.0.0.1 (http://127.0.0.1, IP instrument (HTTP))"));
}

TEST(TraceDecode, WhatIsNotACaptureIsRefused) {
    TempDir d("rkcom-trace");
    // The last input starts with the four bytes that open a pcapng section, but stops in the
    // middle of the length that follows. It gets past a look at the first bytes and has to be
    // refused for being too short.
    for (auto &[name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"empty", ""}, {"text", "not a capture at all\n"}, {"cut", std::string("\x0a\x0d\x0d\x0a\x1c\x00", 6)}}) {
        Spawned show = Rkcom({"trace", "show", d.write(name, bytes)});
        // Status 1 stands for a file that cannot be used, status 2, further down, for a wrong
        // command line.
        EXPECT_EQ(show.status, 1) << name;
        EXPECT_TRUE(Has(show.err, "rkcom trace: ")) << name << ": " << show.err;
    }
    Spawned missing = Rkcom({"trace", "show", d.file("nothing-here")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(Has(missing.err, "cannot be read")) << missing.err;
    Spawned usage = Rkcom({"trace", "list"});
    EXPECT_EQ(usage.status, 2);
    // The name can be missing in two ways: no argument after the option, or nothing behind the
    // equals sign. Both have to end with the same message rather than run without a capture.
    for (auto args : {std::vector<std::string>{"--trace"}, std::vector<std::string>{"--trace="}}) {
        Spawned noFile = Rkcom(args);
        EXPECT_EQ(noFile.status, 2) << args[0];
        EXPECT_TRUE(Has(noFile.err, "--trace needs a file")) << noFile.err;
    }
}

}  // namespace
