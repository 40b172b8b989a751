// rkcom: talks to measuring instruments through the rkcom library, and shows it working
// against the built-in instrument simulator.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "commands.h"
#include "tool.h"
#include "trace.h"

namespace {

// Turns a command line into one subcommand call and the outcome into an exit code. kHelp serves as
// help text and as the list of known names: main looks a subcommand up there before dispatching,
// so a name without an entry reaches no handler. Requests for help are answered before any handler
// runs. Handlers receive the arguments after the subcommand name and report trouble by throwing;
// main prints the message to stderr and returns 2 for a UsageError and 1 for other standard
// exceptions.
struct Help {
    const char *name;
    const char *synopsis;
    const char *text;
};

const Help kHelp[] = {
    {"demo", "rkcom demo [--verbose]",
     "Runs the library against the built-in instrument simulator on fresh pseudo-terminals:\n"
     "text exchanges (event-driven with a completeness test, polled by count, polled to a\n"
     "terminator), a framed synchronous request from a worker thread with a progress bar, a\n"
     "block transfer, a file sent with XMODEM-1K to the simulator's receiver, and an exchange\n"
     "and an upload with the simulator's IP instrument on port 80 of a loopback address\n"
     "(skipped where port 80 cannot be bound), and a call to the simulator's AT modem with a\n"
     "framed request over it (the modem's line in a temporary registry file), and a request\n"
     "and an upload to a simulated USB instrument (usb:4711). COM9, COM10\n"
     "and COM11 are named for the simulator's terminals in this process only, so no real\n"
     "port is touched. Prints what went and came with timings and a summary line per\n"
     "step; a step that cannot run here is reported as skipped and not counted as worked.\n"
     "Exit 0 when no step failed.\n"
     "  --verbose   also print the simulator's log and every answer in full\n"},
    {"text", "rkcom text PORT TEXT [--settings S] [--baud B] [--terminator HEX] [--timeout MS] [--hex|--raw]",
     "Sends TEXT in the text protocol and prints the answer.\n"
     "  PORT            COMn (mapped by RKCOM_PORTS or the registry, else /dev/ttyS<n-1>), a\n"
     "                  device path (named as a free COM number for this run), a line on\n"
     "                  another machine as rfc2217://HOST:PORT or socket://HOST:PORT (also\n"
     "                  named as a free COM number), or an FTDI converter as ftdi:SERIAL or\n"
     "                  ftdi:INDEX (see 'rkcom list')\n"
     "  TEXT            sent as given, with C escapes: \\r \\n \\t \\\\ \\xHH \\ooo ...; no\n"
     "                  terminator is added\n"
     "  --terminator HEX  read the answer up to and including this byte (00 to fe;\n"
     "                  PollCommExt; the text protocol's messages hold at most 320 bytes with\n"
     "                  the terminator); without it, print what came within the time-out, up\n"
     "                  to 255 bytes, the most a poll by count reads (a longer answer is cut\n"
     "                  there and the exit is 1)\n"
     "  --timeout MS    how long to wait for the answer (default 3000, at most 65535)\n"
     "  --settings S    line settings (default \"115200,N,8,1\"; 7 or 8 data bits, parity N, E\n"
     "                  or O, 1 or 2 stop bits (not 1.5), no flow control; also the key form\n"
     "                  \"baud=9600 parity=e\")\n"
     "  --baud B        the rate, replacing that of --settings\n"
     "  --hex           print the answer as a hex dump; --raw: the bytes unchanged\n"
     "Exit 1 when nothing (or no terminator) came within the time-out, when the answer was\n"
     "longer than the poll can read, or when the device went away meanwhile.\n"},
    {"request", "rkcom request PORT DATA [--framed|--text] [--sys] [--timeout MS] [--hex|--raw] [--max N] "
                "[--terminator HEX] [--settings S] [--baud B] [--object OBJ.SUB]",
     "Sends one synchronous request (RkSimpleDataGet2) and prints its answer.\n"
     "  PORT            as for 'rkcom text' (COMn, a device path, ftdi:SERIAL or ftdi:INDEX),\n"
     "                  or one of the kinds below\n"
     "  DATA            the request, with C escapes as for 'rkcom text'\n"
     "  --framed        framed protocol, request and answer as data blocks (the default)\n"
     "  --sys           framed protocol, the request as a sys-control frame (at most 63 bytes);\n"
     "                  the library returns no length for an answer that comes as a sys-control\n"
     "                  frame (the result is 0): with --max N the first N bytes are printed\n"
     "  --text          text protocol; the answer ends with --terminator (default 0d) and\n"
     "                  holds at most 320 bytes with it, whatever --max says\n"
     "  --timeout MS    time-out of the request (default 5000)\n"
     "  --max N         answer buffer size (default 65536)\n"
     "  --settings S, --baud B   line settings as for 'rkcom text'\n"
     "  --hex           hex dump; --raw: the bytes unchanged; default: escaped text\n"
     "A progress bar shows the answer's blocks when stderr is a terminal. Exit 1 when the\n"
     "request failed or timed out (the message says why), or when the device went away\n"
     "meanwhile (then at once).\n"
     "PORT http://HOST/OBJECT (HOST a name or a dotted address, always port 80): an IP\n"
     "instrument; DATA goes as the body of one HTTP POST to OBJECT and the answer is the\n"
     "response's body (status 200 needed when DATA is not empty; without DATA a 2xx status\n"
     "will do, an error or a redirect fails the request).\n"
     "PORT can:CLIENTID (0 to 255): a CAN client on the bus the registry value \"CanBus\"\n"
     "names; DATA (when not empty) is written to the object --object OBJ.SUB (OBJ in hex,\n"
     "default 2000.0), then that object is read and printed.\n"
     "PORT modem:NUMBER: dials NUMBER on the modem line the registry value \"Line\" under\n"
     "HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rktapi names, runs the request over the\n"
     "call and hangs up; exit 1 when the call does not connect (busy, no carrier, ...).\n"
     "PORT usb:SERIAL: the USB instrument with that serial number (usb:0: the first one\n"
     "attached), chosen with VeskInitCom; DATA is the request, its answer is printed (the\n"
     "driver library's setting \"usbsim\" or RKCOM_USBSIM names simulated instruments).\n"},
    {"put", "rkcom put http://HOST/OBJECT FILE [--timeout MS]",
     "Uploads FILE to an IP instrument with RkDataPut: one HTTP POST of the file to OBJECT.\n"
     "  --timeout MS    receive time-out (default 10000)\n"
     "Exit 0 when the instrument answered status 200.\n"},
    {"send-file", "rkcom send-file PORT FILE [--settings S] [--baud B] [--quiet]",
     "Sends FILE with RkRS_TXFile_YMODEM (XMODEM-1K framing, CRC-16: 1024-byte blocks, a short\n"
     "end in a 128-byte block, no file name block) to a receiver that is waiting on PORT, and\n"
     "shows the progress: bytes acknowledged, blocks, ACKs and NAKs, retries and rate.\n"
     "The result in words: 0 sent; -1 the file could not be opened; -9997 a block was not\n"
     "accepted in 4 attempts; -9998 cancelled by the receiver or the end not acknowledged;\n"
     "-9999 no start (C) from the receiver within 60 s (the registry value \"ymodemwait\", ms,\n"
     "changes it; the messages give the wait in force).\n"
     "  PORT            as for 'rkcom text': COMn, a device path, ftdi:SERIAL or ftdi:INDEX\n"
     "  --quiet         no progress bar\n"
     "Exit 0 only for result 0.\n"},
    {"list", "rkcom list [--json]",
     "Shows what is attached on the links that can be listed: the COM ports that RKCOM_PORTS\n"
     "and the registry map, with their devices; the serial lines present (/dev/ttyS* that\n"
     "are real ports, /dev/ttyUSB*, /dev/ttyACM*) with the COM port that opens them and\n"
     "their USB ids, serial number and product where known; the FTDI converters with their\n"
     "index, serial number and description as RkUsbEnumClients reports them (named\n"
     "ftdi:SERIAL or ftdi:INDEX in the other subcommands); the USB instruments of the suite's\n"
     "ids (registry values \"usbvid\", \"usbpid\") with serial number, ids and bulk endpoints,\n"
     "as usb:SERIAL; and the CAN clients the arbiter (can:arbiter) finds on the bus the\n"
     "registry value \"CanBus\" names, as can:CLIENTID.\n"
     "  --json      one JSON array, an object per device: \"kind\" (com, serial, ftdi, usb,\n"
     "              can), \"name\" (what the other subcommands open it by), \"device\", and\n"
     "              \"vid\", \"pid\", \"serial\", \"product\"... where known\n"},
    {"trace", "rkcom trace show FILE [--full]",
     "Shows a capture of the ports' bytes as text, one line per line, frame, block or control\n"
     "byte, with its decoded fields and its bytes in hex; frames split across reads are put\n"
     "together, bad check fields are marked BAD. 'rkcom --trace FILE SUBCOMMAND ...' (or\n"
     "RKCOM_TRACE=FILE) makes the capture: a pcapng file that Wireshark opens with the\n"
     "dissector installed beside the library (rkcom.lua).\n"
     "  --full          every byte in hex, not only the first 24 of each frame\n"},
    {"help", "rkcom help [SUBCOMMAND|--all]",
     "Shows this text, or the help of one subcommand, or (--all) of every subcommand.\n"},
};

// Compares whole names with case, so "List" or "req" finds nothing and gives nullptr. The pointer
// leads into the static table, so it stays valid for the whole run and nobody frees it.
const Help *findHelp(const std::string &name) {
    for (auto &h : kHelp)
        if (name == h.name) return &h;
    return nullptr;
}

// In the GNU form ("Usage:", then "  or:" lines), which help2man turns into the manual
// page's synopsis.
void printUsage(FILE *f) {
    fprintf(f, "Usage: rkcom SUBCOMMAND [ARGS]\n");
    for (auto &h : kHelp) fprintf(f, "  or:  %s\n", h.synopsis);
    fprintf(f, "  or:  rkcom --version\n");
    fprintf(f,
            "Talks to measuring instruments through the rkcom communications library.\n"
            "\n'rkcom help SUBCOMMAND' or 'rkcom SUBCOMMAND --help' tells more.\n"
            "COM ports are mapped to devices by RKCOM_PORTS=\"COM3=/dev/ttyUSB0;COM4=/dev/ttyS1\",\n"
            "over the registry file named by RKCOM_REGISTRY (default /etc/rkcom/rkcom.reg), key\n"
            "HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom\\Ports, values\n"
            "\"COMn\"=\"/dev/...\"; unmapped, COMn is /dev/ttyS<n-1>. RKCOM_LOG=stderr (or a file)\n"
            "shows the library's diagnostic lines. 'rkcom --trace FILE SUBCOMMAND ...' (or\n"
            "RKCOM_TRACE=FILE) captures every port's bytes into FILE (see 'rkcom help trace').\n"
            "Exit codes: 0 ok, 1 the exchange failed, 2 usage error.\n");
}

// Both strings go through %s, so percent signs in the help are printed as they stand.
void printHelp(const Help &h) { printf("usage: %s\n\n%s", h.synopsis, h.text); }

}  // namespace

int main(int argc, char **argv) {
    using namespace rkt;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!takeTraceOption(args)) return kExitUsage;
    if (args.empty()) {
        printUsage(stderr);
        return kExitUsage;
    }
    std::string cmd = args[0];
    args.erase(args.begin());
    if (cmd == "--version" || cmd == "-V") {
        printf("rkcom %s\n", RKCOM_TOOL_VERSION);
        return kExitOk;
    }
    if (cmd == "--help" || cmd == "-h" || (cmd == "help" && args.empty())) {
        printUsage(stdout);
        return kExitOk;
    }
    if (cmd == "help" && args[0] == "--all") {
        // Everything in one text, for the manual page.
        printUsage(stdout);
        for (auto &h : kHelp) printf("\nrkcom %s:\n\n%s", h.name, h.text);
        return kExitOk;
    }
    if (cmd == "help") {
        const Help *h = findHelp(args[0]);
        if (!h) {
            fprintf(stderr, "rkcom: no subcommand \"%s\" (try rkcom --help)\n", args[0].c_str());
            return kExitUsage;
        }
        printHelp(*h);
        return kExitOk;
    }
    const Help *h = findHelp(cmd);
    if (!h) {
        fprintf(stderr, "rkcom: unknown subcommand \"%s\" (try rkcom --help)\n", cmd.c_str());
        return kExitUsage;
    }
    for (auto &a : args) {
        if (a == "--") break;
        if (a == "--help" || a == "-h") {
            printHelp(*h);
            return kExitOk;
        }
    }
    try {
        if (cmd == "demo") return cmdDemo(args);
        if (cmd == "text") return cmdText(args);
        if (cmd == "request") return cmdRequest(args);
        if (cmd == "send-file") return cmdSendFile(args);
        if (cmd == "put") return cmdPut(args);
        if (cmd == "list") return cmdList(args);
        if (cmd == "trace") return cmdTrace(args);
    } catch (const UsageError &e) {
        fprintf(stderr, "rkcom %s: %s\nusage: %s\n", cmd.c_str(), e.what(), h->synopsis);
        return kExitUsage;
    } catch (const Failure &e) {
        fprintf(stderr, "rkcom %s: %s\n", cmd.c_str(), e.what());
        return kExitFailed;
    } catch (const std::exception &e) {
        fprintf(stderr, "rkcom %s: %s\n", cmd.c_str(), e.what());
        return kExitFailed;
    }
    return kExitUsage;
}
