// The simulated AT modem, spoken to directly over its pseudo-terminal.
#include <thread>

#include "modem_fixture.h"

using namespace rktest;
using rksim::DialOutcome;

namespace {
void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A modem without command echo and the host's end of its line.
struct Talk {
    ModemSim m;
    HostLine h;
    // The comma expression turns echo off before the config is moved into the modem. `m` is
    // declared ahead of `h` because `h` opens the path that `m` provides; on destruction the
    // host's end goes first.
    explicit Talk(rksim::Config c = ModemSimConfig()) : m((c.modem.echo = false, std::move(c))), h(m.path()) {}
    // Dials and reads up to the connect result. With echo off, the result is the first text to
    // arrive, so the comparison is exact and needs a line with nothing left unread on it. A failed
    // ASSERT leaves this helper only, and the calling test runs on.
    void call() {
        h.send("ATD1\r");
        ASSERT_EQ(h.readUntil("CONNECT 115200\r\n"), "\r\nCONNECT 115200\r\n");
    }
};
}  // namespace

TEST(SimModem, EchoesCommandsAndAnswersOkOrError) {
    // Uses the modem directly instead of `Talk`, which would switch off the echo tested here.
    ModemSim m;
    HostLine h(m.path());
    h.send("ATZ\r");
    EXPECT_EQ(h.readUntil("OK\r\n"), "ATZ\r\r\nOK\r\n");
    h.send("ATE0\r");  // still echoed: echo ends with this command
    EXPECT_EQ(h.readUntil("OK\r\n"), "ATE0\r\r\nOK\r\n");
    struct {
        const char *cmd, *answer;
    } cases[] = {
        {"AT\r", "\r\nOK\r\n"},
        {"at q0 v1 &d2 x4\r", "\r\nOK\r\n"},
        {"ATS12=10\r", "\r\nOK\r\n"},
        {"ATS12?\r", "\r\n10\r\n\r\nOK\r\n"},
        {"ATY\r", "\r\nERROR\r\n"},
        {"AT&\r", "\r\nERROR\r\n"},
        {"ATO\r", "\r\nNO CARRIER\r\n"},  // no call to return to
        {"ATV0\r", "0\r"},
        {"AT\r", "0\r"},
        {"ATZ\r", "\r\nOK\r\n"},
        {"AT\r", "AT\r\r\nOK\r\n"},  // the reset brought echo and words back
    };
    // The rows share one modem and depend on their order: S12 is set before it is read, and ATV0
    // keeps answers numeric until ATZ. That ATZ is not echoed itself but is already answered in
    // words.
    for (auto &c : cases) {
        h.send(c.cmd);
        EXPECT_EQ(h.readUntil(c.answer), c.answer) << c.cmd;
    }
    h.send("hello\r");  // no AT: not a command
    EXPECT_EQ(h.readUntil("hello\r"), "hello\r");
    EXPECT_EQ(h.drain(200), "");
    // The two errors are ATY and AT&. Neither the NO CARRIER answer to ATO nor the ignored "hello"
    // counts.
    EXPECT_EQ(m.stats().at_errors, 2u);
}

TEST(SimModem, DialResultsByNumber) {
    rksim::Config c = ModemSimConfig();
    c.modem.numbers = {{"1", DialOutcome::Busy},       {"2", DialOutcome::NoCarrier},
                       {"3", DialOutcome::NoDialtone}, {"4", DialOutcome::NoAnswer},
                       {"5", DialOutcome::Error}};
    Talk t(c);
    auto &[m, h] = t;
    struct {
        const char *dial, *result;
    } cases[] = {
        {"ATDT1\r", "\r\nBUSY\r\n"},        {"ATD2\r", "\r\nNO CARRIER\r\n"},
        {"ATDP3\r", "\r\nNO DIALTONE\r\n"}, {"ATDT4\r", "\r\nNO ANSWER\r\n"},
        {"ATDT5\r", "\r\nERROR\r\n"},
    };
    for (auto &k : cases) {
        h.send(k.dial);
        // A result opens with CR LF, so the first read ends there and the second brings the word:
        // "\r\n" and then "BUSY\r\n".
        std::string got = h.readUntil("\r\n", 5000);
        got += h.readUntil("\r\n", 5000);
        EXPECT_EQ(got, k.result) << k.dial;
    }
    EXPECT_EQ(m.stats().dials, 5u);
    EXPECT_EQ(m.stats().connects, 0u);
    // The T or P after ATD selects the dialling method and is not kept as part of the number.
    EXPECT_EQ(m.stats().last_number, "5");
}

TEST(SimModem, ConnectsPlaysTheInstrumentAndEscapesWithGuardTimes) {
    Talk t;
    auto &[m, h] = t;
    t.call();
    EXPECT_TRUE(m.stats().online);
    h.send("ID?\r");
    EXPECT_EQ(h.readUntil("\r"), "RK-MODEM-SIM\r");
    // Pluses among other bytes are data.
    h.send("A+++B\r");
    EXPECT_EQ(h.readUntil("B\r"), "A+++B\r");
    // The line must be quiet before the pluses too; the bytes just exchanged would otherwise make
    // them data.
    Pause(kGuardMs * 3);
    h.send("+++");
    EXPECT_EQ(h.readUntil("OK\r\n"), "\r\nOK\r\n");
    EXPECT_EQ(m.stats().escapes, 1u);
    EXPECT_TRUE(m.stats().online);  // the call is held in command mode
    h.send("ATO\r");
    EXPECT_EQ(h.readUntil("CONNECT 115200\r\n"), "\r\nCONNECT 115200\r\n");
    h.send("ID?\r");
    EXPECT_EQ(h.readUntil("\r"), "RK-MODEM-SIM\r");
    Pause(kGuardMs * 3);
    h.send("+++");
    // Wait for the OK before sending ATH: bytes that follow the pluses too soon turn the escape
    // into data.
    h.readUntil("OK\r\n");
    h.send("ATH\r");
    EXPECT_EQ(h.readUntil("OK\r\n"), "\r\nOK\r\n");
    EXPECT_EQ(m.stats().hangups_ath, 1u);
    EXPECT_FALSE(m.stats().online);
    h.send("ID?\r");  // command mode again: not an instrument request
    EXPECT_EQ(h.drain(300), "");
}

TEST(SimModem, PlusesWithoutTheGuardAfterThemAreData) {
    Talk t;
    auto &[m, h] = t;
    t.call();
    // The guard before the pluses is kept, so only the X right behind them can prevent the escape.
    Pause(kGuardMs * 3);
    h.send("+++X\r");
    EXPECT_EQ(h.readUntil("X\r"), "+++X\r");
    EXPECT_EQ(m.stats().escapes, 0u);
}

TEST(SimModem, HostClosingTheLineHangsUp) {
    Talk t;
    auto &[m, h] = t;
    t.call();
    h.close();  // a pseudo-terminal's DTR drop
    EXPECT_TRUE(m.waitFor([](const rksim::Stats &s) { return s.hangups_dtr == 1 && !s.online; }));
    h.reopen(m.path());
    h.send("AT\r");
    EXPECT_EQ(h.readUntil("OK\r\n"), "\r\nOK\r\n");
}

TEST(SimModem, DroppedCarrierEndsTheCallOnce) {
    rksim::Config c = ModemSimConfig();
    // The third byte is the "?" of "ID?", so the carrier goes before the CR completes the request
    // and no instrument answer comes.
    c.modem.drop_carrier_after_rx = 3;
    Talk t(c);
    auto &[m, h] = t;
    t.call();
    h.send("ID?\r");
    EXPECT_EQ(h.readUntil("NO CARRIER\r\n"), "\r\nNO CARRIER\r\n");
    EXPECT_EQ(m.stats().carrier_drops, 1u);
    EXPECT_FALSE(m.stats().online);
    // Clears what is left of the first call, since `call()` compares everything it reads.
    h.drain(100);
    t.call();  // the next call keeps its carrier
    h.send("ID?\r");
    EXPECT_EQ(h.readUntil("\r"), "RK-MODEM-SIM\r");
}

TEST(SimModem, AKeyWhileDiallingAbandonsTheCall) {
    rksim::Config c = ModemSimConfig();
    c.modem.outcome = DialOutcome::Silent;
    Talk t(c);
    auto &[m, h] = t;
    h.send("ATD1\r");
    EXPECT_EQ(h.drain(300), "");  // no answer from the far end, no result
    // A bare CR is enough to abandon the dial; it needs no AT command.
    h.send("\r");
    EXPECT_EQ(h.readUntil("NO CARRIER\r\n"), "\r\nNO CARRIER\r\n");
    EXPECT_EQ(m.stats().dial_aborts, 1u);
}

TEST(SimModem, MuteModemAnswersNothing) {
    rksim::Config c = ModemSimConfig();
    c.modem.mute = true;
    ModemSim m(c);
    HostLine h(m.path());
    h.send("ATZ\r");
    EXPECT_EQ(h.drain(500), "");
    // Four bytes are "ATZ" and its CR: the command did arrive, so the silence is the modem's and
    // not a dead line.
    EXPECT_TRUE(m.waitFor([](const rksim::Stats &s) { return s.bytes_rx == 4; }));
}
