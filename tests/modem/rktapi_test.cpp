// The modem library: dialling, handing over the connected line, hanging up, against the
// simulated modem.
#include <condition_variable>
#include <mutex>
#include <vector>

#include "host/rktapi.h"
#include "modem_fixture.h"

using namespace rktest;
using rksim::DialOutcome;

namespace {

// Stands for the library's start/stop routine: records the calls; a started line is held
// until the stop, which closes it as the library's stop routine does.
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
    EXPECT_TRUE(t.modem.waitFor([](const rksim::Stats &s) { return s.hangups() >= 1 && !s.online; }));
    EXPECT_EQ(HangupCall(), 0);
}
