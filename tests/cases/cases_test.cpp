// The case tables that the Windows host tests run under Wine (wine/tests/), run here against
// the POSIX build through the exported interface, so that both builds meet the same
// expectations.
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rkcom.h>

#include <mutex>
#include <string>
#include <vector>

#include "port_control_cases.h"
#include "rkuiext.h"
#include "settings_cases.h"
#include "support/logcapture.h"
#include "support/pty.h"
#include "support/regfile.h"
#include "waits_cases.h"

namespace {

HINSTANCE Self()
{
    return GetModuleHandleA(nullptr);
}

TEST(SharedCases, FlagsAreStoredAsGiven)
{
    HWND p = CreateCommServerWindow(Self(), nullptr);
    ASSERT_NE(p, nullptr);
    WORD v = 0;
    // Read before any setter runs, so these are the values of a new port; v starts at 0, which
    // differs from the expected 1000.
    EXPECT_EQ(GetComFlagsExt(p, &v), rkcases::kNewFlags);
    EXPECT_EQ(v, rkcases::kNewFlagsValue);
    for (const auto &c : rkcases::kFlagsCases) {
        // No case uses 0xBEEF as its value, so a call that left v unwritten would fail the
        // comparison below.
        v = 0xBEEF;
        EXPECT_EQ(SetComFlags(p, c.flags, c.value), 0);
        EXPECT_EQ(GetComFlagsExt(p, &v), c.flags);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(GetComFlags(p), c.flags);
    }
    DestroyWindow(p);
}

TEST(SharedCases, SettersAnswerThePreviousValue)
{
    HWND p = CreateCommServerWindow(Self(), nullptr);
    ASSERT_NE(p, nullptr);
    // The steps depend on their order and on one port: setting 5 answers 0, setting 7 then answers
    // 5, setting 0 answers 7. The time-out steps chain alike, starting from 3000.
    for (const auto &s : rkcases::kTrailingSteps) EXPECT_EQ(RkSetComNumTrailingBytesOnPoll(p, s.set), s.previous) << s.set;
    for (const auto &s : rkcases::kPollTimeOutSteps) EXPECT_EQ(SetPollTimeOut(p, s.set), s.previous) << s.set;
    for (const auto &c : rkcases::kPhysCases) {
        EXPECT_EQ(SetPhysComm(p, c.type), 1);
        EXPECT_EQ(GetPhysComm(p), c.reported) << c.type;
    }
    // Changing the transport type is not a serial open, so the port number still has its initial
    // value 65535.
    EXPECT_EQ(SendMessageA(p, CSM_GET_PORTNO, 0, 0), rkcases::kNewPortNo);
    DestroyWindow(p);
}

// A pseudo-terminal for COM(n+1), through the registry file the platform reads.
class PtyPort {
public:
    explicit PtyPort(int com) : reg_(rktest::RegFile::ports({{com, pty_.slave()}})) {}

private:
    // Must stay above reg_: members are built in the order of declaration, and reg_ is built from
    // this terminal's slave path.
    rktest::Pty pty_;
    rktest::RegFile reg_;
};

TEST(SharedCases, MapComPortLooksAtTheLowByte)
{
    // Port numbers in the settings count from 0 while PtyPort takes the COM number, hence portNo +
    // 1 below.
    const BYTE portNo = 6;  // COM7
    PtyPort pty(portNo + 1);
    HWND p = CreateCommServerWindow(Self(), nullptr);
    ASSERT_NE(p, nullptr);
    RkComSettings s;
    s.wPort = portNo;
    s.wBaudCode = 8;
    s.wDataBits = 1;
    s.wStopBits = 0;
    s.wParity = 2;
    ASSERT_EQ(InitComm(p, &s, 1), 0);
    for (const auto &c : rkcases::kMapCases) {
        // With port 6, high 0x12340000 and delta 0 give 0x12340006, which finds the window; high
        // 0x0100 and delta 1 give 0x0107, which does not, because the low byte is 7.
        DWORD arg = rkcases::MapArg(c, portNo);
        EXPECT_EQ(RkMapComPort(arg), c.finds ? p : nullptr) << std::hex << arg;
    }
    EXPECT_EQ(ExitComm(p), 1);
    DestroyWindow(p);
}

TEST(SharedCases, TranslateComSettings)
{
    for (const auto &c : rkcases::kSettingsCases) {
        SCOPED_TRACE(c.text);
        RkComSettings s;
        s.wPort = 7;
        // A marker in the four fields shows which were written: "14400,N,8,1" succeeds but leaves
        // the baud field at the marker, and a refused text leaves all four.
        s.wBaudCode = s.wDataBits = s.wStopBits = s.wParity = rkcases::kUntouched;
        // The call gets the address of wPort, not of the record. The checks below hold it to the
        // four line fields: wPort, dwSize and wPhysComm must come through unchanged.
        EXPECT_EQ(TranslateComSettings(c.text, &s.wPort), c.result);
        EXPECT_EQ(s.wBaudCode, c.baud);
        EXPECT_EQ(s.wDataBits, c.data);
        EXPECT_EQ(s.wStopBits, c.stop);
        EXPECT_EQ(s.wParity, c.parity);
        EXPECT_EQ(s.wPort, 7);
        EXPECT_EQ(s.dwSize, 16u);
        EXPECT_EQ(s.wPhysComm, 2);
    }
    EXPECT_EQ(GetDefComId(), rkcases::kDefComId);
}

// ---- waits ---------------------------------------------------------------------------------

const UINT kM = WM_USER + 300;
const UINT kSetEvent = WM_USER + 310;
// Shared by WaitClientProc and the wait test, which runs on the same thread; the handler counts
// its calls in g_sets so that a second dispatch would show.
HANDLE g_event;
int g_sets = 0;

LRESULT CALLBACK WaitClientProc(HWND h, UINT msg, WPARAM w, LPARAM l)
{
    if (msg == kSetEvent) {
        g_sets++;
        SetEvent(g_event);
        return 0;
    }
    if (msg == kM || msg == kM + 1) return 0;
    return DefWindowProcA(h, msg, w, l);
}

using Capture = rktest::LogCapture;

// Empties the thread's queue between cases, since some leave their message behind on purpose (the
// third window, time-out 0) and the next wait would find it. WM_QUIT is removed but not
// dispatched.
void Drain()
{
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE))
        if (m.message != WM_QUIT) DispatchMessageA(&m);
}

HWND MakeWaitWindow()
{
    WNDCLASSA wc{};
    wc.lpfnWndProc = WaitClientProc;
    wc.lpszClassName = "RkCasesWaitClient";
    RegisterClassA(&wc);  // fails harmlessly when it exists
    return CreateWindowExA(0, "RkCasesWaitClient", "w", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
}

TEST(SharedCases, PumpUntilMessage)
{
    HWND second = MakeWaitWindow(), third = MakeWaitWindow();
    HWND port = CreateCommServerWindow(Self(), nullptr);
    ASSERT_TRUE(second && third && port);
    Capture log;
    for (const auto &c : rkcases::kPumpCases) {
        SCOPED_TRACE(c.what);
        Drain();
        HWND target = c.to == rkcases::PostTo::Second ? second
                      : c.to == rkcases::PostTo::Port ? port
                      : c.to == rkcases::PostTo::Third ? third
                                                        : nullptr;
        // When the case wants another number, kM + 1 goes out, which the wait for kM must not
        // accept.
        UINT posted = c.sameNumber ? kM : kM + 1;
        if (target) PostMessageA(target, posted, 0, 0);
        // The log keeps growing over the cases, so this one is judged by what is added to these
        // counts.
        int flushes = log.count("Flush\n"), timeOuts = log.count("---TO---\n");
        DWORD start = GetTickCount();
        WORD r = WaitPelmiraMessageTimed(port, c.nullSecond ? nullptr : second, kM, c.timeOut);
        DWORD took = GetTickCount() - start;
        MSG m;
        // Looks without removing, filtered by window and number, so only the message posted above
        // can match; Drain clears it later.
        bool queued = target && PeekMessageA(&m, target, posted, posted, PM_NOREMOVE);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(queued, c.stillQueued);
        if (r == 1) {
            EXPECT_LT(took, c.timeOut);
        } else {
            // 20 ms of tolerance for the coarse tick count: a 300 ms wait passes from 280 ms on.
            EXPECT_GE(took + 20, c.timeOut);
        }
        bool flushed = log.count("Flush\n") > flushes && log.count("---TO---\n") > timeOuts;
        // A time-out must log both the flush and the time-out line; a wait ended by the message
        // must not log both.
        EXPECT_EQ(flushed, r == 0);
    }
    Drain();
    DestroyWindow(port);
    DestroyWindow(second);
    DestroyWindow(third);
}

TEST(SharedCases, WaitWithMessageLoop)
{
    HWND second = MakeWaitWindow();
    ASSERT_NE(second, nullptr);
    // An auto-reset event: a successful wait uses the signal up, while ResetEvent in the loop
    // clears one that was left.
    g_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    for (const auto &c : rkcases::kObjectWaitCases) {
        SCOPED_TRACE(c.what);
        Drain();
        ResetEvent(g_event);
        g_sets = 0;
        if (c.signalledBefore) SetEvent(g_event);
        // The handler runs on this same thread, so the event can only be set if the wait itself
        // dispatches messages; a plain wait would run into its 3000 ms time-out.
        if (c.setByMessage) PostMessageA(second, kSetEvent, 0, 0);
        DWORD start = GetTickCount();
        DWORD r = WaitWithMessageLoop(g_event, c.timeOut);
        DWORD took = GetTickCount() - start;
        EXPECT_EQ(r, c.result);
        EXPECT_GE(took, c.minMs);
        EXPECT_LE(took, c.maxMs);
        if (c.setByMessage) {
            EXPECT_EQ(g_sets, 1);
        }
    }
    CloseHandle(g_event);
    DestroyWindow(second);
}

}  // namespace
