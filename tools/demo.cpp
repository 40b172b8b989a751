// rkcom demo: the library against the built-in instrument simulator.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>

#include "commands.h"
#include "modem.h"
#include "rksim/sim.hpp"
#include "tool.h"

namespace rkt {

namespace {

// Exercises the library against three simulated instruments on pseudo-terminals and reports every
// step as worked, skipped or failed. The run builds the simulators, a temporary registry, the COM
// names that lead to their terminals, a client window and one port, then hands each exchange to
// step(), which turns an exception into a recorded result so that later steps still run. The
// serial steps share that one port: an open step moves it to another simulator, and the steps
// after it depend on that line staying open. Answers come either as messages at the client window,
// which this thread must pump, or from calls that wait for the bytes.
const char kSettings[] = "115200,N,8,1";
// COM ports the demo's own registry maps to the simulators' terminals.
const unsigned kComText = 9, kComFramed = 10, kComXmodem = 11;

// One line of the summary. The detail holds what the step returned when it worked and the
// exception's text otherwise.
struct Step {
    std::string name;
    enum State { Failed, Worked, Skipped } state;
    std::string detail;
    double ms;
};

// The members stand in the order in which run() builds them. If an exception ends run() early,
// they are destroyed in reverse: the port before the client window it reports to, and the registry
// before the directory it was built in.
class Demo {
public:
    explicit Demo(bool verbose) : verbose_(verbose) {}
    int run();

private:
    // Runs one step: fn returns the summary detail or throws Failure.
    void step(const std::string &name, const std::function<std::string()> &fn);
    // The format is argument 2 and the values start at 3, because the hidden this pointer counts
    // as argument 1.
    void say(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

    std::string openPort(unsigned com);
    std::string textEvent();
    std::string textCount();
    std::string textTerminator();
    std::string framedRequest();
    std::string blockTransfer();
    std::string fileSend();

    bool verbose_;
    std::vector<Step> steps_;
    std::unique_ptr<rksim::Simulator> text_, framed_, xmodem_;
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<TempRegistry> reg_;
    std::unique_ptr<ComNames> names_;
    std::unique_ptr<ClientWindow> client_;
    // One port serves all the serial steps. Port::open closes the line in use first, so opening
    // COM10 ends the use of COM9.
    std::unique_ptr<Port> port_;
};

// Flushes after each call, so that the text is visible before a step that may wait for seconds and
// keeps its place among the progress bar's output, which goes to stderr.
void Demo::say(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

static const char *stateText(Step::State s) {
    return s == Step::Worked ? "ok" : s == Step::Skipped ? "skipped" : "FAILED";
}

// Runs fn, times it and records the outcome. Nothing derived from std::exception leaves here,
// which is what lets run() go on with the next step after a failure.
void Demo::step(const std::string &name, const std::function<std::string()> &fn) {
    say("-- %s\n", name.c_str());
    auto t0 = Clock::now();
    // The state starts as Failed, so the general handler below has to fill in only the detail.
    Step s{name, Step::Failed, {}, 0};
    try {
        s.detail = fn();
        s.state = Step::Worked;
    } catch (const rkt::Skipped &e) {
        s.detail = e.what();
        s.state = Step::Skipped;
    } catch (const std::exception &e) {
        s.detail = e.what();
    }
    // Taken before the pumping, so that handling left-over messages does not count as part of the
    // step's time.
    s.ms = msSince(t0);
    // Whatever the step left queued for the port window is handled before the next one.
    pumpPending();
    say("   %s: %s (%.1f ms)\n", stateText(s.state), s.detail.c_str(), s.ms);
    steps_.push_back(s);
}

// The port index passed on counts from 0, so COM9 goes out as 8. A failure leaves as an exception
// with the port closed, and the steps that need the line are then skipped.
std::string Demo::openPort(unsigned com) {
    port_->open(static_cast<WORD>(com - 1), kSettings, "COM" + std::to_string(com));
    return "COM" + std::to_string(com) + " open, " + kSettings;
}

// The length is given explicitly, so a zero byte inside an answer is kept and compared instead of
// ending the string.
static std::string bytesOf(const BYTE *p, size_t n) { return std::string(reinterpret_cast<const char *>(p), n); }

static void expectAnswer(const std::string &got, const std::string &want) {
    if (got != want) throw Failure("answer " + quoted(got) + ", expected " + quoted(want));
}

// Sent with RKLogTransmitFn; the answer arrives as CSM_TEXT_DONE at the client window once
// the completeness test accepts it, and is read with RKCopyReceipt.
std::string Demo::textEvent() {
    HWND h = port_->hwnd();
    const std::string cmd = "ID?\r", want = "RKSIM,1.0\r";
    // The port's completeness test reads this value when bytes come in, so it has to be set before
    // the command goes out.
    setTextTerminator('\r');
    // A CSM_TEXT_DONE left over from earlier would satisfy the wait below at once, so the notes
    // are emptied before sending.
    client_->clear();
    auto t0 = Clock::now();
    if (!RKLogTransmitFn(h, reinterpret_cast<const BYTE *>(cmd.data()), static_cast<WORD>(cmd.size())))
        throw Failure("RKLogTransmitFn failed");
    Note n{};
    if (!client_->waitFor(CSM_TEXT_DONE, 3000, &n)) throw Failure("no CSM_TEXT_DONE within 3000 ms");
    double ms = msSince(t0);
    BYTE buf[kAnswerRoom] = {};
    // The message carries the answer's length in wParam: 10 here, the 9 characters of "RKSIM,1.0"
    // and the carriage return.
    WORD len = static_cast<WORD>(n.wParam);
    // One more than the length leaves room for the ending zero byte, so 11 is passed for the
    // 10-byte answer, and buf[10] is the byte tested further down.
    WORD copied = RKCopyReceipt(h, static_cast<WORD>(len + 1), buf);
    say("   went %s, came %s (CSM_TEXT_DONE length %u, RKCopyReceipt %u bytes) after %.1f ms\n", quoted(cmd).c_str(),
        quoted(buf, len).c_str(), len, copied, ms);
    expectAnswer(bytesOf(buf, len), want);
    if (buf[len] != 0) throw Failure("the receipt is not ended by a zero byte");
    char d[96];
    snprintf(d, sizeof d, "%s -> %s in %.1f ms", quoted(cmd).c_str(), quoted(want).c_str(), ms);
    return d;
}

// RKLogTransmitAndPollComm: write, then read a fixed number of bytes on this thread.
std::string Demo::textCount() {
    HWND h = port_->hwnd();
    const std::string cmd = "ID?\r", want = "RKSIM,1.0\r";
    SetPollTimeOut(h, 2000);
    BYTE buf[kAnswerRoom] = {};
    auto t0 = Clock::now();
    // The count is passed as a BYTE, so an answer expected this way can have at most 255 bytes;
    // here it is 10. The completeness test and the client window play no part in this exchange.
    WORD n = RKLogTransmitAndPollComm(h, reinterpret_cast<const BYTE *>(cmd.data()), static_cast<WORD>(cmd.size()),
                                      buf, static_cast<BYTE>(want.size()));
    double ms = msSince(t0);
    say("   went %s, polled for %zu bytes, came %s (%u bytes) after %.1f ms\n", quoted(cmd).c_str(), want.size(),
        quoted(buf, n).c_str(), n, ms);
    // The count is tested before the content, so that a line that was silent or too slow is told
    // apart from one that gave a wrong answer.
    if (n != want.size()) throw Failure("poll gave " + std::to_string(n) + " bytes within 2000 ms, expected " +
                                        std::to_string(want.size()));
    expectAnswer(bytesOf(buf, n), want);
    char d[96];
    snprintf(d, sizeof d, "%s -> %zu bytes %s in %.1f ms", quoted(cmd).c_str(), want.size(), quoted(want).c_str(), ms);
    return d;
}

// RKLogTransmitFn, then PollCommExt reads up to the terminator.
std::string Demo::textTerminator() {
    HWND h = port_->hwnd();
    const std::string cmd = "MEAS?\r", want = "+1.234500E+00\r";
    SetPollTimeOut(h, 2000);
    BYTE buf[kAnswerRoom] = {};
    auto t0 = Clock::now();
    if (!RKLogTransmitFn(h, reinterpret_cast<const BYTE *>(cmd.data()), static_cast<WORD>(cmd.size())))
        throw Failure("RKLogTransmitFn failed");
    // The count includes the terminator: "+1.234500E+00" has 13 characters, so 14 is the right
    // result. 0 is taken below as no terminated answer in time.
    WORD n = PollCommExt(h, '\r', buf);
    double ms = msSince(t0);
    say("   went %s, polled to 0x0d, came %s (%u bytes) after %.1f ms\n", quoted(cmd).c_str(), quoted(buf, n).c_str(),
        n, ms);
    if (n == 0) throw Failure("no answer ending in 0x0d within 2000 ms");
    expectAnswer(bytesOf(buf, n), want);
    char d[96];
    snprintf(d, sizeof d, "%s -> %s in %.1f ms", quoted(cmd).c_str(), quoted(want).c_str(), ms);
    return d;
}

// What the progress callback leaves for framedRequest() to report. The counts are atomic because
// the request runs on a worker while another thread pumps messages and reads them afterwards.
struct Progress {
    ProgressBar bar{"   answer"};
    std::atomic<int> calls{0};
    std::atomic<unsigned> lastBlock{0}, blocks{0};
};

// Gets its Progress back from dwData, the pointer handed over with the request. wBlock counts from
// 0: block 0 of 10 shows as "1/10" and fills a tenth of the bar. A total of 0 draws a full bar
// instead of dividing by zero.
BOOL CALLBACK demoProgress(WORD wBlock, WORD wBlocks, DWORD cbStored, DWORD_PTR dwData) {
    auto *p = reinterpret_cast<Progress *>(dwData);
    ++p->calls;
    p->lastBlock = wBlock;
    p->blocks = wBlocks;
    char text[64];
    snprintf(text, sizeof text, "block %u/%u  %lu bytes", wBlock + 1u, static_cast<unsigned>(wBlocks),
             static_cast<unsigned long>(cbStored));
    p->bar.update(wBlocks ? (wBlock + 1.0) / wBlocks : 1.0, text);
    return TRUE;
}

// RkSimpleDataGet2 in the framed protocol, from a worker thread: its answer is assembled by
// the port window on this thread, which keeps pumping.
std::string Demo::framedRequest() {
    HWND h = port_->hwnd();
    const std::string req = "READ 4096";
    const DWORD want = 4096;
    // The framed simulator makes its answer with the same function and the same seed, the
    // request's own bytes, so the expected data can be computed here without asking it.
    rksim::Bytes expected = rksim::seeded_bytes(rksim::Bytes(req.begin(), req.end()), want);
    // Twice the expected size, so that an answer somewhat too long still has room and shows up as
    // a wrong length in the check below.
    std::vector<BYTE> answer(2 * want, 0);
    Progress progress;
    LONG result = -1;
    DWORD err = 0;
    auto t0 = Clock::now();
    BYTE *ans = answer.data();
    Progress *pp = &progress;
    bool ended = runPumping(20000, [&, h, ans, pp] {
        result = RkSimpleDataGet2(h, 0, reinterpret_cast<const BYTE *>(req.data()), static_cast<DWORD>(req.size()), ans,
                                  static_cast<DWORD>(2 * want), 5000, demoProgress, reinterpret_cast<DWORD_PTR>(pp));
        err = RkGetLastError(h);
    });
    // A worker that has not returned may still write to result, err and answer, which live in this
    // frame. The frame must therefore not be given up while it runs, and abandon() is called here
    // where the other checks throw Failure.
    if (!ended) abandon("the framed request did not return within 20 s");
    double ms = msSince(t0);
    // The last block completes the request without a progress call.
    if (result >= 0) progress.bar.update(1.0, std::to_string(result) + " bytes");
    progress.bar.finish(result >= 0 ? "done" : "failed");
    say("   went %s (%zu bytes, 1 block), came %ld bytes in %u blocks after %.1f ms; progress callback %d times\n",
        quoted(req).c_str(), req.size(), static_cast<long>(result), progress.blocks.load(), ms, progress.calls.load());
    if (verbose_ && result > 0) fputs(hexdump(answer.data(), std::min<size_t>(64, static_cast<size_t>(result))).c_str(), stdout);
    if (result < 0) throw Failure("RkSimpleDataGet2 gave -1: " + lastErrorText(err));
    // Has to come before the memcmp, which reads 4096 bytes: a shorter answer would otherwise be
    // compared together with the zero fill behind it.
    if (static_cast<DWORD>(result) != want)
        throw Failure("answer of " + std::to_string(result) + " bytes, expected " + std::to_string(want));
    if (memcmp(answer.data(), expected.data(), want) != 0) throw Failure("the answer's bytes differ from the instrument's");
    if (progress.calls == 0) throw Failure("the progress callback was never called");
    char d[128];
    snprintf(d, sizeof d, "%zu-byte request -> %lu bytes in %u blocks, progress callback %d times, %.1f ms", req.size(),
             static_cast<unsigned long>(want), progress.blocks.load(), progress.calls.load(), ms);
    return d;
}

// LinkTransmitFn sends the data in 120-byte blocks, the simulator echoes it as blocks;
// CSM_TX_DONE and CSM_DATA_DONE arrive at the client window.
std::string Demo::blockTransfer() {
    HWND h = port_->hwnd();
    const DWORD size = 5000;
    std::vector<BYTE> data(size), back(2 * size, 0);
    // A linear congruential sequence from a fixed start: the same data on each run, yet without a
    // pattern that repeats from block to block, so a lost or swapped block shows in the
    // comparison. The byte is taken from bit 16 up because the lowest bits of such a sequence
    // repeat after a few steps.
    uint32_t x = 12345;
    for (auto &b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<BYTE>(x >> 16);
    }
    // Both completion messages are counted from here on, so earlier ones must be gone before the
    // transfer starts.
    client_->clear();
    auto t0 = Clock::now();
    if (!LinkTransmitFn(h, data.data(), size, 0, back.data(), nullptr)) throw Failure("LinkTransmitFn failed");
    Note done{};
    bool got = client_->waitFor(CSM_DATA_DONE, 10000, &done);
    double ms = msSince(t0);
    if (!got) {
        std::string why = client_->count(CSM_TX_DONE) ? "sent, but no CSM_DATA_DONE within 10 s"
                                                      : "no CSM_TX_DONE nor CSM_DATA_DONE within 10 s";
        // The transfer works on data and back, which belong to this frame, so it is cancelled
        // before the exception gives them up.
        LinkTransmitCancel(h);
        throw Failure(why);
    }
    // The echo's completion can be handled before the sender's, so CSM_TX_DONE gets up to one more
    // second. If it is already noted, this returns after the first test.
    pumpUntil(1000, [&] { return client_->count(CSM_TX_DONE) > 0; });
    // The block count is rounded up: 5000 bytes are 41 blocks of 120 and 80 bytes more, and (5000
    // + 119) / 120 gives 42.
    say("   went %lu bytes in %u blocks, came %ld bytes in %lu blocks (CSM_DATA_DONE) after %.1f ms\n",
        static_cast<unsigned long>(size), static_cast<unsigned>((size + 119) / 120), static_cast<long>(done.lParam),
        static_cast<unsigned long>(done.wParam), ms);
    if (client_->count(CSM_TX_DONE) == 0) throw Failure("no CSM_TX_DONE after the last block");
    if (static_cast<DWORD>(done.lParam) != size)
        throw Failure("CSM_DATA_DONE reports " + std::to_string(done.lParam) + " bytes, expected " + std::to_string(size));
    if (memcmp(back.data(), data.data(), size) != 0) throw Failure("the echoed bytes differ from those sent");
    char d[128];
    // The data crosses the line twice, hence the factor 2: 10000 bytes in 1000 ms would show as
    // 9.8 KiB/s.
    double kib = 2.0 * size / 1024.0 / (ms / 1000.0);
    snprintf(d, sizeof d, "%lu bytes out and back in %u blocks each way, %.1f ms (%.1f KiB/s both ways)",
             static_cast<unsigned long>(size), static_cast<unsigned>((size + 119) / 120), ms, kib);
    return d;
}

// Writes a file, sends it and compares it with what the simulated receiver kept. 9300 bytes are 9
// * 1024 = 9216 and 84 more; the 128-byte end block carries those 84 and 44 fill bytes, so the
// receiver must hold 9344 bytes, of which the first 9300 are the file.
std::string Demo::fileSend() {
    HWND h = port_->hwnd();
    // 9 blocks of 1024 and a short end sent as a 128-byte block.
    const size_t size = 9300, sent = 9 * 1024 + 128;
    std::string path = dir_->file("demo.bin");
    std::vector<BYTE> data(size);
    // i * 7 alone repeats every 256 bytes, which would make all the 1024-byte blocks alike. The i
    // / 251 term shifts the pattern from block to block, so a repeated or missing one is noticed.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<BYTE>((i * 7 + i / 251) & 0xFF);
    {
        // The inner scope closes the stream, so that the whole content has been written out before
        // the sender opens the file.
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(size));
        if (!f) throw Failure("cannot write " + path);
    }
    SendProgress p;
    auto t0 = Clock::now();
    LONG code = sendFileWithProgress(h, path, static_cast<long long>(size), 90000, p, false);
    double ms = msSince(t0);
    say("   went %zu bytes in %d blocks (%d ACK, %d NAK, %d retries), result %ld (%s) after %.1f ms\n", size,
        p.blocksRead.load(), p.acks.load(), p.naks.load(), p.retries(), static_cast<long>(code),
        ymodemResultText(code).c_str(), ms);
    if (code != 0) throw Failure("RkRS_TXFile_YMODEM result " + std::to_string(code) + ": " + ymodemResultText(code));
    // The sender can be finished before the receiver has recorded its file, so its count is waited
    // for before completed_file() is read.
    if (!xmodem_->wait_until([](const rksim::Stats &s) { return s.xm_files >= 1; }, std::chrono::milliseconds(3000)))
        throw Failure("the receiver did not report a complete file");
    rksim::Bytes got = xmodem_->completed_file();
    say("   came at the receiver: %zu bytes\n", got.size());
    if (got.size() != sent)
        throw Failure("the receiver got " + std::to_string(got.size()) + " bytes, expected " + std::to_string(sent));
    if (memcmp(got.data(), data.data(), size) != 0) throw Failure("the received bytes differ from the file");
    for (size_t i = size; i < got.size(); ++i)
        if (got[i] != 0x1A) throw Failure("the last block is not filled with 0x1A");
    // firstBlock is stamped when the sender reports its first block, so the difference from the
    // start of the call is the time spent waiting for the receiver.
    double startMs = std::chrono::duration<double, std::milli>(p.firstBlock - t0).count();
    char d[192];
    snprintf(d, sizeof d,
             "%zu bytes in %d blocks, receiver has the file and %zu fill bytes; %.0f ms waiting for C, blocks at %.1f KiB/s",
             size, p.blocksRead.load(), sent - size, startMs, p.blockRate() / 1024.0);
    return d;
}

// Sets everything up, runs the steps, takes it down and gives the exit code. A failure during the
// set-up leaves as an exception and ends the demo, whereas one inside a step is only recorded.
// Skipped steps do not make the exit code a failure.
int Demo::run() {
    // The instrument side: three simulators on fresh pseudo-terminals.
    rksim::Config tc;
    tc.personality = rksim::Personality::Text;
    tc.text.answers["ID?"] = "RKSIM,1.0";
    tc.text.answers["MEAS?"] = "+1.234500E+00";
    tc.verbose = verbose_;
    rksim::Config fc;
    fc.personality = rksim::Personality::Framed;
    // "READ 4096" is cut after its first 5 characters and gives 4096 bytes seeded by the request.
    // Other data is returned unchanged, which is the echo the block transfer step compares.
    fc.framed.answer = [](const rksim::FramedRequest &r) -> std::optional<rksim::Bytes> {
        std::string s(r.data.begin(), r.data.end());
        if (s.rfind("READ ", 0) == 0) return rksim::seeded_bytes(r.data, std::stoul(s.substr(5)));
        return r.data;
    };
    fc.verbose = verbose_;
    rksim::Config xc;
    xc.personality = rksim::Personality::Xmodem;
    xc.verbose = verbose_;
    try {
        text_ = std::make_unique<rksim::Simulator>(tc);
        framed_ = std::make_unique<rksim::Simulator>(fc);
        xmodem_ = std::make_unique<rksim::Simulator>(xc);
        // The terminals are opened here because their paths are needed below for the COM names.
        text_->open_pty();
        framed_->open_pty();
        xmodem_->open_pty();
        text_->start();
        framed_->start();
        xmodem_->start();
    } catch (const std::exception &e) {
        throw Failure(std::string("cannot start the simulator: ") + e.what());
    }
    dir_ = std::make_unique<TempDir>();
    // The simulated receiver sends C every second: a start wait of 10 s instead of a minute
    // is plenty, and keeps a dead receiver from holding the demo long.
    reg_ = std::make_unique<TempRegistry>(*dir_, std::string(),
                                          "[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom]\r\n"
                                          "\"ymodemwait\"=dword:00002710\r\n");
    // The steps open ports by number, so the numbers must lead to the simulators' terminals before
    // the first of them runs.
    names_ = std::make_unique<ComNames>(std::vector<std::pair<unsigned, std::string>>{
        {kComText, text_->slave_path()}, {kComFramed, framed_->slave_path()}, {kComXmodem, xmodem_->slave_path()}});
    say("simulator: text instrument on %s as COM%u, framed on %s as COM%u, XMODEM receiver on %s as COM%u\n",
        text_->slave_path().c_str(), kComText, framed_->slave_path().c_str(), kComFramed,
        xmodem_->slave_path().c_str(), kComXmodem);
    if (verbose_) say("registry: %s\n", reg_->path().c_str());

    // Built before the port, whose constructor takes this window's handle; the take-down below
    // goes the other way round.
    client_ = std::make_unique<ClientWindow>();
    setTextTerminator('\r');
    port_ = std::make_unique<Port>(client_.get(), isCompleteByTerminator);

    // Called inside the step's function, not ahead of step(), so that Skipped is caught and
    // recorded there. One failed open thus shows as one failure and a few skipped steps.
    auto needOpen = [&] {
        if (!port_->isOpen()) throw Skipped("the port is not open");
    };
    step("open text port", [&] { return openPort(kComText); });
    step("text, event-driven", [&] { needOpen(); return textEvent(); });
    step("text, polled by count", [&] { needOpen(); return textCount(); });
    step("text, polled to terminator", [&] { needOpen(); return textTerminator(); });
    step("open framed port", [&] {
        std::string d = openPort(kComFramed);
        // Done after the open and before the next two steps, which both talk to the framed
        // simulator over this line.
        SetLogComm(port_->hwnd(), 1, 0);
        SetAdressPair(port_->hwnd(), 1, 1);
        return d + ", framed protocol, CRC";
    });
    step("framed synchronous request", [&] { needOpen(); return framedRequest(); });
    step("block transfer", [&] { needOpen(); return blockTransfer(); });
    step("open XMODEM port", [&] { return openPort(kComXmodem); });
    step("file send", [&] { needOpen(); return fileSend(); });
    // This step and the two after it do not use port_, so they have no needOpen() and run even
    // when the serial lines failed.
    step("IP instrument over HTTP", [&] { return demoHttp(verbose_); });
    step("modem call", [&] { return demoModem(verbose_); });
    step("USB instrument", [&] { return demoUsb(verbose_); });

    // The port goes before the client window whose handle it was given, and both go while the
    // simulators still hold the other end of the line.
    port_.reset();
    client_.reset();
    if (verbose_) {
        for (auto *s : {text_.get(), framed_.get(), xmodem_.get()})
            for (auto &l : s->log()) say("sim: %s\n", l.c_str());
    }
    text_->stop();
    framed_->stop();
    xmodem_->stop();
    names_.reset();
    reg_.reset();
    dir_.reset();

    int worked = 0, skipped = 0, failed = 0;
    say("\nsummary:\n");
    for (auto &s : steps_) {
        say("  %-7s %-28s %s\n", stateText(s.state), s.name.c_str(), s.detail.c_str());
        worked += s.state == Step::Worked;
        skipped += s.state == Step::Skipped;
        failed += s.state == Step::Failed;
    }
    say("demo: %d of %zu steps worked", worked, steps_.size());
    if (skipped) say(", %d skipped", skipped);
    if (failed) say(", %d failed", failed);
    say("\n");
    return failed == 0 ? kExitOk : kExitFailed;
}

}  // namespace

// A wrong option or a stray argument is refused before any simulator is started.
int cmdDemo(const std::vector<std::string> &argv) {
    Args a = parseArgs(argv, "demo", {}, {"--verbose"});
    if (!a.pos.empty()) throw UsageError("demo takes no arguments");
    Demo demo(a.has("--verbose"));
    return demo.run();
}

}  // namespace rkt
