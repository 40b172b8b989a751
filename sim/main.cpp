// rksim: plays an instrument on a new pseudo-terminal (or a given device) until killed.
#include "rksim/sim.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <getopt.h>
#include <string>
#include <unistd.h>

namespace {

// Printed by both --help and --help-all. The defaults it quotes (0d, address 11, 1000 ms between
// C, 200 ms connect delay, guard 1000) repeat the initialisers of the structs in sim.hpp, because
// main sets a field only when its option is given. A changed initialiser needs the same change
// here.
const char* kUsage =
    "Usage: rksim [options]\n"
    "  or:  rksim usb [options]\n"
    "  or:  rksim --http ADDRESS [options]\n"
    "  or:  rksim --version | --help-all\n"
    "(rksim usb --help: simulated USB instruments; rksim --http ADDRESS --help: an IP\n"
    "instrument; --help-all: every mode's help.)\n"
    "Plays a measuring instrument on a new pseudo-terminal, prints the path of its slave side\n"
    "and serves until SIGINT or SIGTERM.\n"
    "\n"
    "line:\n"
    "  --personality text|framed|xmodem   what to play (default text)\n"
    "  --link PATH          also make a symbolic link PATH to the slave (removed at exit)\n"
    "  --device PATH        serve an existing device (serial line, socat link) instead\n"
    "  --baud N             pace what we write to N/10 bytes per second\n"
    "  --pace-reading       also read no faster than that\n"
    "  --flip N | --drop N | --repeat N        fault on 1 in N bytes we write\n"
    "  --flip-in N | --drop-in N | --repeat-in N   fault on 1 in N bytes we read\n"
    "  --seed S             seed of the faults (default 1)\n"
    "  --die-after-rx N | --die-after-tx N     close the line after N bytes\n"
    "  --stall I:B:MS       the I-th answer/data frame stops after B bytes for MS ms\n"
    "                       (MS -1: the rest is never sent; MS 'die': the line is closed)\n"
    "  --verbose            log to stderr\n"
    "text:\n"
    "  --terminator HEX|none   message terminator (default 0d)\n"
    "  --answer CMD=TEXT    answer CMD with TEXT (repeatable)\n"
    "  --silent CMD         never answer CMD (repeatable)\n"
    "  --default echo|silent|fixed:TEXT   answer to other commands (default echo)\n"
    "  --no-append          do not add the terminator to answers\n"
    "  --delay MS           answer delay\n"
    "  --pieces N:MS        send answers in pieces of N bytes, MS ms apart\n"
    "  --gap MS             without terminator, a message ends after MS ms of quiet\n"
    "framed:\n"
    "  --address HEX        our address byte (default 11)\n"
    "  --checksum           checksum mode instead of CRC mode\n"
    "  --only-address       ignore frames with another address byte\n"
    "  --reply echo|seeded:N|fixed:TEXT|none   the answer (default echo)\n"
    "  --block-answer blocks|sysctl   answer to block requests (default blocks)\n"
    "  --sysctl-answer blocks|sysctl  answer to sys-control requests (default sysctl)\n"
    "  --answer-delay MS    delay before the answer\n"
    "  --ack-timeout MS     resend an answer block after MS ms without acknowledgement\n"
    "  --lose-ack N         withhold every Nth of our ACK_NEXT\n"
    "  --ignore-ack N       ignore every Nth acknowledgement of the host\n"
    "  --repeat-block N     send every Nth acknowledged answer block twice\n"
    "  --nak-block N        ask for a repeat of every Nth good request block\n"
    "  --die-at-block K     close the line when request block K (0-based) arrives\n"
    "xmodem:\n"
    "  --xm-out FILE        write each received file to FILE\n"
    "  --xm-no-c            never send C\n"
    "  --xm-c-interval MS   time between C (default 1000)\n"
    "  --xm-nak B[:N]       NAK block B (from 1) N times\n"
    "  --xm-can B           answer block B with CAN\n"
    "  --xm-stop B          answer nothing from block B on\n"
    "  --xm-die B           close the line at block B\n"
    "  --xm-nak-eot         NAK the first EOT\n"
    "ip:\n"
    "  --http ADDRESS       play an instrument reached over IP instead (rksim --http A --help)\n"
    "modem (an AT modem in front of the personality):\n"
    "  --modem              answer AT commands; the personality plays once a dial connects\n"
    "  --modem-no-echo      no command echo after ATZ\n"
    "  --connect-delay MS   from the dial command to its result (default 200)\n"
    "  --connect-text TEXT  the connect result (default \"CONNECT 115200\")\n"
    "  --dial-result R      connect|busy|no-carrier|no-dialtone|no-answer|error|silent\n"
    "  --number N=R         the result for number N (repeatable)\n"
    "  --guard MS           escape guard time (default 1000)\n"
    "  --modem-mute         a modem that never answers\n"
    "  --drop-carrier N     the carrier drops once N bytes of a call have come\n"
    "  --help               this text\n";

// Ends the program with status 2 for a wrong command line, while failures of the line itself give
// status 1. The noreturn mark lets kind_of and outcome_of end in a call to it without a return
// value. It runs only while options are parsed, before the Simulator exists, so std::exit skips no
// clean-up of a line or link.
[[noreturn]] void bad(const std::string& what) {
    std::fprintf(stderr, "rksim: %s\n(try rksim --help)\n", what.c_str());
    std::exit(2);
}

// Reads the whole of s as one signed number; opt serves only the error message. Base 0 takes the
// prefix into account, so "16", "0x10" and "020" all give 16.
long long num(const char* s, const char* opt) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(s, &end, 0);
    // errno catches values beyond long long, *end catches trailing text such as "10ms", and end ==
    // s catches an empty string or one without digits, for which strtoll just returns 0.
    if (errno || !end || *end || end == s) bad(std::string("bad number for ") + opt + ": " + s);
    return v;
}

// Also used for the baud rate and the every-Nth counters, which share the 32-bit unsigned range
// with 0 as a valid value. The check comes before the cast because -1 would otherwise turn into
// 4294967295.
std::uint32_t one_in(const char* s, const char* opt) {
    long long v = num(s, opt);
    if (v < 0 || v > 0xFFFFFFFFll) bad(std::string("out of range: ") + opt);
    return std::uint32_t(v);
}

// Maps the words of --block-answer and --sysctl-answer; any other word ends the program through
// bad().
rksim::AnswerKind kind_of(const std::string& s) {
    if (s == "blocks") return rksim::AnswerKind::Blocks;
    if (s == "sysctl") return rksim::AnswerKind::SysControl;
    bad("answer kind must be blocks or sysctl: " + s);
}

// One vocabulary for --dial-result, which sets the outcome for numbers not listed, and for the
// right-hand side of --number. A new DialOutcome needs a line here and a word in kUsage.
rksim::DialOutcome outcome_of(const std::string& s) {
    if (s == "connect") return rksim::DialOutcome::Connect;
    if (s == "busy") return rksim::DialOutcome::Busy;
    if (s == "no-carrier") return rksim::DialOutcome::NoCarrier;
    if (s == "no-dialtone") return rksim::DialOutcome::NoDialtone;
    if (s == "no-answer") return rksim::DialOutcome::NoAnswer;
    if (s == "error") return rksim::DialOutcome::Error;
    if (s == "silent") return rksim::DialOutcome::Silent;
    bad("unknown dial result: " + s);
}

}  // namespace

namespace rksim {
// Takes the command line unshifted, with the program name first and --http still in it, unlike the
// USB mode below.
int http_main(int argc, char** argv);
}

// Expects the mode word "usb" in argv[0], where getopt looks for a program name and so skips it.
int rksim_usb_main(int argc, char** argv);

// Picks the mode first and parses options second, since the IP and USB modes get their own
// argument lists and must see them before getopt_long here rejects or reorders anything. For the
// serial modes the order is then: options into cfg, signals blocked, line opened, link made, path
// printed, thread started, wait for a signal, stop.
int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("rksim %s\n", RKSIM_VERSION);
        return 0;
    }
    // Runs the other modes in this process with made-up command lines that ask for their help.
    // Each has to return for the next text to follow, and the exit status is that of the USB mode.
    if (argc > 1 && std::strcmp(argv[1], "--help-all") == 0) {
        // Every mode's usage in one text, for the manual page.
        std::fputs(kUsage, stdout);
        std::fputs("\n", stdout);
        // Puts our text out before another mode writes, so the parts keep their order whatever
        // means of output that mode uses.
        std::fflush(stdout);
        // Arrays and not literals, because argv elements are char* and a string literal is const.
        // The argument counts passed below, 4 and 2, leave out the closing nullptr, as for a real
        // argv.
        char prog[] = "rksim", http[] = "--http", addr[] = "ADDRESS", help[] = "--help", usb[] = "usb";
        char* httpArgs[] = {prog, http, addr, help, nullptr};
        rksim::http_main(4, httpArgs);
        std::fputs("\n", stdout);
        std::fflush(stdout);
        // With glibc, 0 also resets the scanner's internal position and ordering state; setting 1
        // would only move the index back.
        optind = 0;  // getopt starts over for the next mode
        char* usbArgs[] = {usb, help, nullptr};
        return rksim_usb_main(2, usbArgs);
    }
    // Shifts by one: "rksim usb --help" arrives there as argc 2 with "usb" and "--help".
    if (argc > 1 && std::strcmp(argv[1], "usb") == 0) return rksim_usb_main(argc - 1, argv + 1);
    // The IP instrument is a program mode of its own.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--http") == 0 || std::strncmp(argv[i], "--http=", 7) == 0)
            return rksim::http_main(argc, argv);
    // Starts with the defaults of the structs; the options below overwrite single fields, and for
    // a repeated option with one value the last one counts.
    rksim::Config cfg;
    // An empty string means the option was not given; the code after parsing tests for just that.
    std::string link, device, xm_out;
    // Starting at 256 keeps the values clear of every character code, so none can be mistaken for
    // the '?' that getopt_long returns for an option it does not know.
    enum {
        O_PERS = 256, O_LINK, O_DEVICE, O_BAUD, O_PACE, O_FLIP, O_DROP, O_REPEAT, O_FLIPIN,
        O_DROPIN, O_REPEATIN, O_SEED, O_DIERX, O_DIETX, O_STALL, O_VERBOSE, O_TERM, O_ANSWER,
        O_SILENT, O_DEFAULT, O_NOAPPEND, O_DELAY, O_PIECES, O_GAP, O_ADDR, O_CHECKSUM, O_ONLY,
        O_REPLY, O_BLOCKANS, O_SYSANS, O_ADELAY, O_ACKTO, O_LOSEACK, O_IGNACK, O_REPBLK,
        O_NAKBLK, O_DIEBLK, O_XMOUT, O_XMNOC, O_XMCI, O_XMNAK, O_XMCAN, O_XMSTOP, O_XMDIE,
        O_XMNAKEOT, O_HELP, O_MODEM, O_MNOECHO, O_MDELAY, O_MTEXT, O_MRESULT, O_MNUMBER,
        O_MGUARD, O_MMUTE, O_MDROP
    };
    // The second column says whether an argument is required (1) or not taken (0). The null third
    // column makes getopt_long return the fourth as its result, and the row of zeros ends the
    // table. An exact name wins over a longer one, so --drop is not confused with --drop-in or
    // --drop-carrier. A new option needs an enum value, a row here, a case below and a line in
    // kUsage.
    static const option opts[] = {
        {"personality", 1, nullptr, O_PERS}, {"link", 1, nullptr, O_LINK},
        {"device", 1, nullptr, O_DEVICE}, {"baud", 1, nullptr, O_BAUD},
        {"pace-reading", 0, nullptr, O_PACE}, {"flip", 1, nullptr, O_FLIP},
        {"drop", 1, nullptr, O_DROP}, {"repeat", 1, nullptr, O_REPEAT},
        {"flip-in", 1, nullptr, O_FLIPIN}, {"drop-in", 1, nullptr, O_DROPIN},
        {"repeat-in", 1, nullptr, O_REPEATIN}, {"seed", 1, nullptr, O_SEED},
        {"die-after-rx", 1, nullptr, O_DIERX}, {"die-after-tx", 1, nullptr, O_DIETX},
        {"stall", 1, nullptr, O_STALL}, {"verbose", 0, nullptr, O_VERBOSE},
        {"terminator", 1, nullptr, O_TERM}, {"answer", 1, nullptr, O_ANSWER},
        {"silent", 1, nullptr, O_SILENT}, {"default", 1, nullptr, O_DEFAULT},
        {"no-append", 0, nullptr, O_NOAPPEND}, {"delay", 1, nullptr, O_DELAY},
        {"pieces", 1, nullptr, O_PIECES}, {"gap", 1, nullptr, O_GAP},
        {"address", 1, nullptr, O_ADDR}, {"checksum", 0, nullptr, O_CHECKSUM},
        {"only-address", 0, nullptr, O_ONLY}, {"reply", 1, nullptr, O_REPLY},
        {"block-answer", 1, nullptr, O_BLOCKANS}, {"sysctl-answer", 1, nullptr, O_SYSANS},
        {"answer-delay", 1, nullptr, O_ADELAY}, {"ack-timeout", 1, nullptr, O_ACKTO},
        {"lose-ack", 1, nullptr, O_LOSEACK}, {"ignore-ack", 1, nullptr, O_IGNACK},
        {"repeat-block", 1, nullptr, O_REPBLK}, {"nak-block", 1, nullptr, O_NAKBLK},
        {"die-at-block", 1, nullptr, O_DIEBLK}, {"xm-out", 1, nullptr, O_XMOUT},
        {"xm-no-c", 0, nullptr, O_XMNOC}, {"xm-c-interval", 1, nullptr, O_XMCI},
        {"xm-nak", 1, nullptr, O_XMNAK}, {"xm-can", 1, nullptr, O_XMCAN},
        {"xm-stop", 1, nullptr, O_XMSTOP}, {"xm-die", 1, nullptr, O_XMDIE},
        {"xm-nak-eot", 0, nullptr, O_XMNAKEOT}, {"help", 0, nullptr, O_HELP},
        {"modem", 0, nullptr, O_MODEM}, {"modem-no-echo", 0, nullptr, O_MNOECHO},
        {"connect-delay", 1, nullptr, O_MDELAY}, {"connect-text", 1, nullptr, O_MTEXT},
        {"dial-result", 1, nullptr, O_MRESULT}, {"number", 1, nullptr, O_MNUMBER},
        {"guard", 1, nullptr, O_MGUARD}, {"modem-mute", 0, nullptr, O_MMUTE},
        {"drop-carrier", 1, nullptr, O_MDROP},
        {nullptr, 0, nullptr, 0}};

    int o;
    // The empty short-option string makes a single-letter option come back as '?', which reaches
    // the default case.
    while ((o = getopt_long(argc, argv, "", opts, nullptr)) != -1) {
        // Null for options whose table row has 0 in the second column, so their cases must not
        // read it. Otherwise it points into argv, which outlives the parsing.
        const char* a = optarg;
        switch (o) {
        case O_PERS: {
            std::string p = a;
            if (p == "text") cfg.personality = rksim::Personality::Text;
            else if (p == "framed") cfg.personality = rksim::Personality::Framed;
            else if (p == "xmodem") cfg.personality = rksim::Personality::Xmodem;
            else bad("unknown personality: " + p);
            break;
        }
        case O_LINK: link = a; break;
        case O_DEVICE: device = a; break;
        // Range check only: the value is a plain rate, and 0 leaves the line unpaced.
        // --pace-reading applies the same rate to the other direction.
        case O_BAUD: cfg.line.baud = one_in(a, "--baud"); break;
        case O_PACE: cfg.line.pace_reading = true; break;
        // Directions are seen from the simulator: the plain names damage what it writes (to_host),
        // the "-in" names what it reads (from_host).
        case O_FLIP: cfg.line.to_host.flip_one_in = one_in(a, "--flip"); break;
        case O_DROP: cfg.line.to_host.drop_one_in = one_in(a, "--drop"); break;
        case O_REPEAT: cfg.line.to_host.repeat_one_in = one_in(a, "--repeat"); break;
        case O_FLIPIN: cfg.line.from_host.flip_one_in = one_in(a, "--flip-in"); break;
        case O_DROPIN: cfg.line.from_host.drop_one_in = one_in(a, "--drop-in"); break;
        case O_REPEATIN: cfg.line.from_host.repeat_one_in = one_in(a, "--repeat-in"); break;
        case O_SEED: cfg.line.seed = std::uint64_t(num(a, "--seed")); break;
        // Goes through num and not one_in because the field is signed and -1 is its "never" value;
        // the same holds for --die-after-tx, --die-at-block and --drop-carrier.
        case O_DIERX: cfg.line.die_after_rx_bytes = num(a, "--die-after-rx"); break;
        case O_DIETX: cfg.line.die_after_tx_bytes = num(a, "--die-after-tx"); break;
        case O_STALL: {
            std::string s = a;
            // With "2:10:500" p1 is 1 and p2 is 4, so the index is "2", the byte count is the two
            // characters from position 2, "10", and the rest is "500". Without a first colon the
            // second search starts at npos and finds nothing either, so one test below covers both
            // cases.
            auto p1 = s.find(':'), p2 = s.find(':', p1 == std::string::npos ? p1 : p1 + 1);
            if (p1 == std::string::npos || p2 == std::string::npos) bad("--stall wants I:B:MS");
            cfg.stall.frame_index = num(s.substr(0, p1).c_str(), "--stall");
            cfg.stall.after_bytes = std::size_t(num(s.substr(p1 + 1, p2 - p1 - 1).c_str(), "--stall"));
            std::string ms = s.substr(p2 + 1);
            // The word has to be tested before num, which would reject it. It leaves ms at its
            // default of -1; the die flag is what selects closing the line.
            if (ms == "die")
                cfg.stall.die = true;
            else
                cfg.stall.ms = int(num(ms.c_str(), "--stall"));
            break;
        }
        case O_VERBOSE: cfg.verbose = true; break;
        case O_TERM: {
            std::string t = a;
            // An empty optional means no terminator at all, which differs from a terminator of
            // value 0; messages then end by the --gap time.
            if (t == "none")
                cfg.text.terminator.reset();
            else {
                // Always hexadecimal, with or without 0x: "0d" gives 13 and "10" gives 16. The
                // separate test for an empty string is needed because strtoll returns 0 for it,
                // which is a valid terminator.
                long long v = std::strtoll(t.c_str(), nullptr, 16);
                if (t.empty() || v < 0 || v > 255) bad("terminator must be a hex byte or none");
                cfg.text.terminator = std::uint8_t(v);
            }
            break;
        }
        case O_ANSWER: {
            std::string s = a;
            // Splits at the first '=', so the answer may contain more of them but the command
            // cannot: "V?=A=1" answers "V?" with "A=1". "CMD=" stores an empty answer, and a
            // repeated command replaces the earlier entry.
            auto eq = s.find('=');
            if (eq == std::string::npos) bad("--answer wants CMD=TEXT");
            cfg.text.answers[s.substr(0, eq)] = s.substr(eq + 1);
            break;
        }
        case O_SILENT: cfg.text.silent.insert(a); break;
        case O_DEFAULT: {
            std::string s = a;
            if (s == "echo") cfg.text.default_mode = rksim::TextConfig::Default::Echo;
            else if (s == "silent") cfg.text.default_mode = rksim::TextConfig::Default::Silent;
            else if (s.rfind("fixed:", 0) == 0) {
                // The rfind at position 0 is a starts-with test, and 6 is the length of "fixed:",
                // so "fixed:OK" leaves "OK" and "fixed:" alone leaves an empty answer.
                cfg.text.default_mode = rksim::TextConfig::Default::Fixed;
                cfg.text.default_answer = s.substr(6);
            } else bad("--default wants echo, silent or fixed:TEXT");
            break;
        }
        case O_NOAPPEND: cfg.text.append_terminator = false; break;
        // Text personality only; the framed one has its own field, set by --answer-delay.
        case O_DELAY: cfg.text.answer_delay_ms = int(num(a, "--delay")); break;
        case O_PIECES: {
            std::string s = a;
            auto c = s.find(':');
            if (c == std::string::npos) bad("--pieces wants N:MS");
            // "8:20" sends 8 bytes at a time with 20 ms between them. A size of 0 turns the
            // splitting off, whatever the pause.
            cfg.text.piece_size = std::size_t(num(s.substr(0, c).c_str(), "--pieces"));
            cfg.text.piece_pause_ms = int(num(s.substr(c + 1).c_str(), "--pieces"));
            break;
        }
        case O_GAP: cfg.text.gap_ms = int(num(a, "--gap")); break;
        case O_ADDR: cfg.framed.address = std::uint8_t(std::strtoul(a, nullptr, 16)); break;
        case O_CHECKSUM: cfg.framed.checksum_mode = true; break;
        case O_ONLY: cfg.framed.accept_any_address = false; break;
        // The offsets 7 and 6 are the lengths of "seeded:" and "fixed:"; "seeded:100" hands "100"
        // to num. The fixed text is taken byte for byte, without escapes. Without this option the
        // function stays unset, which also means echo.
        case O_REPLY: {
            std::string s = a;
            if (s == "echo") cfg.framed.answer = rksim::answers::echo();
            else if (s == "none") cfg.framed.answer = rksim::answers::none();
            else if (s.rfind("seeded:", 0) == 0)
                cfg.framed.answer = rksim::answers::seeded(std::size_t(num(s.c_str() + 7, "--reply")));
            else if (s.rfind("fixed:", 0) == 0)
                cfg.framed.answer = rksim::answers::fixed(rksim::Bytes(s.begin() + 6, s.end()));
            else bad("--reply wants echo, seeded:N, fixed:TEXT or none");
            break;
        }
        case O_BLOCKANS: cfg.framed.block_answer = kind_of(a); break;
        case O_SYSANS: cfg.framed.sys_control_answer = kind_of(a); break;
        case O_ADELAY: cfg.framed.answer_delay_ms = int(num(a, "--answer-delay")); break;
        case O_ACKTO: cfg.framed.ack_timeout_ms = int(num(a, "--ack-timeout")); break;
        case O_LOSEACK: cfg.framed.lose_ack_every = one_in(a, "--lose-ack"); break;
        case O_IGNACK: cfg.framed.ignore_ack_every = one_in(a, "--ignore-ack"); break;
        case O_REPBLK: cfg.framed.repeat_block_every = one_in(a, "--repeat-block"); break;
        case O_NAKBLK: cfg.framed.nak_block_every = one_in(a, "--nak-block"); break;
        case O_DIEBLK: cfg.framed.die_at_rx_block = num(a, "--die-at-block"); break;
        case O_XMOUT: xm_out = a; break;
        case O_XMNOC: cfg.xmodem.send_c = false; break;
        case O_XMCI: cfg.xmodem.c_interval_ms = int(num(a, "--xm-c-interval")); break;
        case O_XMNAK: {
            std::string s = a;
            auto c = s.find(':');
            // Without a colon c is npos and substr takes the whole string, so "3" sets block 3 and
            // keeps the default of one NAK, while "3:2" asks for two.
            cfg.xmodem.nak_block = num(s.substr(0, c).c_str(), "--xm-nak");
            if (c != std::string::npos) cfg.xmodem.nak_times = int(num(s.substr(c + 1).c_str(), "--xm-nak"));
            break;
        }
        case O_XMCAN: cfg.xmodem.can_at_block = num(a, "--xm-can"); break;
        case O_XMSTOP: cfg.xmodem.stop_at_block = num(a, "--xm-stop"); break;
        case O_XMDIE: cfg.xmodem.die_at_block = num(a, "--xm-die"); break;
        case O_XMNAKEOT: cfg.xmodem.nak_first_eot = true; break;
        case O_MODEM: cfg.modem.enabled = true; break;
        case O_MNOECHO: cfg.modem.echo = false; break;
        case O_MDELAY: cfg.modem.connect_delay_ms = int(num(a, "--connect-delay")); break;
        case O_MTEXT: cfg.modem.connect_text = a; break;
        case O_MRESULT: cfg.modem.outcome = outcome_of(a); break;
        case O_MNUMBER: {
            std::string s = a;
            auto eq = s.find('=');
            if (eq == std::string::npos) bad("--number wants N=RESULT");
            // Numbers are stored as typed and compared with the dialled number without its T or P,
            // so "5551=busy" is the form to give, not "T5551=busy".
            cfg.modem.numbers[s.substr(0, eq)] = outcome_of(s.substr(eq + 1));
            break;
        }
        case O_MGUARD: cfg.modem.guard_ms = int(num(a, "--guard")); break;
        case O_MMUTE: cfg.modem.mute = true; break;
        case O_MDROP: cfg.modem.drop_carrier_after_rx = num(a, "--drop-carrier"); break;
        // Returns from inside the loop: options after --help are not looked at, while a wrong one
        // before it has already ended the program.
        case O_HELP: std::fputs(kUsage, stdout); return 0;
        // Reached for an unknown or ambiguous option and for a missing argument; getopt_long has
        // printed its own, more exact message by then.
        default: bad("unknown option");
        }
    }
    // glibc's getopt_long moves plain words behind the options while it scans, so a stray word
    // anywhere on the command line is found here.
    if (optind < argc) bad(std::string("unexpected argument: ") + argv[optind]);

    // The signals are taken by sigtimedwait below, in no thread asynchronously.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    // Has to come before the simulator starts its thread, because a new thread inherits the mask
    // of its creator. In a thread that left them unblocked, SIGINT or SIGTERM would take its
    // default action and kill the process before the link is removed.
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

    // Takes cfg by value, so changes to cfg after this line would not reach the simulator.
    rksim::Simulator sim(cfg);
    try {
        // --device takes precedence over a new pseudo-terminal. Both calls throw std::system_error
        // on failure, which is caught as std::exception below and ends the program with status 1.
        if (!device.empty())
            sim.open_device(device);
        else
            sim.open_pty();
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "rksim: %s\n", ex.what());
        return 1;
    }
    // slave_path() is empty for a device, so no link is made then. symlink fails with EEXIST when
    // the path is taken, hence the unlink first, which clears a link left by a killed run; its own
    // failure does not matter, as symlink reports what remains wrong.
    if (!link.empty() && !sim.slave_path().empty()) {
        ::unlink(link.c_str());
        if (::symlink(sim.slave_path().c_str(), link.c_str()) != 0) {
            std::fprintf(stderr, "rksim: symlink %s: %s\n", link.c_str(), std::strerror(errno));
            return 1;
        }
    }
    // Comes after the link is made, so a script that waits for this line can use either path at
    // once. The flush is needed because stdout into a pipe is fully buffered and the program now
    // goes on serving; the reader would wait for the path until exit.
    std::printf("%s\n", device.empty() ? sim.slave_path().c_str() : device.c_str());
    std::fflush(stdout);
    sim.start();

    // The number of completed XMODEM files already dealt with, compared with the simulator's
    // counter on each round.
    std::uint64_t files = 0;
    for (;;) {
        // 200 ms in nanoseconds, which must stay below one second in this field. It bounds how
        // long a finished file waits before it is written out; a signal ends the wait at once.
        timespec t{0, 200 * 1000 * 1000};
        // Returns the signal's number, or -1 on time-out or interruption; both of the latter just
        // lead to the file check and another round.
        int s = sigtimedwait(&sigs, nullptr, &t);
        if (s == SIGINT || s == SIGTERM) break;
        if (!xm_out.empty()) {
            auto st = sim.stats();
            if (st.xm_files != files) {
                files = st.xm_files;
                // Holds the data of the last session that ended with EOT, so a transfer already
                // running does not mix into it. The truncating open makes the output hold one
                // file, not a sequence of them.
                auto f = sim.completed_file();
                std::ofstream out(xm_out, std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
            }
        }
    }
    // Joins the serving thread, so the error text read below is final.
    sim.stop();
    if (!link.empty()) ::unlink(link.c_str());
    // An error that ended the serving thread does not end the loop above; it is reported here,
    // once a signal has come, and turns the exit status into 1.
    std::string err = sim.error();
    if (!err.empty()) {
        std::fprintf(stderr, "rksim: %s\n", err.c_str());
        return 1;
    }
    return 0;
}
