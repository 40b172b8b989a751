// The framed exchange against a scripted peer on the far end of a pseudo-terminal: stale,
// confused and hostile answers must never be taken for the answer, and nothing received may
// be left unread.
#include <rksim/sim.hpp>

#include <atomic>
#include <thread>

#include "support/rktest.h"
#include "support/synccall.h"
#include "protocol/framed.h"
#include "rkcomi.h"
#include "server/server.h"

using namespace rktest;

namespace {

using Bytes = std::vector<BYTE>;

Bytes DataFrame(unsigned k, unsigned m, const Bytes &data, size_t announced = SIZE_MAX) {
    Bytes f{0x11, BYTE(k >> 8), BYTE(k), BYTE(m >> 8), BYTE(m), BYTE(announced == SIZE_MAX ? data.size() : announced)};
    f.insert(f.end(), data.begin(), data.end());
    WORD c = rksim::frame_check(f.data(), f.size(), false);
    f.push_back(BYTE(c));
    f.push_back(BYTE(c >> 8));
    return f;
}

Bytes Fill(size_t n, BYTE seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = BYTE(seed + i * 7);
    return b;
}

Bytes Slice(const Bytes &b, size_t off, size_t n) { return Bytes(b.begin() + off, b.begin() + off + n); }

// A framed port whose window lives on the test's thread (the test pumps it) with a client
// window for the notifications, on the near end of a pseudo-terminal.
struct PeerLink {
    Pty pty;
    RegFile reg{RegFile::ports({{7, pty.slave()}})};
    Client client;
    HWND h = nullptr;
    COMSERVER *pcs = nullptr;
    PeerLink() {
        ComServerParams params{client.hwnd(), nullptr};
        h = CreateCommServerWindow(nullptr, &params);
        RkComSettings s = Settings(6);
        EXPECT_EQ(InitComm(h, &s, 1), 0);
        SetLogComm(h, 1, 0);
        SetAdressPair(h, 1, 1);
        pcs = FindComServer(h);
    }
    ~PeerLink() {
        ExitComm(h);
        DestroyWindow(h);
    }
    // The peer's side: the host's next frame of n bytes.
    Bytes take(size_t n, int ms = 5000) {
        std::string s = pty.read(n, ms);
        return Bytes(s.begin(), s.end());
    }
    void put(const Bytes &b) { pty.writeBytes(b); }
    // The same while this thread serves the port window (for what it sends on its own).
    Bytes takePumped(size_t n, int ms = 5000) {
        Bytes got;
        Client::pump(ms, [&] {
            Bytes more = take(n - got.size(), 20);
            got.insert(got.end(), more.begin(), more.end());
            return got.size() == n;
        });
        return got;
    }
    static Bytes Ack(BYTE code) { return {0x11, 0x80, code}; }
};

}  // namespace

// One table of peers that answer a 240-byte request (two blocks) with something else before
// or inside the real answer. Each step is a frame of the peer and what the host must say to
// it: an acknowledgement code, or nothing (0).
TEST(FramedPeer, StaleAndHostileFramesAreNeverPartOfTheAnswer) {
    const Bytes real = Fill(240, 1), stale = Fill(120, 99);
    struct Step {
        Bytes frame;
        BYTE reply;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        DWORD memSize;  // > 0: the answer goes into a global memory block of this size,
                        // < 0 as DWORD(-n): into the buffer, its capacity n given
                        // (LinkTransmitFnEx)
        UINT expect;    // CSM_DATA_DONE or CSM_RX_OVERFLOW
        Bytes answer;   // what the target holds at the end
    } cases[] = {
        {"stale block 0 of another count before the real answer",
         {{DataFrame(0, 3, stale), ACK_NEXT}, {DataFrame(0, 2, Slice(real, 0, 120)), ACK_NEXT},
          {DataFrame(1, 2, Slice(real, 120, 120)), 0}},
         0, CSM_DATA_DONE, real},
        {"stale block 0 announcing 0xFFFF blocks",
         {{DataFrame(0, 0xFFFF, stale), 0}, {DataFrame(0, 2, Slice(real, 0, 120)), ACK_NEXT},
          {DataFrame(1, 2, Slice(real, 120, 120)), 0}},
         0, CSM_DATA_DONE, real},
        {"a frame with data length 255 is no block",
         {{DataFrame(0, 1, Fill(255, 5)), 0}, {DataFrame(0, 2, Slice(real, 0, 120)), ACK_NEXT},
          {DataFrame(1, 2, Slice(real, 120, 120)), 0}},
         0, CSM_DATA_DONE, real},
        {"block 1 of another count inside the reception",
         {{DataFrame(0, 2, Slice(real, 0, 120)), ACK_NEXT}, {DataFrame(1, 3, stale), 0},
          {DataFrame(1, 2, Slice(real, 120, 120)), 0}},
         0, CSM_DATA_DONE, real},
        {"a true repeat of block 0 is stored once",
         {{DataFrame(0, 2, Slice(real, 0, 120)), ACK_NEXT}, {DataFrame(0, 2, Slice(real, 0, 120)), ACK_NEXT},
          {DataFrame(1, 2, Slice(real, 120, 120)), 0}},
         0, CSM_DATA_DONE, real},
        {"a stray sys-control frame inside the reception",
         {{DataFrame(0, 2, Slice(real, 0, 120)), ACK_NEXT}, {{0x11, 0xC1, 'X'}, 0},
          {DataFrame(1, 2, Slice(real, 120, 120)), 0}},
         0, CSM_DATA_DONE, real},
        {"a global memory target smaller than the answer",
         {{DataFrame(0, 2, Slice(real, 0, 120)), ACK_NEXT}, {DataFrame(1, 2, Slice(real, 120, 120)), 0}},
         200, CSM_RX_OVERFLOW, Slice(real, 0, 120)},
        {"a buffer of given capacity smaller than the answer",
         {{DataFrame(0, 2, Slice(real, 0, 120)), ACK_NEXT}, {DataFrame(1, 2, Slice(real, 120, 120)), 0}},
         DWORD(-200), CSM_RX_OVERFLOW, Slice(real, 0, 120)},
    };
    const Bytes req = Fill(240, 50);
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        PeerLink l;
        Bytes buf(400, 0xEE);
        bool given = LONG(c.memSize) < 0;
        HGLOBAL mem = c.memSize && !given ? GlobalAlloc(GMEM_MOVEABLE, c.memSize) : nullptr;
        if (given)
            ASSERT_EQ(LinkTransmitFnEx(l.h, req.data(), 240, 0, buf.data(), nullptr, DWORD(-LONG(c.memSize))), 1);
        else
            ASSERT_EQ(LinkTransmitFn(l.h, req.data(), 240, 0, mem ? nullptr : buf.data(), mem), 1);
        // The request: block 0, our acknowledgement, block 1.
        ASSERT_EQ(l.take(128), DataFrame(0, 2, Slice(req, 0, 120)));
        l.put(PeerLink::Ack(ACK_NEXT));
        Bytes last;
        ASSERT_TRUE(Client::pump(5000, [&] {
            if (last.size() < 128) {
                Bytes more = l.take(128 - last.size(), 20);
                last.insert(last.end(), more.begin(), more.end());
            }
            return last.size() == 128;
        }));
        ASSERT_EQ(last, DataFrame(1, 2, Slice(req, 120, 120)));
        for (auto &s : c.steps) {
            l.put(s.frame);
            if (!s.reply) continue;
            Bytes got;
            ASSERT_TRUE(Client::pump(5000, [&] {
                Bytes more = l.take(3 - got.size(), 20);
                got.insert(got.end(), more.begin(), more.end());
                return got.size() == 3;
            }));
            EXPECT_EQ(got, PeerLink::Ack(s.reply));
        }
        ASSERT_TRUE(Client::pump(5000, [&] { return l.client.count(c.expect) > 0; }));
        Client::pump(200, [] { return false; });
        EXPECT_EQ(l.client.count(CSM_DATA_DONE) + l.client.count(CSM_RX_OVERFLOW), 1);
        EXPECT_EQ(l.take(64, 100), Bytes{}) << "nothing more said to the peer";
        const BYTE *target = buf.data();
        if (mem) target = static_cast<const BYTE *>(GlobalLock(mem));
        EXPECT_EQ(Bytes(target, target + c.answer.size()), c.answer);
        if (c.expect == CSM_DATA_DONE) {
            EXPECT_EQ(l.client.notes().back().lParam, (LPARAM)c.answer.size());
            EXPECT_EQ(buf[c.answer.size()], 0xEE);
        }
        if (mem) {
            GlobalUnlock(mem);
            GlobalFree(mem);
        }
    }
}

// An acknowledgement that arrives while another thread holds the receive state is read as
// soon as that thread lets go: the transfer goes on.
TEST(FramedPeer, AnnouncementWhileTheReceiveStateIsHeldIsNotLost) {
    PeerLink l;
    const Bytes req = Fill(240, 3), answer = Fill(30, 8);
    Bytes buf(100, 0);
    ASSERT_EQ(LinkTransmitFn(l.h, req.data(), 240, 0, buf.data(), nullptr), 1);
    ASSERT_EQ(l.take(128), DataFrame(0, 2, Slice(req, 0, 120)));
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        RkRxGuard g(l.pcs);
        held = true;
        while (!release) Sleep(5);
    });
    while (!held) Sleep(1);
    l.put(PeerLink::Ack(ACK_NEXT));
    // The window's thread (this one) is told of the 3 bytes and finds the state taken.
    bool missed = Client::pump(5000, [&] { return l.pcs->fRxMissed.load() != FALSE; });
    release = true;
    holder.join();
    ASSERT_TRUE(missed);
    Bytes last;
    ASSERT_TRUE(Client::pump(5000, [&] {
        Bytes more = l.take(128 - last.size(), 20);
        last.insert(last.end(), more.begin(), more.end());
        return last.size() == 128;
    })) << "block 1 follows the acknowledgement";
    EXPECT_EQ(last, DataFrame(1, 2, Slice(req, 120, 120)));
    ASSERT_TRUE(l.client.waitFor(CSM_TX_DONE));
    l.put(DataFrame(0, 1, answer));
    ASSERT_TRUE(l.client.waitFor(CSM_DATA_DONE));
    EXPECT_EQ(l.client.notes().back().lParam, 30);
    EXPECT_EQ(Slice(buf, 0, 30), answer);
}

// A correct peer that stops for a second inside every frame it writes (a slow converter, a
// busy instrument) gets its answer: with the default "framegap" and with the gap repair off.
TEST(FramedPeer, PeerPausingInsideEveryFrameGetsItsAnswer) {
    const Bytes real = Fill(200, 4), req{1, 2, 3};
    const std::string key = "[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom]\r\n";
    for (const char *setting : {"", "\"framegap\"=dword:00000000\r\n"}) {
        SCOPED_TRACE(setting);
        Pty pty;
        RegFile reg(RegFile::ports({{7, pty.slave()}}) + key + setting);
        ComServerParams params{nullptr, nullptr};
        HWND h = CreateCommServerWindow(nullptr, &params);
        RkComSettings s = Settings(6);
        ASSERT_EQ(InitComm(h, &s, 1), 0);
        SetLogComm(h, 1, 0);
        SetAdressPair(h, 1, 1);
        std::atomic<bool> done{false};
        std::thread peer([&] {
            std::string got = pty.read(11, 5000);  // the request, one block
            EXPECT_EQ(Bytes(got.begin(), got.end()), DataFrame(0, 1, req));
            for (unsigned k = 0; k < 2 && !done;) {
                Bytes f = DataFrame(k, 2, Slice(real, k * 120, k ? 80 : 120));
                pty.writeBytes(Bytes(f.begin(), f.begin() + 40));
                Sleep(1000);
                pty.writeBytes(Bytes(f.begin() + 40, f.end()));
                if (k == 1) break;
                std::string ack = pty.read(3, 5000);
                if (ack.size() == 3 && (BYTE)ack[2] == ACK_NEXT) ++k;  // else the same block again
            }
        });
        Bytes answer(300, 0);
        LONG r = -2;
        std::thread caller([&] {
            r = RkSimpleDataGet2(h, 0, req.data(), 3, answer.data(), 300, 8000, nullptr, 0);
            done = true;
        });
        ASSERT_TRUE(Client::pump(15000, [&] { return done.load(); }));
        caller.join();
        peer.join();
        EXPECT_EQ(r, 200);
        EXPECT_EQ(Slice(answer, 0, 200), real);
        ExitComm(h);
        DestroyWindow(h);
    }
}

// The framed poll: a data block's data, and control frames of three bytes only, a
// sys-control frame among them (taken as an acknowledgement, not as an answer).
TEST(FramedPeer, PollTakesBlocksAndThreeByteControlFrames) {
    struct {
        const char *name;
        Bytes frame;
        WORD result;
        UINT note;       // what the client hears, 0: nothing
        size_t leftover; // bytes of the frame left on the line
    } cases[] = {
        {"data block", DataFrame(0, 1, {'h', 'e', 'l', 'l', 'o'}), 5, 0, 0},
        {"acknowledgement", PeerLink::Ack(ACK_NEXT), 0, CSM_NO_TX_DATA, 0},
        {"sys-control frame", {0x11, 0xC3, 'a', 'b', 'c'}, 0, CSM_NO_TX_DATA, 2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        PeerLink l;
        l.put(c.frame);
        Sleep(50);
        BYTE dest[322] = {};
        EXPECT_EQ(RKLogPollComm(l.h, 0, dest), c.result);
        if (c.result) {
            EXPECT_EQ(memcmp(dest, "hello", 6), 0);
        }
        // Looked at before this thread, the port window's, takes the rest.
        COMSTAT cs{};
        DWORD err = 0;
        ClearCommError(l.pcs->hComm, &err, &cs);
        EXPECT_EQ(cs.cbInQue, c.leftover);
        EXPECT_EQ(l.client.count(CSM_DATA_DONE), 0);
        EXPECT_EQ(l.client.notes().size(), c.note ? 1u : 0u);
        if (c.note && !l.client.notes().empty()) {
            EXPECT_EQ(l.client.notes()[0].msg, c.note);
        }
    }
}

// A cancel from another thread than the progress callback's (an abort button) ends the
// request at the next block with the bytes stored so far: none before the answer's first
// block, whatever the port counted for the request or an earlier exchange.
TEST(FramedPeer, CancelledRequestReportsOnlyTheBytesItStored) {
    const Bytes answerData = Fill(360, 9);
    struct Case {
        const char *name;
        WORD mode;
        unsigned storedBlocks;  // answer blocks stored before the cancel
        bool whileSending;      // cancelled while the request's first of two blocks is out,
                                // and a stale block comes then
    } cases[] = {
        {"block request, cancelled before the answer", 0, 0, false},
        {"block request, cancelled after one block", 0, 1, false},
        {"sys-control request, cancelled before the answer", 2, 0, false},
        {"cancelled while sending, a stale block meanwhile", 0, 0, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        PeerLink l;
        // An earlier exchange leaves its count in the port: 50 bytes answered.
        {
            Bytes first{1, 2, 3}, answer(100);
            SyncCall call(l.h, 0, first, answer, 5000);
            ASSERT_EQ(l.take(11), DataFrame(0, 1, first));
            l.put(DataFrame(0, 1, Fill(50, 1)));
            ASSERT_EQ(call.finish(), 50);
        }
        const Bytes req = Fill(c.mode == 2 ? 20 : c.whileSending ? 240 : 100, 4);
        Bytes answer(400, 0xEE);
        SyncCall call(l.h, c.mode, req, answer, 8000);
        Bytes sent = l.take(c.mode == 2 ? 22 : c.whileSending ? 128 : 108);
        ASSERT_EQ(sent.size(), c.mode == 2 ? 22u : c.whileSending ? 128u : 108u);
        if (c.whileSending) {
            LinkTransmitCancel(l.h);
            l.put(DataFrame(0, 1, Fill(30, 77)));
            Client::pump(200, [] { return false; });
            l.put(PeerLink::Ack(ACK_NEXT));
            ASSERT_EQ(l.takePumped(128), DataFrame(1, 2, Slice(req, 120, 120))) << "the request goes on";
        }
        for (unsigned k = 0; k < c.storedBlocks; ++k) {
            l.put(DataFrame(k, 3, Slice(answerData, k * 120, 120)));
            ASSERT_EQ(l.takePumped(3), PeerLink::Ack(ACK_NEXT));
        }
        LinkTransmitCancel(l.h);
        l.put(DataFrame(c.storedBlocks, 3, Slice(answerData, c.storedBlocks * 120, 120)));
        LONG r = call.finish();
        EXPECT_EQ(r, LONG(c.storedBlocks * 120));
        EXPECT_EQ(Slice(answer, 0, c.storedBlocks * 120), Slice(answerData, 0, c.storedBlocks * 120));
        EXPECT_EQ(answer[c.storedBlocks * 120], c.storedBlocks ? 0xEE : 0) << "nothing stored beyond them";
        EXPECT_EQ(l.take(3, 100), Bytes{}) << "the cancelled block is not acknowledged";
    }
}

// A data block whose length byte is damaged ends early, and the rest of it reads as frames
// of its own: a sys-control frame made of the block's data is no answer, nor is an
// acknowledgement made of it the end of the request. The block comes again and the answer
// is the real one.
TEST(FramedPeer, RestOfADamagedBlockIsNoFrameOfTheAnswer) {
    // The rest after a length of 56: data bytes 58 on. There a sys-control frame "BAD", then
    // acknowledgement frames up to the check field, whose high byte (0x80 to 0xBF) and one
    // more byte of the peer make the last of them.
    Bytes real = Fill(240, 21);
    real[58] = 0x11;
    real[59] = 0xC3;
    real[60] = 'B';
    real[61] = 'A';
    real[62] = 'D';
    for (size_t i = 63; i < 120; i += 3) {
        real[i] = 0x11;
        real[i + 1] = 0x80;
        real[i + 2] = ACK_NEXT;
    }
    Bytes block0;
    for (BYTE seed = 0;; ++seed) {
        real[0] = seed;
        block0 = DataFrame(0, 2, Slice(real, 0, 120));
        if ((block0[127] & 0xC0) == 0x80) break;
    }
    Bytes damaged = block0;
    damaged[5] = 120 ^ 0x40;  // one bit: 56
    damaged.push_back(ACK_NEXT);
    for (WORD mode : {WORD(2), WORD(0)}) {
        SCOPED_TRACE(mode == 2 ? "sys-control request" : "block request");
        PeerLink l;
        const Bytes req = Fill(10, 3);
        Bytes answer(400, 0xEE);
        SyncCall call(l.h, mode, req, answer, 5000);
        ASSERT_EQ(l.take(mode == 2 ? 12 : 18).size(), mode == 2 ? 12u : 18u);
        l.put(damaged);
        EXPECT_EQ(l.takePumped(3), PeerLink::Ack(ACK_REPEAT));
        l.put(block0);
        EXPECT_EQ(l.takePumped(3), PeerLink::Ack(ACK_NEXT));
        l.put(DataFrame(1, 2, Slice(real, 120, 120)));
        EXPECT_EQ(call.finish(), 240);
        EXPECT_EQ(Slice(answer, 0, 240), real);
    }
}

// A port destroyed while requests wait on it (the host shuts down): they end with -1 and
// the record outlives them, also the one that waits for the port lock behind the first.
TEST(FramedPeer, PortDestroyedDuringRequestsEndsThem) {
    auto *l = new PeerLink;
    const Bytes req = Fill(10, 3), req2 = Fill(10, 4);
    Bytes answer(400, 0xEE), answer2(400, 0xEE);
    SyncCall call(l->h, 0, req, answer, 5000);
    ASSERT_EQ(l->take(18).size(), 18u);
    SyncCall behind(l->h, 0, req2, answer2, 5000);
    // The second request waits for the port lock.
    for (int i = 0; i < 500 && l->pcs->nInRequest.load() < 2; ++i) Sleep(10);
    ASSERT_EQ(l->pcs->nInRequest.load(), 2);
    auto t0 = GetTickCount();
    delete l;
    EXPECT_EQ(call.finish(), -1);
    EXPECT_EQ(behind.finish(), -1);
    EXPECT_LT(GetTickCount() - t0, 4000u) << "the requests end when the port goes, not at their time-out";
}

// The thread that destroys the port holds the port lock itself (a host that locks the port
// around its own exchanges): the request waiting for the lock ends, and the destruction,
// which waits for the requests to leave, is not held up for good.
TEST(FramedPeer, PortDestroyedByTheHolderOfItsLockEndsTheRequestBehindIt) {
    auto *l = new PeerLink;
    ASSERT_EQ(RkEnterComSection(l->h), 1u);
    const Bytes req = Fill(10, 5);
    Bytes answer(400, 0xEE);
    SyncCall behind(l->h, 0, req, answer, 5000);
    for (int i = 0; i < 500 && l->pcs->nInRequest.load() < 1; ++i) Sleep(10);
    ASSERT_EQ(l->pcs->nInRequest.load(), 1);
    delete l;
    EXPECT_EQ(behind.finish(), -1);
    EXPECT_EQ(answer[0], 0xEE) << "nothing was sent, nothing answered";
}

// A transmission started while the port window still has the previous one's next block to
// send (asked for by an acknowledgement just handled): that block is not sent from the new
// data, so the peer gets no block it has not asked for.
TEST(FramedPeer, NewTransmissionSendsNoBlockAskedForByThePreviousOne) {
    PeerLink l;
    const Bytes a = Fill(360, 1), b = Fill(360, 2);
    Bytes buf(400);
    ASSERT_EQ(LinkTransmitFn(l.h, a.data(), 360, 0, buf.data(), nullptr), 1);
    ASSERT_EQ(l.take(128), DataFrame(0, 3, Slice(a, 0, 120)));
    l.put(PeerLink::Ack(ACK_NEXT));
    // The acknowledgement is handled (sent messages only), its block request stays queued.
    MSG m;
    bool queued = false;
    for (int i = 0; i < 250 && !queued; ++i) {
        PeekMessageA(&m, nullptr, WM_USER + 1000, WM_USER + 1000, PM_REMOVE);
        queued = PeekMessageA(&m, l.h, CSM_SEND_BLOCK, CSM_SEND_BLOCK, PM_NOREMOVE) != FALSE;
        if (!queued) Sleep(20);
    }
    ASSERT_TRUE(queued);
    ASSERT_EQ(LinkTransmitFn(l.h, b.data(), 360, 0, buf.data(), nullptr), 1);
    EXPECT_EQ(l.take(128), DataFrame(0, 3, Slice(b, 0, 120)));
    Client::pump(300, [] { return false; });
    EXPECT_EQ(l.take(128, 200), Bytes{}) << "no block before the peer asks for it";
    // The new transmission goes on as the peer asks.
    l.put(PeerLink::Ack(ACK_NEXT));
    EXPECT_EQ(l.takePumped(128), DataFrame(1, 3, Slice(b, 120, 120)));
}

// What a synchronous request leaves to the port window stays there, whichever thread reads
// the answer: the client gets one CSM_TX_DONE and no CSM_DATA_DONE, a progress callback runs
// on the window's thread, and once the requests are over the window reads the line again.
TEST(FramedPeer, SynchronousRequestLeavesTheWindowItsPart) {
    PeerLink l;
    const Bytes req = Fill(240, 5), real = Fill(200, 6);
    struct Progress {
        DWORD thread = 0;
        int calls = 0;
        static BOOL CALLBACK cb(WORD, WORD, DWORD, DWORD_PTR data) {
            auto *p = reinterpret_cast<Progress *>(data);
            p->thread = GetCurrentThreadId();
            ++p->calls;
            return TRUE;
        }
    };
    for (bool withProgress : {false, true}) {
        SCOPED_TRACE(withProgress);
        l.client.clear();
        Progress progress;
        Bytes answer(400, 0xEE);
        std::thread peer([&] {
            EXPECT_EQ(l.take(128), DataFrame(0, 2, Slice(req, 0, 120)));
            l.put(PeerLink::Ack(ACK_NEXT));
            EXPECT_EQ(l.take(128), DataFrame(1, 2, Slice(req, 120, 120)));
            l.put(DataFrame(0, 2, Slice(real, 0, 120)));
            EXPECT_EQ(l.take(3), PeerLink::Ack(ACK_NEXT));
            l.put(DataFrame(1, 2, Slice(real, 120, 80)));
        });
        SyncCall call(l.h, 0, req, answer, 5000, withProgress ? &Progress::cb : nullptr,
                      reinterpret_cast<DWORD_PTR>(&progress));
        EXPECT_EQ(call.finish(), 200);
        peer.join();
        EXPECT_EQ(Slice(answer, 0, 200), real);
        if (withProgress) {
            EXPECT_EQ(progress.calls, 1);
            EXPECT_EQ(progress.thread, GetCurrentThreadId()) << "the window's thread (this one) reports progress";
        }
        ASSERT_TRUE(l.client.waitFor(CSM_TX_DONE));
        Client::pump(100, [] { return false; });
        EXPECT_EQ(l.client.count(CSM_TX_DONE), 1);
        EXPECT_EQ(l.client.count(CSM_DATA_DONE), 0);
    }
    Bytes buf(100, 0);
    ASSERT_EQ(LinkTransmitFn(l.h, req.data(), 100, 0, buf.data(), nullptr), 1);
    ASSERT_EQ(l.take(108), DataFrame(0, 1, Slice(req, 0, 100)));
    l.put(DataFrame(0, 1, Slice(real, 0, 30)));
    ASSERT_TRUE(l.client.waitFor(CSM_DATA_DONE)) << "the window reads the line after the requests";
    EXPECT_EQ(Slice(buf, 0, 30), Slice(real, 0, 30));
}

// The line closed under a request that waits for its answer: the request ends with -1 and
// the reopened line answers the next one.
TEST(FramedPeer, LineClosedUnderAWaitingRequestEndsIt) {
    PeerLink l;
    const Bytes req = Fill(10, 7), real = Fill(50, 8);
    Bytes answer(100, 0xEE);
    {
        SyncCall call(l.h, 0, req, answer, 1500);
        ASSERT_EQ(l.take(18), DataFrame(0, 1, req));
        EXPECT_EQ(ExitComm(l.h), 1);
        EXPECT_EQ(call.finish(), -1);
    }
    RkComSettings s = Settings(6);
    ASSERT_EQ(InitComm(l.h, &s, 1), 0);
    SetLogComm(l.h, 1, 0);
    SetAdressPair(l.h, 1, 1);
    std::thread peer([&] {
        EXPECT_EQ(l.take(18), DataFrame(0, 1, req));
        l.put(DataFrame(0, 1, real));
    });
    SyncCall again(l.h, 0, req, answer, 5000);
    EXPECT_EQ(again.finish(), 50);
    peer.join();
    EXPECT_EQ(Slice(answer, 0, 50), real);
}
