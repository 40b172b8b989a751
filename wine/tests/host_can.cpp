// The CAN exports under Wine: rkcom.dll with rkcan.dll on the virtual bus, against the native
// simulator's CAN clients 5 and 6 (wine/run.sh starts them on a free bus and names it in the
// prefix's registry).
#include "peer.h"

#include <rkcom.h>

#include <vector>

using wt::check;

namespace {

// Returns the window even when InitComm fails, so the caller must look at *status to know whether
// the port is open. The line settings are the same for both kinds of port; only wPort and
// wPhysComm differ.
HWND OpenPort(WORD type, WORD wPort, WORD *status)
{
    HWND h = CreateCommServerWindow(GetModuleHandleA(nullptr), nullptr);
    RkComSettings s;
    s.wPort = wPort;
    s.wBaudCode = 3;
    s.wDataBits = 1;
    s.wStopBits = 0;
    s.wParity = 2;
    s.wPhysComm = type;
    *status = InitComm(h, &s, 1);
    return h;
}

// Repeatable test bytes: the same seed gives the same data, and n = 0 gives an empty vector. The
// unsigned arithmetic wraps by design, and each byte is bits 16 to 23 of the state. With seed 0
// the state goes from 1 to 0x41C67EA6, so the first byte is 0xC6.
std::vector<unsigned char> Pattern(size_t n, unsigned seed)
{
    std::vector<unsigned char> v(n);
    unsigned x = seed * 2654435761u + 1;
    for (auto &b : v) {
        x = x * 1103515245u + 12345u;
        b = (unsigned char)(x >> 16);
    }
    return v;
}

// lp carries the address of the caller's vector, which fits a long only in a 32-bit Windows build.
// Ids are appended in the order reported, and main compares that order too.
int CALLBACK Collect(unsigned char id, long lp)
{
    reinterpret_cast<std::vector<int> *>(lp)->push_back(id);
    return 1;
}

// No thread priority has this value, so finding it afterwards means that Progress never ran.
int g_progressPrio = -100;
// Records the priority of the thread that calls it, at the moment of the call; the last call wins.
int CALLBACK Progress(unsigned short, unsigned short, long, long)
{
    g_progressPrio = GetThreadPriority(GetCurrentThread());
    return 1;
}

}  // namespace

int main()
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    check(RkIsCanAvailable() == 1, "RkIsCanAvailable: the virtual bus has a free slot");

    WORD st = 0;
    // This port is never given to InitComm. It serves as the counterexample in the checks of
    // GetPhysComm, RkMapCanId and RkCanPutBitRate.
    HWND serial = CreateCommServerWindow(GetModuleHandleA(nullptr), nullptr);
    HWND arb = OpenPort(RKPHYS_CANARB, 0, &st);
    check(st == 1, "arbiter opens: %u", st);
    HWND cli = OpenPort(RKPHYS_CAN, 0x0105, &st);
    check(st == 1, "client 5 opens: %u", st);
    check(GetPhysComm(arb) == 16 && GetPhysComm(cli) == 4 && GetPhysComm(serial) == 2, "GetPhysComm: %u %u %u",
          GetPhysComm(arb), GetPhysComm(cli), GetPhysComm(serial));

    // Sixteen bytes more than the largest transfer, so buf[sz] below is a valid guard byte even
    // for 100000.
    std::vector<unsigned char> buf(100016);
    std::vector<int> ids;
    check(RkCanDataGet(arb, 0x1000, 0, buf.data(), buf.size(), 2000, nullptr, 0) == -1, "arbiter: RkCanDataGet -1");
    check(RkCanGetClientId(arb) == 0, "arbiter: RkCanGetClientId 0");
    int n = RkCanEnumClientId(arb, Collect, (long)&ids);
    check(n == 2 && ids == std::vector<int>({5, 6}), "arbiter: RkCanEnumClientId finds 5 and 6 (%d)", n);
    ids.clear();
    check(RkCanEnumClientId(cli, Collect, (long)&ids) == 0 && ids.empty(), "client: RkCanEnumClientId 0");
    check(RkCanGetClientId(cli) == 5, "client: RkCanGetClientId 5 (%u)", RkCanGetClientId(cli));
    long r = RkCanDataGet(cli, 0x1000, 0, buf.data(), buf.size(), 2000, nullptr, 0);
    check(r == 4 && memcmp(buf.data(), "RKS1", 4) == 0, "client: object 1000.0 is RKS1 (%ld)", r);

    check(RkMapCanId(0x105) == cli, "RkMapCanId(0x105) is client 5");
    // The arbiter was opened with wPort 0, so a lookup by port number alone would find it here.
    check(RkMapCanId(0) == nullptr, "RkMapCanId(0): neither the serial port nor the arbiter");
    check(RkCanPutBitRate(cli, 0) == 0 && RkCanPutBitRate(cli, 500000) == 0 && RkCanPutBitRate(serial, 1) == 0,
          "RkCanPutBitRate answers 0");

    const size_t sizes[] = {0, 1, 7, 8, 4095, 100000};
    for (size_t sz : sizes) {
        // The seed follows the size, and so does the subindex: 4095 gives 255 and 100000 gives
        // 160. No two sizes share a subindex, so data left by another round cannot pass for this
        // one.
        auto data = Pattern(sz, unsigned(sz) + 1);
        long p = RkCanDataPut(cli, 0x2000, (unsigned char)(sz % 256), data.data(), sz, 3000);
        // Wipes the previous answer, so the comparison sees only new bytes and an untouched 0xEE
        // at buf[sz] shows that nothing was written just past the answer.
        std::fill(buf.begin(), buf.end(), 0xEE);
        long g = RkCanDataGet(cli, 0x2000, (unsigned char)(sz % 256), buf.data(), buf.size(), 3000, nullptr, 0);
        check(p == long(sz) && g == long(sz) && std::equal(data.begin(), data.end(), buf.begin()) && buf[sz] == 0xEE,
              "%u bytes put and got back exact (%ld, %ld)", unsigned(sz), p, g);
    }
    check(RkCanDataGet(cli, 0x2FFF, 0, buf.data(), buf.size(), 2000, nullptr, 0) == -4, "unknown object refused");

    check(RkCanTriggerTimeStamp(cli, 0x01020304, 0x0506) == 1 && RkCanTriggerTimeStamp(arb, 1, 1) == 0,
          "RkCanTriggerTimeStamp reaches the client only");
    unsigned char ts[8] = {};
    bool got = false;
    // The trigger may not have arrived when the first read is made, so the object is read up to
    // 100 times with 20 ms between tries. Six bytes are expected, low byte first: 0x01020304 gives
    // ts[0] = 4 and ts[3] = 1, and 0x0506 gives ts[4] = 6.
    for (int i = 0; i < 100 && !got; i++) {
        got = RkCanDataGet(cli, 0x1013, 0, ts, sizeof ts, 2000, nullptr, 0) == 6 && ts[0] == 4 && ts[3] == 1 && ts[4] == 6;
        if (!got) Sleep(20);
    }
    check(got, "the client got the time-stamp trigger");

    HANDLE self = GetCurrentThread();
    // A known starting priority, so that both the boost seen by Progress and the value restored
    // afterwards can be compared with constants.
    SetThreadPriority(self, THREAD_PRIORITY_NORMAL);
    auto big = Pattern(5000, 3);
    RkCanDataPut(cli, 0x2001, 0, big.data(), big.size(), 3000);
    r = RkCanDataGet(cli, 0x2001, 0, buf.data(), buf.size(), 3000, Progress, 0);
    // The test's registry sets "Prio" 2.
    check(r == 5000 && g_progressPrio == THREAD_PRIORITY_HIGHEST && GetThreadPriority(self) == THREAD_PRIORITY_NORMAL,
          "Get runs boosted (%d) and restores the priority (%d)", g_progressPrio, GetThreadPriority(self));

    // The lock must count its entries: this thread takes it twice, makes a request while holding
    // it, then leaves it as many times as it entered.
    check(RkEnterComSection(cli) == 1 && RkEnterComSection(cli) == 1, "client port lock entered twice");
    r = RkCanDataGet(cli, 0x2001, 0, buf.data(), buf.size(), 3000, nullptr, 0);
    check(r == 5000, "a request inside the held lock (%ld)", r);
    check(RkLeaveComSection(cli) == 1 && RkLeaveComSection(cli) == 1, "client port lock left twice");
    check(RkEnterComSection(arb) == 1 && RkLeaveComSection(arb) == 1, "arbiter port lock");

    check(ExitComm(cli) == 1 && ExitComm(cli) == 0, "ExitComm: the library's Exit");
    // The window still exists here but its bus is gone, which gives -7. Once the window is
    // destroyed, the same function answers 0 instead, as the last check shows.
    check(RkCanDataGet(cli, 0x1000, 0, buf.data(), buf.size(), 500, nullptr, 0) == -7, "no bus after ExitComm");
    ExitComm(arb);
    DestroyWindow(cli);
    DestroyWindow(arb);
    DestroyWindow(serial);
    check(RkCanGetClientId(cli) == 0 && RkCanDataGet(cli, 0, 0, nullptr, 0, 0, nullptr, 0) == 0, "destroyed port: 0");
    return wt::summary();
}
