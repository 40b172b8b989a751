// The transport table: selection by type code, the class tests, and the codes whose
// transport this build does not have.
#include <array>

#include "support/client.h"
#include "support/port.h"
#include "support/pty.h"
#include "support/regfile.h"
#include "rkuiext.h"
#include "rkcomi.h"
#include "server/server.h"
#include "transport/table.h"
#include "transport/transport.h"

using namespace rktest;

namespace {
bool LineIsFree(const char *name) {
    HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}
}  // namespace

// Each row's factory makes an object that its own class test recognises, and no earlier
// row's test claims it: GetPhysComm answers every code with the code itself.
TEST(TransportTable, EveryRowRecognisesWhatItsFactoryMakes) {
    COMSERVER pcs;
    int n = 0;
    const RkTransportRow *rows = RkTransportRows(&n);
    ASSERT_EQ(n, 7);
    for (int i = 0; i < n; ++i) {
        TRANSPORT *t = rows[i].pfnNew(&pcs);
        ASSERT_NE(t, nullptr) << rows[i].pszName;
        EXPECT_EQ(RkTransportOf(t), &rows[i]) << rows[i].pszName;
        EXPECT_TRUE(RkTransportIs(t, rows[i].wCode)) << rows[i].pszName;
        for (int j = 0; j < n; ++j) {
            if (j == i) continue;
            EXPECT_FALSE(RkTransportIs(t, rows[j].wCode)) << rows[i].pszName << " as " << rows[j].pszName;
        }
        delete t;
    }
    EXPECT_EQ(RkTransportOf(nullptr), nullptr);
    EXPECT_FALSE(RkTransportIs(nullptr, 2));
}

TEST(TransportTable, CodesOutsideTheTableSelectTheSerialTransport) {
    HWND h = CreateCommServerWindow(Host(), nullptr);
    for (WORD code : {0, 1, 2, 3, 5, 256, 0xFFFF}) {
        EXPECT_EQ(SetPhysComm(h, code), 1) << code;
        EXPECT_EQ(GetPhysComm(h), 2) << code;
        EXPECT_STREQ(RkTransportOf(FindComServer(h)->pTransport)->pszName, "TRANSPORTPHYS") << code;
    }
    DestroyWindow(h);
}

namespace {
struct Case {
    WORD code;
    WORD failure;
    const char *name;
};
// Every transport's failure value.
const Case kCases[] = {{4, 0xFFFF, "TRANSPORTCAN"},   {8, 0xFFFF, "TRANSPORTTAPI"},
                       {16, 0xFFFF, "TRANSPORTCANARBITER"}, {32, 0, "TRANSPORTUSB"},
                       {64, 0xFFFF, "TRANSPORTINET"}, {128, 0xFFFF, "TRANSPORTJUSB"}};

std::vector<std::array<int, 3>> g_messages;
void RecordMessage(void *, HINSTANCE, UINT id, UINT style, int code, const char *) {
    g_messages.push_back({(int)id, (int)style, code});
}

// A port on the calling thread, a pseudo-terminal as its COM1, host messages recorded.
struct PortOnCom1 {
    Pty pty;
    RegFile reg{RegFile::ports({{1, pty.slave()}})};
    HWND h = CreateCommServerWindow(Host(), nullptr);
    PortOnCom1() {
        g_messages.clear();
        RkPutMessageSetHook(&RecordMessage, nullptr);
    }
    ~PortOnCom1() {
        RkPutMessageSetHook(nullptr, nullptr);
        DestroyWindow(h);
    }
    COMSERVER *pcs() { return FindComServer(h); }
    // The serial code on the same port and line takes the line while open: the checks of
    // "free" can fail.
    void SerialTakesTheLine() {
        RkComSettings s = Settings(0, 8, 2);
        ASSERT_EQ(InitComm(h, &s, 1), 0);
        EXPECT_FALSE(LineIsFree("\\\\.\\COM1"));
        EXPECT_EQ(ExitComm(h), 1);
        EXPECT_TRUE(LineIsFree("\\\\.\\COM1"));
    }
};
}  // namespace

TEST(TransportTable, RowsCarryEachTransportsNameAndFailureValue) {
    for (const Case &c : kCases) {
        const RkTransportRow &row = RkTransportByCode(c.code);
        EXPECT_EQ(row.wCode, c.code);
        EXPECT_STREQ(row.pszName, c.name);
        EXPECT_EQ(row.wOpenFailure, c.failure) << c.name;
    }
}

// The stand-in of a transport the build does not have: Open answers the failure value, shows
// nothing, leaves the port closed and the COM port its fields would name free.
TEST(TransportTable, StandInOfAnUnbuiltTransportFailsAndTouchesNoLine) {
    PortOnCom1 p;
    COMSERVER *pcs = p.pcs();
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        delete pcs->pTransport;
        pcs->pTransport = RkNewUnbuiltTransport(c.code, c.failure);
        ASSERT_NE(pcs->pTransport, nullptr);
        RkComSettings s = Settings(0, 8, c.code);
        RkComLine line = RkLineOf(&s);
        EXPECT_EQ(pcs->pTransport->Open(&line, 0), c.failure);
        EXPECT_FALSE(pcs->fOpen);
        EXPECT_EQ(pcs->hWatchThread, nullptr);
        EXPECT_EQ(pcs->hComm, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(LineIsFree("\\\\.\\COM1"));
        EXPECT_EQ(pcs->pTransport->Write(pcs->hComm, "x", 1), 0);
        EXPECT_EQ(ExitComm(p.h), 0);
    }
    EXPECT_TRUE(g_messages.empty());
    EXPECT_EQ(p.pty.read(1, 100), "");  // nothing was written to the line
    p.SerialTakesTheLine();
}

// Through the table: a code whose transport is not built fails InitComm and message 1074 the
// same way, and GetPhysComm still answers the code.
TEST(TransportTable, UnbuiltCodesFailInitCommAndTouchNoLine) {
    int unbuilt = 0;
    for (const Case &c : kCases) unbuilt += !RkTransportByCode(c.code).fBuilt;
    if (!unbuilt) GTEST_SKIP() << "every transport is built; the stand-in is tested on its own";
    PortOnCom1 p;
    for (const Case &c : kCases) {
        if (RkTransportByCode(c.code).fBuilt) continue;
        SCOPED_TRACE(c.name);
        RkComSettings s = Settings(0, 8, c.code);
        EXPECT_EQ(InitComm(p.h, &s, 0), c.failure);
        EXPECT_EQ(GetPhysComm(p.h), c.code);
        EXPECT_FALSE(p.pcs()->fOpen);
        EXPECT_TRUE(LineIsFree("\\\\.\\COM1"));
        EXPECT_EQ(ExitComm(p.h), 0);
        EXPECT_EQ(SendMessageA(p.h, CSM_INITCOMM, 1, reinterpret_cast<LPARAM>(&s)), c.failure);
    }
    EXPECT_TRUE(g_messages.empty());
    EXPECT_EQ(p.pty.read(1, 100), "");
    p.SerialTakesTheLine();
}
