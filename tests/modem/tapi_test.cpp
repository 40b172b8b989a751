// The modem transport over calls to the simulated modem: the open with its cancel dialog and
// connection wait, TapiStartStopComm, the connected line with both link protocols.
#include <dlfcn.h>

#include <atomic>
#include <thread>

#include "modem_fixture.h"
#include "rkcomi.h"
#include "server/server.h"
#include "transport/tapi.h"

using namespace rktest;
using rksim::DialOutcome;

// The driver under the transport, for the write that is taken in parts: at most this many
// bytes per WriteFile call while nonzero.
static std::atomic<DWORD> g_writePiece{0};
static std::atomic<int> g_writeCalls{0};
// While counting: the bytes handed to the driver, by anybody in this process.
static std::atomic<bool> g_countBytes{false};
static std::atomic<DWORD> g_bytesWritten{0};

extern "C" BOOL WINAPI WriteFile(HANDLE h, LPCVOID p, DWORD n, LPDWORD done, LPOVERLAPPED ov) {
    using Fn = BOOL(WINAPI *)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "WriteFile"));
    if (g_countBytes) g_bytesWritten += n;
    if (DWORD piece = g_writePiece.load()) {
        ++g_writeCalls;
        if (n > piece) n = piece;
    }
    return real(h, p, n, done, ov);
}

// The watcher's thread, for the start that fails: while set, CreateThread fails on every
// thread but g_threadsFrom.
static std::atomic<bool> g_failThreads{false};
static std::atomic<DWORD> g_threadsFrom{0};

extern "C" HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack, LPTHREAD_START_ROUTINE fn, LPVOID arg,
                                      DWORD flags, LPDWORD tid) {
    using Fn = HANDLE(WINAPI *)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "CreateThread"));
    if (g_failThreads && GetCurrentThreadId() != g_threadsFrom) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return real(sa, stack, fn, arg, flags, tid);
}

namespace {

BOOL CALLBACK EndsWithCr(HWND, WORD cb, LPBYTE buf) { return cb > 0 && buf[cb - 1] == '\r'; }

std::vector<std::string> g_debugOut;
std::mutex g_debugMutex;
void DebugHook(const char *text) {
    std::lock_guard lk(g_debugMutex);
    g_debugOut.push_back(text);
}

// A modem port: the simulated modem, the modem library's settings and a port window on the
// test's thread (so that the open's message pump sees the cancel dialog's message).
struct ModemPort {
    ModemSim modem;
    RegFile reg;
    Client client;
    HWND h = nullptr;
    explicit ModemPort(rksim::Config c = ModemSimConfig(), unsigned long waitMs = 30000)
        : modem(std::move(c)), reg(TapiRegistry(modem.path(), "5551234", waitMs)) {
        ComServerParams params{client.hwnd(), EndsWithCr};
        h = CreateCommServerWindow(Host(), &params);
    }
    ~ModemPort() {
        if (h) DestroyWindow(h);
    }
    COMSERVER *pcs() { return FindComServer(h); }
    WORD open(WORD fSilent = 0) {
        RkComSettings s = Settings(0, 8, RKPHYS_TAPI);
        return InitComm(h, &s, fSilent);
    }
};

// Presses the cancel dialog's button once the modem is dialling (from another thread, as a
// user would while the open waits); `pressed` is set when the press has returned, so it is
// read after the presser is gone.
struct Presser {
    std::thread t;
    Presser(ModemSim &m, std::atomic<bool> &pressed) {
        t = std::thread([&m, &pressed] {
            m.waitFor([](const rksim::Stats &s) { return s.dials == 1; });
            for (int i = 0; i < 500 && !pressed; ++i) {
                if (RkUserAbortPress(nullptr)) pressed = true;
                else Sleep(20);
            }
        });
    }
    ~Presser() { t.join(); }
};

DWORD Since(DWORD t0) { return GetTickCount() - t0; }

// The open of a port whose modem never answers the dial, with `during` run on another
// thread once the modem is dialling; the open's result and how long it took.
template <class Port, class During>
WORD OpenWhileDialling(Port &p, During during, DWORD *took) {
    std::thread t([&] {
        p.modem.waitFor([](const rksim::Stats &s) { return s.dials == 1; });
        during();
    });
    DWORD t0 = GetTickCount();
    WORD r = p.open();
    *took = Since(t0);
    t.join();
    return r;
}

}  // namespace

TEST(Tapi, SilentOpenDialsNothing) {
    ModemPort p;
    EXPECT_EQ(p.open(1), 0);
    EXPECT_EQ(GetPhysComm(p.h), RKPHYS_TAPI);
    EXPECT_FALSE(p.pcs()->fOpen);
    EXPECT_EQ(p.pcs()->pTransport->GetExtraTimeOut(1), 7000u);
    EXPECT_EQ(p.pcs()->pTransport->GetExtraTimeOut(10000), 7000u);
    EXPECT_EQ(TapiStartStopComm(0, p.h, nullptr), 0);  // no line running
    EXPECT_EQ(ExitComm(p.h), 0);                       // no call to hang up
    Sleep(100);
    EXPECT_EQ(p.modem.stats().bytes_rx, 0u);
}

TEST(Tapi, StartStopRefusesWhatIsNoModemLine) {
    ModemPort p;
    HWND bogus = reinterpret_cast<HWND>(static_cast<intptr_t>(0x7777));
    EXPECT_EQ(TapiStartStopComm(1, bogus, nullptr), 0);
    EXPECT_EQ(TapiStartStopComm(0, bogus, nullptr), 0);
    EXPECT_EQ(TapiStartStopComm(1, p.h, nullptr), 0);  // the port's transport is serial
    ASSERT_EQ(p.open(1), 0);
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    RkpSetDebugOutputHook(DebugHook);
    EXPECT_EQ(TapiStartStopComm(1, p.h, ev), 0);
    RkpSetDebugOutputHook(nullptr);
    {
        std::lock_guard lk(g_debugMutex);
        EXPECT_EQ(g_debugOut, std::vector<std::string>{"File handle is not a comm handle.\n"});
        g_debugOut.clear();
    }
    EXPECT_FALSE(p.pcs()->fOpen);
    EXPECT_EQ(p.pcs()->hComm, INVALID_HANDLE_VALUE);
    CloseHandle(ev);
}

TEST(Tapi, ConnectionLateInTheWaitOpensAndCloseReleasesTheLine) {
    rksim::Config c = ModemSimConfig();
    c.modem.connect_delay_ms = 3000;
    ModemPort p(c, 6000);
    EXPECT_EQ(p.open(), 0);
    EXPECT_TRUE(p.pcs()->fOpen);
    EXPECT_NE(p.pcs()->hComm, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(RkUserAbortPress(nullptr));  // the dialog was hidden by the start
    EXPECT_EQ(p.modem.stats().connects, 1u);

    EXPECT_EQ(ExitComm(p.h), 1);
    EXPECT_FALSE(p.pcs()->fOpen);
    EXPECT_EQ(p.pcs()->hComm, INVALID_HANDLE_VALUE);
    EXPECT_EQ(p.pcs()->hWatchThread, nullptr);
    EXPECT_TRUE(p.modem.waitFor([](const rksim::Stats &s) { return s.hangups() == 1 && !s.online; }));
    EXPECT_EQ(TapiStartStopComm(0, p.h, nullptr), 0);  // stopped already
}

TEST(Tapi, NoConnectionHangsUpAndHidesTheDialog) {
    rksim::Config c = ModemSimConfig();
    c.modem.outcome = DialOutcome::Silent;
    ModemPort p(c, 1000);
    LogCapture log;
    EXPECT_EQ(p.open(), 0xFFFF);
    EXPECT_FALSE(RkUserAbortPress(nullptr));
    EXPECT_FALSE(p.pcs()->fOpen);
    EXPECT_TRUE(p.modem.waitFor([](const rksim::Stats &s) { return s.dial_aborts == 1; }));
    EXPECT_TRUE(log.has("TAPI: no connection (time-out)\n"));
}

TEST(Tapi, CancelButtonEndsTheWaitAndHangsUp) {
    rksim::Config c = ModemSimConfig();
    c.modem.outcome = DialOutcome::Silent;
    ModemPort p(c, 30000);
    LogCapture log;
    DWORD t0 = GetTickCount();
    WORD r;
    std::atomic<bool> pressed{false};
    {
        Presser press(p.modem, pressed);
        r = p.open();
    }
    EXPECT_TRUE(pressed);
    EXPECT_EQ(r, 0xFFFF);
    EXPECT_LT(Since(t0), 20000u);
    EXPECT_TRUE(log.has("TAPI: no connection (cancelled)\n"));
    EXPECT_TRUE(p.modem.waitFor([](const rksim::Stats &s) { return s.dial_aborts == 1; }));
    EXPECT_EQ(p.modem.stats().connects, 0u);
}

TEST(Tapi, CancelReachesAnOpenWhosePortRunsOnAnotherThread) {
    rksim::Config c = ModemSimConfig();
    c.modem.outcome = DialOutcome::Silent;
    ModemSim modem(c);
    RegFile reg(TapiRegistry(modem.path(), "5551234", 30000));
    HWND h = nullptr;
    HANDLE thread = nullptr;
    ASSERT_EQ(RkCreateComWnd(&h, &thread), 1);
    RkComSettings s = Settings(0, 8, RKPHYS_TAPI);
    WORD r;
    DWORD t0 = GetTickCount();
    std::atomic<bool> pressed{false};
    {
        Presser press(modem, pressed);
        r = InitComm(h, &s, 0);
    }
    EXPECT_TRUE(pressed);
    EXPECT_EQ(r, 0xFFFF);
    // The message went to the port's own thread, not to the waiting one; it still ended
    // the wait rather than the 30 s.
    EXPECT_LT(Since(t0), 20000u);
    EXPECT_TRUE(modem.waitFor([](const rksim::Stats &st) { return st.dial_aborts == 1; }));
    SendMessageA(h, WM_CLOSE, 0, 0);
    WaitForSingleObject(thread, 5000);
    CloseHandle(thread);
}

TEST(Tapi, FailedCallsEndTheOpenAtOnce) {
    for (DialOutcome o : {DialOutcome::Busy, DialOutcome::NoCarrier, DialOutcome::NoDialtone}) {
        rksim::Config c = ModemSimConfig();
        c.modem.outcome = o;
        ModemPort p(c, 30000);
        DWORD t0 = GetTickCount();
        EXPECT_EQ(p.open(), 0xFFFF);
        // Not the 30 s of the wait: the modem's answer ended it.
        EXPECT_LT(Since(t0), 10000u) << int(o);
        EXPECT_FALSE(RkUserAbortPress(nullptr));
        EXPECT_EQ(p.modem.stats().dials, 1u);
    }
}

TEST(Tapi, CallEndedDuringTheWaitIsReportedAtOnce) {
    rksim::Config c = ModemSimConfig();
    c.modem.outcome = DialOutcome::Silent;
    ModemPort p(c, 30000);
    HWND h = p.h;
    std::atomic<int> stopResult{-1};
    DWORD took = 0;
    // As the modem library reports a call that will not connect.
    EXPECT_EQ(OpenWhileDialling(p, [&] { stopResult = TapiStartStopComm(0, h, nullptr); }, &took), 0xFFFF);
    EXPECT_EQ(stopResult, 0);
    EXPECT_LT(took, 20000u);
    EXPECT_FALSE(RkUserAbortPress(nullptr));
}

TEST(Tapi, WriteTakenInThreePartsReportsAll) {
    ModemPort p;
    ASSERT_EQ(p.open(), 0);
    std::string data(299, 'x');
    data += '\r';
    g_writeCalls = 0;
    g_writePiece = 100;
    LONG n = p.pcs()->pTransport->Write(p.pcs()->hComm, data.data(), (DWORD)data.size());
    g_writePiece = 0;
    EXPECT_EQ(n, 300);
    EXPECT_EQ(g_writeCalls, 3);
    EXPECT_TRUE(p.modem.waitFor([](const rksim::Stats &s) { return s.messages_rx == 1; }));
    rksim::Bytes got = p.modem.sim().last_request();
    EXPECT_EQ(std::string(got.begin(), got.end()), data);
    ExitComm(p.h);
}

TEST(Tapi, TextExchangesAreDrivenByTheWatcher) {
    ModemPort p;
    ASSERT_EQ(p.open(), 0);
    ASSERT_EQ(SetLogComm(p.h, 0, 0), 1);
    for (int i = 0; i < 3; ++i) {
        p.client.clear();
        ASSERT_EQ(RKLogTransmitFn(p.h, reinterpret_cast<const BYTE *>("ID?\r"), 4), 1);
        // No poll: the answer reaches the receive engine through the watcher's announcement.
        ASSERT_TRUE(p.client.waitFor(CSM_TEXT_DONE, 10000)) << i;
        BYTE r[400] = {};
        RKCopyReceipt(p.h, 400, r);
        EXPECT_STREQ(reinterpret_cast<char *>(r), "RK-MODEM-SIM\r");
    }
    EXPECT_EQ(ExitComm(p.h), 1);
}

namespace {
// A framed link over a call, the port window on a thread of its own so that the test's
// thread can block in requests.
struct FramedCall {
    ModemSim modem;
    RegFile reg;
    HWND h = nullptr;
    HANDLE thread = nullptr;
    explicit FramedCall(rksim::Config c)
        : modem(std::move(c)), reg(TapiRegistry(modem.path(), "5551234", 30000)) {
        EXPECT_EQ(RkCreateComWnd(&h, &thread), 1);
    }
    ~FramedCall() {
        SendMessageA(h, WM_CLOSE, 0, 0);
        WaitForSingleObject(thread, 10000);
        CloseHandle(thread);
    }
    WORD open() {
        RkComSettings s = Settings(0, 8, RKPHYS_TAPI);
        WORD r = InitComm(h, &s, 0);
        SetLogComm(h, 1, 0);
        return r;
    }
    LONG request(const rksim::Bytes &req, rksim::Bytes &answer, DWORD timeOut = 3000, WORD mode = 0) {
        return RkSimpleDataGet2(h, mode, req.data(), (DWORD)req.size(), answer.data(), (DWORD)answer.size(),
                                timeOut, nullptr, 0);
    }
};

rksim::Config FramedModem() {
    rksim::Config c = ModemSimConfig(rksim::Personality::Framed);
    c.framed.answer = rksim::answers::echo();
    return c;
}
}  // namespace

TEST(Tapi, FramedRequestsOverTheCall) {
    FramedCall f(FramedModem());
    ASSERT_EQ(f.open(), 0);
    for (size_t size : {1, 120, 121, 600}) {
        rksim::Bytes req(size);
        for (size_t i = 0; i < size; ++i) req[i] = BYTE(i * 7 + size);
        rksim::Bytes answer(1000);
        ASSERT_EQ(f.request(req, answer), (LONG)size) << size;
        EXPECT_TRUE(std::equal(req.begin(), req.end(), answer.begin())) << size;
    }
    rksim::Bytes sys{1, 2, 3}, answer(100);
    EXPECT_EQ(f.request(sys, answer, 3000, 2), 3);  // a sys-control frame and its answer
    EXPECT_EQ(ExitComm(f.h), 1);
}

TEST(Tapi, CarrierDroppedMidRequestFailsAndThePortDialsAgain) {
    rksim::Config c = FramedModem();
    c.modem.drop_carrier_after_rx = 5;
    FramedCall f(c);
    ASSERT_EQ(f.open(), 0);
    rksim::Bytes req(50, 0x5A), answer(100);
    DWORD t0 = GetTickCount();
    EXPECT_EQ(f.request(req, answer, 1000), -1);
    // Its own time-out plus the transport's 7000 ms, and not much more.
    EXPECT_LT(Since(t0), 30000u);
    EXPECT_TRUE(f.modem.waitFor([](const rksim::Stats &s) { return s.carrier_drops == 1; }));
    EXPECT_EQ(ExitComm(f.h), 1);
    ASSERT_EQ(f.open(), 0);
    EXPECT_EQ(f.modem.stats().connects, 2u);
    EXPECT_EQ(f.request(req, answer, 3000), 50);
    EXPECT_TRUE(std::equal(req.begin(), req.end(), answer.begin()));
    EXPECT_EQ(ExitComm(f.h), 1);
}

TEST(Tapi, WriteToALineThatTakesNothingMoreGivesUp) {
    ModemPort p;
    ASSERT_EQ(p.open(), 0);
    p.modem.sim().stop();  // the far end stops reading: the line fills up
    LogCapture log;
    std::vector<BYTE> big(4 << 20, 'x');
    LONG n = p.pcs()->pTransport->Write(p.pcs()->hComm, big.data(), (DWORD)big.size());
    // Not a wait without end: the write is given up, reported as 0 bytes.
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(log.has("TAPI: write not taken within 10000 ms\n"));
    EXPECT_EQ(TapiStartStopComm(0, p.h, nullptr), 1);  // the line still stops cleanly
}

namespace {
// A second port window on the test's thread, for a port that shares the modem library.
HWND SecondPort(Client &client) {
    ComServerParams params{client.hwnd(), EndsWithCr};
    return CreateCommServerWindow(Host(), &params);
}
}  // namespace

// Closing or failing to open one port must not hang up the call another port has up.
TEST(Tapi, AnotherPortsCloseLeavesTheCallUp) {
    ModemPort a;
    ASSERT_EQ(a.open(), 0);
    HWND b = SecondPort(a.client);
    RkComSettings s = Settings(0, 8, RKPHYS_TAPI);
    EXPECT_EQ(InitComm(b, &s, 1), 0);       // silent: nothing dialled
    EXPECT_EQ(ExitComm(b), 0);              // nothing of b's to hang up
    EXPECT_EQ(InitComm(b, &s, 0), 0xFFFF);  // one call at a time: the modem is a's
    EXPECT_EQ(ExitComm(b), 0);
    DestroyWindow(b);
    EXPECT_TRUE(a.pcs()->fOpen);
    EXPECT_TRUE(a.modem.stats().online);
    EXPECT_EQ(a.modem.stats().hangups(), 0u);
    ASSERT_EQ(SetLogComm(a.h, 0, 0), 1);
    ASSERT_EQ(RKLogTransmitFn(a.h, reinterpret_cast<const BYTE *>("ID?\r"), 4), 1);
    EXPECT_TRUE(a.client.waitFor(CSM_TEXT_DONE, 10000));
    EXPECT_EQ(ExitComm(a.h), 1);
    EXPECT_TRUE(a.modem.waitFor([](const rksim::Stats &st) { return st.hangups() == 1 && !st.online; }));
}

// The port window destroyed by a message the open's pump dispatches while it dials.
TEST(Tapi, PortDestroyedWhileDiallingEndsTheOpen) {
    rksim::Config c = ModemSimConfig();
    c.modem.outcome = DialOutcome::Silent;
    ModemPort p(c, 30000);
    HWND h = p.h;
    DWORD took = 0;
    EXPECT_EQ(OpenWhileDialling(p, [&] { PostMessageA(h, WM_CLOSE, 0, 0); }, &took), 0xFFFF);
    EXPECT_LT(took, 20000u);
    EXPECT_EQ(FindComServer(h), nullptr);
    p.h = nullptr;
    EXPECT_TRUE(p.modem.waitFor([](const rksim::Stats &st) { return st.dial_aborts == 1 && !st.online; }));
}

// A port that served a USB instrument (whose close leaves the port marked open) takes the
// call the modem connects, and the open does not wait out its time.
TEST(Tapi, PortThatServedAUsbInstrumentTakesTheCall) {
    ModemPort p(ModemSimConfig(), 8000);
    RkComSettings usb = Settings(0, 8, RKPHYS_JUSB);
    ASSERT_EQ(InitComm(p.h, &usb, 1), 1);
    EXPECT_EQ(ExitComm(p.h), 0);
    DWORD t0 = GetTickCount();
    EXPECT_EQ(p.open(), 0);
    EXPECT_LT(Since(t0), 8000u);
    EXPECT_TRUE(p.pcs()->fOpen);
    EXPECT_EQ(p.modem.stats().connects, 1u);
    EXPECT_EQ(ExitComm(p.h), 1);
    EXPECT_TRUE(p.modem.waitFor([](const rksim::Stats &st) { return st.hangups() == 1 && !st.online; }));
}

static HANDLE OpenFree(const std::string &path) {
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                       nullptr);
}

// A start that fails (no watcher thread) closes the line it was given: a comm line has one
// handle at a time, so it can be opened again at once.
TEST(Tapi, FailedStartClosesTheLineItWasGiven) {
    ModemPort p;
    ASSERT_EQ(p.open(1), 0);
    HANDLE line = OpenFree(p.modem.path());
    ASSERT_NE(line, INVALID_HANDLE_VALUE);
    g_threadsFrom = 0;  // no thread: this one's fail too
    g_failThreads = true;
    EXPECT_EQ(TapiStartStopComm(1, p.h, line), 0);
    g_failThreads = false;
    EXPECT_FALSE(p.pcs()->fOpen);
    EXPECT_EQ(p.pcs()->hComm, INVALID_HANDLE_VALUE);
    HANDLE again = OpenFree(p.modem.path());
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
}

// The same through a call: the modem connects, the start fails, the open fails without
// waiting out its time, the modem library hangs the call up and nobody holds the line.
TEST(Tapi, FailedStartOfAConnectedCallHangsUp) {
    ModemPort p(ModemSimConfig(), 20000);
    g_threadsFrom = GetCurrentThreadId();  // the modem library's dial thread is made here
    g_failThreads = true;
    DWORD t0 = GetTickCount();
    EXPECT_EQ(p.open(), 0xFFFF);
    g_failThreads = false;
    g_threadsFrom = 0;
    EXPECT_LT(Since(t0), 15000u);
    EXPECT_FALSE(p.pcs()->fOpen);
    EXPECT_EQ(p.pcs()->hComm, INVALID_HANDLE_VALUE);
    EXPECT_EQ(p.modem.stats().connects, 1u);
    EXPECT_TRUE(p.modem.waitFor([](const rksim::Stats &st) { return st.hangups() == 1 && !st.online; }));
    HANDLE again = OpenFree(p.modem.path());
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
}

// A port destroyed with its call up hangs the call up.
TEST(Tapi, PortDestroyedWhileConnectedHangsUp) {
    ModemPort p;
    ASSERT_EQ(p.open(), 0);
    DestroyWindow(p.h);
    p.h = nullptr;
    EXPECT_TRUE(p.modem.waitFor([](const rksim::Stats &st) { return st.hangups() == 1 && !st.online; }));
}

// InitComm again while a call is up: the old call ends, a new one is dialled and works.
TEST(Tapi, SecondInitCommWhileConnectedRedials) {
    ModemPort p;
    ASSERT_EQ(p.open(), 0);
    EXPECT_EQ(p.open(), 0);
    EXPECT_EQ(p.modem.stats().connects, 2u);
    EXPECT_TRUE(p.pcs()->fOpen);
    ASSERT_EQ(SetLogComm(p.h, 0, 0), 1);
    ASSERT_EQ(RKLogTransmitFn(p.h, reinterpret_cast<const BYTE *>("ID?\r"), 4), 1);
    ASSERT_TRUE(p.client.waitFor(CSM_TEXT_DONE, 10000));
    BYTE r[400] = {};
    RKCopyReceipt(p.h, 400, r);
    EXPECT_STREQ(reinterpret_cast<char *>(r), "RK-MODEM-SIM\r");
    EXPECT_EQ(ExitComm(p.h), 1);
    EXPECT_TRUE(p.modem.waitFor([](const rksim::Stats &st) { return !st.online; }));
}

// CONNECT at about the moment the wait runs out: whatever the open answers, a failed open
// leaves no call up and a successful one has its line.
TEST(Tapi, ConnectAsTheWaitRunsOutLeavesNoCallBehind) {
    for (int delay : {900, 1000, 1100}) {
        rksim::Config c = ModemSimConfig();
        c.modem.connect_delay_ms = delay;
        ModemPort p(c, 1000);
        WORD r = p.open();
        if (r == 0) {
            EXPECT_TRUE(p.pcs()->fOpen) << delay;
            EXPECT_TRUE(p.modem.stats().online) << delay;
            EXPECT_EQ(ExitComm(p.h), 1) << delay;
        } else {
            EXPECT_EQ(r, 0xFFFF) << delay;
            EXPECT_FALSE(p.pcs()->fOpen) << delay;
        }
        EXPECT_TRUE(p.modem.waitFor([](const rksim::Stats &st) { return !st.online; })) << delay;
    }
}

// Counts the bytes written to the driver for its lifetime.
struct ByteCount {
    ByteCount() {
        g_bytesWritten = 0;
        g_countBytes = true;
    }
    ~ByteCount() { g_countBytes = false; }
    DWORD bytes() const { return g_bytesWritten; }
};

// The carrier lost during a text exchange (the line's carrier detect drops, then the modem
// says "NO CARRIER"): the call ends with a failure, the modem's words are no answer, and what
// the host writes afterwards (here an AT command) does not reach the modem.
TEST(Tapi, CarrierLostMidTextExchangeIsNoAnswer) {
    rksim::Config c = ModemSimConfig();
    c.modem.drop_carrier_after_rx = 2;
    ModemPort p(c);
    ASSERT_EQ(p.open(), 0);
    ASSERT_EQ(SetLogComm(p.h, 0, 0), 1);
    ASSERT_EQ(RKLogTransmitFn(p.h, reinterpret_cast<const BYTE *>("ID?\r"), 4), 1);
    EXPECT_TRUE(p.modem.waitFor([](const rksim::Stats &st) { return st.carrier_drops == 1; }));
    // The port window's notifications reach the client only while this thread pumps.
    EXPECT_TRUE(p.client.waitFor(CSM_TIMEOUT, 10000));
    if (p.client.pump(1500, [&] { return p.client.count(CSM_TEXT_DONE) > 0; })) {
        BYTE r[400] = {};
        RKCopyReceipt(p.h, 400, r);
        ADD_FAILURE() << "answer reported: [" << reinterpret_cast<char *>(r) << "]";
    }
    {
        ByteCount written;
        EXPECT_EQ(RKLogTransmitFn(p.h, reinterpret_cast<const BYTE *>("\rATDT100\r"), 9), 0);
        EXPECT_EQ(written.bytes(), 0u);
    }
    EXPECT_EQ(ExitComm(p.h), 1);
    EXPECT_FALSE(p.pcs()->fOpen);
    EXPECT_EQ(p.modem.stats().dials, 1u);
}

// The carrier lost in a framed request: the request fails with the time-out's error without
// waiting out its time, and so does every request after it, at once and without a byte on the
// line: a block that holds an AT command never reaches the modem's command interpreter. A
// new call then serves requests again.
TEST(Tapi, CarrierLostMidFramedRequestEndsTheCall) {
    rksim::Config c = FramedModem();
    c.modem.drop_carrier_after_rx = 5;
    FramedCall f(c);
    ASSERT_EQ(f.open(), 0);
    rksim::Bytes req(50, 0x5A), answer(100);
    EXPECT_EQ(f.request(req, answer, 20000), -1);
    EXPECT_EQ(RkGetLastError(f.h), (DWORD)CSM_TIMEOUT);
    EXPECT_TRUE(f.modem.waitFor([](const rksim::Stats &s) { return s.carrier_drops == 1; }));
    const std::string command = "\rATDT100\r";
    rksim::Bytes dial(command.begin(), command.end());
    for (int i = 0; i < 3; ++i) {
        ByteCount written;
        DWORD t0 = GetTickCount();
        EXPECT_EQ(f.request(dial, answer, 20000), -1) << i;
        EXPECT_LT(Since(t0), 10000u) << i;
        EXPECT_EQ(RkGetLastError(f.h), (DWORD)CSM_TIMEOUT) << i;
        EXPECT_EQ(written.bytes(), 0u) << i;
    }
    EXPECT_EQ(ExitComm(f.h), 1);
    EXPECT_EQ(f.modem.stats().dials, 1u);
    ASSERT_EQ(f.open(), 0);
    EXPECT_EQ(f.modem.stats().connects, 2u);
    EXPECT_EQ(f.request(req, answer, 3000), 50);
    EXPECT_EQ(ExitComm(f.h), 1);
}

// ExitComm from another thread while the open waits for the connection: the call is
// abandoned and the open learns it at once instead of waiting out its time.
TEST(Tapi, CloseWhileDiallingEndsTheWaitingOpen) {
    rksim::Config c = ModemSimConfig();
    c.modem.outcome = DialOutcome::Silent;
    ModemPort p(c, 30000);
    HWND h = p.h;
    std::atomic<int> closed{-1};
    DWORD took = 0;
    EXPECT_EQ(OpenWhileDialling(p, [&] { closed = ExitComm(h); }, &took), 0xFFFF);
    EXPECT_EQ(closed, 1);
    EXPECT_LT(took, 20000u);
    EXPECT_FALSE(p.pcs()->fOpen);
    EXPECT_TRUE(p.modem.waitFor([](const rksim::Stats &st) { return st.dial_aborts == 1 && !st.online; }));
}
