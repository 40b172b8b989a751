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

static const char kDefaultSettings[] = "115200,N,8,1";
// The text protocol's longest message with its terminator, and what a poll by count reads.
static const int kTextMessageMax = 320;
static const BYTE kCountPollMax = 255;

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
    port.open(pn.wPort, settings, pn.display, pn.wPhysComm, pn.device);
    HWND h = port.hwnd();
    SetPollTimeOut(h, timeout);
    const BYTE *bytes = reinterpret_cast<const BYTE *>(data.data());
    BYTE answer[kAnswerRoom] = {};
    DeviceWatch watch(pn, "the exchange");
    DiagLog diag;
    auto t0 = Clock::now();
    WORD n = 0;
    bool wrote = true, longer = false;
    // The polls run on a worker, so that a device that goes away ends the wait at once.
    auto run = [&](const std::function<void()> &fn) {
        if (!runWatching(2u * timeout + 30000, fn, [&] { watch.check(); }))
            abandon("the poll did not return within " + std::to_string(2 * timeout / 1000 + 30) + " s");
    };
    if (term >= 0) {
        run([&] {
            wrote = RKLogTransmitFn(h, bytes, static_cast<WORD>(data.size())) != 0;
            if (wrote) n = PollCommExt(h, static_cast<BYTE>(term), answer);
        });
        if (!wrote) throw Failure("writing to " + pn.display + " failed");
        if (n == 0) {
            char buf[160];
            if (!diag.find("overflow").empty())
                snprintf(buf, sizeof buf,
                         "the answer has no 0x%02x within its first %d bytes, the most a message of the text "
                         "protocol holds (terminator included)",
                         term, kTextMessageMax);
            else snprintf(buf, sizeof buf, "no answer ending in 0x%02x within %u ms", term, timeout);
            throw Failure(std::string(buf) + " on " + pn.display);
        }
    } else {
        run([&] {
            n = RKLogTransmitAndPollComm(h, bytes, static_cast<WORD>(data.size()), answer, kCountPollMax);
            // A full poll may not be the whole answer: one byte more within the time-out says
            // that it was cut.
            BYTE more[kAnswerRoom] = {};
            if (n == kCountPollMax) longer = RKLogPollComm(h, 1, more) > 0;
        });
        if (n == 0) {
            // Either the write or the poll gave nothing; the poll's count cannot tell which.
            throw Failure("nothing came from " + pn.display + " within " + std::to_string(timeout) + " ms");
        }
    }
    double ms = msSince(t0);
    printAnswer(answer, n, a);
    if (longer)
        throw Failure("the answer from " + pn.display + " is longer than " + std::to_string(kCountPollMax) +
                      " bytes, the most a poll without a terminator reads: only its first " +
                      std::to_string(kCountPollMax) + " are printed (--terminator HEX reads a message of up to " +
                      std::to_string(kTextMessageMax) + " bytes)");
    if (isatty(STDERR_FILENO)) fprintf(stderr, "(%s in %.1f ms)\n", bytesText(n).c_str(), ms);
    return kExitOk;
}

// ---- rkcom request -------------------------------------------------------------------------

namespace {
struct RequestProgress {
    ProgressBar bar{"answer"};
    std::atomic<int> calls{0};
};

BOOL CALLBACK requestProgress(WORD wBlock, WORD wBlocks, DWORD cbStored, DWORD_PTR dwData) {
    auto *p = reinterpret_cast<RequestProgress *>(dwData);
    ++p->calls;
    char text[64];
    snprintf(text, sizeof text, "block %u/%u  %s", wBlock + 1u, static_cast<unsigned>(wBlocks),
             bytesText(static_cast<long long>(cbStored)).c_str());
    p->bar.update(wBlocks ? (wBlock + 1.0) / wBlocks : 1.0, text);
    return TRUE;
}
}  // namespace

int cmdRequest(const std::vector<std::string> &argv) {
    Args a = parseArgs(argv, "request", {"--timeout", "--max", "--terminator", "--settings", "--baud", "--object"},
                       {"--framed", "--text", "--sys", "--hex", "--raw"});
    if (a.pos.size() != 2) throw UsageError("PORT and DATA expected");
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
    if (text && term < 0) throw UsageError("a text request needs a terminator to know where its answer ends");
    if (isHttpName(a.pos[0])) return httpRequest(a.pos[0], data, timeout, cap, a);
    if (isCanName(a.pos[0])) return canRequest(a.pos[0], data, timeout, cap, a);
    if (isUsbName(a.pos[0])) return usbRequest(a.pos[0], data, timeout, cap, a);
    std::string settings = settingsWithBaud(a.get("--settings", kDefaultSettings), a.get("--baud"));
    lineSettings(0, settings);
    bool modem = isModemName(a.pos[0]);
    PortName pn;
    if (modem) pn.display = a.pos[0];
    else pn = resolvePort(a.pos[0]);

    ClientWindow client;
    setTextTerminator(term);
    Port port(&client, isCompleteByTerminator);
    ModemCall call;  // hung up before the port goes
    if (modem) call.dial(port.hwnd(), a.pos[0]);
    else port.open(pn.wPort, settings, pn.display, pn.wPhysComm, pn.device);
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
    DeviceWatch watch(pn, "the request");
    DiagLog diag;
    // The answer is assembled by the port window, which lives on this thread: the request
    // waits on a worker while this thread keeps the messages flowing.
    bool ended = runPumping(
        timeout + 30000,
        [&, h, req, cb, ans, cap, timeout, pp] {
            result = RkSimpleDataGet2(h, sys ? 2 : 0, req, cb, ans, cap, timeout, requestProgress,
                                      reinterpret_cast<DWORD_PTR>(pp));
            lastError = RkGetLastError(h);
        },
        [&] { watch.check(); });
    if (!ended) abandon("the request did not return within " + std::to_string(timeout / 1000 + 30) + " s");
    double ms = msSince(t0);
    if (result >= 0) progress.bar.update(1.0, bytesText(result));
    progress.bar.finish(result >= 0 ? "done" : "failed");
    if (result < 0) {
        std::string why = lastErrorText(lastError);
        if (lastError == CSM_RX_OVERFLOW) {
            // The text engine hands over a message that reached its limit without the
            // terminator as overflowed too: which limit it was is in its diagnostic line.
            char buf[200];
            if (text && !diag.find("overflow").empty())
                snprintf(buf, sizeof buf,
                         "the answer has no 0x%02x within its first %d bytes, the most a message of the text "
                         "protocol holds (terminator included; CSM_RX_OVERFLOW)",
                         term, kTextMessageMax);
            else
                snprintf(buf, sizeof buf, "the answer is larger than --max %lu bytes (CSM_RX_OVERFLOW)",
                         static_cast<unsigned long>(cap));
            why = buf;
        }
        throw Failure("request on " + pn.display + " failed after " + std::to_string(static_cast<long>(ms)) +
                      " ms: " + why);
    }
    size_t n = std::min<size_t>(static_cast<size_t>(result), answer.size());
    if (sys && result == 0) {
        // A sys-control answer is stored without its length: the request returns the count
        // of an earlier block answer (0 on this fresh port).
        if (a.has("--max")) {
            n = cap;
        } else {
            fprintf(stderr,
                    "rkcom request: the answer came as a sys-control frame or was empty; the library does not "
                    "return a sys-control answer's length: --max N prints its first N bytes\n");
        }
    }
    printAnswer(answer.data(), n, a);
    if (isatty(STDERR_FILENO)) fprintf(stderr, "(%s in %.1f ms)\n", bytesText(result).c_str(), ms);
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
    if (stat(file.c_str(), &st) != 0) why = strerror(errno);
    else if (!S_ISREG(st.st_mode)) why = "not a regular file";
    else if (access(file.c_str(), R_OK) != 0) why = strerror(errno);
    if (!why.empty()) throw Failure("cannot send " + file + ": " + why + " (result -1: " + ymodemResultText(-1) + ")");
    PortName pn = resolvePort(a.pos[0]);

    ClientWindow client;
    // No completeness test: the sender's polls see every byte the receiver sends.
    Port port(&client, nullptr);
    port.open(pn.wPort, settings, pn.display, pn.wPhysComm, pn.device);
    SendProgress p;
    DeviceWatch watch(pn, "the file send");
    DWORD startWait = ymodemStartWaitMs();
    auto t0 = Clock::now();
    LONG code = sendFileWithProgress(port.hwnd(), file, static_cast<long long>(st.st_size), INFINITE, p,
                                     a.has("--quiet"), startWait, [&] { watch.check(); });
    double s = msSince(t0) / 1000.0;
    // The rate counts the blocks only: the waits for the receiver's C and for its answer to
    // the end are not transfer.
    printf("%s: %s, %d blocks (%d retries, %d ACK, %d NAK) in %.2f s, blocks at %.1f KiB/s; result %ld: %s\n",
           file.c_str(), bytesText(p.bytesAcked).c_str(), p.blocksRead.load(), p.retries(), p.acks.load(),
           p.naks.load(), s, p.blockRate() / 1024.0, static_cast<long>(code), ymodemResultText(code, startWait).c_str());
    fflush(stdout);
    if (code != 0) {
        fprintf(stderr, "rkcom send-file: sending %s on %s failed: %s\n", file.c_str(), pn.display.c_str(),
                ymodemResultText(code, startWait).c_str());
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace rkt
