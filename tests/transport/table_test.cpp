// The transport table: selection by type code, the class tests, and the codes whose
// transport this build does not have.
#include <array>

#include "support/client.h"
#include "support/port.h"
#include "support/pty.h"
#include "support/regfile.h"
#include "host/rkuiext.h"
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

// Until a transport is built, its code opens nothing: InitComm answers that transport's
// failure value, no message is shown, and the COM port its fields would name stays free.
TEST(TransportTable, UnbuiltCodesFailWithTheirValueAndTouchNoLine) {
    Pty pty;
    RegFile reg(RegFile::ports({{1, pty.slave()}}));
    std::vector<std::array<int, 3>> messages;
    struct Hook {
        static void fn(void *ctx, HINSTANCE, UINT id, UINT style, int code, const char *) {
            static_cast<std::vector<std::array<int, 3>> *>(ctx)->push_back({(int)id, (int)style, code});
        }
    };
    RkPutMessageSetHook(&Hook::fn, &messages);
    HWND h = CreateCommServerWindow(Host(), nullptr);
    struct Case {
        WORD code;
        WORD failure;
        const char *name;
    };
    // Every transport's failure value; each is checked while its transport is not built.
    const Case cases[] = {{4, 0xFFFF, "TRANSPORTCAN"},   {8, 0xFFFF, "TRANSPORTTAPI"},
                          {16, 0xFFFF, "TRANSPORTCANARBITER"}, {32, 0, "TRANSPORTUSB"},
                          {64, 0xFFFF, "TRANSPORTINET"}, {128, 0xFFFF, "TRANSPORTJUSB"}};
    int unbuilt = 0;
    for (const Case &c : cases) {
        const RkTransportRow &row = RkTransportByCode(c.code);
        ASSERT_EQ(row.wCode, c.code);
        EXPECT_STREQ(row.pszName, c.name);
        EXPECT_EQ(row.wOpenFailure, c.failure) << c.name;
        if (row.fBuilt) continue;
        ++unbuilt;
        RkComSettings s = Settings(0, 8, c.code);
        EXPECT_EQ(InitComm(h, &s, 0), c.failure) << c.name;
        EXPECT_EQ(GetPhysComm(h), c.code) << c.name;
        COMSERVER *pcs = FindComServer(h);
        EXPECT_FALSE(pcs->fOpen) << c.name;
        EXPECT_EQ(pcs->hWatchThread, nullptr) << c.name;
        EXPECT_EQ(pcs->hComm, INVALID_HANDLE_VALUE) << c.name;
        EXPECT_TRUE(LineIsFree("\\\\.\\COM1")) << c.name;
        EXPECT_EQ(pcs->pTransport->Write(pcs->hComm, "x", 1), 0) << c.name;
        EXPECT_EQ(ExitComm(h), 0) << c.name;
        EXPECT_EQ(SendMessageA(h, CSM_INITCOMM, 1, reinterpret_cast<LPARAM>(&s)), c.failure) << c.name;
    }
    if (!unbuilt) GTEST_SKIP() << "every transport is built";
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(pty.read(1, 100), "");  // nothing was written to the line

    // The same port and line with the serial code: the line is taken while open.
    RkComSettings s = Settings(0, 8, 2);
    ASSERT_EQ(InitComm(h, &s, 1), 0);
    EXPECT_FALSE(LineIsFree("\\\\.\\COM1"));
    EXPECT_EQ(ExitComm(h), 1);
    EXPECT_TRUE(LineIsFree("\\\\.\\COM1"));
    RkPutMessageSetHook(nullptr, nullptr);
    DestroyWindow(h);
}
