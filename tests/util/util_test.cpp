// Serial settings strings, message-pumping waits and the file sender.
#include <boost/crc.hpp>
#include <rksim/sim.hpp>
#include <sys/stat.h>

#include <fstream>
#include <random>

#include "support/rktest.h"
#include "rkcomi.h"
#include "server/server.h"
#include "util/xmodem_crc.h"

using namespace rktest;

TEST(Settings, TranslateComSettingsTable) {
    struct {
        const char *text;
        int result;
        WORD baud, data, stop, parity;
    } cases[] = {
        {"19200,E,7,1", 1, 5, 0, 0, 0},   {"115200,N,8,2", 1, 8, 1, 1, 2}, {"38400,O,8,1.5", 1, 6, 1, 2, 1},
        {"14400,N,8,1", 1, 77, 1, 0, 2},  {"4800,M,6,1", 1, 2, 1, 0, 2},   {"600,S,5,1", 1, 4, 1, 0, 2},
        {"COM2:9600,N,8,1", 1, 3, 1, 0, 2}, {"baud=57600 parity=e data=7 stop=2", 1, 7, 0, 1, 0},
        {"junk", 0, 77, 77, 77, 77},     {"9600,X,8,1", 0, 77, 77, 77, 77}, {"", 0, 77, 77, 77, 77},
        {"9600,N,9,1", 0, 77, 77, 77, 77},
    };
    for (auto &c : cases) {
        RkComSettings s;
        s.wPort = 3;
        s.wBaudCode = s.wDataBits = s.wStopBits = s.wParity = 77;
        s.wPhysComm = 64;
        EXPECT_EQ(TranslateComSettings(c.text, &s.wPort), c.result) << c.text;
        EXPECT_EQ(s.wBaudCode, c.baud) << c.text;
        EXPECT_EQ(s.wDataBits, c.data) << c.text;
        EXPECT_EQ(s.wStopBits, c.stop) << c.text;
        EXPECT_EQ(s.wParity, c.parity) << c.text;
        EXPECT_EQ(s.wPort, 3);
        EXPECT_EQ(s.wPhysComm, 64);
        EXPECT_EQ(s.dwSize, 16u);
    }
    EXPECT_EQ(TranslateComSettings(nullptr, nullptr), 0);
    EXPECT_EQ(GetDefComId(), 0);
}

namespace {
struct Windows {
    Client second, third;
    HWND port = nullptr;
    Windows() { port = CreateCommServerWindow(nullptr, nullptr); }
    ~Windows() { DestroyWindow(port); }
};
}  // namespace

TEST(Waits, PumpUntilMessage) {
    LogCapture log;
    Windows w;
    const UINT M = WM_USER + 200;
    // Posted before the call: ends the wait on the first pass.
    PostMessageA(w.second.hwnd(), M, 0, 0);
    auto t0 = GetTickCount();
    EXPECT_EQ(WaitPelmiraMessageTimed(w.port, w.second.hwnd(), M, 3000), 1);
    EXPECT_LT(GetTickCount() - t0, 1000u);
    // A message for a third window neither ends the wait nor leaves the queue.
    PostMessageA(w.third.hwnd(), M, 0, 0);
    t0 = GetTickCount();
    EXPECT_EQ(WaitPelmiraMessageTimed(w.port, w.second.hwnd(), M, 300), 0);
    EXPECT_GE(GetTickCount() - t0, 290u);
    MSG m;
    EXPECT_TRUE(PeekMessageA(&m, w.third.hwnd(), M, M, PM_REMOVE));
    EXPECT_TRUE(log.has("Flush\n"));
    EXPECT_TRUE(log.has("---TO---\n"));
    // Time-out 0: at once, with the flush.
    EXPECT_EQ(WaitPelmiraMessageTimed(w.port, w.second.hwnd(), M, 0), 0);
    // Posted from another thread while waiting.
    std::thread poster([&] {
        Sleep(100);
        PostMessageA(w.port, M, 0, 0);
    });
    EXPECT_EQ(WaitPelmiraMessageTimed(w.port, w.second.hwnd(), M, 3000), 1);
    poster.join();
}

TEST(Waits, WaitWithMessageLoop) {
    HANDLE manual = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    EXPECT_EQ(WaitWithMessageLoop(manual, 1000), WAIT_OBJECT_0);
    HANDLE none = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(WaitWithMessageLoop(none, 0), (DWORD)WAIT_TIMEOUT);
    auto t0 = GetTickCount();
    EXPECT_EQ(WaitWithMessageLoop(none, 200), (DWORD)WAIT_TIMEOUT);
    EXPECT_GE(GetTickCount() - t0, 190u);
    // An auto-reset event set while messages are being dispatched.
    struct Setter {
        static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
            if (msg == WM_USER + 1) SetEvent(reinterpret_cast<HANDLE>(l));
            return DefWindowProcA(h, msg, w, l);
        }
    };
    WNDCLASSA wc{};
    wc.lpfnWndProc = Setter::proc;
    wc.lpszClassName = "RkTestSetter";
    RegisterClassA(&wc);
    HWND h = CreateWindowExA(0, "RkTestSetter", "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    PostMessageA(h, WM_USER + 1, 0, reinterpret_cast<LPARAM>(none));
    EXPECT_EQ(WaitWithMessageLoop(none, 2000), WAIT_OBJECT_0);
    DestroyWindow(h);
    // A handle whose wait fails ends too, also without a limit.
    HANDLE bogus = reinterpret_cast<HANDLE>(0x5555);
    EXPECT_EQ(WaitWithMessageLoop(bogus, 100), WAIT_FAILED);
    EXPECT_EQ(WaitWithMessageLoop(bogus, INFINITE), WAIT_FAILED);
    EXPECT_EQ(Delay(0), 1u);
    t0 = GetTickCount();
    EXPECT_EQ(Delay(50), 1u);
    EXPECT_GE(GetTickCount() - t0, 45u);
    CloseHandle(manual);
    CloseHandle(none);
}

TEST(FileSender, Crc16) {
    WORD c = 0;
    for (char ch : std::string("123456789")) c = Crc16Update(c, (BYTE)ch);
    EXPECT_EQ(c, 0x31C3);
    c = 0;
    for (char ch : std::string("abc")) c = Crc16Update(c, (BYTE)ch);
    EXPECT_EQ(c, 0x9DD6);
    // Against the simulator's own table-free CRC-16/XMODEM on random data.
    std::mt19937 g(3);
    std::vector<BYTE> data(1000);
    for (auto &b : data) b = (BYTE)g();
    c = 0;
    for (BYTE b : data) c = Crc16Update(c, b);
    EXPECT_EQ(c, rksim::crc16_xmodem(data.data(), data.size()));
    // CRC-16/XMODEM spelled out: Boost's own crc_xmodem_type is the reflected variant.
    boost::crc_optimal<16, 0x1021, 0, 0, false, false> independent;
    independent.process_bytes(data.data(), data.size());
    EXPECT_EQ(c, independent.checksum());
}

namespace {
std::string TempFile(const std::vector<BYTE> &data) {
    char tmpl[] = "/tmp/rkcom-file-XXXXXX";
    int fd = mkstemp(tmpl);
    if (!data.empty()) {
        EXPECT_EQ(::write(fd, data.data(), data.size()), (ssize_t)data.size());
    }
    close(fd);
    return tmpl;
}

std::vector<BYTE> Random(size_t n, unsigned seed) {
    std::vector<BYTE> v(n);
    std::mt19937 g(seed);
    for (auto &b : v) b = (BYTE)g();
    return v;
}

std::vector<BYTE> Filled(std::vector<BYTE> v) {
    size_t rest = v.size() % 1024;
    if (rest == 0) return v;
    size_t block = rest < 128 ? 128 : 1024;  // exactly 128 bytes still go in a 1024-byte block
    v.resize(v.size() - rest + block, 0x1A);
    return v;
}

struct XmLink {
    rksim::Simulator sim;
    RegFile reg;
    HWND h = nullptr;
    HANDLE thread = nullptr;
    XmLink(rksim::Config cfg, const std::string &extra = "")
        : sim(cfg), reg((sim.open_pty(), RegFile::ports({{8, sim.slave_path()}}) + extra)) {
        sim.start();
        RkCreateComWnd(&h, &thread);
        RkComSettings s = Settings(7);
        EXPECT_EQ(SendMessageA(h, CSM_INITCOMM, 1, reinterpret_cast<LPARAM>(&s)), 0);
    }
    ~XmLink() {
        SendMessageA(h, WM_CLOSE, 0, 0);
        WaitForSingleObject(thread, 5000);
        CloseHandle(thread);
        sim.stop();
    }
};

rksim::Config Xm() {
    rksim::Config cfg;
    cfg.personality = rksim::Personality::Xmodem;
    cfg.xmodem.c_interval_ms = 200;
    cfg.xmodem.restart = false;
    return cfg;
}
}  // namespace

TEST(FileSender, AgainstTheSimulatedReceiver) {
    struct Case {
        const char *name;
        size_t size;
        std::function<void(rksim::Config &)> fault;
        LONG result;
    } cases[] = {
        {"empty", 0, nullptr, 0},
        {"1100 bytes", 1100, nullptr, 0},
        {"block 256 and beyond", 300000, nullptr, 0},
        {"NAK answered by a repeat", 5000, [](rksim::Config &c) { c.xmodem.nak_block = 2; c.xmodem.nak_times = 1; }, 0},
        {"first EOT refused", 2000, [](rksim::Config &c) { c.xmodem.nak_first_eot = true; }, 0},
        {"four failed attempts", 5000, [](rksim::Config &c) { c.xmodem.nak_block = 2; c.xmodem.nak_times = 4; }, -9997},
        {"CAN", 5000, [](rksim::Config &c) { c.xmodem.can_at_block = 3; }, -9998},
    };
    for (auto &c : cases) {
        rksim::Config cfg = Xm();
        if (c.fault) c.fault(cfg);
        XmLink l(cfg);
        auto data = Random(c.size, (unsigned)c.size);
        std::string path = TempFile(data);
        LONG result = 12345;
        WORD r = RkRS_TXFile_YMODEM(l.h, path.c_str(), &result);
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(r, c.result == 0 ? 1 : 0) << c.name;
        if (c.result == 0) {
            ASSERT_TRUE(l.sim.wait_until([](const rksim::Stats &s) { return s.xm_files >= 1; }, std::chrono::seconds(5)))
                << c.name;
            auto got = l.sim.completed_file();
            EXPECT_EQ(std::vector<BYTE>(got.begin(), got.end()), Filled(data)) << c.name;
        }
        unlink(path.c_str());
    }
}

// The sender's log tells a block's story in order (read, length, check field, answer), also
// when the next block is already on the line before the answer is logged, and reads nothing
// more once the receiver has cancelled.
TEST(FileSender, LogsEachBlockInOrder) {
    struct Case {
        const char *name;
        size_t size;
        std::function<void(rksim::Config &)> fault;
        int nakBlock, canBlock;  // 1-based, 0 for none
    } cases[] = {
        {"three blocks, the last a short 128-byte one", 2148, nullptr, 0, 0},
        {"one NAK", 3000, [](rksim::Config &c) { c.xmodem.nak_block = 2; c.xmodem.nak_times = 1; }, 2, 0},
        {"CAN", 5000, [](rksim::Config &c) { c.xmodem.can_at_block = 3; }, 0, 3},
    };
    for (auto &c : cases) {
        rksim::Config cfg = Xm();
        if (c.fault) c.fault(cfg);
        XmLink l(cfg);
        auto data = Random(c.size, 7);
        std::string path = TempFile(data);
        std::vector<std::string> want;
        auto line = [&](const char *fmt, unsigned v) {
            char b[48];
            snprintf(b, sizeof b, fmt, v);
            want.push_back(b);
        };
        for (size_t at = 0, k = 1; at < c.size; at += 1024, ++k) {
            size_t n = std::min<size_t>(1024, c.size - at), size = n < 128 ? 128 : 1024;
            std::vector<BYTE> blk(data.begin() + at, data.begin() + at + n);
            blk.resize(size, 0x1A);
            WORD crc = 0;
            for (BYTE b : blk) crc = Crc16Update(crc, b);
            line("Read %u\n", (unsigned)n);
            for (int attempt = 0; attempt < ((int)k == c.nakBlock ? 2 : 1); ++attempt) {
                line("Len %u\n", (unsigned)size);
                line("Crc %08x\n", crc);
                line("RS_RXInTime %x\n", attempt == 0 && (int)k == c.nakBlock ? 0x15 : (int)k == c.canBlock ? 0x18 : 0x06);
            }
            if ((int)k == c.canBlock) break;
        }
        if (!c.canBlock) line("Read %u\n", 0);
        LogCapture log;
        LONG result = 0;
        RkRS_TXFile_YMODEM(l.h, path.c_str(), &result);
        EXPECT_EQ(result, c.canBlock ? -9998 : 0) << c.name;
        std::vector<std::string> got;
        for (auto &t : log.lines())
            for (const char *p : {"Read ", "Len ", "Crc ", "RS_RXInTime "})
                if (t.rfind(p, 0) == 0) got.push_back(t);
        EXPECT_EQ(got, want) << c.name;
        unlink(path.c_str());
    }
}

// A receiver that takes the file and then says nothing more: four EOTs, each given its two
// seconds, then -9998.
TEST(FileSender, FourEotsToASilentReceiver) {
    Pty pty;
    RegFile reg(RegFile::ports({{8, pty.slave()}}));
    HWND h = nullptr;
    HANDLE thread = nullptr;
    ASSERT_EQ(RkCreateComWnd(&h, &thread), 1);
    RkComSettings s = Settings(7);
    ASSERT_EQ(SendMessageA(h, CSM_INITCOMM, 1, reinterpret_cast<LPARAM>(&s)), 0);
    std::string path = TempFile(Random(100, 3));
    int eots = 0;
    LogCapture log;
    std::thread receiver([&] {
        // The start only once the sender polls for it: its flush, which would drop a "C" that
        // came before, is over once its first poll for the start has ended empty ("Flush" is
        // logged before the flush itself).
        auto polled = [&] {
            for (auto &l : log.lines())
                if (l.rfind("<1> inv.P", 0) == 0) return true;
            return false;
        };
        for (int i = 0; i < 4000 && !polled(); ++i) Sleep(5);
        pty.write("C");
        std::string block = pty.read(133, 5000);  // one 128-byte block
        EXPECT_EQ(block.size(), 133u);
        pty.write("\x06");
        for (std::string b; !(b = pty.read(1, 4000)).empty();) eots += b[0] == 0x04;
    });
    LONG result = 0;
    EXPECT_EQ(RkRS_TXFile_YMODEM(h, path.c_str(), &result), 0);
    receiver.join();
    EXPECT_EQ(result, -9998);
    EXPECT_EQ(eots, 4);
    ExitComm(h);
    SendMessageA(h, WM_CLOSE, 0, 0);
    WaitForSingleObject(thread, 5000);
    CloseHandle(thread);
    unlink(path.c_str());
}

// A receiver whose line goes away in the middle: the result is the same as for refused
// blocks, the log says what happened.
TEST(FileSender, VanishedReceiverIsLoggedAsSuch) {
    rksim::Config cfg = Xm();
    cfg.xmodem.die_at_block = 2;
    XmLink l(cfg);
    LogCapture log;
    std::string path = TempFile(Random(5000, 4));
    LONG result = 0;
    EXPECT_EQ(RkRS_TXFile_YMODEM(l.h, path.c_str(), &result), 0);
    EXPECT_EQ(result, -9997);
    bool told = false;
    for (auto &line : log.lines())
        told = told || line.find("<1> block 2: the receiver no longer answers") == 0;
    EXPECT_TRUE(told);
    unlink(path.c_str());
}

TEST(FileSender, NoStartFromTheReceiver) {
    rksim::Config cfg = Xm();
    cfg.xmodem.send_c = false;
    XmLink l(cfg, "\r\n[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom]\r\n\"ymodemwait\"=dword:000005dc\r\n");
    std::string path = TempFile(Random(100, 1));
    LONG result = 0;
    auto t0 = GetTickCount();
    EXPECT_EQ(RkRS_TXFile_YMODEM(l.h, path.c_str(), &result), 0);
    EXPECT_EQ(result, -9999);
    EXPECT_GE(GetTickCount() - t0, 1400u);
    EXPECT_LT(GetTickCount() - t0, 10000u);
    EXPECT_EQ(l.sim.stats().xm_blocks_ok, 0u);
    unlink(path.c_str());
}

TEST(FileSender, BadInput) {
    XmLink l(Xm());
    LONG result = 0;
    EXPECT_EQ(RkRS_TXFile_YMODEM(l.h, "/nonexistent/file.bin", &result), 0);
    EXPECT_EQ(result, -1);
    char dir[] = "/tmp/rkcom-dir-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    EXPECT_EQ(RkRS_TXFile_YMODEM(l.h, dir, &result), 0);
    EXPECT_EQ(result, -1);
    rmdir(dir);
    EXPECT_EQ(RkRS_TXFile_YMODEM(l.h, nullptr, &result), 0);
    EXPECT_EQ(result, -1);
    std::string path = TempFile(Random(10, 2));
    EXPECT_EQ(RkRS_TXFile_YMODEM(l.h, path.c_str(), nullptr), 0);
    std::string longName(300, 'x');
    EXPECT_EQ(RkRS_TXFile_YMODEM(l.h, longName.c_str(), &result), 0);
    EXPECT_EQ(result, -1);
    // A port that is not open cannot start.
    HWND closed = CreateCommServerWindow(nullptr, nullptr);
    auto t0 = GetTickCount();
    EXPECT_EQ(RkRS_TXFile_YMODEM(closed, path.c_str(), &result), 0);
    EXPECT_EQ(result, -9999);
    EXPECT_LT(GetTickCount() - t0, 2000u);
    DestroyWindow(closed);
    unlink(path.c_str());
}
