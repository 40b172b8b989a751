// The rkcom command as a user runs it: exit codes, messages, and exchanges with the simulator
// over real pseudo-terminals.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "rksim/sim.hpp"
#include "support/regfile.h"
#include "support/spawn.h"

namespace {

// Drives the command-line tool as a child process and checks its exit code, stdout and stderr,
// mostly against a simulated instrument on a pseudo-terminal. A typical test configures and starts
// a simulator, passes its slave path to rkcom() directly or through a registry file, then compares
// the output with what the simulator was told to answer and with what it recorded. The registry
// file reaches the child through RKCOM_REGISTRY, and the Dir holding it must outlive the run. The
// simulator must likewise stay alive until its statistics have been read.
struct Outcome {
    int code = -1;  // exit code; -1 when killed or not ended
    std::string out, err;
};

// Runs rkcom with args and extra environment, killing it after timeoutMs.
Outcome rkcom(const std::vector<std::string> &args, const std::map<std::string, std::string> &env = {},
              int timeoutMs = 60000) {
    rktest::Command c{RKCOM_TOOL, args, {}, timeoutMs};
    for (auto &[k, v] : env) c.env[k] = v;
    rktest::Spawned s = rktest::Spawn(c);
    return {s.status, s.out, s.err};
}

bool contains(const std::string &s, const std::string &what) { return s.find(what) != std::string::npos; }

// A private directory with a registry file and data files.
class Dir : public rktest::TempDir {
public:
    Dir() : TempDir("rkcom-tool-test") {}
    std::string registry(const std::string &body) { return write("rkcom.reg", rktest::RegFile::text(body)); }
};

const char kRkcomKey[] = "[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom]\r\n";

// Opens the pseudo-terminal before starting the simulator, so the returned object already has a
// slave path to hand to the tool. The caller owns it, and the instrument lasts as long as that
// pointer.
std::unique_ptr<rksim::Simulator> startSim(rksim::Config c) {
    auto s = std::make_unique<rksim::Simulator>(c);
    s->open_pty();
    s->start();
    return s;
}

TEST(Tool, DemoRunsEveryStepAgainstTheSimulator) {
    Outcome r = rkcom({"demo"}, {}, 120000);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    for (const char *stepName : {"open text port", "text, event-driven", "text, polled by count",
                                 "text, polled to terminator", "open framed port", "framed synchronous request",
                                 "block transfer", "open XMODEM port", "file send", "IP instrument over HTTP", "modem call"}) {
        std::string line = std::string("  ok      ") + stepName;
        EXPECT_TRUE(contains(r.out, line)) << "no summary line \"" << line << "\" in\n" << r.out;
    }
    EXPECT_TRUE(contains(r.out, "demo: 12 of 12 steps worked")) << r.out;
    EXPECT_FALSE(contains(r.out, "FAILED")) << r.out;
}

TEST(Tool, HelpNamesEverySubcommand) {
    for (auto args : {std::vector<std::string>{"--help"}, std::vector<std::string>{"help"}}) {
        Outcome r = rkcom(args);
        EXPECT_EQ(r.code, 0);
        // The trailing space ends the name, so a longer subcommand that merely begins with the
        // same letters does not count.
        for (const char *sub : {"demo", "text", "request", "send-file", "put"})
            EXPECT_TRUE(contains(r.out, std::string("rkcom ") + sub + " ")) << sub << " missing in\n" << r.out;
    }
    // Each subcommand's own help names its options.
    const std::map<std::string, std::vector<std::string>> options = {
        {"demo", {"--verbose"}},
        {"text", {"--baud", "--settings", "--terminator", "--timeout"}},
        {"request", {"--framed", "--text", "--sys", "--timeout", "--hex"}},
        {"send-file", {"--settings", "-9997", "-9998", "-9999"}},
    };
    // Both word orders must give the same help, so a new option has to appear in \"help text\" as
    // well as in \"text --help\".
    for (auto &[sub, opts] : options) {
        for (auto args : {std::vector<std::string>{"help", sub}, std::vector<std::string>{sub, "--help"}}) {
            Outcome r = rkcom(args);
            EXPECT_EQ(r.code, 0) << sub;
            for (auto &o : opts) EXPECT_TRUE(contains(r.out, o)) << sub << " help lacks " << o;
        }
    }
}

// One failing command line with its expected exit code and a fragment of its stderr. In the table,
// 2 goes with arguments the tool rejects and 1 with a port or file that fails when used.
struct BadCase {
    std::vector<std::string> args;
    int code;
    const char *message;
};

TEST(Tool, BadCommandLinesAndPortsGiveExitCodesAndMessages) {
    Dir d;
    // An empty registry: COM250 falls back to /dev/ttyS249, which does not exist.
    std::string reg = d.registry("");
    const BadCase cases[] = {
        {{}, 2, "Usage: rkcom SUBCOMMAND"},
        {{"frobnicate"}, 2, "unknown subcommand \"frobnicate\""},
        {{"help", "frobnicate"}, 2, "no subcommand \"frobnicate\""},
        {{"text"}, 2, "PORT and TEXT expected"},
        {{"text", "XYZ", "a"}, 2, "port \"XYZ\" is neither COMn"},
        {{"text", "COM0", "a"}, 2, "is neither COMn"},
        {{"text", "COM9", "a", "--bogus"}, 2, "unknown option --bogus"},
        {{"text", "COM9", "a", "--timeout"}, 2, "--timeout needs a value"},
        {{"text", "COM9", "a", "--timeout", "0"}, 2, "out of range"},
        {{"text", "COM9", "a", "--terminator", "1ff"}, 2, "out of range"},
        {{"text", "COM9", "a\\q"}, 2, "unknown escape \\q"},
        {{"text", "COM9", "a", "--settings", "9600,Q,8,1"}, 2, "is not a line setting"},
        {{"text", "COM9", "a", "--baud", "14400"}, 2, "has no code"},
        {{"request", "COM9", "x", "--text", "--sys"}, 2, "--text excludes"},
        {{"request", "http://127.0.0.1,10.9.9.9/x", "GET"}, 2, "one instrument name, not a list"},
        {{"text", "/nonexistent/tty0", "a"}, 1, "cannot use port /nonexistent/tty0: No such file"},
        {{"text", "COM250", "a"}, 1, "cannot open COM250: no such device /dev/ttyS249"},
        {{"send-file", "COM9", "/nonexistent/file.bin"}, 1, "the file could not be opened"},
    };
    for (auto &c : cases) {
        Outcome r = rkcom(c.args, {{"RKCOM_REGISTRY", reg}});
        std::string shown;
        for (auto &a : c.args) shown += a + " ";
        EXPECT_EQ(r.code, c.code) << shown << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << shown << ": stderr was\n" << r.err;
        EXPECT_TRUE(r.out.empty() || c.args.empty()) << shown << ": stdout was\n" << r.out;
    }
}

TEST(Tool, TextThroughADevicePathAndThroughARegistryMapping) {
    rksim::Config c;
    c.text.answers["ID?"] = "RKSIM,1.0";
    auto sim = startSim(c);
    Dir d;
    std::string reg = d.registry("[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom\\Ports]\r\n\"COM7\"=\"" +
                                 sim->slave_path() + "\"\r\n");
    Outcome byPath = rkcom({"text", sim->slave_path(), "ID?\\r", "--terminator", "0d"});
    EXPECT_EQ(byPath.code, 0) << byPath.err;
    EXPECT_EQ(byPath.out, "RKSIM,1.0\\r\n");
    Outcome byCom = rkcom({"text", "COM7", "ID?\\r", "--terminator", "0x0d", "--hex"}, {{"RKCOM_REGISTRY", reg}});
    EXPECT_EQ(byCom.code, 0) << byCom.err;
    EXPECT_TRUE(contains(byCom.out, "52 4b 53 49 4d 2c 31 2e  30 0d")) << byCom.out;
    // RKCOM_PORTS names COM7 over the file's mapping.
    Dir other;
    Outcome byEnv = rkcom({"text", "COM7", "ID?\\r", "--terminator", "0d"},
                          {{"RKCOM_REGISTRY", other.registry(rktest::RegFile::ports({{7, "/dev/null"}}))},
                           {"RKCOM_PORTS", "COM7=" + sim->slave_path()}});
    EXPECT_EQ(byEnv.code, 0) << byEnv.err;
    EXPECT_EQ(byEnv.out, "RKSIM,1.0\\r\n");
    // Without a terminator: what came within the time-out (the echo of an unknown command).
    Outcome echo = rkcom({"text", "COM7", "hello\\r", "--timeout", "400", "--raw"}, {{"RKCOM_REGISTRY", reg}});
    EXPECT_EQ(echo.code, 0) << echo.err;
    EXPECT_EQ(echo.out, "hello\r");
    EXPECT_EQ(sim->last_request(), rksim::Bytes({'h', 'e', 'l', 'l', 'o', '\r'}));
}

TEST(Tool, TextFromASilentInstrumentFailsAfterTheTimeOut) {
    rksim::Config c;
    c.text.default_mode = rksim::TextConfig::Default::Silent;
    auto sim = startSim(c);
    // The two waits fail differently: with a terminator the message names the missing byte and the
    // 300 ms, without one it says that nothing came.
    for (auto extra : {std::vector<std::string>{"--terminator", "0d"}, std::vector<std::string>{}}) {
        std::vector<std::string> args = {"text", sim->slave_path(), "ID?\\r", "--timeout", "300"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto t0 = std::chrono::steady_clock::now();
        Outcome r = rkcom(args);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(contains(r.err, extra.empty() ? "nothing came from" : "no answer ending in 0x0d within 300 ms"))
            << r.err;
        // A loose bound that leaves room for a slow machine but lies well below the 60 s after
        // which rkcom() would kill the tool.
        EXPECT_LT(s, 20.0);
    }
}

// A terminator of ff would be matched by the poll's own fill byte before anything is read:
// the "answer" would be that byte, not the instrument's.
TEST(Tool, TextRefusesATerminatorThePollCannotWaitFor) {
    rksim::Config c;
    c.text.answers["ID?"] = "RKSIM,1.0";
    auto sim = startSim(c);
    Outcome r = rkcom({"text", sim->slave_path(), "ID?\\r", "--terminator", "ff"});
    // Code 2 places the refusal among command-line errors rather than failed exchanges, which give
    // 1.
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_TRUE(contains(r.err, "--terminator")) << r.err;
    // The instrument was not asked: nothing was opened.
    EXPECT_EQ(sim->stats().bytes_rx, 0u);
}

// --baud replaces the rate of --settings and keeps the rest, in either form of the text.
TEST(Tool, BaudReplacesOnlyTheRateOfTheSettings) {
    rksim::Config c;
    c.text.answers["ID?"] = "RKSIM,1.0";
    auto sim = startSim(c);
    // The first row is the baseline without --baud. In \"9600,N,8,2\" with --baud 19200, for
    // example, the slave must end at B19200 with two stop bits. The last row uses one stop bit, so
    // a tool that simply set two would fail.
    struct Case {
        std::vector<std::string> opts;
        speed_t speed;
        bool twoStop;
    } cases[] = {
        {{"--settings", "baud=9600 stop=2"}, B9600, true},
        {{"--settings", "baud=9600 stop=2", "--baud", "19200"}, B19200, true},
        {{"--settings", "stop=2 BAUD=4800", "--baud", "38400"}, B38400, true},
        {{"--settings", "stop=2", "--baud", "57600"}, B57600, true},
        {{"--settings", "9600,N,8,2", "--baud", "19200"}, B19200, true},
        {{"--settings", "baud=9600 stop=1", "--baud", "2400"}, B2400, false},
    };
    for (const Case &k : cases) {
        std::vector<std::string> args = {"text", sim->slave_path(), "ID?\\r", "--terminator", "0d"};
        args.insert(args.end(), k.opts.begin(), k.opts.end());
        std::string shown;
        for (auto &o : k.opts) shown += o + " ";
        Outcome r = rkcom(args);
        EXPECT_EQ(r.code, 0) << shown << r.err;
        EXPECT_EQ(r.out, "RKSIM,1.0\\r\n") << shown;
        // The pseudo-terminal keeps the line settings the tool left on it.
        int fd = open(sim->slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        // Assertions rather than expectations, because the checks below would otherwise read
        // settings that were never fetched.
        ASSERT_GE(fd, 0);
        termios t{};
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        close(fd);
        EXPECT_EQ(cfgetospeed(&t), k.speed) << shown;
        // CSTOPB set means two stop bits, clear means one.
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, k.twoStop) << shown;
    }
}

// The port settings record has no codes for 5 or 6 data bits, mark and space parity or flow
// control (the line would run with 8 data bits, no parity and no handshake): such settings are
// refused, not changed.
TEST(Tool, SettingsThePortCannotTakeAreRefused) {
    rksim::Config c;
    c.text.answers["ID?"] = "RKSIM,1.0";
    auto sim = startSim(c);
    struct Case {
        const char *settings;
        const char *says;
    } cases[] = {{"9600,M,8,1", "mark and space parity"}, {"9600,s,8,1", "mark and space parity"},
                 {"baud=9600 parity=m", "mark and space parity"}, {"9600,N,5,1", "5 or 6 data bits"},
                 {"9600,N,6,2", "5 or 6 data bits"}, {"9600,N,8,1,x", "flow control"},
                 {"9600,N,8,1,p", "flow control"}, {"baud=9600 xon=on", "flow control"},
                 {"baud=9600 octs=on", "flow control"}, {"baud=9600 rts=hs", "flow control"},
                 {"9600,N,8,1.5", "1.5 stop bits"}, {"baud=9600 stop=1.5", "1.5 stop bits"}};
    for (const Case &k : cases) {
        Outcome r = rkcom({"text", sim->slave_path(), "ID?\\r", "--terminator", "0d", "--settings", k.settings});
        EXPECT_EQ(r.code, 2) << k.settings << ": " << r.out << r.err;
        EXPECT_TRUE(contains(r.err, k.says)) << k.settings << ": " << r.err;
        EXPECT_TRUE(r.out.empty()) << k.settings << ": " << r.out;
    }
    EXPECT_EQ(sim->stats().bytes_rx, 0u);
    // What the record can say still goes through.
    for (const char *ok : {"9600,E,7,1", "9600,O,8,2", "19200", "baud=9600 xon=off dtr=on"}) {
        Outcome r = rkcom({"text", sim->slave_path(), "ID?\\r", "--terminator", "0d", "--settings", ok});
        EXPECT_EQ(r.code, 0) << ok << ": " << r.err;
    }
}

TEST(Tool, FramedRequestPrintsTheWholeAnswer) {
    rksim::Config c;
    c.personality = rksim::Personality::Framed;
    // The answer's content depends on the request, so the expected bytes can be recomputed below
    // from the same five request bytes and the length 1000.
    c.framed.answer = rksim::answers::seeded(1000);
    auto sim = startSim(c);
    Outcome r = rkcom({"request", sim->slave_path(), "GET\\x01\\x02", "--raw"});
    EXPECT_EQ(r.code, 0) << r.err;
    rksim::Bytes want = rksim::seeded_bytes(rksim::Bytes({'G', 'E', 'T', 1, 2}), 1000);
    // Compared as a string built from iterators, since the answer may contain zero bytes that
    // would cut a C string short.
    EXPECT_EQ(r.out, std::string(want.begin(), want.end()));
    EXPECT_EQ(sim->last_request(), rksim::Bytes({'G', 'E', 'T', 1, 2}));
    // An answer larger than the buffer is a failure, named as such.
    Outcome small = rkcom({"request", sim->slave_path(), "GET", "--max", "500"});
    EXPECT_EQ(small.code, 1);
    EXPECT_TRUE(contains(small.err, "CSM_RX_OVERFLOW")) << small.err;
}

TEST(Tool, RequestToASilentInstrumentTimesOut) {
    rksim::Config c;
    c.personality = rksim::Personality::Framed;
    // The simulator takes the request but gives no answer, so what runs out is the wait for the
    // reply.
    c.framed.answer = rksim::answers::none();
    auto sim = startSim(c);
    auto t0 = std::chrono::steady_clock::now();
    Outcome r = rkcom({"request", sim->slave_path(), "GET", "--timeout", "400"});
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "failed after")) << r.err;
    EXPECT_TRUE(contains(r.err, "the wait timed out")) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_LT(s, 20.0);
    // Shows that the request did arrive, which rules out a failure on the way to the instrument as
    // the cause of the time-out.
    EXPECT_EQ(sim->last_request(), rksim::Bytes({'G', 'E', 'T'}));
}

TEST(Tool, SysControlRequestAndItsAnswer) {
    rksim::Config c;
    c.personality = rksim::Personality::Framed;
    c.framed.answer = rksim::answers::fixed(rksim::Bytes({'H', 'E', 'L', 'L', 'O'}));
    auto sim = startSim(c);
    // The library returns no length for a sys-control answer: --max names it.
    Outcome r = rkcom({"request", sim->slave_path(), "S\\x10", "--sys", "--max", "5", "--raw"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "HELLO");
    EXPECT_EQ(sim->last_request(), rksim::Bytes({'S', 0x10}));
    // One system frame in each direction proves that --sys chose that kind of frame; the output
    // alone would look the same for an ordinary request.
    EXPECT_EQ(sim->stats().sys_frames_rx, 1u);
    EXPECT_EQ(sim->stats().sys_frames_tx, 1u);
    // 64 bytes is one past the limit of 63 named in the message, and the refusal is a command-line
    // error.
    Outcome tooLong = rkcom({"request", sim->slave_path(), std::string(64, 'x'), "--sys"});
    EXPECT_EQ(tooLong.code, 2);
    EXPECT_TRUE(contains(tooLong.err, "at most 63 bytes")) << tooLong.err;
}

TEST(Tool, TextRequestWaitsForTheTerminator) {
    rksim::Config c;
    c.text.answers["MEAS?"] = "+1.5E+00";
    // The answer with its carriage return is 9 bytes, so it arrives as three pieces of 3 with
    // pauses of 30 ms. A tool that returned on the first data would print just \"+1.\".
    c.text.piece_size = 3;
    c.text.piece_pause_ms = 30;
    auto sim = startSim(c);
    Outcome r = rkcom({"request", sim->slave_path(), "MEAS?\\r", "--text"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "+1.5E+00\\r\n");
}

TEST(Tool, SendFileDeliversTheFileAndReportsRefusals) {
    Dir d;
    std::string data;
    // 31 is odd, so i * 31 + 7 runs through all 256 byte values before it repeats (7, 38, 69 and
    // so on). The file therefore contains control bytes and zeros that a text-minded transfer
    // would damage.
    for (int i = 0; i < 5000; ++i) data += static_cast<char>((i * 31 + 7) & 0xFF);
    std::string file = d.write("f.bin", data);
    {
        rksim::Config c;
        c.personality = rksim::Personality::Xmodem;
        auto sim = startSim(c);
        Outcome r = rkcom({"send-file", sim->slave_path(), file});
        EXPECT_EQ(r.code, 0) << r.err;
        // 5000 bytes need five blocks of 1024, as four hold just 4096.
        EXPECT_TRUE(contains(r.out, "5000 bytes, 5 blocks")) << r.out;
        EXPECT_TRUE(contains(r.out, "result 0: sent")) << r.out;
        // The tool may exit before the simulator's thread has counted the file, so the test waits
        // for the count before fetching the contents.
        ASSERT_TRUE(sim->wait_until([](const rksim::Stats &s) { return s.xm_files >= 1; }, std::chrono::seconds(5)));
        rksim::Bytes got = sim->completed_file();
        // Whole blocks arrive: 5 * 1024 = 5120. The last 120 bytes are padding, which is why the
        // comparison below stops at 5000.
        ASSERT_EQ(got.size(), 5120u);
        EXPECT_EQ(std::string(got.begin(), got.begin() + 5000), data);
    }
    {
        rksim::Config c;
        c.personality = rksim::Personality::Xmodem;
        // The receiver cancels at the second block, in the middle of the transfer, which must give
        // -9998 and not the -9999 of a transfer that never started.
        c.xmodem.can_at_block = 2;
        auto sim = startSim(c);
        Outcome r = rkcom({"send-file", sim->slave_path(), file});
        EXPECT_EQ(r.code, 1);
        // The numeric result goes to stdout and its explanation to stderr, so both streams are
        // checked.
        EXPECT_TRUE(contains(r.out, "result -9998")) << r.out;
        EXPECT_TRUE(contains(r.err, "cancelled by the receiver")) << r.err;
    }
}

TEST(Tool, DevicePathKeepsTheRegistrysOtherSettings) {
    // A receiver that never starts; the start wait comes from the user's registry, which the
    // temporary mapping of the device path must keep.
    Dir d;
    std::string file = d.write("f.bin", "abc");
    std::string reg = d.registry(std::string(kRkcomKey) + "\"ymodemwait\"=dword:000005dc\r\n");
    rksim::Config c;
    c.personality = rksim::Personality::Xmodem;
    c.xmodem.send_c = false;
    auto sim = startSim(c);
    auto t0 = std::chrono::steady_clock::now();
    Outcome r = rkcom({"send-file", sim->slave_path(), file, "--quiet"}, {{"RKCOM_REGISTRY", reg}}, 90000);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.out, "result -9999")) << r.out;
    // The message gives the wait in force, not the default's minute.
    EXPECT_TRUE(contains(r.err, "no start (C) from the receiver within the start wait (1.5 s")) << r.err;
    EXPECT_TRUE(contains(r.out, "within the start wait (1.5 s")) << r.out;
    EXPECT_LT(s, 30.0);
}


// The text protocol's limits: a poll by count reads 255 bytes, a message holds 320 with its
// terminator. An answer beyond them is a failure that names the limit, never a short answer
// that passes for the whole one.
TEST(Tool, AnswersBeyondTheTextLimitsFailAndNameTheLimit) {
    const std::string big(3001, 'x'), mid(400, 'y'), exact(254, 'z');
    struct Case {
        std::vector<std::string> args;  // after the port
        int code;
        std::string out;   // stdout exactly
        const char *says;  // in stderr ("" : stderr empty)
    } cases[] = {
        {{"BIG\\r", "--timeout", "1000", "--raw"}, 1, big.substr(0, 255),
         "longer than 255 bytes, the most a poll without a terminator reads"},
        // 254 bytes and the terminator: the whole answer, nothing more came.
        {{"EXACT\\r", "--timeout", "500", "--raw"}, 0, exact + "\r", ""},
        {{"MID\\r", "--terminator", "0d"}, 1, "", "has no 0x0d within its first 320 bytes"},
    };
    for (const Case &c : cases) {
        rksim::Config cfg;
        cfg.text.answers["BIG"] = big;
        cfg.text.answers["MID"] = mid;
        cfg.text.answers["EXACT"] = exact;
        auto sim = startSim(cfg);
        std::vector<std::string> args = {"text", sim->slave_path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome r = rkcom(args);
        EXPECT_EQ(r.code, c.code) << c.args[0] << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[0];
        if (*c.says) EXPECT_TRUE(contains(r.err, c.says)) << c.args[0] << ": " << r.err;
        else EXPECT_EQ(r.err, "") << c.args[0];
    }
    // A text request: the protocol's limit is named as such, not as a buffer too small; a
    // buffer too small is named with its size.
    struct RequestCase {
        std::string data, max;
        const char *says;
    } requests[] = {{"MID\\r", "100000", "has no 0x0d within its first 320 bytes"},
                    {"ID?\\r", "3", "larger than --max 3 bytes"}};
    for (const RequestCase &c : requests) {
        rksim::Config cfg;
        cfg.text.answers["MID"] = mid;
        cfg.text.answers["ID?"] = "RKSIM";
        auto sim = startSim(cfg);
        Outcome r = rkcom({"request", sim->slave_path(), c.data, "--text", "--max", c.max});
        EXPECT_EQ(r.code, 1) << c.data << r.out;
        EXPECT_EQ(r.out, "") << c.data;
        EXPECT_TRUE(contains(r.err, c.says)) << c.data << ": " << r.err;
        EXPECT_FALSE(contains(r.err, "larger than the buffer")) << r.err;
    }
}

// A failed open says why: here a device the user may not open (the tool runs without the
// right to pass over file permissions).
TEST(Tool, AnOpenThatIsRefusedSaysWhy) {
    rksim::Config c;
    auto sim = startSim(c);
    ASSERT_EQ(chmod(sim->slave_path().c_str(), 0), 0);
    std::string program = RKCOM_TOOL;
    std::vector<std::string> args = {"text", sim->slave_path(), "ID?\\r", "--terminator", "0d"};
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to drop CAP_DAC_OVERRIDE";
        program = "/usr/bin/setpriv";
        args.insert(args.begin(), {"--bounding-set=-dac_override,-dac_read_search", RKCOM_TOOL});
    }
    rktest::Spawned r = rktest::Spawn({program, args, {}, 60000});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "cannot open " + sim->slave_path() + " (as COM")) << r.err;
    EXPECT_TRUE(contains(r.err, ": permission denied on " + sim->slave_path())) << r.err;
    struct stat st{};
    ASSERT_EQ(stat(sim->slave_path().c_str(), &st), 0);
    if (group *g = getgrgid(st.st_gid); g && st.st_gid != 0) {
        EXPECT_TRUE(contains(r.err, std::string("belongs to the group ") + g->gr_name)) << r.err;
    }
    EXPECT_EQ(sim->stats().bytes_rx, 0u);
}

// A port that another program holds (the lock every open of a comm device takes) is named in
// use, not missing or refused.
TEST(Tool, AnOpenOfAPortInUseSaysSo) {
    rksim::Config c;
    auto sim = startSim(c);
    int fd = open(sim->slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    Outcome r = rkcom({"text", sim->slave_path(), "ID?\\r", "--terminator", "0d"});
    close(fd);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, ": " + sim->slave_path() + " is in use by another program")) << r.err;
    EXPECT_EQ(sim->stats().bytes_rx, 0u);
    // Let go, the same command works.
    Outcome again = rkcom({"text", sim->slave_path(), "ID?\\r", "--terminator", "0d"});
    EXPECT_EQ(again.code, 0) << again.err;
}

// A device that goes away while a call waits on it (here the far end of the pseudo-terminal
// closes) ends the wait at once and is named, instead of the whole time-out passing for a
// silent instrument.
TEST(Tool, ADeviceThatGoesAwayEndsTheWaitAndIsNamed) {
    Dir d;
    std::string file = d.write("f.bin", std::string(5000, 'f'));
    struct Case {
        rksim::Personality personality;
        std::vector<std::string> args;  // after the subcommand and port
        const char *sub, *what;
    } cases[] = {
        {rksim::Personality::Framed, {"GET", "--timeout", "40000"}, "request", "into the request"},
        {rksim::Personality::Text, {"ID?\\r", "--terminator", "0d", "--timeout", "40000"}, "text", "into the exchange"},
        {rksim::Personality::Xmodem, {file, "--quiet"}, "send-file", "into the file send"},
    };
    for (const Case &c : cases) {
        rksim::Config cfg;
        cfg.personality = c.personality;
        cfg.line.die_after_rx_bytes = c.personality == rksim::Personality::Xmodem ? 1100 : 2;
        auto sim = startSim(cfg);
        std::vector<std::string> args = {c.sub, sim->slave_path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto t0 = std::chrono::steady_clock::now();
        Outcome r = rkcom(args, {{"RKCOM_REGISTRY", rktest::RegFile::kNone}}, 120000);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(r.code, 1) << c.sub << ": " << r.out << r.err;
        EXPECT_TRUE(contains(r.err, sim->slave_path() + " (as COM")) << c.sub << ": " << r.err;
        EXPECT_TRUE(contains(r.err, " is gone ")) << c.sub << ": " << r.err;
        EXPECT_TRUE(contains(r.err, c.what)) << c.sub << ": " << r.err;
        EXPECT_FALSE(contains(r.err, "timed out")) << c.sub << ": " << r.err;
        // Well before the 40 s time-out (and the sender's 60 s start wait).
        EXPECT_LT(s, 30.0) << c.sub;
    }
}

TEST(Tool, VersionAndTheWholeHelpArePrinted) {
    for (const char *opt : {"--version", "-V"}) {
        Outcome r = rkcom({opt});
        EXPECT_EQ(r.code, 0) << opt;
        EXPECT_EQ(r.out, "rkcom " RKCOM_VERSION "\n") << opt;
        EXPECT_EQ(r.err, "") << opt;
    }
    rktest::Spawned sim = rktest::Spawn({RKSIM_PROGRAM, {"--version"}, {}});
    EXPECT_EQ(sim.status, 0);
    EXPECT_EQ(sim.out, "rksim " RKCOM_VERSION "\n");
    // The whole help, which the manual page is made from: every subcommand's text.
    Outcome all = rkcom({"help", "--all"});
    EXPECT_EQ(all.code, 0);
    for (const char *part : {"Usage: rkcom SUBCOMMAND", "  or:  rkcom list [--json]", "\nrkcom send-file:\n",
                             "--terminator HEX", "-9999", "\"kind\""})
        EXPECT_TRUE(contains(all.out, part)) << part;
}

// The simulator's own error, said once.
TEST(Tool, SimulatorSaysItsBindErrorOnce) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
    rktest::Spawned r = rktest::Spawn({RKSIM_PROGRAM, {"--http", "127.0.0.1", "--port", std::to_string(ntohs(a.sin_port))}, {}, 30000});
    close(fd);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string cause = strerror(EADDRINUSE);
    size_t at = r.err.find(cause);
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(cause, at + 1), std::string::npos) << "said twice: " << r.err;
    EXPECT_TRUE(contains(r.err, "127.0.0.1:" + std::to_string(ntohs(a.sin_port)))) << r.err;
}

// Programs whose stderr is a terminal of a given width: what they draw there.
class Terminal {
public:
    explicit Terminal(unsigned short cols) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master_, 0);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        winsize ws{};
        ws.ws_row = 24;
        ws.ws_col = cols;
        ioctl(slave_, TIOCSWINSZ, &ws);
        // Output as written, no "\n" -> "\r\n".
        termios t{};
        tcgetattr(slave_, &t);
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tcsetattr(slave_, TCSANOW, &t);
        reader_ = std::thread([this] {
            char buf[4096];
            for (;;) {
                ssize_t n = read(master_, buf, sizeof buf);
                if (n <= 0) break;  // EIO once every slave is closed
                std::lock_guard<std::mutex> g(m_);
                text_.append(buf, size_t(n));
            }
        });
    }
    ~Terminal() {
        closeSlave();
        if (reader_.joinable()) reader_.join();
        close(master_);
    }
    int slave() const { return slave_; }
    void closeSlave() {
        if (slave_ >= 0) close(slave_);
        slave_ = -1;
    }
    // Everything drawn, once the programs that had the terminal have ended.
    std::string text() {
        closeSlave();
        if (reader_.joinable()) reader_.join();
        return text_;
    }

private:
    int master_ = -1, slave_ = -1;
    std::thread reader_;
    std::mutex m_;
    std::string text_;
};

// The progress bar redraws one line in place: every state fits the terminal's width (a line
// that wraps makes each carriage return start a new line), and counts are worded right.
TEST(Tool, ProgressFitsTheTerminalAndCountsAreWorded) {
    rksim::Config c;
    c.personality = rksim::Personality::Framed;
    c.framed.answer = rksim::answers::seeded(60000);
    auto sim = startSim(c);
    for (unsigned short cols : {60, 40, 132}) {
        Terminal term(cols);
        rktest::Command cmd{RKCOM_TOOL, {"request", sim->slave_path(), "GET", "--raw"}, {}, 60000};
        cmd.stderrFd = term.slave();
        rktest::Spawned r = rktest::Spawn(cmd);
        std::string drawn = term.text();
        EXPECT_EQ(r.status, 0) << drawn;
        EXPECT_EQ(r.out.size(), 60000u);
        // The bar's states, each after a carriage return; one line end at the finish and one
        // after the summary "(60000 bytes in ... ms)".
        EXPECT_EQ(std::count(drawn.begin(), drawn.end(), '\n'), 2) << drawn;
        EXPECT_TRUE(contains(drawn, "answer [")) << drawn;
        EXPECT_TRUE(contains(drawn, "(60000 bytes in ")) << drawn;
        std::string state;
        for (char ch : drawn + "\r") {
            if (ch != '\r' && ch != '\n') {
                state += ch;
                continue;
            }
            size_t k = state.find("\x1b[K");
            if (k != std::string::npos) state.erase(k, 3);
            EXPECT_LT(state.size(), size_t(cols)) << cols << " columns: \"" << state << "\"";
            state.clear();
        }
    }
    // One byte is a byte.
    rksim::Config t;
    t.text.answers["K?"] = "K";
    t.text.append_terminator = false;
    auto one = startSim(t);
    Terminal term(80);
    rktest::Command cmd{RKCOM_TOOL, {"text", one->slave_path(), "K?\\r", "--timeout", "300"}, {}, 60000};
    cmd.stderrFd = term.slave();
    rktest::Spawned r = rktest::Spawn(cmd);
    std::string drawn = term.text();
    EXPECT_EQ(r.status, 0) << drawn;
    EXPECT_EQ(r.out, "K\n");
    EXPECT_TRUE(contains(drawn, "(1 byte in ")) << drawn;
}

// A step that cannot run where the demo runs (here: the IP step without the right to bind
// port 80) is reported as skipped and not counted as worked; the demo still passes.
TEST(Tool, DemoReportsASkippedStepAsSkipped) {
    std::vector<std::string> args = {"demo"};
    std::string program = RKCOM_TOOL;
    if (geteuid() == 0) {
        // Root binds port 80: the tool runs without that capability.
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to drop CAP_NET_BIND_SERVICE";
        program = "/usr/bin/setpriv";
        args = {"--bounding-set=-net_bind_service", RKCOM_TOOL, "demo"};
    }
    rktest::Spawned r = rktest::Spawn({program, args, {}, 120000});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "  skipped IP instrument over HTTP")) << r.out;
    EXPECT_TRUE(contains(r.out, "port 80")) << r.out;
    EXPECT_TRUE(contains(r.out, "demo: 11 of 12 steps worked, 1 skipped\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "ok      IP instrument")) << r.out;
    EXPECT_FALSE(contains(r.out, "FAILED")) << r.out;
}
}  // namespace

// ---- FTDI converters ---------------------------------------------------------------------------

#include "tree.h"

namespace {
// Writes a registry file into dir and returns the environment that points the tool to it.
// RKFTDI_PROVIDER must expand to a string literal, as it is joined to its neighbours by adjacency.
// Repeated calls with one dir rewrite the same file, and dir must outlive the run.
std::map<std::string, std::string> FtdiEnv(Dir &dir) {
    return {{"RKCOM_REGISTRY", dir.registry(std::string(kRkcomKey) + "\"FtdiLibrary\"=\"" RKFTDI_PROVIDER "\"\r\n" +
                                            "\"CanBus\"=\"nosuchcan7\"\r\n")}};
}
}  // namespace

TEST(Tool, ListShowsTheFtdiConverters) {
    rktest::FtdiTree tree;
    tree.addUsb("1-1", "0403", "FT1A2B3C", "FT232R USB UART", {{"ttyUSB0", ""}});
    // One converter with two ports: it takes the indexes 1 and 2, and the expected list tells the
    // halves apart by an A or B added to both serial number and description.
    tree.addUsb("1-2", "0403", "FTDUAL", "Dual RS232", {{"ttyUSB1", ""}, {"ttyUSB2", ""}});
    Dir dir;
    Outcome r = rkcom({"list"}, FtdiEnv(dir));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "FTDI devices:\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  ftdi:0   FT1A2B3C         FT232R USB UART\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  ftdi:1   FTDUALA          Dual RS232 A\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  ftdi:2   FTDUALB          Dual RS232 B\n")) << r.out;
    // list takes no arguments, so an extra one is a command-line error.
    EXPECT_EQ(rkcom({"list", "extra"}, FtdiEnv(dir)).code, 2);

    // Without a D2XX library: nothing listed, and that is no failure.
    Dir none;
    Outcome n = rkcom({"list"}, {{"RKCOM_REGISTRY", none.registry(std::string(kRkcomKey) + "\"FtdiLibrary\"=\"\"\r\n\"CanBus\"=\"nosuchcan7\"\r\n")}});
    EXPECT_EQ(n.code, 0) << n.err;
    EXPECT_TRUE(contains(n.out, "FTDI devices: none\n")) << n.out;
}

// A directory (and its parents) of the test's sysfs tree, and a link in it.
void mkdirs(const std::string &path) {
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}
void symlinkAt(const std::string &target, const std::string &link) {
    mkdirs(link.substr(0, link.find_last_of('/')));
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}
// A legacy serial port ttyS<n> on a bus: "platform" for the kernel's placeholders of ports
// that may not exist, "pnp" for one the firmware announced.
void addLegacySerial(rktest::FtdiTree &tree, const std::string &tty, const std::string &bus) {
    std::string dev = tree.sys() + "/devices/" + bus + "0/" + tty + "-port";
    mkdirs(dev + "/tty/" + tty);
    mkdirs(tree.sys() + "/bus/" + bus);
    symlinkAt(tree.sys() + "/bus/" + bus, dev + "/subsystem");
    symlinkAt(dev, dev + "/tty/" + tty + "/device");
    symlinkAt(dev + "/tty/" + tty, tree.sys() + "/class/tty/" + tty);
}

// The serial lines present are listed with the name that opens them and their USB ids; the
// placeholders of the legacy ports and terminals without a device are not. --json gives the
// same as one array of objects.
TEST(Tool, ListShowsTheSerialLinesAndSpeaksJson) {
    rktest::FtdiTree tree;
    tree.addUsb("1-1", "0403", "FT1A2B3C", "FT232R USB UART", {{"ttyUSB0", ""}});
    tree.addUsb("1-4", "2341", "ACM\"7", "Uno \\ R3", {{"ttyACM0", ""}});
    tree.addVirtual("tty1");
    tree.addVirtual("ttyS9");
    addLegacySerial(tree, "ttyS0", "pnp");
    addLegacySerial(tree, "ttyS2", "platform");
    addLegacySerial(tree, "ttyUSB10", "usb-less");
    Dir dir;
    auto env = FtdiEnv(dir);
    env["RKCOM_PORTS"] = "COM3=" + tree.dev() + "/ttyACM0;COM12=rfc2217://lab:2000";
    Outcome r = rkcom({"list"}, env);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "  COM3    " + tree.dev() + "/ttyACM0\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  COM12   rfc2217://lab:2000\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "serial lines:\n  " + tree.dev() + "/ttyACM0  as COM3  USB 2341:6001  serial ACM\"7  Uno \\ R3\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, tree.dev() + "/ttyUSB0  USB 0403:6001  serial FT1A2B3C  FT232R USB UART\n")) << r.out;
    EXPECT_TRUE(contains(r.out, tree.dev() + "/ttyS0\n")) << r.out;
    EXPECT_TRUE(contains(r.out, tree.dev() + "/ttyUSB10\n")) << r.out;  // ids unknown
    EXPECT_FALSE(contains(r.out, "ttyS2")) << r.out;
    EXPECT_FALSE(contains(r.out, "ttyS9")) << r.out;
    EXPECT_FALSE(contains(r.out, "tty1")) << r.out;
    EXPECT_TRUE(contains(r.out, "  ftdi:0   FT1A2B3C         FT232R USB UART\n")) << r.out;

    Outcome j = rkcom({"list", "--json"}, env);
    EXPECT_EQ(j.code, 0) << j.err;
    EXPECT_EQ(j.err, "");
    const std::string d = tree.dev();
    const std::string want =
        "[\n"
        "  {\"kind\": \"com\", \"name\": \"COM3\", \"device\": \"" + d + "/ttyACM0\", \"present\": false},\n"
        "  {\"kind\": \"com\", \"name\": \"COM12\", \"device\": \"rfc2217://lab:2000\"},\n"
        "  {\"kind\": \"serial\", \"name\": \"COM3\", \"device\": \"" + d + "/ttyACM0\", \"vid\": \"2341\", \"pid\": \"6001\", "
        "\"serial\": \"ACM\\\"7\", \"product\": \"Uno \\\\ R3\"},\n"
        "  {\"kind\": \"serial\", \"name\": \"" + d + "/ttyS0\", \"device\": \"" + d + "/ttyS0\"},\n"
        "  {\"kind\": \"serial\", \"name\": \"" + d + "/ttyUSB0\", \"device\": \"" + d + "/ttyUSB0\", \"vid\": \"0403\", "
        "\"pid\": \"6001\", \"serial\": \"FT1A2B3C\", \"product\": \"FT232R USB UART\"},\n"
        "  {\"kind\": \"serial\", \"name\": \"" + d + "/ttyUSB10\", \"device\": \"" + d + "/ttyUSB10\"},\n"
        "  {\"kind\": \"ftdi\", \"name\": \"ftdi:FT1A2B3C\", \"index\": 0, \"serial\": \"FT1A2B3C\", "
        "\"description\": \"FT232R USB UART\"}\n"
        "]\n";
    EXPECT_EQ(j.out, want);
    // What a script reads it with takes it.
    if (access("/usr/bin/python3", X_OK) == 0) {
        rktest::Spawned p = rktest::Spawn(
            {"/usr/bin/python3",
             {"-c", "import json,sys; d=json.load(sys.stdin); print(len(d), d[2]['serial'], d[2]['product'])"},
             {}},
            j.out);
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.out, "7 ACM\"7 Uno \\ R3\n");
    }
    // Nothing at all: an empty array.
    rktest::FtdiTree empty;
    Dir none;
    Outcome e = rkcom({"list", "--json"}, {{"RKCOM_REGISTRY", none.registry(std::string(kRkcomKey) +
                                                                          "\"FtdiLibrary\"=\"\"\r\n\"CanBus\"=\"nosuchcan7\"\r\n")},
                                           {"RKCOM_FTDI_SYSFS", empty.sys()}, {"RKCOM_FTDI_DEV", empty.dev()}});
    EXPECT_EQ(e.code, 0) << e.err;
    EXPECT_EQ(e.out, "[]\n");
}

TEST(Tool, RequestAndTextThroughAnFtdiConverterBySerialAndByIndex) {
    rksim::Config framed;
    framed.personality = rksim::Personality::Framed;
    framed.framed.answer = rksim::answers::seeded(700);
    auto fsim = startSim(framed);
    rksim::Config text;
    text.personality = rksim::Personality::Text;
    text.text.answers["ID?"] = "RKSIM,1.0";
    auto tsim = startSim(text);
    rktest::FtdiTree tree;
    // Ties a converter's serial number to a simulator's pseudo-terminal. The framed instrument
    // comes first and answers to index 0, the text one to index 1.
    tree.addUsb("1-1", "0403", "FTFRAMED", "FT232R USB UART", {{"ttyUSB0", fsim->slave_path()}});
    tree.addUsb("1-2", "0403", "FTTEXT", "FT232R USB UART", {{"ttyUSB1", tsim->slave_path()}});
    Dir dir;
    rksim::Bytes want = rksim::seeded_bytes(rksim::Bytes({'G', 'E', 'T'}), 700);
    for (const char *port : {"ftdi:FTFRAMED", "ftdi:0"}) {
        Outcome r = rkcom({"request", port, "GET", "--raw"}, FtdiEnv(dir));
        EXPECT_EQ(r.code, 0) << port << r.err;
        EXPECT_EQ(r.out, std::string(want.begin(), want.end())) << port;
    }
    for (const char *port : {"ftdi:FTTEXT", "ftdi:1"}) {
        Outcome r = rkcom({"text", port, "ID?\\r", "--terminator", "0d"}, FtdiEnv(dir));
        EXPECT_EQ(r.code, 0) << port << r.err;
        EXPECT_EQ(r.out, "RKSIM,1.0\\r\n") << port;
    }
    // Names that find no converter.
    struct Case {
        const char *port;
        int code;
        const char *says;
    } bad[] = {{"ftdi:NOPE", 1, "no FTDI device with the serial number NOPE"},
               {"ftdi:7", 1, "no FTDI device 7 (2 attached"},
               {"ftdi:", 2, "names no FTDI device"}};
    // A well-formed name that matches nothing gives 1, an empty one gives 2. The \"2 attached\" in
    // the table holds only while the tree has two converters, so this loop must run before the
    // clones are added.
    for (const Case &c : bad) {
        Outcome r = rkcom({"request", c.port, "GET"}, FtdiEnv(dir));
        EXPECT_EQ(r.code, c.code) << c.port;
        EXPECT_TRUE(contains(r.err, c.says)) << c.port << ": " << r.err;
    }
    // Two converters with one serial number: neither is reached, and the user is told why.
    tree.addUsb("1-3", "0403", "FTCLONE", "Clone", {{"ttyUSB2", tsim->slave_path()}});
    tree.addUsb("1-4", "0403", "FTCLONE", "Clone", {{"ttyUSB3", tsim->slave_path()}});
    // The clones take the indexes 2 and 3. Even an index, which is unique in itself, must be
    // refused when the serial number behind it is shared.
    for (const char *port : {"ftdi:2", "ftdi:3", "ftdi:FTCLONE"}) {
        Outcome r = rkcom({"text", port, "ID?\\r", "--terminator", "0d"}, FtdiEnv(dir));
        EXPECT_EQ(r.code, 1) << port;
        EXPECT_TRUE(contains(r.err, "shares its serial number \"FTCLONE\"")) << port << ": " << r.err;
    }
}

// modem:NUMBER dials through the modem line of the registry and hangs up after the request.
TEST(Tool, RequestOverAModemCall) {
    rksim::Config c;
    c.personality = rksim::Personality::Text;
    c.text.answers["ID?"] = "RK-MODEM";
    c.modem.enabled = true;
    // Matches the GuardTime written to the registry below: 0xc8 is 200. Change the two together.
    c.modem.guard_ms = 200;
    c.modem.numbers["666"] = rksim::DialOutcome::Busy;
    auto sim = startSim(c);
    Dir d;
    std::string reg = d.registry("[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rktapi]\r\n\"Line\"=\"" +
                                 sim->slave_path() + "\"\r\n\"GuardTime\"=dword:000000c8\r\n");
    Outcome r = rkcom({"request", "modem:5551234", "ID?\\r", "--text"}, {{"RKCOM_REGISTRY", reg}});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "RK-MODEM\\r\n");
    EXPECT_EQ(sim->stats().last_number, "5551234");
    // The hang-up may reach the simulator after the tool has exited, so the test waits for exactly
    // one hang-up and an offline line before it dials again.
    EXPECT_TRUE(sim->wait_until([](const rksim::Stats &s) { return s.hangups() == 1 && !s.online; },
                                std::chrono::milliseconds(10000)));

    // 666 is set up as busy, so the call fails with 1 although the modem line itself works.
    r = rkcom({"request", "modem:666", "ID?\\r", "--text"}, {{"RKCOM_REGISTRY", reg}});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "no connection to modem:666")) << r.err;
    // An empty number is refused as a command-line error, unlike the failed call above.
    r = rkcom({"request", "modem:", "x"}, {{"RKCOM_REGISTRY", reg}});
    EXPECT_EQ(r.code, 2) << r.err;
    Dir empty;
    r = rkcom({"request", "modem:123", "x"}, {{"RKCOM_REGISTRY", empty.registry("")}});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "no modem line")) << r.err;
    // The calls to 5551234 and 666 make two; the empty number and the run without a configured
    // line must not have dialled.
    EXPECT_EQ(sim->stats().dials, 2u);
}
