// The text protocol end to end against the simulated instrument.
#include <rksim/sim.hpp>

#include <atomic>

#include "support/rktest.h"
#include "support/synccall.h"
#include "protocol/text.h"
#include "rkcomi.h"
#include "server/server.h"

using namespace rktest;

namespace {
BOOL CALLBACK EndsWithCr(HWND, WORD cb, LPBYTE buf) { return cb > 0 && buf[cb - 1] == '\r'; }
BOOL CALLBACK Never(HWND, WORD, LPBYTE) { return FALSE; }

rksim::Config TextSim() {
    rksim::Config cfg;
    cfg.personality = rksim::Personality::Text;
    cfg.text.terminator = '\r';
    cfg.text.answers["ID?"] = "RKSIM,1.0";
    cfg.text.answers["VAL?"] = "VAL=42";
    cfg.text.answers["LONG?"] = std::string(400, 'L');
    cfg.text.silent.insert("QUIET?");
    return cfg;
}

struct Link {
    rksim::Simulator sim;
    RegFile reg;
    Client client;
    HWND h = nullptr;
    Link(rksim::Config cfg, RKISCOMPLETEPROC test = EndsWithCr)
        : sim((cfg.hold_slave = true, cfg)), reg((sim.open_pty(), RegFile::ports({{6, sim.slave_path()}}))) {
        sim.start();
        ComServerParams params{client.hwnd(), test};
        h = CreateCommServerWindow(Host(), &params);
        RkComSettings s = Settings(5);
        EXPECT_EQ(InitComm(h, &s, 1), 0);
    }
    ~Link() {
        ExitComm(h);
        DestroyWindow(h);
        sim.stop();
    }
    COMSERVER *pcs() { return FindComServer(h); }
};

// A text port on a bare pseudo-terminal whose far end the test plays itself.
struct PtyLink {
    Pty pty;
    RegFile reg{RegFile::ports({{6, pty.slave()}})};
    Client client;
    HWND h = nullptr;
    PtyLink() {
        ComServerParams params{client.hwnd(), EndsWithCr};
        h = CreateCommServerWindow(Host(), &params);
        RkComSettings s = Settings(5);
        EXPECT_EQ(InitComm(h, &s, 1), 0);
    }
    ~PtyLink() {
        ExitComm(h);
        DestroyWindow(h);
    }
};

WORD Send(HWND h, const std::string &s) { return RKLogTransmitFn(h, reinterpret_cast<const BYTE *>(s.data()), (WORD)s.size()); }
}  // namespace

TEST(Text, EventDrivenAnswerInPiecesCompletesOnce) {
    rksim::Config cfg = TextSim();
    cfg.text.piece_size = 3;
    cfg.text.piece_pause_ms = 40;
    Link l(cfg);
    ASSERT_EQ(Send(l.h, "ID?\r"), 1);
    ASSERT_TRUE(l.client.waitFor(CSM_TEXT_DONE, 5000));
    Client::pump(200, [] { return false; });
    EXPECT_EQ(l.client.count(CSM_TEXT_DONE), 1);
    EXPECT_EQ(l.client.notes()[0].wParam, 10u);
    BYTE r[400] = {};
    EXPECT_EQ(RKCopyReceipt(l.h, 400, r), 321);
    EXPECT_STREQ(reinterpret_cast<char *>(r), "RKSIM,1.0\r");
}

TEST(Text, PollByCountWithTrailingBytes) {
    Link l(TextSim());
    struct {
        WORD trailing;
        BYTE count;
        WORD expect;
        size_t copied;
    } cases[] = {{0, 6, 6, 6}, {0, 10, 10, 10}, {2, 6, 6, 8}, {0, 20, 10, 10}};
    for (auto &c : cases) {
        RkSetComNumTrailingBytesOnPoll(l.h, c.trailing);
        SetPollTimeOut(l.h, 400);
        BYTE dest[64];
        memset(dest, 0xEE, sizeof dest);
        WORD got = RKLogTransmitAndPollComm(l.h, reinterpret_cast<const BYTE *>("ID?\r"), 4, dest, c.count);
        EXPECT_EQ(got, c.expect) << (int)c.count;
        EXPECT_EQ(memcmp(dest, "RKSIM,1.0\r", std::min<size_t>(c.expect, 10)), 0);
        EXPECT_EQ(dest[c.copied], 0xEE) << "copied past " << c.copied;
        if (c.trailing) {
            EXPECT_EQ(dest[c.expect], 0);  // the zero behind the message
        }
        FlushQueues(l.h);
        Sleep(50);
        FlushQueues(l.h);
    }
    EXPECT_EQ(l.client.count(CSM_TEXT_DONE), 0);  // the watcher was held off
}

TEST(Text, PollToTerminator) {
    Link l(TextSim());
    SetPollTimeOut(l.h, 500);
    BYTE dest[400];
    ASSERT_EQ(Send(l.h, "VAL?\r"), 1);
    EXPECT_EQ(PollCommExt(l.h, '\r', dest), 7);
    EXPECT_STREQ(reinterpret_cast<char *>(dest), "VAL=42\r");
    // The terminator as the first byte to arrive.
    ASSERT_EQ(Send(l.h, "VAL?\r"), 1);
    EXPECT_EQ(PollCommExt(l.h, 'V', dest), 1);
    EXPECT_EQ(dest[0], 'V');
    EXPECT_EQ(PollCommExt(l.h, '\r', dest), 6);  // the rest stayed on the line
    // 0xFF matches the fill at once; nothing is read.
    ASSERT_EQ(Send(l.h, "VAL?\r"), 1);
    Sleep(100);
    EXPECT_EQ(PollCommExt(l.h, 0xFF, dest), 1);
    EXPECT_EQ(dest[0], 0xFF);
    EXPECT_EQ(dest[1], 0);
    EXPECT_EQ(PollCommExt(l.h, '\r', dest), 7);
    // No terminator at all: 0 after the poll time-out.
    auto t0 = GetTickCount();
    ASSERT_EQ(Send(l.h, "QUIET?\r"), 1);
    EXPECT_EQ(PollCommExt(l.h, '\r', dest), 0);
    EXPECT_GE(GetTickCount() - t0, 450u);
    // More than fits without a terminator: 0, and no write past the buffers (ASan).
    ASSERT_EQ(Send(l.h, "LONG?\r"), 1);
    EXPECT_EQ(PollCommExt(l.h, 'X', dest), 0);
}

TEST(Text, PollOnAPortWhoseWindowLivesOnAnotherThread) {
    rksim::Simulator sim(TextSim());
    sim.open_pty();
    sim.start();
    RegFile reg(RegFile::ports({{6, sim.slave_path()}}));
    std::atomic<HWND> port{nullptr};
    std::atomic<int> texts{0};
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> stop{false};
    std::thread windowThread([&] {
        Client client;
        ComServerParams params{client.hwnd(), EndsWithCr};
        HWND h = CreateCommServerWindow(Host(), &params);
        RkComSettings s = Settings(5);
        EXPECT_EQ(InitComm(h, &s, 1), 0);
        port = h;
        SetEvent(ready);
        Client::pump(1000000, [&] {
            texts = client.count(CSM_TEXT_DONE);
            return stop.load();
        });
        ExitComm(h);
        DestroyWindow(h);
    });
    WaitForSingleObject(ready, 5000);
    HWND h = port;
    for (int i = 0; i < 20; ++i) {
        BYTE dest[64] = {};
        SetPollTimeOut(h, 1000);
        ASSERT_EQ(RKLogTransmitAndPollComm(h, reinterpret_cast<const BYTE *>("ID?\r"), 4, dest, 10), 10) << i;
        EXPECT_EQ(memcmp(dest, "RKSIM,1.0\r", 10), 0);
    }
    Sleep(100);
    EXPECT_EQ(texts.load(), 0);  // the window's thread took no byte
    stop = true;
    PostMessageA(h, WM_NULL, 0, 0);
    windowThread.join();
    CloseHandle(ready);
    sim.stop();
}

TEST(Text, SynchronousAnswerReachesTheCallerOnce) {
    rksim::Config cfg = TextSim();
    Link l(cfg);
    BYTE answer[64];
    // Written by the caller's thread while this one pumps and looks.
    std::atomic<LONG> r{-2};
    std::thread caller([&] {
        r = RkSimpleDataGet2(l.h, 0, reinterpret_cast<const BYTE *>("ID?\r"), 4, answer, sizeof answer, 3000, nullptr, 0);
    });
    ASSERT_TRUE(Client::pump(5000, [&] { return r != -2; }));
    caller.join();
    EXPECT_EQ(r.load(), 10);
    EXPECT_STREQ(reinterpret_cast<char *>(answer), "RKSIM,1.0\r");
    // A later message goes to the client window, not into the old buffer.
    memset(answer, 0xEE, sizeof answer);
    ASSERT_EQ(Send(l.h, "VAL?\r"), 1);
    ASSERT_TRUE(l.client.waitFor(CSM_TEXT_DONE));
    EXPECT_EQ(answer[0], 0xEE);
    // An answer longer than the caller's buffer is an overflow, never a write past it.
    BYTE small[4];
    r = -2;
    std::thread caller2([&] {
        r = RkSimpleDataGet2(l.h, 0, reinterpret_cast<const BYTE *>("ID?\r"), 4, small, sizeof small, 2000, nullptr, 0);
    });
    ASSERT_TRUE(Client::pump(5000, [&] { return r != -2; }));
    caller2.join();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(RkGetLastError(l.h), (DWORD)CSM_RX_OVERFLOW);
}

TEST(Text, FullBufferWithoutCompletionIsHandedOverWithinBounds) {
    Link l(TextSim(), Never);
    ASSERT_EQ(Send(l.h, "LONG?\r"), 1);
    ASSERT_TRUE(l.client.waitFor(CSM_TEXT_DONE, 5000));
    EXPECT_EQ(l.client.notes()[0].wParam, 320u);
    EXPECT_LE(l.pcs()->CommReadPos, 320);
    // A caller that waits for its answer is told that it overflowed.
    BYTE answer[400];
    std::atomic<LONG> r{-2};
    std::thread caller([&] {
        r = RkSimpleDataGet2(l.h, 0, reinterpret_cast<const BYTE *>("LONG?\r"), 6, answer, sizeof answer, 3000, nullptr, 0);
    });
    ASSERT_TRUE(Client::pump(8000, [&] { return r != -2; }));
    caller.join();
    EXPECT_EQ(r.load(), -1);
    EXPECT_EQ(RkGetLastError(l.h), (DWORD)CSM_RX_OVERFLOW);
}

TEST(Text, BadInputGetsFailureValues) {
    Link l(TextSim());
    HWND bogus = reinterpret_cast<HWND>(0x777);
    BYTE dest[8];
    EXPECT_EQ(RKLogTransmitFn(bogus, reinterpret_cast<const BYTE *>("x"), 1), 0);
    EXPECT_EQ(RKLogTransmitFn(l.h, nullptr, 5), 0);
    EXPECT_EQ(RKLogPollComm(l.h, 1, nullptr), 0);
    EXPECT_EQ(RKLogPollComm(bogus, 1, dest), 0);
    EXPECT_EQ(PollCommExt(l.h, '\r', nullptr), 0);
    EXPECT_EQ(RKCopyReceipt(l.h, 10, nullptr), 0);
    EXPECT_EQ(RKLogTransmitAndPollComm(l.h, nullptr, 3, dest, 1), 0);
    EXPECT_EQ(SetLogComm(bogus, 1, 0), 0);
    ExitComm(l.h);
    auto t0 = GetTickCount();
    EXPECT_EQ(RKLogPollComm(l.h, 5, dest), 0);  // not open: at once
    EXPECT_EQ(PollCommExt(l.h, '\r', dest), 0);
    EXPECT_LT(GetTickCount() - t0, 500u);
}

TEST(Text, SetLogCommSelectsEngines) {
    Link l(TextSim());
    for (WORD mode : {0, 2, 3, 0xFFFF}) {
        EXPECT_EQ(SetLogComm(l.h, mode, 0), 1);
        EXPECT_EQ(l.pcs()->pfnTransmit, TextTransmit);
    }
    EXPECT_EQ(SetLogComm(l.h, 1, 1), 1);
    EXPECT_NE(l.pcs()->pfnTransmit, TextTransmit);
    EXPECT_EQ(l.pcs()->crcTx.GetChecksumMode(), 1);
    EXPECT_EQ(l.pcs()->crcRx.GetChecksumMode(), 1);
    SetLogComm(l.h, 0, 0);
    EXPECT_EQ(l.pcs()->crcRx.GetChecksumMode(), 0);
}

// A text answer that broke off (its request timed out) is no part of the next request's
// answer: neither its first bytes nor a rest that came after the time-out.
TEST(Text, BrokenOffAnswerIsNoPartOfTheNextAnswer) {
    struct {
        const char *name;
        std::string late;  // written after the first request has timed out
    } cases[] = {{"the start of an answer", ""}, {"its rest comes after the time-out", "IAL"}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        PtyLink l;
        Pty &pty = l.pty;
        HWND h = l.h;
        std::vector<BYTE> first{'A', '?', '\r'}, second{'B', '?', '\r'}, answer(64, 0xEE);
        {
            SyncCall call(h, 0, first, answer, 500);
            EXPECT_EQ(pty.read(3, 5000), "A?\r");
            pty.write("PART");
            EXPECT_EQ(call.finish(), -1);
        }
        if (!c.late.empty()) {
            pty.write(c.late);
            Client::pump(200, [] { return false; });
        }
        SyncCall call(h, 0, second, answer, 3000);
        EXPECT_EQ(pty.read(3, 5000), "B?\r");
        pty.write("OK\r");
        EXPECT_EQ(call.finish(), 3);
        EXPECT_STREQ(reinterpret_cast<char *>(answer.data()), "OK\r");
    }
}

// A sys-control request (mode 2) on a text port names no text answer buffer: a text message
// that comes is not reported as its answer (it had nowhere to go), the request fails.
TEST(Text, SysControlRequestTakesNoTextMessageForItsAnswer) {
    PtyLink l;
    Pty &pty = l.pty;
    HWND h = l.h;
    std::vector<BYTE> req{'A', '?', '\r'}, answer(64, 0xEE);
    SyncCall call(h, 2, req, answer, 1000);
    EXPECT_EQ(pty.read(5, 5000).size(), 5u);  // the sys-control frame
    pty.write("OK\r");
    EXPECT_EQ(call.finish(), -1);
    EXPECT_EQ(answer[0], 0);
}
