// The modem library: dialling, handing over the connected line, hanging up, against the
// simulated modem.
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "rktapi.h"
#include "modem_fixture.h"

using namespace rktest;
using rksim::DialOutcome;

namespace {

// Stands for the library's start/stop routine: records the calls; a started line is held
// until the stop, which closes it as the library's stop routine does, and a refused one is
// closed at once, as its failed start does.
struct Recorder {
    struct Call {
        int flag;
        HWND port;
        HANDLE h;
    };
    std::mutex m;
    std::condition_variable cv;
    std::vector<Call> calls;
    int startResult = 1;
    HANDLE held = INVALID_HANDLE_VALUE;
    DWORD fileType = 0;

    int on(int flag, HWND port, void *h) {
        std::lock_guard lk(m);
        calls.push_back({flag, port, static_cast<HANDLE>(h)});
        cv.notify_all();
        if (flag) {
            fileType = GetFileType(static_cast<HANDLE>(h));
            if (startResult) held = static_cast<HANDLE>(h);
            else CloseHandle(static_cast<HANDLE>(h));
            return startResult;
        }
        if (held == INVALID_HANDLE_VALUE) return 0;
        CloseHandle(held);
        held = INVALID_HANDLE_VALUE;
        return 1;
    }
    bool waitCalls(size_t n, int ms = 10000) {
        std::unique_lock lk(m);
        return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return calls.size() >= n; });
    }
    std::vector<Call> get() {
        std::lock_guard lk(m);
        return calls;
    }
};
Recorder *g_rec = nullptr;
int StartStop(int flag, HWND port, void *h) { return g_rec->on(flag, port, h); }

HWND FakePort() { return reinterpret_cast<HWND>(static_cast<intptr_t>(0x4242)); }

struct TapiCase {
    ModemSim modem;
    RegFile reg;
    Recorder rec;
    explicit TapiCase(rksim::Config c = ModemSimConfig(), const std::string &number = "5551234")
        : modem(std::move(c)), reg(TapiRegistry(modem.path(), number)) {
        g_rec = &rec;
    }
    ~TapiCase() {
        HangupCall();
        RkTapiSetNumber(nullptr);
        g_rec = nullptr;
    }
};

}  // namespace

TEST(Rktapi, ReadyOnlyWithAModemLine) {
    {
        RegFile reg(TapiRegistry("", "123"));
        EXPECT_EQ(InitializeTAPI(0), 0);
        EXPECT_EQ(DialCall(StartStop, FakePort()), 0);
    }
    RegFile reg(TapiRegistry("/dev/rkcom-no-such-modem", "123"));
    EXPECT_EQ(InitializeTAPI(0), 1);
    EXPECT_EQ(DialCall(StartStop, FakePort()), 0);  // the line cannot be opened
    EXPECT_EQ(HangupCall(), 0);
}

TEST(Rktapi, ConnectHandsOverTheLineAndHangupReleasesIt) {
    TapiCase t;
    ASSERT_EQ(InitializeTAPI(0), 1);
    ASSERT_EQ(DialCall(StartStop, FakePort()), 1);
    ASSERT_TRUE(t.rec.waitCalls(1));
    auto calls = t.rec.get();
    EXPECT_EQ(calls[0].flag, 1);
    EXPECT_EQ(calls[0].port, FakePort());
    EXPECT_EQ(t.rec.fileType, FILE_TYPE_CHAR);
    EXPECT_EQ(t.modem.stats().last_number, "5551234");
    EXPECT_TRUE(t.modem.stats().online);
    EXPECT_EQ(DialCall(StartStop, FakePort()), 0);  // one call at a time

    EXPECT_EQ(HangupCall(), 1);
    calls = t.rec.get();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].flag, 0);
    EXPECT_EQ(calls[1].port, FakePort());
    EXPECT_EQ(t.rec.held, INVALID_HANDLE_VALUE);
    // The escape and ATH reached the modem; the line is free for the next call.
    EXPECT_TRUE(t.modem.waitFor([](const rksim::Stats &s) { return s.escapes == 1 && s.hangups_ath == 1 && !s.online; }));
    EXPECT_EQ(HangupCall(), 0);
    ASSERT_EQ(DialCall(StartStop, FakePort()), 1);
    EXPECT_TRUE(t.rec.waitCalls(3));
    EXPECT_EQ(t.rec.get()[2].flag, 1);
}

TEST(Rktapi, FailedDialEndsAtOnceAndReportsIt) {
    rksim::Config c = ModemSimConfig();
    c.modem.numbers = {{"1", DialOutcome::Busy},       {"2", DialOutcome::NoCarrier},
                       {"3", DialOutcome::NoDialtone}, {"4", DialOutcome::NoAnswer},
                       {"5", DialOutcome::Error}};
    TapiCase t(c);
    const char *numbers[] = {"1", "2", "3", "4", "5"};
    size_t n = 0;
    for (const char *num : numbers) {
        RkTapiSetNumber(num);
        ASSERT_EQ(DialCall(StartStop, FakePort()), 1) << num;
        ASSERT_TRUE(t.rec.waitCalls(++n)) << num;
        auto last = t.rec.get().back();
        EXPECT_EQ(last.flag, 0) << num;
        EXPECT_EQ(last.h, nullptr) << num;
        EXPECT_EQ(HangupCall(), 0) << num;  // nothing left to hang up
    }
    EXPECT_EQ(t.modem.stats().dials, 5u);
    EXPECT_EQ(t.modem.stats().connects, 0u);
}

TEST(Rktapi, NumbersThatAreNotDialStringsAreRefused) {
    TapiCase t;
    for (const char *bad : {"123;H", "12\r", "ATZ", "555 1234"}) {
        RkTapiSetNumber(bad);
        EXPECT_EQ(DialCall(StartStop, FakePort()), 0) << bad;
    }
    RkTapiSetNumber("0,,W123*#");
    EXPECT_EQ(DialCall(StartStop, FakePort()), 1);
    EXPECT_TRUE(t.rec.waitCalls(1));
    EXPECT_EQ(t.modem.stats().last_number, "0,,W123*#");
    EXPECT_EQ(t.modem.stats().dials, 1u);
}

TEST(Rktapi, HangupWhileDiallingAbandonsTheCall) {
    rksim::Config c = ModemSimConfig();
    c.modem.outcome = DialOutcome::Silent;
    TapiCase t(c);
    ASSERT_EQ(DialCall(StartStop, FakePort()), 1);
    ASSERT_TRUE(t.modem.waitFor([](const rksim::Stats &s) { return s.dials == 1; }));
    EXPECT_EQ(HangupCall(), 1);
    EXPECT_TRUE(t.modem.waitFor([](const rksim::Stats &s) { return s.dial_aborts == 1; }));
    EXPECT_TRUE(t.rec.get().empty());  // the caller ended it: no report
    ASSERT_EQ(DialCall(StartStop, FakePort()), 1);  // the line was released
    EXPECT_EQ(HangupCall(), 1);
}

TEST(Rktapi, ModemThatNeverAnswersEndsTheAttempt) {
    rksim::Config c = ModemSimConfig();
    c.modem.mute = true;
    TapiCase t(c);
    ASSERT_EQ(DialCall(StartStop, FakePort()), 1);
    ASSERT_TRUE(t.rec.waitCalls(1, 20000));
    EXPECT_EQ(t.rec.get()[0].flag, 0);
    EXPECT_EQ(t.modem.stats().dials, 0u);
}

TEST(Rktapi, RefusedLineIsHungUpByTheLibrary) {
    TapiCase t;
    t.rec.startResult = 0;
    ASSERT_EQ(DialCall(StartStop, FakePort()), 1);
    ASSERT_TRUE(t.rec.waitCalls(2));
    auto calls = t.rec.get();
    EXPECT_EQ(calls[0].flag, 1);
    EXPECT_EQ(calls[1].flag, 0);
    // The call ends once, by the line's close (DTR) or, for a modem that holds it, by ATH on
    // the line opened again; the line is free afterwards.
    EXPECT_TRUE(t.modem.waitFor([](const rksim::Stats &s) { return s.hangups() == 1 && !s.online; }));
    EXPECT_EQ(HangupCall(), 0);
    HANDLE again = CreateFileA(t.modem.path().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
}

namespace {
// A modem of our own making on a pseudo-terminal: each command (up to CR) gets the answer
// the case gives, written a byte at a time so that the library sees partial lines.
class ScriptedModem {
public:
    using Script = std::function<std::string(const std::string &cmd)>;
    // burst: each answer goes out in one write, as a modem that had it queued.
    explicit ScriptedModem(Script s, bool burst = false) : script_(std::move(s)), burst_(burst) {
        fd_ = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(fd_, 0);
        grantpt(fd_);
        unlockpt(fd_);
        path_ = ptsname(fd_);
        // Held open so that the line does not hang up between the library's opens.
        slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
        termios t{};
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        t_ = std::thread([this] { run(); });
    }
    ~ScriptedModem() {
        stop_ = true;
        t_.join();
        ::close(slave_);
        ::close(fd_);
    }
    const std::string &path() const { return path_; }
    std::vector<std::string> commands() {
        std::lock_guard lk(m_);
        return cmds_;
    }
    // Commands whose answer has gone out whole.
    size_t answered() {
        std::lock_guard lk(m_);
        return answered_;
    }

private:
    void run() {
        std::string cmd;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char c;
            if (::read(fd_, &c, 1) != 1) continue;
            if (c != '\r') {
                cmd += c;
                continue;
            }
            {
                std::lock_guard lk(m_);
                cmds_.push_back(cmd);
            }
            std::string out = script_(cmd);
            if (burst_) {
                if (!out.empty() && ::write(fd_, out.data(), out.size()) != (ssize_t)out.size()) break;
            } else {
                for (char o : out) {
                    if (::write(fd_, &o, 1) != 1) break;
                    usleep(2000);
                }
            }
            {
                std::lock_guard lk(m_);
                ++answered_;
            }
            cmd.clear();
        }
    }
    Script script_;
    bool burst_ = false;
    size_t answered_ = 0;
    int fd_ = -1, slave_ = -1;
    std::string path_;
    std::thread t_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<std::string> cmds_;
};

struct ScriptCase {
    const char *name;
    std::string atz, init, dial;
    int flag;  // what the dial ends with: 1 connected, 0 no call
};
}  // namespace

// Noise, echo, information lines, results in pieces, a stored profile with numeric results:
// only a real CONNECT hands over the line, and a failure is reported without waiting out
// the dial.
TEST(Rktapi, ModemAnswersInPiecesAndWithNoise) {
    const ScriptCase cases[] = {
        {"noise and echo", std::string("\xff\x00\x13", 3) + "noise\r\n\r\nOK\r\n", "ATE0V1\r\r\nOK\r\n",
         "\r\nRING\r\n\r\nCONNECT 9600/ARQ\r\n", 1},
        {"numeric profile", "0\r", "\r\nOK\r\n", "\r\nCONNECT\r\n", 1},
        {"busy in pieces", "\r\nOK\r\n", "\r\nOK\r\n", "\r\nBUSY\r\n", 0},
        {"result inside a line", "\r\nOK\r\n", "\r\nOK\r\n", "\r\nXCONNECT\r\nCONNECTX\r\n\r\nNO CARRIER\r\n", 0},
    };
    for (const ScriptCase &k : cases) {
        ScriptedModem modem([&](const std::string &cmd) -> std::string {
            if (cmd.rfind("ATZ", 0) == 0) return k.atz;
            if (cmd.rfind("ATD", 0) == 0) return k.dial;
            if (cmd.rfind("ATE", 0) == 0) return k.init;
            return "\r\nOK\r\n";
        });
        RegFile reg(TapiRegistry(modem.path()));
        Recorder rec;
        g_rec = &rec;
        ASSERT_EQ(DialCall(StartStop, FakePort()), 1) << k.name;
        // Well before the dial's own 20 s: the answer ended it.
        ASSERT_TRUE(rec.waitCalls(1, 15000)) << k.name;
        EXPECT_EQ(rec.get()[0].flag, k.flag) << k.name;
        HangupCall();
        g_rec = nullptr;
        auto cmds = modem.commands();
        // Each answer was understood: the reset, the init, then the dial.
        ASSERT_GE(cmds.size(), 3u) << k.name << " " << testing::PrintToString(cmds);
        EXPECT_EQ(cmds[0], "ATZ") << k.name;
        EXPECT_EQ(cmds[2], "ATDT5551234") << k.name;
    }
}

namespace {
std::string Repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}
}  // namespace

// A modem that answers out of turn: a CONNECT to the reset or the init string (an auto-answer
// profile), a CONNECT queued after the init's OK, echo left on, RINGs all around the dial.
// Only a CONNECT that answers the dial connects, and nothing of the modem's lines is left on
// the handed-over line to be read as the instrument's answer.
TEST(Rktapi, OnlyAConnectAnsweringTheDialConnects) {
    const std::string ring = "\r\nRING\r\n";
    struct Case {
        const char *name;
        std::string atz, init, dial;
        bool burst;
        int flag;      // 1 connected, 0 no call
        bool dialled;  // whether the dial went out
    };
    const Case cases[] = {
        {"CONNECT to the reset", "\r\nCONNECT\r\n", "\r\nOK\r\n", "\r\nCONNECT\r\n", false, 0, false},
        {"CONNECT to the init", "\r\nOK\r\n", "\r\nCONNECT 9600\r\n", "\r\nCONNECT\r\n", false, 0, false},
        {"stale CONNECT after OK, dial fails", "\r\nOK\r\n", "\r\nOK\r\n\r\nCONNECT\r\n", "\r\nNO CARRIER\r\n", true, 0, true},
        {"stale CONNECT after OK, dial connects", "\r\nOK\r\n", "\r\nOK\r\n\r\nCONNECT\r\n", "\r\nCONNECT 9600\r\n", true, 1, true},
        {"echo on", "ATZ\r\r\nOK\r\n", "ATE0V1\r\r\nOK\r\n", "ATDT5551234\r\r\nCONNECT\r\n", false, 1, true},
        {"RING storm", "\r\nOK\r\n", "\r\nOK\r\n" + Repeat(ring, 80), Repeat(ring, 10) + "\r\nCONNECT\r\n", false, 1, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ScriptedModem modem(
            [&](const std::string &cmd) -> std::string {
                if (cmd.rfind("ATZ", 0) == 0) return k.atz;
                if (cmd.rfind("ATD", 0) == 0) return k.dial;
                if (cmd.rfind("ATE", 0) == 0) return k.init;
                return "\r\nOK\r\n";
            },
            k.burst);
        RegFile reg(TapiRegistry(modem.path()));
        Recorder rec;
        g_rec = &rec;
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(DialCall(StartStop, FakePort()), 1);
        // Far below the dial's own 20 s: every case ends on an answer.
        ASSERT_TRUE(rec.waitCalls(1, 15000));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(12));
        EXPECT_EQ(rec.get()[0].flag, k.flag);
        auto cmds = modem.commands();
        bool dialled = false;
        for (auto &c : cmds) dialled |= c.rfind("ATD", 0) == 0;
        EXPECT_EQ(dialled, k.dialled) << testing::PrintToString(cmds);
        if (k.flag == 1) {
            // Once the modem has written all it had to say, nothing of it waits on the line.
            for (int i = 0; i < 500 && modem.answered() < cmds.size(); ++i) Sleep(10);
            Sleep(100);
            std::lock_guard lk(rec.m);
            DWORD errors = 0;
            COMSTAT st{};
            ASSERT_TRUE(ClearCommError(rec.held, &errors, &st));
            EXPECT_EQ(st.cbInQue, 0u);
        }
        HangupCall();
        g_rec = nullptr;
    }
}
