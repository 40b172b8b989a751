// rkcom text, request and send-file.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "commands.h"
#include "modem.h"
#include "tool.h"

namespace rkt {

// Parses the command lines and runs one transfer for each command: a text exchange with a poll, a
// request whose answer the port window assembles, or the sending of a file. Each command checks
// its options first, then sets up a client window and a port on it, does the transfer and prints
// what came of it. Names of HTTP, CAN and USB ports leave the request command early for functions
// of their own, which take the parsed options along. Errors travel as UsageError or Failure; a
// file sending that fails returns kExitFailed after its summary instead.
static const char kDefaultSettings[] = "115200,N,8,1";

// Sorts the arguments into positions and options. An option with a value may be written
// --name=value or --name value, and when it is given twice the later value replaces the earlier
// one.
Args parseArgs(const std::vector<std::string> &argv, const std::string &cmd, const std::set<std::string> &withValue,
               const std::set<std::string> &flags) {
    Args a;
    bool optsDone = false;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string &s = argv[i];
        // Only two dashes begin an option, so "-" and "-5" are positional. The size test comes
        // first because s[1] is read after it.
        if (optsDone || s.size() < 2 || s[0] != '-' || s[1] != '-') {
            a.pos.push_back(s);
            continue;
        }
        if (s == "--") {
            optsDone = true;
            continue;
        }
        std::string name = s, value;
        bool inlineValue = false;
        // Splits at the first equals sign only, so --settings=baud=9600 gives the value baud=9600.
        if (size_t eq = s.find('='); eq != std::string::npos) {
            name = s.substr(0, eq);
            value = s.substr(eq + 1);
            inlineValue = true;
        }
        if (withValue.count(name)) {
            if (!inlineValue) {
                if (i + 1 >= argv.size()) throw UsageError(name + " needs a value");
                // Takes the next argument as it stands, even one that begins with dashes, and
                // moves the index past it so that the loop does not see it again.
                value = argv[++i];
            }
            a.opts[name] = value;
        } else if (flags.count(name)) {
            if (inlineValue) throw UsageError(name + " takes no value");
            // The empty value only records that the flag was given.
            a.opts[name] = "";
        } else {
            throw UsageError("unknown option " + name + " for 'rkcom " + cmd + "'");
        }
    }
    return a;
}

void printAnswer(const BYTE *p, size_t n, const Args &a) {
    if (a.has("--raw")) {
        fwrite(p, 1, n, stdout);
    } else if (a.has("--hex")) {
        fputs(hexdump(p, n).c_str(), stdout);
    } else {
        std::string q = quoted(p, n);
        // quoted puts a quote at each end of the text; the substr takes both off again.
        printf("%s\n", q.substr(1, q.size() - 2).c_str());
    }
    // The callers may write a timing line to stderr next; flushing first keeps the answer ahead of
    // it on a terminal.
    fflush(stdout);
}

// Returns an int so that -1, for "none", stays apart from the byte values 0 to 255. The value is
// read as hexadecimal, and def is returned untouched when the option is not given.
static int terminatorOption(const Args &a, int def) {
    if (!a.has("--terminator")) return def;
    std::string v = a.get("--terminator");
    if (v == "none") return -1;
    return static_cast<int>(parseNumber("--terminator", v, 0, 255, true));
}

// ---- rkcom text ----------------------------------------------------------------------------

int cmdText(const std::vector<std::string> &argv) {
    Args a = parseArgs(argv, "text", {"--baud", "--settings", "--terminator", "--timeout"}, {"--hex", "--raw"});
    if (a.pos.size() != 2) throw UsageError("PORT and TEXT expected");
    std::string data = unescape(a.pos[1]);
    // The length is cast to a WORD for the library calls below; 65536 would turn into 0 there.
    if (data.size() > 0xFFFF) throw UsageError("TEXT is longer than 65535 bytes");
    if (a.has("--hex") && a.has("--raw")) throw UsageError("--hex and --raw exclude each other");
    int term = terminatorOption(a, -1);
    // The poll matches ff against its own fill byte before it reads anything.
    if (term == 0xFF)
        throw UsageError("--terminator: ff cannot end a polled answer (00 to fe; 'rkcom request --text "
                         "--terminator ff' waits for it)");
    WORD timeout = static_cast<WORD>(parseNumber("--timeout", a.get("--timeout", "3000"), 1, 65535));
    std::string settings = settingsWithBaud(a.get("--settings", kDefaultSettings), a.get("--baud"));
    lineSettings(0, settings);  // usage errors before anything is opened
    PortName pn = resolvePort(a.pos[0]);

    ClientWindow client;
    // No completeness test: received bytes stay on the line for the polls.
    Port port(&client, nullptr);
    port.open(pn.wPort, settings, pn.display, pn.wPhysComm);
    HWND h = port.hwnd();
    // Set before either branch below, because both of them poll with this limit.
    SetPollTimeOut(h, timeout);
    const BYTE *bytes = reinterpret_cast<const BYTE *>(data.data());
    BYTE answer[kAnswerRoom] = {};
    auto t0 = Clock::now();
    WORD n;
    // With a terminator the write and the poll are separate calls, so a failed write gets its own
    // message. Without one a single call does both, and a count of 0 may mean either.
    if (term >= 0) {
        if (!RKLogTransmitFn(h, bytes, static_cast<WORD>(data.size())))
            throw Failure("writing to " + pn.display + " failed");
        n = PollCommExt(h, static_cast<BYTE>(term), answer);
        if (n == 0) {
            char buf[96];
            snprintf(buf, sizeof buf, "no answer ending in 0x%02x within %u ms", term, timeout);
            throw Failure(std::string(buf) + " on " + pn.display);
        }
    } else {
        n = RKLogTransmitAndPollComm(h, bytes, static_cast<WORD>(data.size()), answer, 255);
        if (n == 0) {
            // Either the write or the poll gave nothing; the poll's count cannot tell which.
            throw Failure("nothing came from " + pn.display + " within " + std::to_string(timeout) + " ms");
        }
    }
    double ms = msSince(t0);
    printAnswer(answer, n, a);
    if (isatty(STDERR_FILENO)) fprintf(stderr, "(%u bytes in %.1f ms)\n", n, ms);
    return kExitOk;
}

// ---- rkcom request -------------------------------------------------------------------------

namespace {
struct RequestProgress {
    ProgressBar bar{"answer"};
    std::atomic<int> calls{0};
};

// wBlock counts from 0: with wBlock 2 and wBlocks 4 the text says block 3/4 and the bar stands at
// 0.75. A total of 0 shows a full bar, which avoids dividing by zero. dwData is the
// RequestProgress that cmdRequest passed in.
BOOL CALLBACK requestProgress(WORD wBlock, WORD wBlocks, DWORD cbStored, DWORD_PTR dwData) {
    auto *p = reinterpret_cast<RequestProgress *>(dwData);
    ++p->calls;
    char text[64];
    snprintf(text, sizeof text, "block %u/%u  %lu bytes", wBlock + 1u, static_cast<unsigned>(wBlocks),
             static_cast<unsigned long>(cbStored));
    p->bar.update(wBlocks ? (wBlock + 1.0) / wBlocks : 1.0, text);
    return TRUE;
}
}  // namespace

int cmdRequest(const std::vector<std::string> &argv) {
    Args a = parseArgs(argv, "request", {"--timeout", "--max", "--terminator", "--settings", "--baud", "--object"},
                       {"--framed", "--text", "--sys", "--hex", "--raw"});
    if (a.pos.size() != 2) throw UsageError("PORT and DATA expected");
    // On a serial line --framed matters only for this check: without --text the port is set up the
    // same way whether it is given or not.
    if (a.has("--text") && (a.has("--framed") || a.has("--sys")))
        throw UsageError("--text excludes --framed and --sys");
    if (a.has("--hex") && a.has("--raw")) throw UsageError("--hex and --raw exclude each other");
    bool text = a.has("--text");
    bool sys = a.has("--sys");
    std::string data = unescape(a.pos[1]);
    if (sys && data.size() > 63) throw UsageError("a sys-control request holds at most 63 bytes");
    DWORD timeout = static_cast<DWORD>(parseNumber("--timeout", a.get("--timeout", "5000"), 1, 3600000));
    DWORD cap = static_cast<DWORD>(parseNumber("--max", a.get("--max", "65536"), 1, 64 * 1024 * 1024));
    int term = terminatorOption(a, '\r');
    // The default terminator is a carriage return, so only an explicit --terminator none gets
    // here.
    if (text && term < 0) throw UsageError("a text request needs a terminator to know where its answer ends");
    // These three kinds of name go their own way before the line settings are parsed and before
    // any window is made.
    if (isHttpName(a.pos[0])) return httpRequest(a.pos[0], data, timeout, cap, a);
    if (isCanName(a.pos[0])) return canRequest(a.pos[0], data, timeout, cap, a);
    if (isUsbName(a.pos[0])) return usbRequest(a.pos[0], data, timeout, cap, a);
    std::string settings = settingsWithBaud(a.get("--settings", kDefaultSettings), a.get("--baud"));
    lineSettings(0, settings);
    bool modem = isModemName(a.pos[0]);
    PortName pn;
    // A modem name is not resolved to a port number; only its display text is set here, for
    // messages, and dial works from the name itself.
    if (modem) pn.display = a.pos[0];
    else pn = resolvePort(a.pos[0]);

    ClientWindow client;
    // The completeness test handed to the port goes by this terminator, so it is set before the
    // port exists and can receive anything.
    setTextTerminator(term);
    Port port(&client, isCompleteByTerminator);
    ModemCall call;  // hung up before the port goes
    if (modem) call.dial(port.hwnd(), a.pos[0]);
    else port.open(pn.wPort, settings, pn.display, pn.wPhysComm);
    HWND h = port.hwnd();
    SetLogComm(h, text ? 0 : 1, 0);
    // The text engine hands over the message and its zero byte, whatever the capacity.
    std::vector<BYTE> answer(std::max<DWORD>(cap, kAnswerRoom) + 1, 0);
    RequestProgress progress;
    LONG result = -1;
    DWORD lastError = 0;
    auto t0 = Clock::now();
    const BYTE *req = reinterpret_cast<const BYTE *>(data.data());
    DWORD cb = static_cast<DWORD>(data.size());
    BYTE *ans = answer.data();
    RequestProgress *pp = &progress;
    // The answer is assembled by the port window, which lives on this thread: the request
    // waits on a worker while this thread keeps the messages flowing.
    bool ended = runPumping(timeout + 30000, [&, h, req, cb, ans, cap, timeout, pp] {
        result = RkSimpleDataGet2(h, sys ? 2 : 0, req, cb, ans, cap, timeout, requestProgress,
                                  reinterpret_cast<DWORD_PTR>(pp));
        // Read on the worker right after the request, before anything else uses the port, so the
        // error belongs to this request.
        lastError = RkGetLastError(h);
    });
    // A worker that is still running may yet write to result, lastError and the answer buffer,
    // which live in this function. A throw would unwind them under it, so this path relies on
    // abandon not returning. With the default time-out of 5000 ms it is reached after 35 seconds.
    if (!ended) abandon("the request did not return within " + std::to_string(timeout / 1000 + 30) + " s");
    double ms = msSince(t0);
    if (result >= 0) progress.bar.update(1.0, std::to_string(result) + " bytes");
    progress.bar.finish(result >= 0 ? "done" : "failed");
    if (result < 0)
        throw Failure("request on " + pn.display + " failed after " + std::to_string(static_cast<long>(ms)) +
                      " ms: " + lastErrorText(lastError));
    // The count may include the zero byte added to a text answer; the limit keeps it within the
    // buffer.
    size_t n = std::min<size_t>(static_cast<size_t>(result), answer.size());
    if (sys && result == 0) {
        // A sys-control answer is stored without its length: the request returns the count
        // of an earlier block answer (0 on this fresh port).
        if (a.has("--max")) {
            // The buffer holds at least cap + 1 bytes and was filled with zeros, so printing cap
            // bytes stays inside it; bytes the answer did not reach print as zeros.
            n = cap;
        } else {
            fprintf(stderr,
                    "rkcom request: the answer came as a sys-control frame or was empty; the library does not "
                    "return a sys-control answer's length: --max N prints its first N bytes\n");
        }
    }
    printAnswer(answer.data(), n, a);
    if (isatty(STDERR_FILENO)) fprintf(stderr, "(%ld bytes in %.1f ms)\n", static_cast<long>(result), ms);
    return kExitOk;
}

// ---- rkcom send-file -------------------------------------------------------------------------

int cmdSendFile(const std::vector<std::string> &argv) {
    Args a = parseArgs(argv, "send-file", {"--settings", "--baud"}, {"--quiet"});
    if (a.pos.size() != 2) throw UsageError("PORT and FILE expected");
    std::string file = a.pos[1];
    if (file.size() > 259) throw UsageError("FILE: names of up to 259 characters are accepted");
    std::string settings = settingsWithBaud(a.get("--settings", kDefaultSettings), a.get("--baud"));
    lineSettings(0, settings);
    struct stat st{};
    std::string why;
    // The first test that fails supplies the reason, and an empty why means the file can be sent.
    // This runs before the port is resolved, so a bad file leaves the line untouched; the message
    // gives the -1 that stands for this failure.
    if (stat(file.c_str(), &st) != 0) why = strerror(errno);
    else if (!S_ISREG(st.st_mode)) why = "not a regular file";
    else if (access(file.c_str(), R_OK) != 0) why = strerror(errno);
    if (!why.empty()) throw Failure("cannot send " + file + ": " + why + " (result -1: " + ymodemResultText(-1) + ")");
    PortName pn = resolvePort(a.pos[0]);

    ClientWindow client;
    // No completeness test: the sender's polls see every byte the receiver sends.
    Port port(&client, nullptr);
    port.open(pn.wPort, settings, pn.display, pn.wPhysComm);
    SendProgress p;
    auto t0 = Clock::now();
    LONG code = sendFileWithProgress(port.hwnd(), file, static_cast<long long>(st.st_size), INFINITE, p,
                                     a.has("--quiet"));
    double s = msSince(t0) / 1000.0;
    // The rate counts the blocks only: the waits for the receiver's C and for its answer to
    // the end are not transfer.
    printf("%s: %lld bytes, %d blocks (%d retries, %d ACK, %d NAK) in %.2f s, blocks at %.1f KiB/s; result %ld: %s\n",
           file.c_str(), static_cast<long long>(p.bytesAcked), p.blocksRead.load(), p.retries(), p.acks.load(),
           p.naks.load(), s, p.blockRate() / 1024.0, static_cast<long>(code), ymodemResultText(code).c_str());
    fflush(stdout);
    // The summary above goes to stdout whether or not the sending worked, so that the counts of a
    // failed attempt can be seen. The failure is told again on stderr, and the exit code is
    // returned rather than thrown.
    if (code != 0) {
        fprintf(stderr, "rkcom send-file: sending %s on %s failed: %s\n", file.c_str(), pn.display.c_str(),
                ymodemResultText(code).c_str());
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace rkt
