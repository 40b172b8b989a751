// USB instruments end to end against simulated instruments: the driver session and its
// device list, the enumeration and notification exports, requests through the transfer
// header protocol with their faults, RkDataPut and VeskInitCom.
#include "jusb_fixture.h"

using namespace rktest;

namespace {

// Reads the global session's list through Snapshot, which hands the caller a heap array to free.
// The tests also call it with no session running and get an empty result, so it doubles as the
// check that a session has ended.
std::vector<std::string> Serials() {
    JUSBDEVICE *list;
    DWORD n;
    g_veskwrk.Snapshot(&list, &n);
    std::vector<std::string> out;
    for (DWORD i = 0; i < n; ++i) {
        std::string s;
        // Each wide unit is cut to one char, which is enough for the plain ASCII serial numbers
        // these tests attach.
        for (int k = 0; list[i].wszSerial[k]; ++k) s += char(list[i].wszSerial[k]);
        out.push_back(s);
    }
    free(list);
    return out;
}

// What Collect gathers, passed through the enumeration's user pointer. The default stopAfter lies
// far above the two instruments attached, so an enumeration runs to its end unless a test lowers
// it.
struct Enumerated {
    std::vector<std::string> serials;
    std::vector<DWORD> reserved;
    int stopAfter = 1000;
};

// A nonzero result asks for the next entry and 0 stops the enumeration. The entry is stored before
// the comparison: with stopAfter 1 the first call stores one serial number, 1 < 1 is false, and
// the enumeration ends with that entry kept.
int CALLBACK Collect(DWORD index, const char *serial, DWORD *reserved, void *user) {
    auto *e = static_cast<Enumerated *>(user);
    e->serials.push_back(serial);
    e->reserved.push_back(*reserved);
    return int(e->serials.size()) < e->stopAfter;
}

}  // namespace

// Walks one session through its whole life: list, lookup, a second holder, and the exits that must
// balance the starts.
TEST_F(JusbTest, SessionListsPresentInstrumentsInOrderAndFindsBySerial) {
    bus.attach({.serial = "abc"});
    bus.attach({.serial = "4711"});
    bus.attach({.serial = "0815x"});
    bus.attach({.serial = "9", .vid = 0x2222});  // another vendor's device
    ASSERT_EQ(g_veskwrk.InitCommunication(0x1209, 0x7232), S_OK);
    EXPECT_TRUE(log.has("Cveskwrk::InitCommunication\n"));
    EXPECT_EQ(Serials(), (std::vector<std::string>{"abc", "4711", "0815x"}));
    JUSBDEVICE d;
    // A lookup compares numbers, not text: 815 finds "0815x", so a leading zero and the trailing
    // letter do not count. It is no prefix search either, as 47 does not find "4711". Serial
    // number 0 asks for no particular instrument and gets the first in the list.
    struct {
        DWORD serial;
        bool found;
        const char *which;
    } cases[] = {{0, true, "abc"}, {4711, true, "4711"}, {815, true, "0815x"}, {1, false, ""}, {47, false, ""}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.serial);
        ASSERT_EQ(g_veskwrk.FindDevice(c.serial, &d), c.found);
        if (!c.found) continue;
        std::string s;
        for (int k = 0; d.wszSerial[k]; ++k) s += char(d.wszSerial[k]);
        EXPECT_EQ(s, c.which);
        // Bit 7 of a USB endpoint address gives the direction: 0x81 is endpoint 1 towards the
        // host, 0x02 is endpoint 2 towards the instrument.
        EXPECT_EQ(d.bPipeIn, 0x81);
        EXPECT_EQ(d.bPipeOut, 0x02);
        EXPECT_EQ(d.wVendorId, 0x1209);
    }
    // A second holder joins; the session ends with the last one.
    ASSERT_EQ(g_veskwrk.InitCommunication(0x1209, 0x7232), S_OK);
    // The count stays at 1 because the second holder only raises the user count and sets nothing
    // up again. The list must then outlive the first exit and go with the second.
    EXPECT_EQ(log.count("Cveskwrk::InitCommunication\n"), 1);
    EXPECT_EQ(g_veskwrk.ExitCommunication(), S_OK);
    EXPECT_EQ(Serials().size(), 3u);
    EXPECT_EQ(g_veskwrk.ExitCommunication(), S_OK);
    EXPECT_TRUE(log.has("drv\n"));
    EXPECT_TRUE(log.has("drv done\n"));
    EXPECT_TRUE(Serials().empty());
    // An exit without a holder is refused and leaves the user count at 0, so a surplus call cannot
    // take the session from a later holder.
    EXPECT_EQ(g_veskwrk.ExitCommunication(), E_UNEXPECTED);
    EXPECT_EQ(g_veskwrk.Users(), 0);
}

// A failed start still counts its caller as a user. Callers therefore pair InitCommunication with
// ExitCommunication whatever the result; skipping the exit after E_FAIL would leave the count at 1
// and fail TearDown.
TEST_F(JusbTest, SessionWithoutDriverFailsAndStillNeedsItsExit) {
    bus.stop();
    EXPECT_EQ(g_veskwrk.InitCommunication(0x1209, 0x7232), E_FAIL);
    EXPECT_TRUE(log.has("failed 2000000b\n") || log.has("failed 20000002\n"));
    EXPECT_EQ(g_veskwrk.Users(), 1);
    JUSBDEVICE d;
    // After the failed start a lookup simply finds nothing, even for serial number 0, which
    // accepts whichever instrument comes first.
    EXPECT_FALSE(g_veskwrk.FindDevice(0, &d));
    EXPECT_EQ(g_veskwrk.ExitCommunication(), S_OK);
    EXPECT_EQ(g_veskwrk.ExitCommunication(), E_UNEXPECTED);
}

// Four threads race for the first start. One log line and one client on the bus show that a single
// thread did the setup, while four good exits and a refused fifth show that each thread was
// counted as a holder. Each start must also return with the session ready, since S_OK is expected
// in all four.
TEST_F(JusbTest, FirstHoldersOfTwoThreadsSetUpOneSession) {
    bus.attach({.serial = "1"});
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) ts.emplace_back([] { EXPECT_EQ(g_veskwrk.InitCommunication(0x1209, 0x7232), S_OK); });
    for (auto &t : ts) t.join();
    EXPECT_EQ(log.count("Cveskwrk::InitCommunication\n"), 1);
    EXPECT_EQ(Serials(), (std::vector<std::string>{"1"}));
    EXPECT_EQ(bus.clients(), 1u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(g_veskwrk.ExitCommunication(), S_OK);
    EXPECT_EQ(g_veskwrk.ExitCommunication(), E_UNEXPECTED);
}

// The window is registered before the session starts, and the list is empty at that point, so each
// message counted below belongs to an attach or detach made by this test.
TEST_F(JusbTest, ArrivalsAndRemovalsFollowTheListAndReachTheRegisteredWindow) {
    Client client;
    EXPECT_EQ(RkRegisterJusbDeviceNotification(client.hwnd()), 0);
    ASSERT_EQ(g_veskwrk.InitCommunication(0x1209, 0x7232), S_OK);
    EXPECT_TRUE(Serials().empty());
    auto a = bus.attach({.serial = "21"});
    ASSERT_TRUE(client.waitFor(CSM_USB_CHANGE));
    // Posted once the entry had joined.
    EXPECT_EQ(Serials(), (std::vector<std::string>{"21"}));
    auto b = bus.attach({.serial = "22"});
    // The wait is for a running total, since the client keeps its earlier messages: the second
    // attach brings the count to 2 and the detach brings it to 3.
    ASSERT_TRUE(Client::pump(5000, [&] { return client.count(CSM_USB_CHANGE) >= 2; }));
    bus.detach(a);
    ASSERT_TRUE(Client::pump(5000, [&] { return client.count(CSM_USB_CHANGE) >= 3; }));
    // The list is polled separately after the removal's message; unlike for an arrival, the test
    // does not take the message as proof that the list has already changed.
    ASSERT_TRUE(Client::pump(5000, [&] { return Serials().size() == 1; }));
    EXPECT_EQ(Serials(), (std::vector<std::string>{"22"}));
    auto notes = client.notes();
    ASSERT_EQ(notes.size(), 3u);
    // The order of the messages follows the order of events: two arrivals with 0x8000, then one
    // removal with 0x8004.
    EXPECT_EQ(notes[0].wParam, 0x8000u);
    EXPECT_EQ(notes[1].wParam, 0x8000u);
    EXPECT_EQ(notes[2].wParam, 0x8004u);
    EXPECT_EQ(notes[2].lParam, 0);
    EXPECT_EQ(RkUnregisterJusbDeviceNotification(), 0);
    EXPECT_EQ(g_veskwrk.ExitCommunication(), S_OK);
    (void)b;
    RkRegisterJusbDeviceNotification(nullptr);
}

// No session is held here, so each enumeration has to start one and end it again, which is what
// the Enter and Leave lines and the final user count of 0 show. The result is 1 for an empty list
// and for an enumeration stopped by the callback too, so it does not tell a caller how many
// entries were seen.
TEST_F(JusbTest, EnumerationCallsBackPerEntryAndStopsWhenAsked) {
    JusbPort port;
    Enumerated none;
    EXPECT_EQ(RkJUsbEnumClients(port.h, Collect, &none), 1);
    EXPECT_TRUE(none.serials.empty());
    bus.attach({.serial = "31"});
    bus.attach({.serial = "32"});
    Enumerated all;
    EXPECT_EQ(RkJUsbEnumClients(port.h, Collect, &all), 1);
    EXPECT_EQ(all.serials, (std::vector<std::string>{"31", "32"}));
    EXPECT_EQ(all.reserved, (std::vector<DWORD>{0, 0}));
    Enumerated one;
    one.stopAfter = 1;
    EXPECT_EQ(RkJUsbEnumClients(port.h, Collect, &one), 1);
    EXPECT_EQ(one.serials.size(), 1u);
    EXPECT_TRUE(log.has("TRANSPORTJUSB::Enter\n"));
    EXPECT_TRUE(log.has("TRANSPORTJUSB::Leave\n"));
    EXPECT_EQ(g_veskwrk.Users(), 0);
}

// Follows one request and its answer piece by piece through the bus records. The request needs
// three pieces and the answer is shorter than the buffer, so both the splitting and the early end
// are covered.
TEST_F(JusbTest, RequestMovesRequestAndAnswerInTheInstrumentsChunks) {
    std::string req(150, 'r');
    auto id = bus.attach({.serial = "7", .chunk = 64, .answers = {{req, std::string(100, 'A')}}});
    JusbPort port(7);
    std::vector<BYTE> ans(256, 0xEE);
    LONG n = RkSimpleDataGet2(port.h, 0, (const BYTE *)req.data(), DWORD(req.size()), ans.data(), DWORD(ans.size()),
                              2000, nullptr, 0);
    // A short answer counts the bytes that came, not the capacity asked for.
    ASSERT_EQ(n, 100);
    EXPECT_EQ(std::string(ans.begin(), ans.begin() + 100), std::string(100, 'A'));
    EXPECT_EQ(RkGetLastError(port.h), 0u);
    std::vector<std::string> shape;
    for (auto &r : bus.records(id)) {
        switch (r.kind) {
        case rksim::UsbRecord::Header: shape.push_back("H" + std::to_string(r.value)); break;
        case rksim::UsbRecord::ChunkAnswer: shape.push_back("C" + std::to_string(r.value)); break;
        case rksim::UsbRecord::DataOut: shape.push_back("O" + std::to_string(r.length)); break;
        case rksim::UsbRecord::DataIn: shape.push_back("I" + std::to_string(r.length)); break;
        default: break;
        }
    }
    // A negative header length announces data to the instrument, a positive one asks for data. The
    // 150 bytes go out as 64 + 64 + 22. The second header asks for the full capacity of 256, but
    // the answer of 100 comes as 64 + 36, and the piece shorter than the chunk ends the transfer.
    EXPECT_EQ(shape, (std::vector<std::string>{"H-150", "C64", "O64", "O64", "O22", "H256", "C64", "I64", "I36"}));
    EXPECT_TRUE(log.has("JUSB request :" + req + ": started 150\n"));
    EXPECT_TRUE(log.has("TRANSPORTJUSB::lTimeOut 2000\n"));
    EXPECT_TRUE(log.has("2. TransmitData 00000000 chksize 64\n"));
    EXPECT_TRUE(log.has("3. ReadWrite 22 of 150\n"));
    // One line for the request and one for the answer. The chksize lines do not match, because the
    // text counted here has its line end right after the zeros.
    EXPECT_EQ(log.count("TransmitData 00000000\n"), 2);
}

// Puts one fault at a time into the exchange and checks the same three things: the request fails,
// the recovery resets the pipe that failed, and the next request on the same session succeeds.
TEST_F(JusbTest, FailedTransfersFailTheRequestAndRecoverTheEndpoint) {
    auto id = bus.attach({.serial = "8"});
    JusbPort port;
    // Phase 0 is the sending of the request, phase 1 the reading of the answer. The failed pipe
    // does not follow from the phase alone: each transfer begins with a header going out on 0x02
    // and a chunk size coming back on 0x81, so a zero chunk size fails the in pipe even in phase
    // 0.
    struct {
        rksim::UsbFault fault;
        int phase;
        WORD failedPipe;
    } cases[] = {
        {rksim::UsbFault::StallHeader, 0, 0x02}, {rksim::UsbFault::ZeroChunk, 0, 0x81},
        {rksim::UsbFault::ShortChunkAnswer, 1, 0x81}, {rksim::UsbFault::StallData, 1, 0x81},
        {rksim::UsbFault::StallData, 0, 0x02}, {rksim::UsbFault::Timeout, 1, 0x81},
    };
    for (auto &c : cases) {
        // Fault and phase are joined into one number because StallData occurs twice, once in each
        // phase.
        SCOPED_TRACE(int(c.fault) * 10 + c.phase);
        bus.inject(id, {c.fault, c.phase});
        BYTE ans[16] = {};
        // With the lock held, the second request runs on the session that has just recovered.
        // Otherwise it could start a fresh session and succeed without the recovery having worked.
        port.holdLock();
        LONG n = RkSimpleDataGet2(port.h, 0, (const BYTE *)"PING", 4, ans, sizeof ans, 200, nullptr, 0);
        EXPECT_EQ(n, -1);
        EXPECT_EQ(RkGetLastError(port.h), 1083u);
        auto recs = bus.records(id);
        // The two newest records are the recovery: first the control transfer, then the reset of
        // the failed pipe. The size is asserted first because recs.size() - 2 would wrap round on
        // a shorter list.
        ASSERT_GE(recs.size(), 2u);
        EXPECT_EQ(recs[recs.size() - 2].kind, rksim::UsbRecord::Control);
        EXPECT_EQ(recs[recs.size() - 2].value, 0x41);
        EXPECT_EQ(recs.back().kind, rksim::UsbRecord::Reset);
        EXPECT_EQ(recs.back().value, c.failedPipe);
        // After the recovery the instrument answers again.
        n = RkSimpleDataGet2(port.h, 0, (const BYTE *)"PING", 4, ans, sizeof ans, 2000, nullptr, 0);
        EXPECT_EQ(n, 4);
        port.releaseLock();
    }
    EXPECT_TRUE(log.has("TRANSPORTJUSB::ClearEp 0\n"));
    EXPECT_TRUE(log.has("WDU_ResetPipe 0\n"));
}

// The instrument vanishes once while the request goes out and once while the answer comes in.
// Either way the call must return -1, and so must the next one, which finds nobody to talk to.
TEST_F(JusbTest, InstrumentUnpluggedMidRequestFailsCleanly) {
    for (int phase : {0, 1}) {
        SCOPED_TRACE(phase);
        // Chunks of 8 split the 40 bytes into five pieces, so the unplugging falls in the middle
        // of a transfer and not at its end.
        auto id = bus.attach({.serial = "9", .chunk = 8});
        JusbPort port;
        bus.inject(id, {rksim::UsbFault::DetachMidTransfer, phase});
        std::string req(40, 'x');
        std::vector<BYTE> ans(64);
        port.holdLock();
        LONG n = RkSimpleDataGet2(port.h, 0, (const BYTE *)req.data(), DWORD(req.size()), ans.data(),
                                  DWORD(ans.size()), 2000, nullptr, 0);
        EXPECT_EQ(n, -1);
        // The held lock keeps the session alive, so an empty list here means that the removal was
        // noticed. If the session had ended, the list would be empty for that reason alone.
        ASSERT_TRUE(Client::pump(5000, [] { return Serials().empty(); }));
        n = RkSimpleDataGet2(port.h, 0, (const BYTE *)"x", 1, ans.data(), DWORD(ans.size()), 2000, nullptr, 0);
        EXPECT_EQ(n, -1);
        EXPECT_TRUE(log.has("empty\n"));
        port.releaseLock();
    }
}

// The port asks for 11 while only 10 is attached. The mismatch shows at the request, not in the
// opening, since the transport looks for its instrument when it has something to send.
TEST_F(JusbTest, NoInstrumentWithTheSerialIsARefusedRequest) {
    bus.attach({.serial = "10"});
    JusbPort port(11);
    BYTE ans[8];
    EXPECT_EQ(RkSimpleDataGet2(port.h, 0, (const BYTE *)"Q", 1, ans, sizeof ans, 500, nullptr, 0), -1);
    EXPECT_TRUE(log.has("empty\n"));
    TRANSPORTJUSB *t = port.transport();
    DWORD n = 5;
    // A null request with a length and a request of length 0 are both refused as bad arguments,
    // although the port lock is not held here.
    EXPECT_EQ(t->Request(nullptr, 3, ans, sizeof ans, 100, &n), E_INVALIDARG);
    EXPECT_EQ(t->Request((const BYTE *)"Q", 0, ans, sizeof ans, 100, &n), E_INVALIDARG);
}

// Calls the transport directly, so the test has to take the port lock itself; that also joins the
// driver session the transfer needs. Without an answer to count, the out value reports the 5 bytes
// sent.
TEST_F(JusbTest, RequestWithoutAnswerCountsTheBytesSent) {
    auto id = bus.attach({.serial = "12"});
    JusbPort port;
    port.holdLock();
    DWORD n = 0;
    EXPECT_EQ(port.transport()->Request((const BYTE *)"HELLO", 5, nullptr, 0, 1000, &n), S_OK);
    EXPECT_EQ(n, 5u);
    port.releaseLock();
    EXPECT_EQ(bus.requests(id), (std::vector<std::string>{"HELLO"}));
}

// The thread that destroys the port holds its lock (the machine-wide one): a request waiting
// for that lock ends, and the destruction, which waits for the requests to leave, goes on.
TEST_F(JusbTest, PortDestroyedByTheHolderOfItsLockEndsTheRequestBehindIt) {
    auto id = bus.attach({.serial = "13"});
    JusbPort port;
    ASSERT_EQ(port.status, 1);
    port.holdLock();
    COMSERVER *pcs = port.pcs();
    LONG r = 0;
    std::thread behind([&] {
        BYTE ans[8];
        r = RkSimpleDataGet2(port.h, 0, (const BYTE *)"Q", 1, ans, sizeof ans, 5000, nullptr, 0);
    });
    // Waits up to 500 × 10 ms for the request to be counted as inside. This thread holds the lock,
    // so a counted request cannot have got past it; destroying the port earlier might miss the
    // waiting request altogether.
    for (int i = 0; i < 500 && pcs->nInRequest.load() < 1; ++i) Sleep(10);
    ASSERT_EQ(pcs->nInRequest.load(), 1);
    DestroyWindow(port.h);
    behind.join();
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(bus.requests(id).empty()) << "nothing was sent";
    // The window took the port mutex with it; the session the lock joined is left here.
    g_veskwrk.ExitCommunication();
    // Keeps the destructor of JusbPort from releasing a lock and destroying a window that are
    // already gone.
    port.h = nullptr;
    port.held = 0;
}

// Through the export, a request without an answer buffer (or with capacity 0) is one-way, as on
// the HTTP transport: the request goes out, no answer is read, and the call ends at once with
// the bytes sent, or -1 and CSM_TIMEOUT when it could not go.
TEST_F(JusbTest, RequestWithoutAnswerBufferIsOneWayAndEndsAtOnce) {
    auto id = bus.attach({.serial = "14"});
    BYTE spare[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    struct {
        DWORD serial;  // 15: no such instrument
        BYTE *answer;
        bool taken;
    } cases[] = {{14, nullptr, true}, {14, spare, true}, {15, nullptr, false}};
    // Counts the requests that should have reached instrument 14. It stays put for serial number
    // 15, which shows that a request for a missing instrument is not delivered to another one.
    size_t sent = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.serial) + (c.answer ? " capacity 0" : " no buffer"));
        JusbPort port(c.serial);
        DWORD t0 = GetTickCount();
        LONG r = RkSimpleDataGet2(port.h, 0, (const BYTE *)"HELLO", 5, c.answer, 0, 20000, nullptr, 0);
        // The bound of 15 s lies below the 20 s time-out, so a call that waited for an answer
        // would fail here. The unsigned difference stays right when the tick count wraps.
        EXPECT_LT(GetTickCount() - t0, 15000u) << "not the request's time-out";
        EXPECT_EQ(r, c.taken ? 5 : -1);
        EXPECT_EQ(RkGetLastError(port.h), c.taken ? 0u : DWORD(CSM_TIMEOUT));
        if (c.taken) ++sent;
        EXPECT_EQ(bus.requests(id).size(), sent);
    }
    EXPECT_EQ(spare[1], 0xEE) << "nothing is read into a buffer of capacity 0";
}

TEST_F(JusbTest, TimeOutPercentageFromRegistry) {
    // 0x32 is 50 and is raised to 100, so the setting can lengthen a time-out but not shorten it.
    // 0xfa is 250 and is taken as it is. The text "250" is not a DWORD value and leaves the
    // default of 100.
    struct {
        const char *value;  // nullptr: no value
        DWORD percent;
    } cases[] = {{nullptr, 100}, {"dword:00000032", 100}, {"dword:000000fa", 250}, {"\"250\"", 100}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "none");
        std::string body = "[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom]\r\n";
        if (c.value) body += std::string("\"usbvesk\"=") + c.value + "\r\n";
        RegFile reg(body);
        TRANSPORTJUSB t(nullptr);
        EXPECT_EQ(t.dwTimeOutPercent, c.percent);
    }
    // 2000 at 250 percent gives 2000 × 250 / 100 = 5000. The product 20000000 × 1000 does not fit
    // in 32 bits, yet the result must be 200000000, so the multiplication needs a wider type.
    // Results too large for a DWORD, and INFINITE itself, end at INFINITE - 1, so that a transfer
    // keeps a finite time-out.
    struct {
        DWORD timeOut, percent, scaled;
    } scale[] = {{2000, 250, 5000},
                 {2000, 100, 2000},
                 {0x7FFFFFFF, 250, INFINITE - 1},
                 {20000000, 1000, 200000000},
                 {0xFFFFFFFF, 100, INFINITE - 1}};
    for (auto &s : scale) EXPECT_EQ(TRANSPORTJUSB::ScaleTimeOut(s.timeOut, s.percent), s.scaled) << s.timeOut;
}

TEST_F(JusbTest, TimeOutScaledByPercentageReachesTheTransfers) {
    // The registry has to be in place before the port opens, because the transport takes the
    // percentage when it is made. 0xfa is 250, so the request's 40 ms become 40 × 250 / 100 = 100,
    // the number both log lines must end with.
    RegFile reg("[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom]\r\n\"usbvesk\"=dword:000000fa\r\n");
    auto id = bus.attach({.serial = "13"});
    JusbPort port;
    bus.inject(id, {rksim::UsbFault::Timeout, 1});
    BYTE ans[8];
    EXPECT_EQ(RkSimpleDataGet2(port.h, 0, (const BYTE *)"Q", 1, ans, sizeof ans, 40, nullptr, 0), -1);
    EXPECT_TRUE(log.has("TRANSPORTJUSB::lTimeOut 100\n"));
    EXPECT_TRUE(log.has("3. ReadWrite 1 20000003 0 100\n"));
}

TEST_F(JusbTest, PortOpensOnTheSharedLockAndTheSerialFields) {
    bus.attach({.serial = "1"});
    // The serial number travels in two 16-bit settings fields: 5 as the low word in wDataBits and
    // 3 as the high word in wStopBits. The transport must put them together again as 0x00030005.
    JusbPort port(0x00030005);
    EXPECT_EQ(GetPhysComm(port.h), RKPHYS_JUSB);
    EXPECT_EQ(port.transport()->dwSerialNumber, 0x00030005u);
    EXPECT_TRUE(port.pcs()->fOpen);
    char name[260];
    EXPECT_EQ(port.transport()->GetMutexName(name, sizeof name), 1);
    EXPECT_STREQ(name, "Global\\rkcom__JUSB__MutSdg");
    // Eight bytes hold the seven characters of "Global\" and the terminator, so the name is cut to
    // fit and still ends in a zero.
    char small[8];
    port.transport()->GetMutexName(small, sizeof small);
    EXPECT_STREQ(small, "Global\\");
    // On this transport ExitComm answers 0 and the port stays open.
    EXPECT_EQ(ExitComm(port.h), 0);
    EXPECT_TRUE(port.pcs()->fOpen);
    // Two ports share one lock; back on the serial transport the lock is a private one.
    JusbPort other;
    // 183 is ERROR_ALREADY_EXISTS: the second port got the mutex that the first one had created.
    // After the change to the serial transport the code is 0, which means a newly created mutex.
    EXPECT_TRUE(log.has("AssignMutSdg " + Hex(other.pcs()->hPortMutex) + " 183\n"));
    RkComSettings serial = Settings(1);
    InitComm(other.h, &serial, 1);
    EXPECT_TRUE(log.has("AssignMutSdg " + Hex(other.pcs()->hPortMutex) + " 0\n"));
}

// RkDataPut joins text and data into one request and reads a four-byte status: zero bytes give the
// answer's length, a nonzero status gives -1.
TEST_F(JusbTest, DataPutSendsTextAndDataAsOneRequestAndReadsTheStatus) {
    std::vector<std::string> got;
    // The instrument picks its status by the first letters of the request, so each call below
    // chooses its own outcome through the text it sends.
    auto id = bus.attach({.serial = "14", .respond = [&](const rksim::UsbBytes &r) {
        std::string s(r.begin(), r.end());
        if (s.rfind("BAD", 0) == 0) return rksim::UsbBytes{1, 0, 0, 0};
        if (s.rfind("HALF", 0) == 0) return rksim::UsbBytes{0, 0};
        if (s.rfind("ONE", 0) == 0) return rksim::UsbBytes{0};
        if (s.rfind("NONE", 0) == 0) return rksim::UsbBytes{};
        return rksim::UsbBytes{0, 0, 0, 0};
    }});
    JusbPort port;
    const BYTE data[] = {1, 2, 3, 0, 5};
    // Only the low 16 bits of the text length count: 0x10004 becomes 4, so "PUT:" is sent and
    // "xyz" is not.
    EXPECT_EQ(RkDataPut(port.h, "PUT:xyz", 0x10004, data, sizeof data, 2000), 4);
    // The expected string is built with its length, 4 + 5 = 9, because the data holds a zero byte
    // that would otherwise end it early.
    EXPECT_EQ(bus.requests(id).back(), std::string("PUT:\x01\x02\x03\x00\x05", 9));
    EXPECT_EQ(RkDataPut(port.h, "BAD:", 4, data, sizeof data, 2000), -1);
    // A status that came only in part is no status: its missing bytes may be the refusal.
    EXPECT_EQ(RkDataPut(port.h, "HALF", 4, data, sizeof data, 2000), -1);
    EXPECT_EQ(RkDataPut(port.h, "ONE:", 4, data, sizeof data, 2000), -1);
    // No answer at all is the answer length 0, as the instruments that say nothing have it.
    EXPECT_EQ(RkDataPut(port.h, "NONE", 4, data, sizeof data, 2000), 0);
    // 4 + 0xFFFFFFFE would wrap to 2 in 32 bits, so the call has to be refused before a buffer of
    // that size is used.
    EXPECT_EQ(RkDataPut(port.h, "PUT:", 4, data, 0xFFFFFFFE, 2000), -1);  // the size would wrap
    // The two refusals differ: a null window gives 0, while a port on another transport gives -1.
    EXPECT_EQ(RkDataPut(nullptr, "PUT:", 4, data, sizeof data, 2000), 0);
    HWND serialPort = CreateCommServerWindow(nullptr, nullptr);
    EXPECT_EQ(RkDataPut(serialPort, "PUT:", 4, data, sizeof data, 2000), -1);
    DestroyWindow(serialPort);
}

TEST_F(JusbTest, VeskInitComChoosesAnAttachedInstrument) {
    HWND h = CreateCommServerWindow(nullptr, nullptr);
    const WCHAR empty[] = {0};
    EXPECT_EQ(VeskInitCom(h, 0, empty), 0xFFFF);
    EXPECT_TRUE(log.has("usb dev not connected\n"));
    bus.attach({.serial = "5001"});
    bus.attach({.serial = "5002"});
    struct {
        LONG serial;
        WORD result;
    } cases[] = {{0, 1}, {5002, 1}, {5003, 0xFFFF}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.serial);
        // The log keeps the lines of earlier cases, so the test compares the count before and
        // after the call: one new line for a chosen instrument, none for a refusal.
        int chosen = log.count("PC_JUSB\n");
        EXPECT_EQ(VeskInitCom(h, c.serial, nullptr), c.result);
        EXPECT_EQ(log.count("PC_JUSB\n") - chosen, c.result == 1 ? 1 : 0);
        if (c.result != 1) continue;
        auto *t = JusbTransportOf(FindComServer(h));
        ASSERT_NE(t, nullptr);
        // Serial number 0 is stored as 0 and not replaced by the number of the instrument found,
        // so each later request again takes the first one in the list.
        EXPECT_EQ(t->dwSerialNumber, DWORD(c.serial));
        BYTE ans[8];
        EXPECT_EQ(RkSimpleDataGet2(h, 0, (const BYTE *)"ECHO", 4, ans, sizeof ans, 2000, nullptr, 0), 4);
    }
    DestroyWindow(h);
}

TEST(JusbAttach, BulkEndpointsComeFromTheActiveSettingAlone) {
    // The first alternate setting claims three endpoints, the active one has two, of which one
    // is an interrupt endpoint; a later bulk endpoint of a direction replaces an earlier one.
    WDU_ENDPOINT_DESCRIPTOR first[1] = {{7, 5, 0x83, 2, 64, 0}};
    // The descriptor fields are length, type, address, attributes, packet size and interval.
    // Attribute 2 is bulk and 3 is interrupt, so 0x82 must not displace 0x81 as the in pipe. The
    // other setting claims three endpoints over an array of one, so code that walked it would read
    // past its end.
    WDU_ENDPOINT_DESCRIPTOR active[3] = {{7, 5, 0x81, 2, 64, 0}, {7, 5, 0x82, 3, 8, 1}, {7, 5, 0x04, 2, 64, 0}};
    WDU_ALTERNATE_SETTING alts[2] = {};
    alts[0].Descriptor.bNumEndpoints = 3;
    alts[0].pEndpointDescriptors = first;
    alts[1].Descriptor.bNumEndpoints = 3;
    alts[1].pEndpointDescriptors = active;
    WDU_INTERFACE itf{alts, 2, &alts[1]};
    WDU_CONFIGURATION cfg{};
    cfg.dwNumInterfaces = 1;
    cfg.pInterfaces = &itf;
    WDU_DEVICE dev{};
    dev.Descriptor.idVendor = 0x1209;
    dev.Descriptor.idProduct = 0x7232;
    dev.pConfigs = dev.pActiveConfig = &cfg;
    dev.dwNumConfigs = 1;
    Cveskwrk session;
    // A session of its own, started against no driver, so that the list lock exists.
    setenv("RKCOM_USBSIM", "127.0.0.1:1", 1);
    session.InitCommunication(0x1209, 0x7232);
    // Calls the driver's callbacks directly, with the session as their user pointer. The handle
    // 0x55 is made up and serves as an identity: the lookup must return it, and the detach must
    // remove the entry that carries it.
    EXPECT_TRUE(Cveskwrk::DeviceAttach(reinterpret_cast<WDU_DEVICE_HANDLE>(0x55), &dev, &session));
    JUSBDEVICE d;
    ASSERT_TRUE(session.FindDevice(0, &d));
    EXPECT_EQ(d.bPipeIn, 0x81);
    EXPECT_EQ(d.bPipeOut, 0x04);
    EXPECT_EQ(d.hDevice, reinterpret_cast<WDU_DEVICE_HANDLE>(0x55));
    Cveskwrk::DeviceDetach(reinterpret_cast<WDU_DEVICE_HANDLE>(0x55), &session);
    EXPECT_FALSE(session.FindDevice(0, &d));
    // The start had no driver to reach, but it still counts as a holder and needs this exit.
    session.ExitCommunication();
    unsetenv("RKCOM_USBSIM");
}

namespace {
double SecondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
// Tells whether the instrument has been asked for a string yet, which marks the moment its attach
// begins to wait for the serial number.
bool RecordedString(rksim::UsbBus &bus, std::uint32_t id) {
    for (auto &r : bus.records(id))
        if (r.kind == rksim::UsbRecord::String) return true;
    return false;
}
}  // namespace

// Instruments that misbehave on purpose, played by the simulated bus: one that never answers
// the request for its serial number, one that never answers a pipe reset, one that keeps
// announcing itself, two whose serial numbers read as the same number. Each call ends within
// a generous bound of its own time-out, the list stays free for lookups while an instrument
// is silent, and an ambiguous serial number chooses no instrument.
TEST_F(JusbTest, HostileInstrumentsNeitherHoldTheCallerNorTheList) {
    // Each case reports what happened as one text, so a single comparison covers several results.
    // The bound is measured around the whole run, including the ports and sessions it closes.
    struct Case {
        const char *name;
        std::function<std::string()> run;  // what happened, as text
        std::string want;
        double bound;                      // seconds
    };
    const Case cases[] = {
        {"serial number never answered",
         [&] {
             bus.attach({.serial = "4711"});
             EXPECT_EQ(g_veskwrk.InitCommunication(0x1209, 0x7232), S_OK);
             // Attached after the session has started, so that its arrival is handled while the
             // list is already in use with 4711 in it.
             auto silent = bus.attach({.serial = "99", .silent_strings = true});
             EXPECT_TRUE(Client::pump(10000, [&] { return RecordedString(bus, silent); }));
             // The attach waits for its answer now; a lookup does not wait with it.
             auto t0 = std::chrono::steady_clock::now();
             JUSBDEVICE d;
             bool found = g_veskwrk.FindDevice(4711, &d);
             double lookup = SecondsSince(t0);
             EXPECT_LT(lookup, 2.0);
             // Listed in the end, without a serial number.
             bool listed = Client::pump(30000, [] { return Serials().size() == 2; });
             std::string out = std::string(found ? "found" : "not found") + (listed ? ", listed: " : ", not listed");
             for (auto &s : Serials()) out += "'" + s + "' ";
             g_veskwrk.ExitCommunication();
             return out;
         },
         "found, listed: '4711' '' ", 30},
        {"pipe reset never answered",
         [&] {
             auto id = bus.attach({.serial = "8", .silent_resets = true});
             JusbPort port(8);
             // The stalled answer is only the way to provoke a reset. The reset then stays
             // unanswered, and the call must still return -1 with the reset as the last record.
             bus.inject(id, {rksim::UsbFault::StallData, 1});
             BYTE ans[16];
             LONG n = RkSimpleDataGet2(port.h, 0, (const BYTE *)"PING", 4, ans, sizeof ans, 200, nullptr, 0);
             auto recs = bus.records(id);
             return std::to_string(n) + (!recs.empty() && recs.back().kind == rksim::UsbRecord::Reset ? " reset" : "");
         },
         "-1 reset", 30},
        {"attach storm",
         [&] {
             bus.attach({.serial = "5"});
             std::atomic<bool> stop{false};
             std::thread storm([&] {
                 // Far longer than any settling may take; ended as soon as the start is back.
                 for (int i = 0; i < 600 && !stop; ++i) {
                     auto id = bus.attach({.serial = "7"});
                     std::this_thread::sleep_for(std::chrono::milliseconds(50));
                     bus.detach(id);
                     std::this_thread::sleep_for(std::chrono::milliseconds(50));
                 }
             });
             HRESULT r = g_veskwrk.InitCommunication(0x1209, 0x7232);
             stop = true;
             // The thread uses stop and the bus by reference, so it has to end before this
             // function returns.
             storm.join();
             JUSBDEVICE d;
             bool found = g_veskwrk.FindDevice(5, &d);
             g_veskwrk.ExitCommunication();
             return std::string(r == S_OK ? "started" : "failed") + (found ? ", found" : ", not found");
         },
         "started, found", 10},
        {"serial numbers that read as the same number",
         [&] {
             bus.attach({.serial = "04711"});
             bus.attach({.serial = "4711"});
             bus.attach({.serial = "815"});
             std::string out;
             EXPECT_EQ(g_veskwrk.InitCommunication(0x1209, 0x7232), S_OK);
             JUSBDEVICE d;
             // 4711 matches both "04711" and "4711" and finds nothing, 815 has one match, and 0
             // still takes the first instrument because it names none. That gives "0 1 1 ".
             for (DWORD serial : {4711u, 815u, 0u}) out += std::to_string(g_veskwrk.FindDevice(serial, &d)) + " ";
             g_veskwrk.ExitCommunication();
             JusbPort port(4711);
             BYTE ans[8];
             // The ambiguity holds on the other paths too: the request returns -1 and VeskInitCom
             // answers 65535, which is 0xFFFF, for 4711, but 1 for 815.
             out += std::to_string(RkSimpleDataGet2(port.h, 0, (const BYTE *)"ECHO", 4, ans, sizeof ans, 2000, nullptr, 0));
             HWND h = CreateCommServerWindow(nullptr, nullptr);
             out += " " + std::to_string(VeskInitCom(h, 4711, nullptr)) + " " + std::to_string(VeskInitCom(h, 815, nullptr));
             DestroyWindow(h);
             return out;
         },
         "0 1 1 -1 65535 1", 30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the bus by trying a whole range of ids, attached or not, since the cases do not
        // hand back the ids they used. An instrument left over would change the next case's list
        // and what serial number 0 finds.
        for (std::uint32_t id = 1; id < 4000; ++id) bus.detach(id);  // the last case's instruments
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(c.run(), c.want);
        EXPECT_LT(SecondsSince(t0), c.bound);
        // Checked after each case, so that a session left open is reported under the case that
        // caused it and not first in TearDown.
        EXPECT_EQ(g_veskwrk.Users(), 0);
    }
    EXPECT_TRUE(log.has("serial number 4711 is ambiguous: 2 instruments\n"));
    EXPECT_TRUE(log.has("usb serial 4711 is ambiguous\n"));
}
