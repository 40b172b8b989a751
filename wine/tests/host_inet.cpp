// The HTTP transport under Wine, through Wine's own WinInet: exchanges with the simulator's
// HTTP instrument (rksim --http) on port 80 of a loopback address. wine/run.sh starts it and
// names its address in RK_HTTP_SIM; without it only the calls that need no instrument run.
#include "peer.h"

#include <rkcom.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using wt::check;

namespace {

// The simulator's /size/N pattern (sim/http.cpp).
BYTE PatternByte(size_t i) { return static_cast<BYTE>((i * 7 + (i >> 8) * 13 + 1) & 0xFF); }

std::string Req(const std::string &object, const std::string &body) { return object + std::string(1, '\0') + body; }

LONG Get(HWND h, const std::string &request, BYTE *answer, DWORD cap, DWORD timeOut = 5000)
{
    return RkSimpleDataGet2(h, 0, reinterpret_cast<const BYTE *>(request.data()), static_cast<DWORD>(request.size()),
                            answer, cap, timeOut, nullptr, 0);
}

std::wstring Wide(const std::string &s) { return std::wstring(s.begin(), s.end()); }

void Exchanges(const std::string &addr)
{
    HWND h = CreateCommServerWindow(GetModuleHandleA(nullptr), nullptr);
    check(h != nullptr, "port created");
    WORD st = VeskInitCom(h, 0, Wide(addr).c_str());
    check(st == 0, "VeskInitCom(\"%s\") opens the HTTP transport: %u", addr.c_str(), st);
    check(GetPhysComm(h) == RKPHYS_INET, "GetPhysComm answers 64: %u", GetPhysComm(h));

    BYTE answer[64];
    std::memset(answer, 0xEE, sizeof answer);
    LONG n = Get(h, Req("/measure", "MEAS?"), answer, sizeof answer);
    check(n == 13 && std::memcmp(answer, "+1.2345E+00\r\n", 13) == 0 && answer[13] == 0xEE,
          "a request's answer is the body: %ld bytes", n);

    std::string body("\x00\x01\r\n\xff", 5);
    n = Get(h, Req("/echo", body), answer, sizeof answer);
    check(n == 5 && std::memcmp(answer, body.data(), 5) == 0, "a binary body goes and comes back whole: %ld", n);

    n = Get(h, Req("/nothing", "x"), answer, sizeof answer);
    check(n == -1, "status 404 with a body fails: %ld", n);

    n = Get(h, Req("/measure", "x"), answer, 12);
    check(n == -1, "an answer one byte longer than the buffer fails: %ld", n);

    const size_t big = 3u << 20;
    std::vector<BYTE> buf((4u << 20) + 16, 0xEE);
    n = Get(h, Req("/size/" + std::to_string(big), "go"), buf.data(), 4u << 20, 10000);
    bool same = n == static_cast<LONG>(big);
    for (size_t i = 0; same && i < big; ++i) same = buf[i] == PatternByte(i);
    for (size_t i = 4u << 20; same && i < buf.size(); ++i) same = buf[i] == 0xEE;
    check(same, "a 3 MiB answer arrives whole into a 4 MiB buffer: %ld", n);

    // The object name cannot add a header or end the request line.
    n = Get(h, Req("/echo\r\nX-Evil: 1", "e"), answer, sizeof answer);
    check(n == -1, "an object name with CR LF is sent encoded (unknown object, 404): %ld", n);

    BYTE data[2000];
    for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<BYTE>(i);
    int put = RkDataPut(h, "/upload", 0, data, sizeof data, 10000);
    check(put == static_cast<int>(sizeof data), "RkDataPut answers the data length on 200: %d", put);
    put = RkDataPut(h, "/elsewhere", 0, data, sizeof data, 10000);
    check(put == -1, "RkDataPut fails on another status: %d", put);

    check(ExitComm(h) == 0, "ExitComm answers 0");
    DestroyWindow(h);
}

// Nobody listens there: every send is refused, three times, each followed by its pause.
// (Wine's WinInet reports a connection reset after the request went out as a sent request
// with status 0, not as a failed send, so a refused connection is what shows the retries.)
void Retries(const std::string &addr)
{
    HWND h = CreateCommServerWindow(GetModuleHandleA(nullptr), nullptr);
    check(VeskInitCom(h, 0, Wide(addr).c_str()) == 0, "VeskInitCom(\"%s\")", addr.c_str());
    BYTE answer[64];
    DWORD t0 = GetTickCount();
    LONG n = Get(h, Req("/measure", "MEAS?"), answer, sizeof answer);
    DWORD spent = GetTickCount() - t0;
    check(n == -1, "a refused instrument fails: %ld", n);
    check(spent >= 1200, "after three attempts and their 400 ms pauses: %lu ms", static_cast<unsigned long>(spent));
    DestroyWindow(h);
}

}  // namespace

int main()
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    BYTE a[4] = {9, 9, 9, 9};
    check(TResolveIp("", a) == 0 && a[0] == 9, "TResolveIp of an empty text: 0, address untouched");
    check(TResolveIp(",,,", a) == 0 && a[0] == 9, "TResolveIp of commas only: 0");
    check(TResolveIp("10.1.2.3,localhost", a) == 1 && a[0] == 10 && a[1] == 1 && a[2] == 2 && a[3] == 3,
          "TResolveIp takes the first name: %u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    check(TResolveIp("localhost", a) == 1 && a[0] == 127, "TResolveIp resolves a host name: %u.%u.%u.%u", a[0], a[1],
          a[2], a[3]);
    check(TPing() == 1, "TPing answers 1");
    check(RkDataPut(reinterpret_cast<HWND>(0x1234), "/upload", 0, a, 4, 100) == 0, "RkDataPut without a port: 0");

    HWND serial = CreateCommServerWindow(GetModuleHandleA(nullptr), nullptr);
    check(RkDataPut(serial, "/upload", 0, a, 4, 100) == -1, "RkDataPut on a serial port: -1");
    WORD st = VeskInitCom(serial, 0, L"no-such-instrument.invalid");
    check(st == 0xFFFF && GetPhysComm(serial) == 2, "an unresolved name leaves the port as it was: %u", st);
    RkComSettings s;
    s.wPort = 0x10A;
    s.wBaudCode = 1;
    s.wDataBits = 2;
    s.wStopBits = 3;
    s.wPhysComm = RKPHYS_INET;
    check(InitComm(serial, &s, 0) == 0, "InitComm of type 64 answers 0 without a peer");
    DestroyWindow(serial);

    const char *sim = std::getenv("RK_HTTP_SIM");
    if (sim && *sim) {
        Exchanges(sim);
        Retries("127.13.2.254");
    } else {
        std::printf("skipped: no HTTP instrument (RK_HTTP_SIM unset: port 80 could not be bound)\n");
    }
    return wt::summary();
}
