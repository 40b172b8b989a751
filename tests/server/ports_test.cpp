// Ports created both ways, the port registry, the window procedure and port control.
#include <sys/wait.h>

#include "support/rktest.h"
#include "protocol/notify.h"
#include "rkcomi.h"
#include "server/server.h"
#include "transport/phys.h"

using namespace rktest;

namespace {
HINSTANCE HostInstance() {
    static int anchor;
    return reinterpret_cast<HINSTANCE>(&anchor);
}

bool QuitQueued() {
    MSG m;
    return PeekMessageA(&m, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE) != 0;
}
}  // namespace

TEST(Ports, HostThreadPortHasDefaultsAndGoesAwayCleanly) {
    LogCapture log;
    int before = PortRegistryCount();
    HWND h = CreateCommServerWindow(HostInstance(), nullptr);
    ASSERT_NE(h, nullptr);
    char title[96] = {};
    GetWindowTextA(h, title, sizeof title);
    EXPECT_STREQ(title, "COMx:");
    COMSERVER *pcs = FindComServer(h);
    ASSERT_NE(pcs, nullptr);
    EXPECT_EQ(pcs->wPollTimeOut, 3000);
    EXPECT_EQ(pcs->wFlagsValue, 1000);
    EXPECT_EQ(pcs->wFlags.load(), 0);
    EXPECT_EQ(pcs->fCrcOk, 1);
    EXPECT_EQ(pcs->wPortNo, 0xFFFF);
    EXPECT_EQ(pcs->dwOwnerThreadId, GetCurrentThreadId());
    EXPECT_NE(pcs->hPortMutex, nullptr);
    EXPECT_EQ(GetPhysComm(h), 2);
    EXPECT_EQ(SendMessageA(h, CSM_GET_PORTNO, 0, 0), 65535);
    EXPECT_EQ(SendMessageA(h, CSM_RX_CHARS, 0, 0), 0);  // not open: nothing runs
    EXPECT_EQ(SendMessageA(h, WM_USER + 55, 0, 0), 0);
    EXPECT_EQ(SendMessageA(h, WM_USER + 65, 0, 0), 0);
    EXPECT_EQ(PortRegistryCount(), before + 1);
    bool assigned = false;
    for (auto &l : log.lines()) assigned |= l.rfind("AssignMutSdg ", 0) == 0 && l.back() == '\n';
    EXPECT_TRUE(assigned);

    EXPECT_TRUE(DestroyWindow(h));
    EXPECT_EQ(FindComServer(h), nullptr);
    EXPECT_EQ(PortRegistryCount(), before);
    EXPECT_FALSE(IsWindow(h));
    // The host's own message loop must go on: no WM_QUIT for a port on the host's thread.
    EXPECT_FALSE(QuitQueued());
}

TEST(Ports, TitleComesFromTheHostsString708) {
    static int anchor;
    HINSTANCE host = reinterpret_cast<HINSTANCE>(&anchor);
    RkpRegisterString(host, 708, "COM3: Messplatz");
    HWND h = CreateCommServerWindow(host, nullptr);
    ASSERT_NE(h, nullptr);
    char title[96] = {};
    GetWindowTextA(h, title, sizeof title);
    EXPECT_STREQ(title, "COM3: Messplatz");
    DestroyWindow(h);
}

TEST(Ports, OwnThreadPortEndsItsThreadOnClose) {
    LogCapture log;
    HWND h = nullptr;
    HANDLE t = nullptr;
    ASSERT_EQ(RkCreateComWnd(&h, &t), 1);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(t, nullptr);
    COMSERVER *pcs = FindComServer(h);
    ASSERT_NE(pcs, nullptr);
    EXPECT_EQ(pcs->hWndClient, nullptr);
    EXPECT_EQ(pcs->pfnIsComplete, nullptr);
    EXPECT_NE(pcs->dwOwnerThreadId, GetCurrentThreadId());
    DWORD owner = pcs->dwOwnerThreadId;
    char title[96] = {};
    GetWindowTextA(h, title, sizeof title);
    EXPECT_STREQ(title, "COMx:");
    EXPECT_EQ(WaitForSingleObject(t, 100), (DWORD)WAIT_TIMEOUT);  // the loop runs
    SendMessageA(h, WM_CLOSE, 0, 0);
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(t);
    EXPECT_EQ(FindComServer(h), nullptr);
    char quit[32];
    snprintf(quit, sizeof quit, "Quit %08lx\n", (unsigned long)owner);
    EXPECT_TRUE(log.has(quit));
}

TEST(Ports, RkCreateComWndRejectsNullOutputs) {
    HWND h = reinterpret_cast<HWND>(0x1234);
    EXPECT_EQ(RkCreateComWnd(&h, nullptr), 0);
    EXPECT_EQ(h, reinterpret_cast<HWND>(0x1234));
    HANDLE t = reinterpret_cast<HANDLE>(0x99);
    EXPECT_EQ(RkCreateComWnd(nullptr, &t), 0);
}

TEST(Ports, RemovingTheMiddlePortKeepsTheOthersInOrder) {
    int before = PortRegistryCount();
    HWND a = CreateCommServerWindow(HostInstance(), nullptr);
    HWND b = CreateCommServerWindow(HostInstance(), nullptr);
    HWND c = CreateCommServerWindow(HostInstance(), nullptr);
    ASSERT_TRUE(a && b && c);
    FindComServer(a)->wPortNo = 7;
    FindComServer(c)->wPortNo = 7;
    EXPECT_EQ(RkMapComPort(7), a);
    DestroyWindow(b);
    EXPECT_NE(FindComServer(a), nullptr);
    EXPECT_NE(FindComServer(c), nullptr);
    EXPECT_EQ(FindComServer(b), nullptr);
    EXPECT_EQ(PortRegistryCount(), before + 2);
    DestroyWindow(a);
    EXPECT_EQ(RkMapComPort(7), c);
    EXPECT_EQ(RkMapComPort(0x0107), c);  // only the low byte counts
    DestroyWindow(c);
    EXPECT_EQ(PortRegistryCount(), before);
    EXPECT_EQ(FindComServer(nullptr), nullptr);
}

TEST(PortControl, SettersAndGetters) {
    HWND h = CreateCommServerWindow(HostInstance(), nullptr);
    ASSERT_NE(h, nullptr);
    COMSERVER *pcs = FindComServer(h);
    WORD v = 0;
    EXPECT_EQ(GetComFlagsExt(h, &v), 0);
    EXPECT_EQ(v, 1000);
    EXPECT_EQ(SetPollTimeOut(h, 150), 3000);
    EXPECT_EQ(SetPollTimeOut(h, 3000), 150);
    struct {
        WORD first, second, address, frameByte;
    } pairs[] = {{1, 2, 0x12, 0x12}, {0x10, 0, 0x100, 0x00}, {0xF, 0xF, 0xFF, 0xFF}};
    for (auto &p : pairs) {
        EXPECT_EQ(SetAdressPair(h, p.first, p.second), 1);
        EXPECT_EQ(pcs->wAddress, p.address);
        EXPECT_EQ(LOBYTE(pcs->wAddress), p.frameByte);
    }
    for (WORD flags : {0x0001, 0x0008, 0x7FF0, 0x8000}) {
        EXPECT_EQ(SetComFlags(h, flags, 77), 0);
        EXPECT_EQ(GetComFlags(h), flags);
        EXPECT_EQ(GetComFlagsExt(h, &v), flags);
        EXPECT_EQ(v, 77);
    }
    pcs->dwLastRxTick = 0;
    SetComFlags(h, COMF_RESETCLOCK, 0);
    EXPECT_LE(GetTickCount() - pcs->dwLastRxTick, 1000u);
    EXPECT_EQ(RkGetLastError(h), 0u);
    EXPECT_EQ(RkSetComNumTrailingBytesOnPoll(h, 4), 0);
    EXPECT_EQ(RkSetComNumTrailingBytesOnPoll(h, 0), 4);
    EXPECT_EQ(FlushQueues(h), 1);
    EXPECT_EQ(pcs->CommReadPos, 0);
    EXPECT_EQ(WaitComEmpty(h), 1);  // not open: ends at once
    DestroyWindow(h);
}

TEST(PortControl, HandlesThatNameNoPort) {
    HWND bogus = reinterpret_cast<HWND>(0x4242);
    WORD v = 55;
    EXPECT_EQ(GetComFlags(bogus), 0);
    EXPECT_EQ(GetComFlagsExt(bogus, &v), 0);
    EXPECT_EQ(v, 55);
    EXPECT_EQ(RkGetLastError(bogus), 0u);
    EXPECT_EQ(RkMapComPort(255), nullptr);
    EXPECT_EQ(GetPhysComm(bogus), 2);
    EXPECT_EQ(ExitComm(bogus), 0);
    EXPECT_EQ(InitComm(bogus, nullptr, 1), 0xFFFF);
    EXPECT_EQ(RkEnterComSection(bogus), 0u);
    EXPECT_EQ(FlushQueues(bogus), 1);
    EXPECT_FALSE(DoEscapeCommFunction(bogus, SETDTR));
}

TEST(PortControl, TimeOutCheckReportsAfterTwicePollTimeOut) {
    Client client;
    ComServerParams params{client.hwnd(), nullptr};
    HWND h = CreateCommServerWindow(HostInstance(), &params);
    ASSERT_NE(h, nullptr);
    SetPollTimeOut(h, 100);
    SetComFlags(h, COMF_RESETCLOCK, 0);
    SendMessageA(h, CSM_CHECK_TIMEOUT, 0, 0);
    Client::pump(50, [] { return false; });
    EXPECT_EQ(client.count(CSM_TIMEOUT), 0);
    Sleep(260);
    SendMessageA(h, CSM_CHECK_TIMEOUT, 0, 0);
    SendMessageA(h, CSM_CHECK_TIMEOUT, 0, 0);
    EXPECT_TRUE(Client::pump(2000, [&] { return client.count(CSM_TIMEOUT) == 2; }));
    // In synchronous mode the result goes to the waiting caller instead.
    COMSERVER *pcs = FindComServer(h);
    SetComFlags(h, COMF_SYNC, 0);
    pcs->dwLastRxTick = GetTickCount() - 1000;
    ResetEvent(pcs->hReplyEvent);
    SendMessageA(h, CSM_CHECK_TIMEOUT, 0, 0);
    EXPECT_EQ(WaitForSingleObject(pcs->hReplyEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(RkGetLastError(h), (DWORD)CSM_TIMEOUT);
    Client::pump(50, [] { return false; });
    EXPECT_EQ(client.count(CSM_TIMEOUT), 2);
    DestroyWindow(h);
}

TEST(PortControl, PortLockIsExclusiveAcrossThreads) {
    HWND h = CreateCommServerWindow(HostInstance(), nullptr);
    ASSERT_NE(h, nullptr);
    std::vector<int> order;
    std::mutex m;
    EXPECT_EQ(RkEnterComSection(h), 1u);
    EXPECT_EQ(RkEnterComSection(h), 1u);  // recursive for its owner
    std::thread other([&] {
        RkEnterComSection(h);
        std::lock_guard lk(m);
        order.push_back(2);
        RkLeaveComSection(h);
    });
    Sleep(150);
    {
        std::lock_guard lk(m);
        order.push_back(1);
    }
    RkLeaveComSection(h);
    Sleep(50);
    {
        std::lock_guard lk(m);
        EXPECT_EQ(order.size(), 1u);  // still held once
    }
    RkLeaveComSection(h);
    other.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    DestroyWindow(h);
}

TEST(Notify, SynchronousModeCompletesThroughTheEvent) {
    Client client;
    ComServerParams params{client.hwnd(), nullptr};
    HWND h = CreateCommServerWindow(HostInstance(), &params);
    COMSERVER *pcs = FindComServer(h);
    struct {
        UINT msg;
        DWORD lastError;
        bool signals;
    } cases[] = {{CSM_TEXT_DONE, 0, true},   {CSM_DATA_DONE, 0, true},        {CSM_TIMEOUT, CSM_TIMEOUT, true},
                 {CSM_NO_TX_DATA, CSM_NO_TX_DATA, true}, {CSM_RX_OVERFLOW, CSM_RX_OVERFLOW, true},
                 {CSM_TX_DONE, 555, false}};
    SetComFlags(h, COMF_SYNC, 0);
    for (auto &c : cases) {
        pcs->dwLastError = 555;
        ResetEvent(pcs->hReplyEvent);
        NotifyClient(pcs, pcs->hWndClient, c.msg, 1, 2);
        EXPECT_EQ(pcs->dwLastError.load(), c.lastError) << c.msg;
        EXPECT_EQ(WaitForSingleObject(pcs->hReplyEvent, 0) == WAIT_OBJECT_0, c.signals) << c.msg;
    }
    Client::pump(50, [] { return false; });
    EXPECT_TRUE(client.notes().empty());
    SetComFlags(h, 0, 0);
    NotifyClient(pcs, pcs->hWndClient, CSM_TEXT_DONE, 7, 0);
    ASSERT_TRUE(client.waitFor(CSM_TEXT_DONE));
    EXPECT_EQ(client.notes()[0].wParam, 7u);
    DestroyWindow(h);
}

TEST(Notify, LineErrorsAreLoggedExceptALoneOverrun) {
    LogCapture log;
    ReportCommError(nullptr, 2);
    ReportCommError(nullptr, 3);
    ReportCommError(nullptr, 0);
    auto lines = log.lines();
    EXPECT_EQ(lines, (std::vector<std::string>{"CE 0003\n", "CE 0000\n"}));
}
