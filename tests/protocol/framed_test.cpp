// The framed protocol, block transfer and synchronous request against the simulator.
#include <rksim/sim.hpp>

#include <random>

#include "support/framed.h"
#include "support/rktest.h"
#include "protocol/framed.h"
#include "rkcomi.h"
#include "server/server.h"

using namespace rktest;

namespace {

// A port whose window runs on its own thread, so the test's thread can block in requests.
struct FramedLink {
    rksim::Simulator sim;
    RegFile reg;
    HWND h = nullptr;
    HANDLE thread = nullptr;
    explicit FramedLink(rksim::Config cfg, const std::string &settings = "")
        : sim(cfg), reg((sim.open_pty(), RegFile::ports({{7, sim.slave_path()}}) + settings)) {
        sim.start();
        EXPECT_EQ(RkCreateComWnd(&h, &thread), 1);
        RkComSettings s = Settings(6);
        EXPECT_EQ(SendMessageA(h, CSM_INITCOMM, 1, reinterpret_cast<LPARAM>(&s)), 0);
        SetLogComm(h, 1, 0);
    }
    ~FramedLink() {
        SendMessageA(h, WM_CLOSE, 0, 0);
        WaitForSingleObject(thread, 5000);
        CloseHandle(thread);
        sim.stop();
    }
    LONG request(const rksim::Bytes &req, rksim::Bytes &answer, DWORD timeOut = 3000, WORD mode = 0,
                 RKBLOCKPROC cb = nullptr, DWORD_PTR user = 0) {
        return RkSimpleDataGet2(h, mode, req.data(), (DWORD)req.size(), answer.data(), (DWORD)answer.size(), timeOut,
                                cb, user);
    }
};

const std::string kRegKey = "[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom]\r\n";
}  // namespace

TEST(Framed, RequestsAndAnswersOfEverySize) {
    size_t sizes[] = {0, 1, 120, 121, 240, 5000};
    for (size_t answerSize : sizes) {
        FramedLink l(FramedSim(rksim::answers::seeded(answerSize)));
        for (size_t reqSize : sizes) {
            if (reqSize == 0) continue;  // an empty transmission puts nothing on the line
            rksim::Bytes req = Pattern(reqSize, (unsigned)(reqSize * 7 + answerSize));
            rksim::Bytes answer(answerSize + 16, 0xEE);
            LONG r = l.request(req, answer);
            ASSERT_EQ(r, (LONG)answerSize) << reqSize << " -> " << answerSize;
            EXPECT_EQ(rksim::Bytes(answer.begin(), answer.begin() + r), rksim::seeded_bytes(req, answerSize));
            EXPECT_EQ(l.sim.last_request(), req);
        }
    }
}

TEST(Framed, SysControlRequest) {
    rksim::Config cfg = FramedSim(rksim::answers::fixed({'O', 'K', '!'}));
    FramedLink l(cfg);
    rksim::Bytes req{'S', 'T', 'A', 'T'};
    rksim::Bytes answer(64, 0);
    LONG r = l.request(req, answer, 2000, 2);
    EXPECT_EQ(r, 3);  // the sys-control frame's data length
    EXPECT_EQ(memcmp(answer.data(), "OK!", 3), 0);
    EXPECT_TRUE(l.sim.last_request() == req);
    // Longer than six bits of length can announce: refused, nothing sent.
    rksim::Bytes big(64, 'x');
    EXPECT_EQ(LinkTransmitSysControl(l.h, big.data(), 64, answer.data(), nullptr, 64), 0);
}

TEST(Framed, CancelByCallbackEndsWithTheBytesSoFar) {
    FramedLink l(FramedSim(rksim::answers::seeded(1200)));
    struct Ctx {
        int calls = 0;
        static BOOL CALLBACK cb(WORD block, WORD blocks, DWORD stored, DWORD_PTR data) {
            auto *c = reinterpret_cast<Ctx *>(data);
            ++c->calls;
            EXPECT_EQ(blocks, 10);
            EXPECT_EQ(stored, (DWORD)(block + 1) * 120);
            return block < 2;
        }
    } ctx;
    rksim::Bytes answer(2000);
    LONG r = l.request({1, 2, 3}, answer, 3000, 0, &Ctx::cb, reinterpret_cast<DWORD_PTR>(&ctx));
    EXPECT_EQ(r, 360);
    EXPECT_EQ(ctx.calls, 3);
}

TEST(Framed, OverflowOfTheReceiveTarget) {
    FramedLink l(FramedSim(rksim::answers::seeded(500)));
    rksim::Bytes answer(300);
    EXPECT_EQ(l.request({9}, answer, 2000), -1);
    EXPECT_EQ(RkGetLastError(l.h), (DWORD)CSM_RX_OVERFLOW);
}

TEST(Framed, LateAnswerReachesNoCallerBuffer) {
    rksim::Config cfg = FramedSim(rksim::answers::seeded(200));
    cfg.framed.answer_delay_ms = 700;
    FramedLink l(cfg);
    rksim::Bytes answer(400, 0xEE);
    EXPECT_EQ(l.request({5}, answer, 200), -1);
    EXPECT_EQ(answer[0], 0);  // cleared at the start, as callers expect
    Sleep(1200);
    EXPECT_TRUE(std::all_of(answer.begin() + 1, answer.end(), [](BYTE b) { return b == 0xEE; }));
}

TEST(Framed, RepeatedBlockIsStoredOnce) {
    rksim::Config cfg = FramedSim(rksim::answers::seeded(1000));
    cfg.framed.repeat_block_every = 3;
    cfg.framed.lose_ack_every = 4;
    cfg.framed.ack_timeout_ms = 300;
    FramedLink l(cfg);
    for (int i = 0; i < 3; ++i) {
        rksim::Bytes req = Pattern(50, i);
        rksim::Bytes answer(1100);
        LONG r = l.request(req, answer, 5000);
        ASSERT_EQ(r, 1000) << i;
        EXPECT_EQ(rksim::Bytes(answer.begin(), answer.begin() + r), rksim::seeded_bytes(req, 1000));
    }
    EXPECT_GT(l.sim.stats().faults_injected, 0u);
}

TEST(Framed, TransmissionsBeyondTheBlockNumberRangeAreRefused) {
    FramedLink l(FramedSim(rksim::answers::none()));
    COMSERVER *pcs = FindComServer(l.h);
    std::vector<BYTE> big(RK_MAX_BLOCKS * RK_BLOCK_SIZE + 1);
    EXPECT_EQ(SendBlock(pcs, big.data(), (DWORD)big.size(), 0, nullptr, 0, nullptr, 1000), 0);
    EXPECT_EQ(l.sim.stats().data_frames_rx, 0u);
}

TEST(Framed, AckWithoutTransmissionAndIdleCheck) {
    Pty pty;
    RegFile reg(RegFile::ports({{7, pty.slave()}}));
    Client client;
    ComServerParams params{client.hwnd(), nullptr};
    HWND h = CreateCommServerWindow(nullptr, &params);
    RkComSettings s = Settings(6);
    ASSERT_EQ(InitComm(h, &s, 1), 0);
    SetLogComm(h, 1, 0);
    pty.writeBytes({0x11, 0xA5, 0x0F});  // an acknowledgement frame, byte 1 any of 0x80..0xBF
    ASSERT_TRUE(client.waitFor(CSM_NO_TX_DATA));
    // Two frames in one read: both are handled.
    client.clear();
    pty.writeBytes({0x11, 0x80, 0x0F, 0x11, 0x80, 0xFF});
    ASSERT_TRUE(Client::pump(3000, [&] { return client.count(CSM_NO_TX_DATA) == 2; }));

    COMSERVER *pcs = FindComServer(h);
    SetPollTimeOut(h, 50);
    struct {
        WORD flags;
        bool partial, more;
        UINT expect;
        bool ackRepeat;
    } cases[] = {{0, false, false, 0, false},
                 {COMF_TIMEOUTMSG, false, false, CSM_TIMEOUT, false},
                 {0, true, true, 0, true},
                 {COMF_TIMEOUTMSG, true, true, CSM_LINK_BROKEN, true}};
    for (auto &c : cases) {
        client.clear();
        tcflush(pty.fd(), TCIOFLUSH);
        SetComFlags(h, c.flags, 0);
        pcs->CommReadPos = c.partial ? 4 : 0;
        pcs->fMoreBlocks = c.more;
        pcs->dwLastRxTick = GetTickCount() - 500;
        {
            RkGuard rx(pcs->csRx);
            FramedReceive(pcs);  // nothing waiting: the idle check runs
        }
        Client::pump(200, [] { return false; });
        EXPECT_EQ(client.notes().size(), c.expect ? 1u : 0u) << c.flags;
        if (c.expect) {
            EXPECT_EQ(client.notes()[0].msg, c.expect);
        }
        if (c.expect == CSM_LINK_BROKEN) {
            EXPECT_EQ(client.notes()[0].lParam, CSM_LINK_BROKEN_CODE);
        }
        std::string sent = pty.read(3, 200);
        EXPECT_EQ(sent.size() == 3 && (BYTE)sent[2] == ACK_REPEAT, c.ackRepeat) << c.flags;
        if (c.partial) {
            EXPECT_EQ(pcs->CommReadPos, 0);
        }
    }
    ExitComm(h);
    DestroyWindow(h);
}

// 200 requests in four runs of their own (own line noise and sizes each), so that the
// runs, which mostly wait out time-outs, can go side by side with other tests.
class FramedNoise : public ::testing::TestWithParam<int> {};

TEST_P(FramedNoise, NoiseGivesExactAnswersOrFailuresNeverWrongOnes) {
    const int part = GetParam();
    // A fast line: a frame that stops for a quarter of a second has lost bytes.
    FramedLink l(NoisyFramedSim(12345 + part), kRegKey + "\"framegap\"=dword:000000fa\r\n");
    const int requests = 50;
    int ok = RunNoisyRequests(
        requests, 16 * 1024, 777 + part,
        [&](const rksim::Bytes &req, rksim::Bytes &answer, DWORD timeOut) { return l.request(req, answer, timeOut); },
        [&] { FlushQueues(l.h); });
    int failed = ok < 0 ? 0 : requests - ok;
    printf("noise %d: %d of %d requests answered exactly, %d failed\n", part, ok, requests, failed);
    // Line faults may cost a request (a damaged last block, an acknowledgement made up by
    // noise end it with -1), never its answer.
    EXPECT_GE(ok, requests / 4);
}

INSTANTIATE_TEST_SUITE_P(Framed, FramedNoise, ::testing::Range(0, 4));

TEST(Framed, PeerDyingMidTransferTimesOutAndThePortReopens) {
    rksim::Config cfg = FramedSim(rksim::answers::seeded(3000));
    cfg.stall.frame_index = 5;
    cfg.stall.after_bytes = 20;
    cfg.stall.die = true;
    FramedLink l(cfg);
    rksim::Bytes answer(4000);
    auto t0 = GetTickCount();
    EXPECT_EQ(l.request({1}, answer, 1500), -1);
    EXPECT_LT(GetTickCount() - t0, 1500u + 3000u);
    EXPECT_EQ(SendMessageA(l.h, CSM_EXITCOMM, 0, 0), 1);
    // The instrument comes back on a new line: the same port opens and works again.
    rksim::Simulator again(FramedSim(rksim::answers::seeded(300)));
    again.open_pty();
    again.start();
    RegFile reg(RegFile::ports({{7, again.slave_path()}}));
    RkComSettings s = Settings(6);
    ASSERT_EQ(SendMessageA(l.h, CSM_INITCOMM, 1, reinterpret_cast<LPARAM>(&s)), 0);
    SetLogComm(l.h, 1, 0);
    rksim::Bytes req{7, 7};
    EXPECT_EQ(l.request(req, answer, 3000), 300);
    EXPECT_EQ(SendMessageA(l.h, CSM_EXITCOMM, 0, 0), 1);
    again.stop();
}

TEST(Framed, EightThreadsGetTheirOwnAnswers) {
    FramedLink l(FramedSim(rksim::answers::seeded(700)));
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                rksim::Bytes req = Pattern(100 + t * 10, t * 100 + i);
                rksim::Bytes answer(800);
                LONG r = l.request(req, answer, 5000);
                if (r == 700 && rksim::Bytes(answer.begin(), answer.begin() + r) == rksim::seeded_bytes(req, 700)) ++good;
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(good.load(), 40);
}
