// Serial lines on other machines: the comm device on a TCP connection (RFC 2217 telnet and a
// raw byte pipe) against a real ser2net, first as the platform's handle, then with the
// protocols of the library running over it.
#include <rksim/sim.hpp>

#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "support/framed.h"
#include "support/rktest.h"
#include "rkcomi.h"
#include "remote/ser2net.h"

using namespace rktest;

#define NEED_SERVER(s)                                  \
    do {                                                \
        if (!(s).ok()) GTEST_SKIP() << (s).why();       \
    } while (0)

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

HANDLE OpenLine(const std::string &name, bool overlapped = false) {
    return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
}

void SetReadTimeout(HANDLE h, DWORD ms) {
    COMMTIMEOUTS t{};
    t.ReadTotalTimeoutConstant = ms;
    t.WriteTotalTimeoutConstant = 5000;
    ASSERT_TRUE(SetCommTimeouts(h, &t));
}

// Every byte value, and the telnet escape byte in runs and at both ends.
std::vector<BYTE> EveryByte() {
    std::vector<BYTE> b{0xFF};
    for (int i = 0; i < 256; ++i) b.push_back((BYTE)i);
    for (int i = 255; i >= 0; --i) b.push_back((BYTE)i);
    b.insert(b.end(), {0xFF, 0xFF, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0xFF, 0xFD, 0xFF});
    return b;
}

// The instrument's end of the line, opened by the test.
class Peer {
public:
    explicit Peer(const std::string &path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
        EXPECT_GE(fd_, 0) << path;
    }
    ~Peer() {
        if (fd_ >= 0) close(fd_);
    }
    void write(const std::vector<BYTE> &b) const {
        size_t off = 0;
        while (off < b.size()) {
            ssize_t n = ::write(fd_, b.data() + off, b.size() - off);
            if (n > 0) off += (size_t)n;
            else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd p{fd_, POLLOUT, 0};
                poll(&p, 1, 100);
            } else {
                ADD_FAILURE() << "write to the peer failed: " << strerror(errno);
                return;
            }
        }
    }
    // Up to n bytes, what comes within ms.
    std::vector<BYTE> read(size_t n, int ms) const {
        std::vector<BYTE> out;
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (out.size() < n) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) break;
            BYTE buf[4096];
            ssize_t r = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
            if (r > 0) out.insert(out.end(), buf, buf + r);
        }
        return out;
    }

private:
    int fd_;
};

class RemoteLine : public ::testing::TestWithParam<bool> {
protected:
    bool telnet() const { return GetParam(); }
};

std::string KindName(const ::testing::TestParamInfo<bool> &i) { return i.param ? "Rfc2217" : "Raw"; }

}  // namespace

TEST_P(RemoteLine, EveryByteValueCrossesBothWays) {
    Ser2net s;
    NEED_SERVER(s);
    Peer peer(s.peer());
    HANDLE h = OpenLine(s.url(telnet()));
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    SetReadTimeout(h, 5000);
    std::vector<BYTE> data = EveryByte();
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, data.data(), (DWORD)data.size(), &n, nullptr));
    EXPECT_EQ(n, data.size());
    EXPECT_EQ(peer.read(data.size(), 5000), data);
    EXPECT_TRUE(peer.read(1, 200).empty());  // nothing doubled, nothing added

    peer.write(data);
    std::vector<BYTE> got(data.size() + 16);
    n = 0;
    ASSERT_TRUE(ReadFile(h, got.data(), (DWORD)data.size(), &n, nullptr));
    got.resize(n);
    EXPECT_EQ(got, data);
    // A big block, so that writes are cut short by the socket and go on later.
    std::vector<BYTE> big;
    for (int i = 0; i < 1000; ++i) big.insert(big.end(), data.begin(), data.end());
    std::thread reader([&] { EXPECT_TRUE(peer.read(big.size(), 20000) == big); });
    ASSERT_TRUE(WriteFile(h, big.data(), (DWORD)big.size(), &n, nullptr));
    EXPECT_EQ(n, big.size());
    reader.join();
    CloseHandle(h);
}

TEST_P(RemoteLine, AServerThatNeverSpeaks) {
    MuteServer mute;
    ASSERT_NE(mute.port(), 0);
    std::string name = std::string(telnet() ? "rfc2217" : "socket") + "://127.0.0.1:" + std::to_string(mute.port());
    auto t0 = Clock::now();
    HANDLE h = OpenLine(name);
    if (telnet()) {
        // No agreement to the com-port option: no line to have, told after a bounded wait.
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SEM_TIMEOUT);
        EXPECT_LT(SecondsSince(t0), 10.0);
        return;
    }
    // A byte pipe has nothing to agree on: it is a silent line, with its time-outs.
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    SetReadTimeout(h, 300);
    BYTE b[8];
    DWORD n = 99;
    EXPECT_TRUE(ReadFile(h, b, sizeof b, &n, nullptr));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(n, 1u);
    CloseHandle(h);
}

TEST_P(RemoteLine, ALostServerEndsPendingIoWithAnError) {
    Ser2net s;
    NEED_SERVER(s);
    HANDLE h = OpenLine(s.url(telnet()), true);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    COMMTIMEOUTS t{};  // reads wait for ever
    ASSERT_TRUE(SetCommTimeouts(h, &t));
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR | EV_TXEMPTY));
    OVERLAPPED rov{}, wov{};
    rov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    wov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    BYTE buf[16];
    DWORD n = 0, mask = 0;
    ASSERT_FALSE(ReadFile(h, buf, sizeof buf, &n, &rov));
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    ASSERT_FALSE(WaitCommEvent(h, &mask, &wov));
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    s.killServer();
    for (OVERLAPPED *ov : {&rov, &wov}) {
        ASSERT_EQ(WaitForSingleObject(ov->hEvent, 10000), WAIT_OBJECT_0);
        EXPECT_FALSE(GetOverlappedResult(h, ov, &n, FALSE));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    }
    // And so is everything after it, at once.
    OVERLAPPED ov{};
    ov.hEvent = rov.hEvent;
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, &ov));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_FALSE(ReadFile(h, buf, sizeof buf, &n, &ov));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    CloseHandle(rov.hEvent);
    CloseHandle(wov.hEvent);
    CloseHandle(h);
}

TEST_P(RemoteLine, AWriteToALostServerFails) {
    Ser2net s;
    NEED_SERVER(s);
    HANDLE h = OpenLine(s.url(telnet()));
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    SetReadTimeout(h, 200);
    s.killServer();
    // The first write may still go into the socket; the connection's end shows soon after.
    std::vector<BYTE> data(4096, 'w');
    bool failed = false;
    DWORD n = 0;
    for (int i = 0; i < 100 && !failed; ++i) {
        failed = !WriteFile(h, data.data(), (DWORD)data.size(), &n, nullptr);
        if (!failed) Sleep(20);
    }
    ASSERT_TRUE(failed);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    CloseHandle(h);
}

TEST_P(RemoteLine, ControlLinesPurgeAndModemStatusNeverWait) {
    Ser2net s;
    NEED_SERVER(s);
    Peer peer(s.peer());
    HANDLE h = OpenLine(s.url(telnet()));
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    auto t0 = Clock::now();
    // A pseudo-terminal has no control lines: ser2net answers none of these.
    for (DWORD f : {SETDTR, CLRDTR, SETRTS, CLRRTS, SETBREAK, CLRBREAK}) {
        BOOL ok = EscapeCommFunction(h, f);
        if (telnet()) EXPECT_TRUE(ok) << f;
        else EXPECT_FALSE(ok) << f;  // a byte pipe carries none, as a terminal without them
    }
    DWORD ms = 0xDEAD;
    EXPECT_EQ(GetCommModemStatus(h, &ms) != 0, telnet());
    if (telnet()) {
        EXPECT_EQ(ms & ~(DWORD)(MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON), 0u);
    }
    EXPECT_TRUE(PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR));
    DCB d{};
    d.DCBlength = sizeof d;
    ASSERT_TRUE(GetCommState(h, &d));
    d.BaudRate = 38400;
    EXPECT_TRUE(SetCommState(h, &d));
    EXPECT_LT(SecondsSince(t0), 10.0);
    // The line still carries data both ways.
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "ok\xff", 3, &n, nullptr));
    EXPECT_EQ(peer.read(3, 5000), std::vector<BYTE>({'o', 'k', 0xFF}));
    peer.write({'b', 0xFF, 'c'});
    SetReadTimeout(h, 5000);
    BYTE buf[3] = {};
    ASSERT_TRUE(ReadFile(h, buf, 3, &n, nullptr));
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(std::vector<BYTE>(buf, buf + 3), std::vector<BYTE>({'b', 0xFF, 'c'}));
    CloseHandle(h);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RemoteLine, ::testing::Bool(), KindName);

// What reaches the far line: its termios after SetCommState, through RFC 2217. A
// pseudo-terminal keeps only the rate and the stop bits (Linux makes every one CS8 without
// parity, whatever is asked), so those are what the test can see arrive.
TEST(RemoteLineSettings, SetCommStateReachesTheFarLine) {
    Ser2net s;
    NEED_SERVER(s);
    HANDLE h = OpenLine(s.rfc2217());
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    struct Case {
        DWORD baud;
        BYTE bits, parity, stop;
        speed_t speed;
    } cases[] = {
        {115200, 8, NOPARITY, ONESTOPBIT, B115200},
        {19200, 7, EVENPARITY, TWOSTOPBITS, B19200},
        {1200, 7, ODDPARITY, ONESTOPBIT, B1200},
        {57600, 6, NOPARITY, TWOSTOPBITS, B57600},
        {4800, 8, ODDPARITY, TWOSTOPBITS, B4800},
        {230400, 8, NOPARITY, ONESTOPBIT, B230400},
    };
    for (const Case &c : cases) {
        DCB d{};
        d.DCBlength = sizeof d;
        ASSERT_TRUE(GetCommState(h, &d));
        d.BaudRate = c.baud;
        d.ByteSize = c.bits;
        d.Parity = c.parity;
        d.StopBits = c.stop;
        ASSERT_TRUE(SetCommState(h, &d)) << c.baud << " " << GetLastError();
        termios t{};
        ASSERT_EQ(tcgetattr(s.line(), &t), 0);
        EXPECT_EQ(cfgetospeed(&t), c.speed) << c.baud;
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stop == TWOSTOPBITS) << c.baud;
        DCB back{};
        back.DCBlength = sizeof back;
        ASSERT_TRUE(GetCommState(h, &back));
        EXPECT_EQ(back.BaudRate, c.baud);
        EXPECT_EQ(back.ByteSize, c.bits);
        EXPECT_EQ(back.Parity, c.parity);
        EXPECT_EQ(back.StopBits, c.stop);
    }
    CloseHandle(h);
}

// A byte pipe carries no settings: the far line keeps the server's own.
TEST(RemoteLineSettings, ARawLineKeepsTheServersSettings) {
    Ser2net s;
    NEED_SERVER(s);
    Peer peer(s.peer());
    HANDLE h = OpenLine(s.raw());
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    // ser2net opens and sets up the line after it took the connection: a byte through it
    // tells that it has.
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "x", 1, &n, nullptr));
    ASSERT_EQ(peer.read(1, 5000), std::vector<BYTE>{'x'});
    DCB d{};
    d.DCBlength = sizeof d;
    ASSERT_TRUE(GetCommState(h, &d));
    d.BaudRate = 115200;
    d.StopBits = TWOSTOPBITS;
    ASSERT_TRUE(SetCommState(h, &d));
    termios t{};
    ASSERT_EQ(tcgetattr(s.line(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B9600);
    EXPECT_EQ(t.c_cflag & CSTOPB, 0u);
    // The handle tells what it was given.
    ASSERT_TRUE(GetCommState(h, &d));
    EXPECT_EQ(d.BaudRate, 115200u);
    CloseHandle(h);
}

TEST(RemoteLineNames, BadNamesAndRefusedConnections) {
    int closed = FreeLoopbackPort();
    struct Case {
        std::string name;
        DWORD error;
    } cases[] = {
        {"rfc2217://127.0.0.1", ERROR_BAD_PATHNAME},
        {"socket://127.0.0.1:", ERROR_BAD_PATHNAME},
        {"socket://:2000", ERROR_BAD_PATHNAME},
        {"socket://127.0.0.1:0", ERROR_BAD_PATHNAME},
        {"socket://127.0.0.1:65536", ERROR_BAD_PATHNAME},
        {"socket://127.0.0.1:20x0", ERROR_BAD_PATHNAME},
        {"rfc2217://[::1:2000", ERROR_BAD_PATHNAME},
        {"rfc2217://127.0.0.1:" + std::to_string(closed), ERROR_CONNECTION_REFUSED},
        {"SOCKET://127.0.0.1:" + std::to_string(closed), ERROR_CONNECTION_REFUSED},
    };
    for (const Case &c : cases) {
        SetLastError(0);
        EXPECT_EQ(OpenLine(c.name), INVALID_HANDLE_VALUE) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
}

// A COM port named for a line on another machine, by the registry and by RKCOM_PORTS.
TEST(RemoteLineNames, ComPortsNameRemoteLines) {
    for (bool byEnv : {false, true}) {
        // A server each: ser2net turns a connection away while the line's last one is closing.
        Ser2net s;
        NEED_SERVER(s);
        Peer peer(s.peer());
        RegFile reg(RegFile::ports({{12, byEnv ? "/dev/null" : s.rfc2217()}}));
        if (byEnv) setenv("RKCOM_PORTS", ("COM12=" + s.raw()).c_str(), 1);
        RkpRegistryReload();
        HANDLE h = OpenLine("COM12");
        if (byEnv) unsetenv("RKCOM_PORTS");
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << byEnv << " " << GetLastError();
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(h, "hi", 2, &n, nullptr));
        EXPECT_EQ(peer.read(2, 5000), std::vector<BYTE>({'h', 'i'})) << byEnv;
        CloseHandle(h);
    }
}

// ---- the library's protocols over the remote line ----------------------------------------

namespace {

// A port of the library on COM13, mapped to the remote line; the instrument (the simulator)
// plays on the far end. The port's window runs on its own thread.
struct RemoteLink {
    Ser2net &server;
    rksim::Simulator sim;
    RegFile reg;
    HWND h = nullptr;
    HANDLE thread = nullptr;
    RemoteLink(Ser2net &s, bool telnet, rksim::Config cfg, WORD logMode)
        : server(s), sim(cfg), reg(RegFile::ports({{13, s.url(telnet)}})) {
        sim.open_device(s.peer());
        sim.start();
        EXPECT_EQ(RkCreateComWnd(&h, &thread), 1);
        RkComSettings set = Settings(12);
        EXPECT_EQ(SendMessageA(h, CSM_INITCOMM, 1, reinterpret_cast<LPARAM>(&set)), 0);
        SetLogComm(h, logMode, 0);
    }
    ~RemoteLink() {
        SendMessageA(h, WM_CLOSE, 0, 0);
        WaitForSingleObject(thread, 10000);
        CloseHandle(thread);
        sim.stop();
    }
    LONG request(const rksim::Bytes &req, rksim::Bytes &answer, DWORD timeOut = 5000, RKBLOCKPROC cb = nullptr,
                 DWORD_PTR user = 0) {
        return RkSimpleDataGet2(h, 0, req.data(), (DWORD)req.size(), answer.data(), (DWORD)answer.size(), timeOut,
                                cb, user);
    }
};

class RemoteProtocols : public RemoteLine {};

}  // namespace

TEST_P(RemoteProtocols, FramedRequestsCarryEveryByteValue) {
    Ser2net s;
    NEED_SERVER(s);
    RemoteLink l(s, telnet(), FramedSim(rksim::answers::echo()), 1);
    std::vector<BYTE> every = EveryByte();
    for (size_t size : {(size_t)1, (size_t)120, (size_t)256, every.size()}) {
        rksim::Bytes req(every.begin(), every.begin() + (ptrdiff_t)size);
        rksim::Bytes answer(size + 16, 0xEE);
        LONG r = l.request(req, answer);
        ASSERT_EQ(r, (LONG)size);
        EXPECT_EQ(rksim::Bytes(answer.begin(), answer.begin() + r), req) << size;
        EXPECT_EQ(l.sim.last_request(), req) << size;
    }
}

TEST_P(RemoteProtocols, BlockTransferOfALargeAnswer) {
    Ser2net s;
    NEED_SERVER(s);
    const size_t size = 8000;
    RemoteLink l(s, telnet(), FramedSim(rksim::answers::seeded(size)), 1);
    struct Count {
        std::atomic<int> calls{0};
        std::atomic<int> blocks{0};
        static BOOL CALLBACK cb(WORD, WORD blocks, DWORD, DWORD_PTR data) {
            auto *c = reinterpret_cast<Count *>(data);
            ++c->calls;
            c->blocks = blocks;
            return TRUE;
        }
    } count;
    rksim::Bytes req = Pattern(300, 7);
    rksim::Bytes answer(size + 16);
    LONG r = l.request(req, answer, 30000, &Count::cb, reinterpret_cast<DWORD_PTR>(&count));
    ASSERT_EQ(r, (LONG)size);
    EXPECT_EQ(rksim::Bytes(answer.begin(), answer.begin() + r), rksim::seeded_bytes(req, size));
    EXPECT_EQ(count.blocks.load(), (int)((size + 119) / 120));
    EXPECT_EQ(count.calls.load(), count.blocks.load() - 1);  // every block but the last, which ends it
}

TEST_P(RemoteProtocols, TextAnswersCarryEveryByteButTheTerminator) {
    Ser2net s;
    NEED_SERVER(s);
    rksim::Config cfg;
    cfg.personality = rksim::Personality::Text;
    cfg.text.generator = [](const std::string &cmd) -> std::optional<std::string> { return "=" + cmd; };
    RemoteLink l(s, telnet(), cfg, 0);
    SetPollTimeOut(l.h, 5000);
    // Two halves: a polled answer holds up to 255 bytes.
    for (int half = 0; half < 2; ++half) {
        std::string cmd;
        for (int b = half * 128; b < half * 128 + 128; ++b)
            if (b != '\r') cmd += (char)b;
        std::string msg = cmd + "\r";
        ASSERT_EQ(RKLogTransmitFn(l.h, reinterpret_cast<const BYTE *>(msg.data()), (WORD)msg.size()), 1);
        BYTE dest[300] = {};
        WORD n = PollCommExt(l.h, '\r', dest);
        std::string want = "=" + cmd + "\r";
        ASSERT_EQ(n, want.size()) << half;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(dest), n), want) << half;
    }
}

TEST_P(RemoteProtocols, ARequestWhoseServerIsKilledFails) {
    Ser2net s;
    NEED_SERVER(s);
    rksim::Config cfg = FramedSim(rksim::answers::seeded(100));
    cfg.framed.answer_delay_ms = 1500;
    RemoteLink l(s, telnet(), cfg, 1);
    rksim::Bytes answer(200, 0xEE);
    ASSERT_EQ(l.request({1, 2, 3}, answer), 100);  // the line works
    std::thread killer([&] {
        Sleep(400);
        s.killServer();
    });
    auto t0 = Clock::now();
    LONG r = l.request({4, 5, 6}, answer, 8000);
    double took = SecondsSince(t0);
    killer.join();
    EXPECT_EQ(r, -1);
    EXPECT_LT(took, 8.0 + 5.0);
    // The port stays without its line: later requests fail too, none hangs.
    EXPECT_EQ(l.request({7}, answer, 1000), -1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RemoteProtocols, ::testing::Bool(), KindName);

// A file sent with YMODEM to lrzsz's rx, which sits behind ser2net.
TEST(RemoteFile, SendsAFileToRxBehindSer2net) {
    if (FindProgram("rx").empty()) GTEST_SKIP() << "lrzsz (rx) is not installed";
    // rx writes into its working folder (the fixture's); a socket pair between socat and rx
    // keeps its last acknowledgement from being flushed away with the terminal.
    Ser2net s("EXEC:rx -c -b --delay-startup 1 recv.bin");
    NEED_SERVER(s);
    const size_t size = 30000;
    std::vector<BYTE> data = Pattern(size, 11);
    std::string src = s.dir().write("send.bin", std::string(data.begin(), data.end()));
    RegFile reg(RegFile::ports({{14, s.rfc2217()}}));
    HWND h = nullptr;
    HANDLE t = nullptr;
    ASSERT_EQ(RkCreateComWnd(&h, &t), 1);
    RkComSettings set = Settings(13);
    ASSERT_EQ(SendMessageA(h, CSM_INITCOMM, 1, reinterpret_cast<LPARAM>(&set)), 0);
    LONG result = 12345;
    EXPECT_EQ(RkRS_TXFile_YMODEM(h, src.c_str(), &result), 1);
    EXPECT_EQ(result, 0);
    SendMessageA(h, WM_CLOSE, 0, 0);
    WaitForSingleObject(t, 10000);
    CloseHandle(t);
    std::vector<BYTE> expect = data;
    if (size % 1024) expect.resize(size - size % 1024 + (size % 1024 < 128 ? 128 : 1024), 0x1A);
    std::ifstream f(s.dir().file("recv.bin"), std::ios::binary);
    std::vector<BYTE> got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got.size(), expect.size());
    EXPECT_TRUE(got == expect);
}

// ---- what no pseudo-terminal can show: a com-port server of the test's own ----------------

namespace {

// Agrees to the com-port option, answers each command with its value (unless mute), records
// what came, and sends what the test hands it.
class ComPortServer {
public:
    // slowReader: reads little at a time through a small receive buffer, so that the client's
    // sends are cut short at every place.
    explicit ComPortServer(bool answers = true, bool slowReader = false) : answers_(answers), slow_(slowReader) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (slow_) {
            int small = 4096;
            setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(listen_, 4) == 0 &&
            getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ComPortServer() {
        stop_ = true;
        thread_.join();
        if (conn_ >= 0) close(conn_);
        close(listen_);
    }
    std::string name() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
    void send(const std::vector<BYTE> &b) {
        std::lock_guard<std::mutex> lk(mu_);
        out_.insert(out_.end(), b.begin(), b.end());
    }
    static std::vector<BYTE> sub(BYTE cmd, std::vector<BYTE> value) {
        std::vector<BYTE> s{0xFF, 0xFA, 44, cmd};
        for (BYTE b : value) {
            s.push_back(b);
            if (b == 0xFF) s.push_back(0xFF);
        }
        s.insert(s.end(), {0xFF, 0xF0});
        return s;
    }
    // The com-port commands that came (command, value bytes), and the data bytes.
    std::vector<std::pair<BYTE, std::vector<BYTE>>> commands() {
        std::lock_guard<std::mutex> lk(mu_);
        return commands_;
    }
    std::vector<BYTE> data() {
        std::lock_guard<std::mutex> lk(mu_);
        return data_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{conn_ >= 0 ? conn_ : listen_, POLLIN, 0};
            int r = poll(&p, 1, 20);
            if (conn_ < 0) {
                if (r > 0) {
                    conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                    const BYTE hello[] = {0xFF, 0xFD, 44, 0xFF, 0xFB, 0, 0xFF, 0xFD, 0};
                    if (conn_ >= 0) (void)!::write(conn_, hello, sizeof hello);
                }
                continue;
            }
            if (r > 0) {
                BYTE buf[4096];
                ssize_t n = read(conn_, buf, sizeof buf);
                if (slow_ && ++reads_ % 32 == 0) usleep(30000);
                if (n <= 0) {
                    close(conn_);
                    conn_ = -1;
                    continue;
                }
                for (ssize_t i = 0; i < n; ++i) take(buf[i]);
            }
            std::vector<BYTE> out;
            {
                std::lock_guard<std::mutex> lk(mu_);
                out.swap(out_);
            }
            if (!out.empty()) (void)!::write(conn_, out.data(), out.size());
        }
    }
    void take(BYTE b) {
        switch (st_) {
        case 0:
            if (b == 0xFF) st_ = 1;
            else data(b);
            break;
        case 1:
            if (b == 0xFF) data(0xFF), st_ = 0;
            else if (b == 0xFA) sub_.clear(), st_ = 3;
            else if (b >= 0xFB) st_ = 2;
            else st_ = 0;
            break;
        case 2: st_ = 0; break;  // the option of WILL, WONT, DO, DONT
        case 3:
            if (b == 0xFF) st_ = 4;
            else sub_.push_back(b);
            break;
        case 4:
            if (b == 0xF0) {
                command();
                st_ = 0;
            } else {
                sub_.push_back(b);  // a doubled 0xFF
                st_ = 3;
            }
            break;
        }
    }
    void data(BYTE b) {
        std::lock_guard<std::mutex> lk(mu_);
        data_.push_back(b);
    }
    void command() {
        if (sub_.size() < 2 || sub_[0] != 44) return;
        std::vector<BYTE> value(sub_.begin() + 2, sub_.end());
        std::lock_guard<std::mutex> lk(mu_);
        commands_.emplace_back(sub_[1], value);
        if (answers_) {
            std::vector<BYTE> a = sub((BYTE)(sub_[1] + 100), value);
            out_.insert(out_.end(), a.begin(), a.end());
        }
    }

    bool answers_, slow_;
    long reads_ = 0;
    int listen_ = -1, conn_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<BYTE> out_, data_, sub_;
    std::vector<std::pair<BYTE, std::vector<BYTE>>> commands_;
    int st_ = 0;
};

}  // namespace

TEST(RemoteLineCommands, SettingsGoOutAsComPortCommands) {
    ComPortServer server;
    HANDLE h = OpenLine(server.name());
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DCB d{};
    d.DCBlength = sizeof d;
    ASSERT_TRUE(GetCommState(h, &d));
    d.BaudRate = 19200;
    d.ByteSize = 7;
    d.Parity = EVENPARITY;
    d.StopBits = TWOSTOPBITS;
    d.fOutX = d.fInX = 1;
    d.fDtrControl = DTR_CONTROL_DISABLE;
    d.fRtsControl = RTS_CONTROL_ENABLE;
    ASSERT_TRUE(SetCommState(h, &d)) << GetLastError();
    auto has = [&](BYTE cmd, std::vector<BYTE> value) {
        for (auto &c : server.commands())
            if (c.first == cmd && c.second == value) return true;
        return false;
    };
    EXPECT_TRUE(has(1, {0, 0, 0x4B, 0x00}));  // 19200
    EXPECT_TRUE(has(2, {7}));
    EXPECT_TRUE(has(3, {3}));   // even
    EXPECT_TRUE(has(4, {2}));   // two stop bits
    EXPECT_TRUE(has(5, {2}));   // XON/XOFF flow control
    EXPECT_TRUE(has(5, {9}));   // DTR off
    EXPECT_TRUE(has(5, {11}));  // RTS on
    struct Case {
        DWORD func;
        BYTE value;
    } escapes[] = {{SETDTR, 8}, {CLRDTR, 9}, {SETRTS, 11}, {CLRRTS, 12}, {SETBREAK, 5}, {CLRBREAK, 6}};
    for (const Case &c : escapes) {
        EXPECT_TRUE(EscapeCommFunction(h, c.func)) << c.func;
    }
    EXPECT_TRUE(PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR));
    // Data after the commands: it is the last to come, so everything before it is in.
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "\xff.", 2, &n, nullptr));
    for (int i = 0; i < 500 && server.data().size() < 2; ++i) Sleep(10);
    EXPECT_EQ(server.data(), std::vector<BYTE>({0xFF, '.'}));
    for (const Case &c : escapes) EXPECT_TRUE(has(5, {c.value})) << c.func;
    EXPECT_TRUE(has(12, {3}));  // purge both ways
    CloseHandle(h);
}

TEST(RemoteLineCommands, AServerThatAnswersNothingStillGetsItsSettings) {
    ComPortServer server(false);
    HANDLE h = OpenLine(server.name());
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DCB d{};
    d.DCBlength = sizeof d;
    ASSERT_TRUE(GetCommState(h, &d));
    d.BaudRate = 57600;
    auto t0 = Clock::now();
    EXPECT_TRUE(SetCommState(h, &d)) << GetLastError();
    EXPECT_LT(SecondsSince(t0), 10.0);  // a bounded wait for the answers, then on
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "z", 1, &n, nullptr));
    for (int i = 0; i < 500 && server.data().empty(); ++i) Sleep(10);
    bool rate = false;
    for (auto &c : server.commands()) rate |= c.first == 1 && c.second == std::vector<BYTE>({0, 0, 0xE1, 0x00});
    EXPECT_TRUE(rate);
    CloseHandle(h);
}

TEST(RemoteLineCommands, ModemAndLineStateNotificationsAreTold) {
    ComPortServer server;
    HANDLE h = OpenLine(server.name(), true);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_TRUE(SetCommMask(h, EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_ERR | EV_BREAK));
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    struct Case {
        std::vector<BYTE> note;
        DWORD events, status, errors;
    } cases[] = {
        // NOTIFY-MODEMSTATE: CTS and DSR come on (with their change bits).
        {ComPortServer::sub(107, {0x33}), EV_CTS | EV_DSR, MS_CTS_ON | MS_DSR_ON, 0},
        // Carrier on, CTS off; the value 0xFF-free, the change bits tell.
        {ComPortServer::sub(107, {0xA9}), EV_CTS | EV_RLSD, MS_DSR_ON | MS_RLSD_ON, 0},
        // Every line up, every change bit: the doubled 0xFF in the value.
        {ComPortServer::sub(107, {0xFF}), EV_CTS | EV_DSR | EV_RING | EV_RLSD,
         MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON, 0},
        // NOTIFY-LINESTATE: a parity error, then a break.
        {ComPortServer::sub(106, {0x04}), EV_ERR, MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON, CE_RXPARITY},
        {ComPortServer::sub(106, {0x10}), EV_BREAK, MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON, CE_BREAK},
    };
    for (const Case &c : cases) {
        DWORD mask = 0, n = 0;
        BOOL now = WaitCommEvent(h, &mask, &ov);
        if (!now) {
            ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
            server.send(c.note);
            ASSERT_EQ(WaitForSingleObject(ov.hEvent, 5000), WAIT_OBJECT_0) << c.events;
            ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, FALSE));
        }
        EXPECT_EQ(mask, c.events);
        DWORD status = 0;
        ASSERT_TRUE(GetCommModemStatus(h, &status));
        EXPECT_EQ(status, c.status) << c.events;
        DWORD errors = 0;
        COMSTAT st{};
        ASSERT_TRUE(ClearCommError(h, &errors, &st));
        EXPECT_EQ(errors, c.errors) << c.events;
    }
    CloseHandle(ov.hEvent);
    CloseHandle(h);
}

// Sends cut short between the two halves of a doubled 0xFF, with the server's option requests
// arriving meanwhile: the replies must not come between the halves, nothing is lost or added.
TEST(RemoteLineCommands, DoubledBytesStayTogetherWhenSendsAreCutShort) {
    ComPortServer server(true, true);
    HANDLE h = OpenLine(server.name());
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    std::vector<BYTE> data(4000000, 0xFF);
    for (size_t i = 0; i < data.size(); i += 7) data[i] = (BYTE)(i / 7);  // some other bytes too
    std::atomic<bool> done{false};
    std::thread asker([&] {
        // Options we do not know, each refused once by a reply of ours.
        for (int opt = 100; opt < 200 && !done; ++opt) {
            server.send({0xFF, 0xFD, (BYTE)opt});
            Sleep(3);
        }
    });
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(h, data.data(), (DWORD)data.size(), &n, nullptr));
    EXPECT_EQ(n, data.size());
    done = true;
    asker.join();
    for (int i = 0; i < 1000 && server.data().size() < data.size(); ++i) Sleep(10);
    std::vector<BYTE> got = server.data();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    CloseHandle(h);
}
