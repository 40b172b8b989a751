// Captures of the ports' bytes made by the rkcom command (rkcom --trace FILE, RKCOM_TRACE)
// against the simulator, read back from the file itself, by tshark with our dissector and
// by `rkcom trace show`.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "can_fixture.h"
#include "readers.h"
#include "rksim/can.hpp"
#include "rksim/sim.hpp"

namespace {

using namespace rktest;

// Hands back a simulator that is already running. The pseudo-terminal is opened before the start,
// and its slave_path() is what the tests pass to rkcom as the port. The config goes in through the
// constructor, so a test fills in answers, faults and stalls before it calls this. The caller owns
// the simulator and keeps the pointer until the test ends, because the port lives with it.
std::unique_ptr<rksim::Simulator> StartSim(const rksim::Config &c) {
    auto s = std::make_unique<rksim::Simulator>(c);
    s->open_pty();
    s->start();
    return s;
}

// Wall clock time in microseconds since the epoch. The captures count 1000000 ticks per second
// from the same epoch, so the result compares directly with a packet's ticks, even though another
// process stamped them. A steady clock would not do here, since its zero point is arbitrary.
uint64_t NowUs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

// The bytes of one direction of one interface, in the order captured.
std::string Stream(const rktrace::File &f, uint32_t ifId, uint8_t direction) {
    // Joining the packets hides where the reads and writes were cut: "ID" followed by "?\r" gives
    // the same string as "ID?\r" in one packet. Tests that care about the cuts look at f.packets
    // instead.
    std::string s;
    for (auto &p : f.packets)
        if (p.interfaceId == ifId && p.direction() == direction) s += p.data();
    // An interface or direction without packets gives an empty string, not an error.
    return s;
}

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. After a failed load
// the test therefore goes on with whatever was read, so callers check the number of interfaces
// before they index into it.
rktrace::File Load(const std::string &path) {
    rktrace::File f;
    std::string error;
    EXPECT_TRUE(rktrace::Load(path, &f, &error)) << path << ": " << error;
    return f;
}

// Runs the same exchange twice, once with the option and once with the environment variable, and
// expects the same capture from both. The "\\r" in the arguments is a backslash and an r for rkcom
// to turn into a carriage return: the capture holds the real byte 0x0d, while the printed answer
// shows it escaped again.
TEST(Capture, TextExchangeByOptionAndByEnvironment) {
    rksim::Config c;
    c.text.answers["ID?"] = "RKSIM,1.0";
    auto sim = StartSim(c);
    TempDir d("rkcom-trace");
    struct Way {
        const char *name;
        bool option;
    } ways[] = {{"--trace", true}, {"RKCOM_TRACE", false}};
    for (auto &w : ways) {
        // Each way gets a file of its own, so the second round cannot pass on what the first one
        // left behind.
        std::string file = d.file(std::string(w.option ? "option" : "env") + ".pcapng");
        std::vector<std::string> args = {"text", sim->slave_path(), "ID?\\r", "--terminator", "0d"};
        std::map<std::string, std::optional<std::string>> env;
        // The option goes in front of the subcommand, hence the insert at the beginning.
        if (w.option) args.insert(args.begin(), {"--trace", file});
        else env["RKCOM_TRACE"] = file;
        // The two clock readings enclose the whole run of the tool, so each packet's time has to
        // fall between them. This catches a wrong unit or a wrong epoch as well as a wrong order.
        uint64_t before = NowUs();
        Spawned r = Rkcom(args, env);
        uint64_t after = NowUs();
        ASSERT_EQ(r.status, 0) << w.name << ": " << r.err;
        EXPECT_EQ(r.out, "RKSIM,1.0\\r\n");
        rktrace::File f = Load(file);
        ASSERT_EQ(f.interfaces.size(), 1u) << w.name;
        const rktrace::Interface &i = f.interfaces[0];
        EXPECT_EQ(i.linkType, rktrace::kLinkType);
        // rfind with position 0 is a prefix test: the number after COM is left open.
        EXPECT_EQ(i.name.rfind("COM", 0), 0u) << i.name;
        EXPECT_TRUE(Has(i.description, i.name) && Has(i.description, "serial line")) << i.description;
        EXPECT_EQ(i.ticksPerSecond, 1000000u);
        EXPECT_EQ(Stream(f, 0, rktrace::kOut), "ID?\r") << w.name;
        EXPECT_EQ(Stream(f, 0, rktrace::kIn), "RKSIM,1.0\r") << w.name;
        uint64_t last = 0;
        for (auto &p : f.packets) {
            EXPECT_EQ(p.protocol(), rktrace::kText);
            EXPECT_EQ(p.kind(), rktrace::kLine);
            // Equal times are allowed, because two packets can fall into the same microsecond.
            EXPECT_GE(p.ticks, last);
            EXPECT_GE(p.ticks, before);
            EXPECT_LE(p.ticks, after);
            last = p.ticks;
        }
    }
}

TEST(Capture, TextLinesInPiecesAreOneLineEachInTsharkAndTraceShow) {
    // The answer comes three bytes at a time with pauses: several reads, several packets.
    rksim::Config c;
    c.text.answers["MEAS?"] = "+1.234500E+00";
    // The answer has 13 characters, 14 bytes with its carriage return, so pieces of three make
    // five of them. The pause between pieces keeps them from being collected by a single read.
    c.text.piece_size = 3;
    c.text.piece_pause_ms = 30;
    auto sim = StartSim(c);
    TempDir d("rkcom-trace");
    std::string file = d.file("t.pcapng");
    Spawned r = Rkcom({"--trace", file, "text", sim->slave_path(), "MEAS?\\r", "--terminator", "0d"});
    ASSERT_EQ(r.status, 0) << r.err;
    rktrace::File f = Load(file);
    size_t inPackets = 0;
    // Adds up a bool per packet, which counts the incoming ones. Without more than one of them the
    // checks below would pass without any line having been put together.
    for (auto &p : f.packets) inPackets += p.direction() == rktrace::kIn;
    EXPECT_GT(inPackets, 1u) << "the answer came in one read: nothing to put together";

    if (HaveTshark()) {
        auto rows = Tshark(file, {"rkcom.direction", "rkcom.text.line"}, d);
        std::vector<std::string> out, in;
        // Direction "2" is what the host sent, the rest came from the instrument. A packet can
        // complete several lines, so its field is split before the lines are sorted by direction.
        for (auto &row : rows)
            for (auto &l : Split(row[1])) (row[0] == "2" ? out : in).push_back(l);
        EXPECT_EQ(out, (std::vector<std::string>{"MEAS?"}));
        EXPECT_EQ(in, (std::vector<std::string>{"+1.234500E+00"}));
    }
    Spawned show = Rkcom({"trace", "show", file});
    ASSERT_EQ(show.status, 0) << show.err;
    auto frames = ShowFrames(show.out);
    // Two frames, however many packets the answer took: trace show prints a line once it is
    // complete, with the bytes of all its pieces.
    ASSERT_EQ(frames.size(), 2u) << show.out;
    EXPECT_TRUE(Has(frames[0], "-> text \"MEAS?\\r\"")) << frames[0];
    EXPECT_TRUE(Has(frames[1], "<- text \"+1.234500E+00\\r\"")) << frames[1];
    EXPECT_TRUE(Has(frames[1], "| 2b 31 2e 32 33 34 35 30 30 45 2b 30 30 0d")) << frames[1];
}

TEST(Capture, FramedExchangeWithADamagedBlockShowsTheBadCheckAndTheRepeat) {
    // One flipped bit in the simulator's answer (the seed puts it into a data byte): the
    // host asks for that block again and the request still succeeds.
    rksim::Config c;
    c.personality = rksim::Personality::Framed;
    // The fault applies only to bytes on their way to the host, so the request blocks stay good.
    // The fixed seed makes the same byte go wrong in each run.
    c.line.to_host.flip_one_in = 250;
    c.line.seed = 2;
    auto sim = StartSim(c);
    TempDir d("rkcom-trace");
    std::string file = d.file("f.pcapng");
    std::string data(300, 'x');
    // The running alphabet gives the blocks different contents: block 0 starts with 'a', block 1
    // at byte 120 with 'q' and block 2 at byte 240 with 'g'. A lost, doubled or swapped block then
    // shows in the output, which 300 equal characters would hide.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    Spawned r = Rkcom({"--trace", file, "request", sim->slave_path(), data, "--framed", "--raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, data);
    // Makes sure that a bit really was flipped. Otherwise the exchange would succeed with nothing
    // damaged, and the checks for the repeat would have nothing to look at.
    ASSERT_GE(sim->stats().faults_flipped, 1u);

    // The host's bytes, as the file holds them: three request blocks and acknowledgements.
    rktrace::File f = Load(file);
    ASSERT_EQ(f.interfaces.size(), 1u);
    for (auto &p : f.packets) EXPECT_EQ(p.protocol(), rktrace::kFramed);
    // Block 0 of 3 with 120 bytes, after the host's address byte.
    EXPECT_EQ(Stream(f, 0, rktrace::kOut).substr(1, 5), std::string("\x00\x00\x00\x03\x78", 5));

    // Declared outside the tshark branch, because the count is compared with the one from trace
    // show at the end.
    size_t badInTshark = 0;
    if (HaveTshark()) {
        auto rows = Tshark(file, {"rkcom.direction", "rkcom.framed.type", "rkcom.framed.block", "rkcom.framed.blocks",
                                  "rkcom.framed.len", "rkcom.framed.check.status", "_ws.expert.message"},
                           d);
        // The request: blocks 0, 1, 2 of 3, each good and acknowledged by the instrument.
        std::vector<std::string> outBlocks, inTypes;
        // Remembers the verdict on the instrument's latest data block. A bad block sets it, and it
        // stays set over the host's rows until the next data block from the instrument, so what
        // the host sends in between has to be a repeat-request. A good block clears it.
        bool lastWasBad = false;
        for (auto &row : rows) {
            if (row[0] == "2" && row[1] == "data") {
                outBlocks.push_back(row[2] + "/" + row[3] + ":" + row[4]);
                EXPECT_EQ(row[5], "1");
            }
            if (row[0] == "2" && lastWasBad) {
                EXPECT_EQ(row[1], "repeat-request") << "after a bad block";
            }
            if (row[0] == "1" && row[1] == "data") {
                // A check status of "0" is a bad check field, "1" a good one.
                lastWasBad = row[5] == "0";
                if (lastWasBad) {
                    ++badInTshark;
                    EXPECT_TRUE(Has(row[6], "Bad check field (expected 0x")) << row[6];
                }
            }
            if (row[0] == "1") inTypes.push_back(row[1]);
        }
        // The 300 bytes go out as 120, 120 and 60. A request block sent twice would add an entry,
        // so this also proves that the host had nothing to repeat.
        EXPECT_EQ(outBlocks, (std::vector<std::string>{"0/3:120", "1/3:120", "2/3:60"}));
        EXPECT_EQ(inTypes.front(), "ack-next");
        EXPECT_GE(badInTshark, 1u);
        // The repeated block came good: the answer's last block is good.
        ASSERT_FALSE(rows.empty());
        // The exchange ends with the answer's block 2: no acknowledgement from the host follows it
        // in the capture.
        EXPECT_EQ(rows.back()[1], "data");
        EXPECT_EQ(rows.back()[2], "2");
        EXPECT_EQ(rows.back()[5], "1");
    }

    Spawned show = Rkcom({"trace", "show", file});
    ASSERT_EQ(show.status, 0) << show.err;
    auto frames = ShowFrames(show.out);
    size_t bad = 0;
    // The same rule as in the tshark rows, now on the text output: directly after each bad block
    // comes the host's repeat-request. The ASSERT on the index also fails the test if the capture
    // ends with a bad block, before frames[i + 1] is read.
    for (size_t i = 0; i < frames.size(); ++i) {
        if (!Has(frames[i], "BAD (expected 0x")) continue;
        ++bad;
        EXPECT_TRUE(Has(frames[i], "<- framed data addr=0x11")) << frames[i];
        ASSERT_LT(i + 1, frames.size());
        EXPECT_TRUE(Has(frames[i + 1], "-> framed repeat-request")) << frames[i + 1];
    }
    EXPECT_GE(bad, 1u) << show.out;
    if (HaveTshark()) {
        // Two separate decoders read the same file, so their counts have to agree.
        EXPECT_EQ(bad, badInTshark);
    }
    EXPECT_TRUE(Has(show.out, std::to_string(bad) + " frames with a bad check field")) << show.out;
}

TEST(Capture, FramedFramesSplitAcrossReadsAndSysControlFrames) {
    // The answer's first block stops after 10 bytes for a moment: it comes in two reads.
    rksim::Config c;
    c.personality = rksim::Personality::Framed;
    c.stall.frame_index = 0;
    // A data block begins with six bytes: address, block number, block count and length. Ten bytes
    // therefore stop four bytes into the data, so the length is already known while data and check
    // field are still to come.
    c.stall.after_bytes = 10;
    c.stall.ms = 100;
    auto sim = StartSim(c);
    TempDir d("rkcom-trace");
    std::string blocks = d.file("blocks.pcapng"), sys = d.file("sys.pcapng");
    // 200 bytes make two blocks each way, 120 and 80. Only the first block of the answer is held
    // up, which leaves the second as a frame that arrives whole.
    std::string data(200, 'q');
    Spawned r = Rkcom({"--trace", blocks, "request", sim->slave_path(), data, "--framed", "--raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, data);
    Spawned rs = Rkcom({"--trace", sys, "request", sim->slave_path(), "ID?", "--sys", "--max", "3", "--raw"});
    ASSERT_EQ(rs.status, 0) << rs.err;
    EXPECT_EQ(rs.out, "ID?");

    // Eight bytes surround the data of a block, six in front and two of check field behind, and an
    // acknowledgement has three. The host's total is thus 128 + 3 + 88 = 219 bytes.
    rktrace::File f = Load(blocks);
    // Host: block 0 (8 + 120 bytes), ack, block 1 (8 + 80); the instrument the same
    // way round.
    EXPECT_EQ(Stream(f, 0, rktrace::kOut).size(), 128u + 3u + 88u);
    EXPECT_EQ(Stream(f, 0, rktrace::kIn).size(), 3u + 128u + 88u);

    if (HaveTshark()) {
        auto rows = Tshark(blocks, {"frame.number", "rkcom.direction", "rkcom.framed.type", "rkcom.framed.block",
                                    "rkcom.framed.check.status", "rkcom.reassembled_from"},
                           d);
        std::vector<std::string> in;
        int reassembled = 0;
        for (auto &row : rows) {
            // Skips the host's rows and those packets in which no frame ends, such as the one with
            // the first ten bytes of block 0.
            if (row[1] != "1" || row[2].empty()) continue;
            in.push_back(row[2] + ":" + row[3] + ":" + row[4]);
            // The field holds the number of the packet in which the frame began and is empty when
            // the frame fits into one packet. Only the stalled block 0 may have it set, hence the
            // count of one.
            if (!row[5].empty()) {
                ++reassembled;
                EXPECT_LT(std::stoi(row[5]), std::stoi(row[0])) << "a frame starts before the packet it ends in";
            }
        }
        // An acknowledgement has neither a block number nor a check status, which leaves
        // "ack-next::" with two empty parts.
        EXPECT_EQ(in, (std::vector<std::string>{"ack-next::", "data:0:1", "data:1:1"}));
        EXPECT_EQ(reassembled, 1);

        auto srows = Tshark(sys, {"rkcom.direction", "rkcom.framed.type", "rkcom.framed.sys.len", "rkcom.framed.data"}, d);
        ASSERT_EQ(srows.size(), 2u);
        // 49443f is "ID?" in hex. The simulator sends the same three bytes back, so both rows
        // differ in direction only.
        EXPECT_EQ(srows[0], (std::vector<std::string>{"2", "sys-control", "3", "49443f"}));
        EXPECT_EQ(srows[1], (std::vector<std::string>{"1", "sys-control", "3", "49443f"}));
    }
    Spawned show = Rkcom({"trace", "show", sys});
    ASSERT_EQ(show.status, 0) << show.err;
    auto frames = ShowFrames(show.out);
    ASSERT_EQ(frames.size(), 2u) << show.out;
    EXPECT_TRUE(Has(frames[0], "-> framed sys-control addr=") && Has(frames[0], "len=3 data=\"ID?\"")) << frames[0];
    EXPECT_TRUE(Has(frames[1], "<- framed sys-control addr=0x11 len=3")) << frames[1];
}

TEST(Capture, FileSendAsXmodemBlocks) {
    rksim::Config c;
    c.personality = rksim::Personality::Xmodem;
    c.xmodem.c_interval_ms = 200;
    // The receiver refuses block 2 once although it arrived intact. The expected list therefore
    // shows a good CRC on both copies, with the NAK between them.
    c.xmodem.nak_block = 2;
    auto sim = StartSim(c);
    TempDir d("rkcom-trace");
    std::string content;
    // 2148 is 1024 + 1024 + 100, so the last 100 bytes travel in a 128-byte block. Since 7 is odd,
    // the products run through all 256 byte values, among them those of ACK, NAK, CAN and EOT. A
    // decoder that took data bytes for control bytes would add entries to the list below.
    for (int i = 0; i < 2148; ++i) content.push_back(static_cast<char>((i * 7) & 0xFF));
    std::string src = d.write("data.bin", content), file = d.file("x.pcapng");
    Spawned r = Rkcom({"--trace", file, "send-file", sim->slave_path(), src, "--quiet"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // Two 1024-byte blocks, the second twice (refused once), the end in a 128-byte block.
    const std::vector<std::string> expected = {"1:C", "2:STX:1:1", "1:ACK", "2:STX:2:1", "1:NAK", "2:STX:2:1",
                                               "1:ACK", "2:SOH:3:1", "1:ACK", "2:EOT", "1:ACK"};
    if (HaveTshark()) {
        auto rows = Tshark(file, {"rkcom.direction", "rkcom.xmodem.type", "rkcom.xmodem.block", "rkcom.xmodem.crc.status",
                                  "rkcom.xmodem.complement.status", "rkcom.xmodem.data"},
                           d);
        std::vector<std::string> seen;
        std::string sent;
        for (auto &row : rows) {
            auto types = Split(row[1]);
            // A packet can hold several control bytes, for example more than one C, so the types
            // are split and listed one by one.
            for (auto &t : types) {
                std::string s = row[0] + ":" + t;
                if (t == "STX" || t == "SOH") {
                    s += ":" + row[2] + ":" + row[3];
                    EXPECT_EQ(row[4], "1");
                }
                // Everything before the first C (a receiver that started early) is left out.
                if (!seen.empty() || t == "C") seen.push_back(s);
            }
        }
        // The receiver may send C more than once before the first block goes.
        while (seen.size() > 1 && seen[1] == "1:C") seen.erase(seen.begin());
        EXPECT_EQ(seen, expected);
    }
    Spawned show = Rkcom({"trace", "show", file});
    ASSERT_EQ(show.status, 0) << show.err;
    std::string all = show.out;
    // The complement is 255 minus the block number: 0xfe for block 1 and 0xfc for block 3.
    EXPECT_TRUE(Has(all, "-> xmodem STX block=1 complement=0xfe good len=1024 crc=0x")) << all;
    EXPECT_TRUE(Has(all, "-> xmodem SOH block=3 complement=0xfc good len=128 crc=0x")) << all;
    EXPECT_TRUE(Has(all, "<- xmodem NAK")) << all;
    EXPECT_TRUE(Has(all, "-> xmodem EOT")) << all;
    // The refused block had a good CRC, so the capture has a NAK but no bad verdict anywhere.
    EXPECT_FALSE(Has(all, "BAD")) << all;
}

// The capture is secondary to the exchange: when it fails, exit status and output have to be the
// same as without it, and the complaint goes to stderr.
TEST(Capture, AFileThatCannotBeWrittenIsReportedOnceAndThePortGoesOn) {
    rksim::Config c;
    c.text.answers["ID?"] = "RKSIM,1.0";
    auto sim = StartSim(c);
    TempDir d("rkcom-trace");
    // A folder that does not exist: the open fails; a full device: the writes fail.
    for (std::string target : {d.file("no/such/folder/t.pcapng"), std::string("/dev/full")}) {
        Spawned r = Rkcom({"--trace", target, "text", sim->slave_path(), "ID?\\r", "--terminator", "0d"});
        // EXPECT instead of ASSERT, so that a failure with the first target does not skip the
        // second.
        EXPECT_EQ(r.status, 0) << target << ": " << r.err;
        EXPECT_EQ(r.out, "RKSIM,1.0\\r\n") << target;
        size_t reports = 0;
        // Counts the lines that name this target. Zero would mean a silent failure, more than one
        // a report for each failed write.
        for (auto &l : Lines(r.err)) reports += Has(l, "the trace file " + target + " cannot be written");
        EXPECT_EQ(reports, 1u) << target << ": " << r.err;
    }
}

TEST(Capture, AFileThatBlocksHoldsNoPortUp) {
    // A pipe nobody reads yet: opening it for writing waits for a reader. The exchange goes
    // on meanwhile; once the test reads the pipe the capture arrives whole.
    rksim::Config c;
    c.text.answers["ID?"] = "RKSIM,1.0";
    auto sim = StartSim(c);
    TempDir d("rkcom-trace");
    std::string fifo = d.file("pipe.pcapng");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Started as a child that runs beside the test. Rkcom hands back an exit status and so has to
    // wait for the tool to end, which cannot be relied on while the pipe has no reader.
    Child tool({RKCOM_TOOL, {"--trace", fifo, "text", sim->slave_path(), "ID?\\r", "--terminator", "0d"}, {}, 120000});
    // The answer is printed while the capture still waits for its file.
    std::optional<std::string> answer = tool.line(60000);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "RKSIM,1.0\\r");
    // Opening the reading end lets the tool's pending open for writing go through. From here on
    // the capture can flow.
    int fd = open(fifo.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string bytes;
    char buf[4096];
    // read returns 0 once the writer has closed the pipe, so the loop ends with the complete
    // capture and not at a pause.
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
    close(fd);
    // Only after the pipe is drained. Waiting for the tool first could hang, since the tool may
    // itself be waiting for somebody to read.
    Spawned end = tool.finish();
    EXPECT_EQ(end.status, 0) << end.err;
    rktrace::File f;
    std::string error;
    // The bytes of a pipe are gone once read, so the capture is parsed from memory instead of
    // being loaded by its path.
    ASSERT_TRUE(rktrace::Parse(bytes, &f, &error)) << error;
    ASSERT_EQ(f.interfaces.size(), 1u);
    EXPECT_EQ(Stream(f, 0, rktrace::kOut), "ID?\r");
    EXPECT_EQ(Stream(f, 0, rktrace::kIn), "RKSIM,1.0\r");
}

TEST(Capture, CanObjectTransfersAsRequestsAndAnswers) {
    // Declared before the simulator and so destroyed after it: the simulator is connected to this
    // bus through its port.
    cantest::VirtualBus bus;
    rksim::CanConfig c;
    c.bus_port = bus.port;
    // The same number as in the address "can:9" that rkcom is given below.
    c.client_ids = {9};
    rksim::CanSimulator sim(c);
    sim.start();
    TempDir d("rkcom-trace");
    std::string file = d.file("can.pcapng");
    // The object is written, then read back.
    Spawned r = Rkcom({"--trace", file, "request", "can:9", "hello", "--object", "2A0.3", "--raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello");
    rktrace::File f = Load(file);
    ASSERT_EQ(f.interfaces.size(), 1u);
    EXPECT_EQ(f.interfaces[0].name, "can:9");
    EXPECT_TRUE(Has(f.interfaces[0].description, "CAN client")) << f.interfaces[0].description;
    std::vector<std::string> kinds;
    // Kind and payload together in one string, so a single comparison covers order, kind and
    // bytes. Kind 1 is a request and kind 2 an answer.
    for (auto &p : f.packets) kinds.push_back(std::to_string(p.kind()) + ":" + p.data());
    // A request starts with the object number, low byte first, and the subindex: a0 02 03 is
    // object 02A0.3. The write carries "hello" behind these three bytes, while the read ends
    // there. The lengths are given explicitly so that they count the prefix: 3 + 5 = 8.
    EXPECT_EQ(kinds, (std::vector<std::string>{"1:" + std::string("\xa0\x02\x03hello", 8), "1:" + std::string("\xa0\x02\x03", 3),
                                               "2:hello"}));
    if (HaveTshark()) {
        auto rows = Tshark(file, {"rkcom.direction", "rkcom.can.object", "rkcom.can.sub", "rkcom.can.data", "rkcom.answer"}, d);
        // The answer's row has no object: it holds the bytes only, and what they belong to follows
        // from the request before it.
        EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"2", "0x02a0", "3", "68656c6c6f", ""},
                                                                {"2", "0x02a0", "3", "", ""},
                                                                {"1", "", "", "", "68656c6c6f"}}));
    }
    Spawned show = Rkcom({"trace", "show", file});
    ASSERT_EQ(show.status, 0) << show.err;
    auto frames = ShowFrames(show.out);
    ASSERT_EQ(frames.size(), 3u) << show.out;
    EXPECT_TRUE(Has(frames[0], "can:9      -> request object=02A0.3 written 5 bytes \"hello\"")) << frames[0];
    EXPECT_TRUE(Has(frames[1], "-> request object=02A0.3 read")) << frames[1];
    EXPECT_TRUE(Has(frames[2], "<- answer 5 bytes \"hello\"")) << frames[2];
}

TEST(Capture, TheDemoThroughTsharkListsEveryPortsFrames) {
    TempDir d("rkcom-trace");
    std::string file = d.file("demo.pcapng");
    Spawned r = Rkcom({"demo"}, {{"RKCOM_TRACE", file}}, 240);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    rktrace::File f = Load(file);
    std::map<std::string, size_t> byName;
    // Collects the interfaces by name, because their order in the file depends on which port the
    // demo opens first.
    for (size_t i = 0; i < f.interfaces.size(); ++i) byName[f.interfaces[i].name] = i;
    for (const char *port : {"COM9", "COM10", "COM11", "usb:4711"}) EXPECT_TRUE(byName.count(port)) << port;
    // The HTTP part is checked only if the demo reports that it went well, so a run without that
    // line does not fail here.
    bool http = Has(r.out, "ok     IP instrument over HTTP");
    if (!HaveTshark()) return;
    auto rows = Tshark(file, {"frame.interface_name", "rkcom.protocol", "rkcom.text.line", "rkcom.framed.type",
                              "rkcom.xmodem.type", "rkcom.request", "rkcom.answer", "rkcom.http.object",
                              "rkcom.framed.check.status", "rkcom.xmodem.crc.status"},
                       d);
    // One set per port collects whatever the rows show for it: text lines, frame types, and
    // markers for requests, answers and objects. Order and repeats are dropped on purpose, as only
    // presence is checked.
    std::map<std::string, std::set<std::string>> seen;
    for (auto &row : rows) {
        // Columns 2 to 4 are the text line, the framed type and the XMODEM type. The numbers
        // follow the field list above, so a field added there in the middle shifts them.
        for (size_t k = 2; k <= 4; ++k)
            for (auto &v : Split(row[k])) seen[row[0]].insert(v);
        if (!row[5].empty()) seen[row[0]].insert("request");
        if (!row[6].empty()) seen[row[0]].insert("answer");
        if (!row[7].empty()) seen[row[0]].insert("object " + row[7]);
        // A demo over clean lines has no bad check field.
        for (auto &v : Split(row[8])) EXPECT_EQ(v, "1") << row[0];
        for (auto &v : Split(row[9])) EXPECT_EQ(v, "1") << row[0];
    }
    // Looking up a port that never appeared creates an empty set, so the count is 0 and the
    // expectation fails in the normal way.
    EXPECT_TRUE(seen["COM9"].count("ID?") && seen["COM9"].count("RKSIM,1.0") && seen["COM9"].count("+1.234500E+00"));
    EXPECT_TRUE(seen["COM10"].count("data") && seen["COM10"].count("ack-next"));
    EXPECT_TRUE(seen["COM11"].count("STX") && seen["COM11"].count("EOT") && seen["COM11"].count("C"));
    EXPECT_TRUE(seen["usb:4711"].count("request") && seen["usb:4711"].count("answer"));
    if (http) {
        // The interface is found by its prefix, as the rest of the address is not fixed in this
        // test.
        std::string name;
        for (auto &[n, i] : byName)
            if (n.rfind("http://", 0) == 0) name = n;
        ASSERT_FALSE(name.empty());
        EXPECT_TRUE(seen[name].count("object /measure") && seen[name].count("answer")) << name;
        EXPECT_TRUE(seen[name].count("object /upload")) << name;
    }
}

}  // namespace
