// Comm devices against real pseudo-terminals: the device under test is the slave, reached as
// COM5 through the registry; the test plays the far end on the master.
#include <windows.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/pty.h"
#include "support/regfile.h"
#include "support/spawn.h"

namespace {

// Set by main before the tests run. The registry is written once with paths inside this directory,
// so a test aims a port at another device by swapping the link there, not by touching the
// registry.
std::string gDir;

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so setting the system time cannot disturb a test. The cast cuts to
// whole milliseconds, 149.9 reading as 149, which is one reason the lower bounds below sit under
// the nominal times.
long long msSince(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// CPU time of the whole process, all threads together, so work done by the port's own threads
// counts as well as the test's. Only the difference of two calls says anything.
double cpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Puts the link at the new target. The old link has to go first because symlink refuses an
// existing name; on the first call there is none, so the result of unlink is ignored. The target
// need not exist, which is how a dangling link is made. A failed ASSERT leaves only this function,
// but when SetUp is the caller gtest then skips the test body.
void pointCom(const char *link, const std::string &target) {
    std::string p = gDir + "/" + link;
    unlink(p.c_str());
    ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0);
}

// The far end as these tests use it: a master that never blocks, the slave opened only by
// the code under test, the line discipline as the comm layer leaves it.
struct Pty : rktest::Pty {
    Pty() : rktest::Pty(Options{true, false, false}) {}
    void send(const std::string &s) const { write(s); }
    std::string recv(size_t n, int timeoutMs) const { return read(n, timeoutMs); }
};

// Owns one Win32 handle.
struct Handle {
    // Null and INVALID_HANDLE_VALUE both count as holding nothing, because CreateEvent fails with
    // the first and CreateFile with the second.
    HANDLE h = INVALID_HANDLE_VALUE;
    Handle() = default;
    explicit Handle(HANDLE x) : h(x) {}
    // A copy would make two owners and close the same handle twice.
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle() { close(); }
    // May be called early and more than once: the member is reset after closing, so the destructor
    // then finds nothing to do. A test that needs the old value after the close must copy it
    // beforehand.
    void close() {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
    // Lends the handle to Win32 calls; ownership stays here, so the result must not be closed by
    // the caller.
    operator HANDLE() const { return h; }
};

// Share mode 0 and OPEN_EXISTING are what Win32 asks for when opening a comm device. The
// overlapped flag decides how the handle is used later: with it ReadFile needs an OVERLAPPED,
// without it a null one is accepted and the call blocks.
HANDLE openCom(const char *name, bool overlapped = true) {
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | (overlapped ? FILE_FLAG_OVERLAPPED : 0), nullptr);
}

// One overlapped operation with its own event. The object must outlive the operation, since
// completion writes the status and count into ov and sets ev.
struct Ov {
    OVERLAPPED ov{};
    // Manual reset, so looking at the event does not consume it: signaled() can return true and a
    // waiting GetOverlappedResult afterwards still finds it set.
    Handle ev{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    Ov() { ov.hEvent = ev; }
    // With ms at 0 this is a poll; a larger value bounds the wait, so an operation that fails to
    // end fails the test and does not hang it.
    bool signaled(DWORD ms = 0) const { return WaitForSingleObject(ev.h, ms) == WAIT_OBJECT_0; }
};

// Arguments go in the order of COMMTIMEOUTS: interval, read multiplier, read constant, then the
// write pair, whose zeros mean that writes have no time limit. Two read settings recur below:
// MAXDWORD,0,0 returns at once with what is there, and 0,0,0 waits for the full count.
void setTimeouts(HANDLE h, DWORD ri, DWORD rm, DWORD rc, DWORD wm = 0, DWORD wc = 0) {
    COMMTIMEOUTS t{ri, rm, rc, wm, wc};
    ASSERT_TRUE(SetCommTimeouts(h, &t));
}

// ClearCommError is the call that reports the queue, and it also resets the port's error flags. A
// test that cares about those flags must read them before calling this.
DWORD inQueue(HANDLE h) {
    COMSTAT st{};
    DWORD err = 0;
    EXPECT_TRUE(ClearCommError(h, &err, &st));
    return st.cbInQue;
}

// Polls every 5 ms, because a byte written at the far end is not yet counted at the port when send
// returns. True means at least n bytes are queued, so a following read of n under MAXDWORD,0,0
// gets them all.
bool waitInQueue(HANDLE h, DWORD n, int timeoutMs = 2000) {
    auto t0 = Clock::now();
    while (msSince(t0) < timeoutMs) {
        if (inQueue(h) >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// What an overlapped read of n bytes brings, waiting for it to end.
std::string readAll(HANDLE h, DWORD n) {
    std::string buf(n, '\0');
    Ov o;
    DWORD got = 0;
    // Both outcomes are good: the read ended at once and filled got, or it is pending and the
    // blocking GetOverlappedResult fills it. Under time-outs 0,0,0 this blocks until n bytes have
    // come.
    if (!ReadFile(h, buf.data(), n, &got, &o.ov)) {
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
        EXPECT_TRUE(GetOverlappedResult(h, &o.ov, &got, TRUE));
    }
    // Cut to what arrived, so an empty string means that the read ended with no bytes.
    buf.resize(got);
    return buf;
}

// gtest builds a new fixture for each test, so each one gets its own pseudo-terminal, and SetUp
// moves the com5 link to it before the body runs.
class Comm : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(pty.fd(), 0);
        pointCom("com5", pty.slave());
    }
    // Returns a bare handle that the caller must own. Opening is exclusive, so a handle left open
    // would make the next open of the same port fail.
    HANDLE openPort(bool overlapped = true) {
        HANDLE h = openCom("\\\\.\\COM5", overlapped);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        return h;
    }
    // Far-end view of the line settings (termios requests on the master act on the slave).
    termios farTermios() const {
        termios t{};
        EXPECT_EQ(tcgetattr(pty.fd(), &t), 0);
        return t;
    }
    // A member outlives the locals of the test body, so a Handle declared in a test closes the
    // port before the master goes away.
    Pty pty;
};

TEST_F(Comm, OpensByEveryNameFormAsCharacterDevice) {
    // The last entry is the path of the slave itself, which names the device without going through
    // a COM name.
    const std::string names[] = {"\\\\.\\COM5", "COM5", "com5:", "\\\\.\\com5", pty.slave()};
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        // Closed at the end of each round; without that the next name would meet a sharing
        // violation.
        Handle h(openCom(name.c_str()));
        ASSERT_NE(h.h, INVALID_HANDLE_VALUE) << GetLastError();
        // No SetLastError(0) comes before the open, so the successful open itself is expected to
        // leave the last error at 0.
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
        EXPECT_EQ(GetFileType(h), (DWORD)FILE_TYPE_CHAR);
        // It is the pty: a byte from the far end arrives on this handle.
        setTimeouts(h, MAXDWORD, 0, 0);
        pty.send("k");
        ASSERT_TRUE(waitInQueue(h, 1));
        EXPECT_EQ(readAll(h, 1), "k");
    }
}

TEST_F(Comm, MissingDevicesAndNonTerminals) {
    std::string plain = gDir + "/plain-file";
    // The file exists and can be opened, so the refusal expected for it below must come from its
    // not being a terminal.
    FILE *f = fopen(plain.c_str(), "w");
    ASSERT_TRUE(f);
    fclose(f);
    // The target is not created, which leaves com6 as a link to nothing.
    pointCom("com6", gDir + "/gone");
    struct Case {
        std::string name;
        DWORD error;
    } cases[] = {
        {"\\\\.\\COM7", ERROR_FILE_NOT_FOUND},    // registry names a path that does not exist
        {"COM6", ERROR_FILE_NOT_FOUND},           // dangling link
        {"\\\\.\\COM250", ERROR_FILE_NOT_FOUND},  // no value: /dev/ttyS249
        {gDir + "/nothing", ERROR_FILE_NOT_FOUND},
        {plain, ERROR_NOT_SUPPORTED},
        {"/dev/null", ERROR_NOT_SUPPORTED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that the code left by the case before cannot pass for this one's.
        SetLastError(0);
        EXPECT_EQ(openCom(c.name.c_str()), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    unlink(plain.c_str());
}

// Runs this same program again with --open-child, which main answers before any test starts. The
// status is 0 when the open worked, else its last error. An exit status carries 8 bits, so only
// codes up to 255 come through whole; ERROR_SHARING_VIOLATION is 32.
int openInChild(const char *name) {
    return rktest::Spawn({"/proc/self/exe", {"--open-child", name}}).status;
}

TEST_F(Comm, OpenIsExclusiveInThisAndOtherProcesses) {
    Handle first(openPort());
    ASSERT_NE(first.h, INVALID_HANDLE_VALUE);
    // Two names of one device: the lock must belong to the terminal and not to the spelling it was
    // opened by.
    for (const std::string &name : {std::string("\\\\.\\COM5"), pty.slave()}) {
        SCOPED_TRACE(name);
        SetLastError(0);
        EXPECT_EQ(openCom(name.c_str()), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    }
    EXPECT_EQ(openInChild("\\\\.\\COM5"), (int)ERROR_SHARING_VIOLATION);
    // Closed by hand, because the child has to find the port free while this test is still
    // running.
    first.close();
    // Free again at once after the close.
    EXPECT_EQ(openInChild("\\\\.\\COM5"), 0);
    Handle again(openPort());
    EXPECT_NE(again.h, INVALID_HANDLE_VALUE);
}

// One row of the table below: the termios speed expected for a rate, and the DCB fields to set.
// cts and rts are separate here, although termios has one flag, CRTSCTS, for both directions.
struct LineCase {
    DWORD baud;
    speed_t speed;
    BYTE size, parity, stop;
    bool cts;
    DWORD rts;
    bool outx, inx;
    char xon, xoff;
};

TEST_F(Comm, LineSettingsReachTermiosAndReadBack) {
    Handle h(openPort());
    // A fresh port has no flow control (a Linux terminal starts with IXON).
    DCB fresh{};
    ASSERT_TRUE(GetCommState(h, &fresh));
    EXPECT_EQ(fresh.fOutX | fresh.fInX | fresh.fOutxCtsFlow, 0u);
    EXPECT_EQ(fresh.fBinary, 1u);
    EXPECT_EQ(farTermios().c_iflag & (IXON | IXOFF), 0u);
    // No rate appears twice, so each row changes the speed; settings that keep the rate have their
    // own test. The rows at 57600, 115200 and 230400 turn on CTS with RTS handshake, RTS handshake
    // alone and CTS alone, and all three expect CRTSCTS.
    const LineCase cases[] = {
        {600, B600, 7, EVENPARITY, ONESTOPBIT, false, RTS_CONTROL_ENABLE, false, false, 17, 19},
        {1200, B1200, 8, ODDPARITY, TWOSTOPBITS, false, RTS_CONTROL_ENABLE, false, false, 17, 19},
        {2400, B2400, 8, NOPARITY, ONESTOPBIT, false, RTS_CONTROL_DISABLE, false, false, 17, 19},
        {4800, B4800, 7, MARKPARITY, ONESTOPBIT, false, RTS_CONTROL_ENABLE, false, false, 17, 19},
        {9600, B9600, 8, SPACEPARITY, TWOSTOPBITS, false, RTS_CONTROL_ENABLE, false, false, 17, 19},
        {19200, B19200, 5, NOPARITY, ONE5STOPBITS, false, RTS_CONTROL_ENABLE, false, false, 17, 19},
        {38400, B38400, 6, EVENPARITY, TWOSTOPBITS, false, RTS_CONTROL_ENABLE, false, false, 17, 19},
        {57600, B57600, 8, NOPARITY, ONESTOPBIT, true, RTS_CONTROL_HANDSHAKE, false, false, 17, 19},
        {115200, B115200, 8, NOPARITY, ONESTOPBIT, false, RTS_CONTROL_HANDSHAKE, false, false, 17, 19},
        {230400, B230400, 8, NOPARITY, ONESTOPBIT, true, RTS_CONTROL_ENABLE, false, false, 17, 19},
        {300, B300, 8, NOPARITY, ONESTOPBIT, false, RTS_CONTROL_ENABLE, true, false, 17, 19},
        {110, B110, 7, ODDPARITY, ONESTOPBIT, false, RTS_CONTROL_ENABLE, false, true, 'A', 'B'},
        {921600, B921600, 8, NOPARITY, ONESTOPBIT, false, RTS_CONTROL_ENABLE, true, true, 1, 2},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.baud);
        DCB d{};
        d.DCBlength = sizeof d;
        // Starts from the port's current state, so fields that the row does not set keep values
        // the port itself supplied.
        ASSERT_TRUE(GetCommState(h, &d));
        d.BaudRate = c.baud;
        d.ByteSize = c.size;
        d.Parity = c.parity;
        d.StopBits = c.stop;
        d.fBinary = 1;
        d.fParity = c.parity != NOPARITY;
        d.fOutxCtsFlow = c.cts;
        d.fRtsControl = c.rts;
        d.fOutX = c.outx;
        d.fInX = c.inx;
        d.XonChar = c.xon;
        d.XoffChar = c.xoff;
        // Both limits must fit the input queue. 100 does at its default size, while 60000 is
        // refused in the test of invalid settings.
        d.XonLim = d.XoffLim = 100;
        ASSERT_TRUE(SetCommState(h, &d)) << GetLastError();

        // Read through the master, this shows what reached the kernel, not what the port remembers
        // of the request.
        termios t = farTermios();
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        // termios knows one or two stop bits only, so 1.5 also sets CSTOPB: the 19200 row, with 5
        // data bits and ONE5STOPBITS, expects it on.
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stop != ONESTOPBIT);
        // With CMSPAR set, PARODD no longer means odd: the two together give mark parity, and
        // CMSPAR alone gives space. So PARODD is expected for the 1200 row (odd) and the 4800 row
        // (mark), but not for the 9600 row (space).
        EXPECT_EQ((t.c_cflag & PARODD) != 0, c.parity == ODDPARITY || c.parity == MARKPARITY);
        EXPECT_EQ((t.c_cflag & CMSPAR) != 0, c.parity == MARKPARITY || c.parity == SPACEPARITY);
        // A pseudo-terminal forces CS8 without PARENB, so those two bits cannot be seen here.
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.cts || c.rts == RTS_CONTROL_HANDSHAKE);
        EXPECT_EQ((t.c_iflag & IXON) != 0, c.outx);
        EXPECT_EQ((t.c_iflag & IXOFF) != 0, c.inx);
        EXPECT_EQ(t.c_cc[VSTART], (cc_t)c.xon);
        EXPECT_EQ(t.c_cc[VSTOP], (cc_t)c.xoff);
        // Raw: nothing is translated, echoed or interpreted.
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | INPCK), 0u);
        EXPECT_NE(t.c_cflag & CLOCAL, 0u);
        EXPECT_NE(t.c_cflag & CREAD, 0u);

        // The read-back has to tell apart what termios merges, such as 1.5 and 2 stop bits. At
        // 115200 CRTSCTS is on because of the RTS handshake, yet fOutxCtsFlow must come back 0, so
        // it cannot be worked out from the line flags alone.
        DCB back{};
        ASSERT_TRUE(GetCommState(h, &back));
        EXPECT_EQ(back.BaudRate, c.baud);
        EXPECT_EQ(back.ByteSize, c.size);
        EXPECT_EQ(back.Parity, c.parity);
        EXPECT_EQ(back.StopBits, c.stop);
        EXPECT_EQ(back.fOutxCtsFlow, (DWORD)c.cts);
        EXPECT_EQ(back.fRtsControl, c.rts);
        EXPECT_EQ(back.fOutX, (DWORD)c.outx);
        EXPECT_EQ(back.fInX, (DWORD)c.inx);
        EXPECT_EQ(back.XonChar, c.xon);
        EXPECT_EQ(back.XoffChar, c.xoff);
        EXPECT_EQ(back.fParity, d.fParity);
        EXPECT_EQ(back.XonLim, 100);
    }
}

// A pseudo-terminal drops the data bits and the parity of a change that keeps the rate;
// the C library calls that invalid. Every setting of the same rate, again and again, must
// behave as the first did.
TEST_F(Comm, SettingsOfTheSameRateHoldOnAPseudoTerminalEveryTime) {
    Handle h(openPort());
    // All steps use 9600. The second and the last repeat the setting before them exactly, and the
    // others change size or parity while the rate stays.
    const struct { BYTE size, parity; } steps[] = {
        {7, EVENPARITY}, {7, EVENPARITY}, {8, NOPARITY}, {7, ODDPARITY}, {8, EVENPARITY}, {8, EVENPARITY},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(::testing::Message() << int(s.size) << " bits, parity " << int(s.parity));
        DCB d{};
        d.DCBlength = sizeof d;
        ASSERT_TRUE(GetCommState(h, &d));
        d.BaudRate = 9600;
        d.ByteSize = s.size;
        d.Parity = s.parity;
        d.StopBits = ONESTOPBIT;
        d.fParity = s.parity != NOPARITY;
        ASSERT_TRUE(SetCommState(h, &d)) << GetLastError();
        termios t = farTermios();
        // Of the far end's view only the rate is checked, since size and parity do not show on
        // this kind of terminal.
        EXPECT_EQ(cfgetospeed(&t), (speed_t)B9600);
        DCB back{};
        // The DCB must still report the requested size and parity, 7 bits and even in the first
        // step, although the terminal itself shows neither.
        ASSERT_TRUE(GetCommState(h, &back));
        EXPECT_EQ(back.ByteSize, s.size);
        EXPECT_EQ(back.Parity, s.parity);
    }
}

TEST_F(Comm, InvalidDcbIsRejectedAndChangesNothing) {
    Handle h(openPort());
    DCB good{};
    ASSERT_TRUE(GetCommState(h, &good));
    // A known valid state. The later checks look for its 19200 and 8 bits to prove that a refused
    // call left the port alone.
    good.BaudRate = CBR_19200;
    good.ByteSize = 8;
    good.Parity = NOPARITY;
    good.StopBits = ONESTOPBIT;
    // Flow control is off here, so equal XON and XOFF characters matter just in the case that
    // turns it on.
    good.fOutX = good.fInX = 0;
    ASSERT_TRUE(SetCommState(h, &good));
    struct Case {
        const char *what;
        // Changes a copy of the good block so that it breaks one rule; the other fields stay valid
        // and cannot be the cause of the refusal.
        std::function<void(DCB &)> spoil;
    } cases[] = {
        {"ByteSize 4", [](DCB &d) { d.ByteSize = 4; }},
        {"ByteSize 9", [](DCB &d) { d.ByteSize = 9; }},
        {"5 data bits, 2 stop bits", [](DCB &d) { d.ByteSize = 5; d.StopBits = TWOSTOPBITS; }},
        {"8 data bits, 1.5 stop bits", [](DCB &d) { d.StopBits = ONE5STOPBITS; }},
        {"Parity 5", [](DCB &d) { d.Parity = 5; }},
        {"StopBits 3", [](DCB &d) { d.StopBits = 3; }},
        {"BaudRate 0", [](DCB &d) { d.BaudRate = 0; }},
        {"BaudRate 14400 (no termios speed)", [](DCB &d) { d.BaudRate = CBR_14400; }},
        {"XON/XOFF with one character",
         [](DCB &d) { d.fOutX = 1; d.XonChar = d.XoffChar = 17; }},
        {"XonLim beyond the input queue", [](DCB &d) { d.XonLim = 60000; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so that one spoiled field does not carry over into the next.
        DCB bad = good;
        c.spoil(bad);
        SetLastError(0);
        EXPECT_FALSE(SetCommState(h, &bad));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        // Looks at both sides after the refusal, the port's own DCB and the line itself, so a call
        // that applied some fields before failing would be caught.
        DCB now{};
        ASSERT_TRUE(GetCommState(h, &now));
        EXPECT_EQ(now.BaudRate, (DWORD)CBR_19200);
        EXPECT_EQ(now.ByteSize, 8);
        EXPECT_EQ(now.StopBits, ONESTOPBIT);
        termios t = farTermios();
        EXPECT_EQ(cfgetospeed(&t), (speed_t)B19200);
    }
    // A larger input queue admits larger limits.
    ASSERT_TRUE(SetupComm(h, 65536, 1200));
    // The same 60000 that was refused above now fits, because the queue has just been raised to
    // 65536.
    DCB big = good;
    big.XonLim = 60000;
    EXPECT_TRUE(SetCommState(h, &big));
}

TEST_F(Comm, OverlappedWriteAndReadCompleteWithTheirEvents) {
    Handle h(openPort());
    setTimeouts(h, 0, 0, 0);  // a read waits for its full count

    Ov w;
    // A value no result here can have, so a count that was not written would show.
    DWORD n = 99;
    // The write may end at once or be queued. Either way the event must be set and the count
    // available, so the checks that follow are the same for both.
    if (!WriteFile(h, "hello", 5, &n, &w.ov)) {
        ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    }
    EXPECT_TRUE(w.signaled(2000));
    ASSERT_TRUE(GetOverlappedResult(h, &w.ov, &n, FALSE));
    EXPECT_EQ(n, 5u);
    EXPECT_TRUE(HasOverlappedIoCompleted(&w.ov));
    EXPECT_EQ(pty.recv(5, 2000), "hello");

    // Two reads of different sizes wait at the same time. The six bytes sent below must be split 4
    // and 2 between them in the order of the calls.
    char a[4] = {}, b[2] = {};
    Ov r1, r2;
    EXPECT_FALSE(ReadFile(h, a, 4, &n, &r1.ov));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    EXPECT_FALSE(ReadFile(h, b, 2, &n, &r2.ov));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    // Asking without waiting must fail with ERROR_IO_INCOMPLETE while the read is pending; this is
    // how a caller tells unfinished from failed.
    EXPECT_FALSE(GetOverlappedResult(h, &r1.ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_INCOMPLETE);
    EXPECT_FALSE(HasOverlappedIoCompleted(&r1.ov));

    pty.send("ab");
    EXPECT_FALSE(r1.signaled(150));  // two of four
    // Brings the total to six: "cd" completes the first read to "abcd" and "ef" fills the second.
    pty.send("cdef");
    EXPECT_TRUE(r1.signaled(2000));
    EXPECT_TRUE(r2.signaled(2000));
    ASSERT_TRUE(GetOverlappedResult(h, &r1.ov, &n, TRUE));
    EXPECT_EQ(n, 4u);
    // The OVERLAPPED itself must hold the result too: InternalHigh the byte count, Internal the
    // status, 0 for success.
    EXPECT_EQ(r1.ov.InternalHigh, 4u);
    EXPECT_EQ(r1.ov.Internal, 0u);
    EXPECT_EQ(std::string(a, 4), "abcd");  // reads are served in order
    ASSERT_TRUE(GetOverlappedResult(h, &r2.ov, &n, TRUE));
    EXPECT_EQ(std::string(b, 2), "ef");
}

TEST_F(Comm, LargeWriteWaitsForTheFarEndAndArrivesIntact) {
    Handle h(openPort());
    // Much more than a pseudo-terminal buffers, so the write cannot finish before the far end
    // reads. The assertion that it is pending depends on this size.
    std::string data(256 * 1024, '\0');
    // The fixed seed repeats the same bytes on every run, and values from 0 to 255 would expose a
    // line that translates or swallows control characters.
    std::mt19937 rng(7);
    for (char &c : data) c = (char)(rng() & 0xFF);
    Ov w;
    DWORD n = 0;
    ASSERT_FALSE(WriteFile(h, data.data(), (DWORD)data.size(), &n, &w.ov));
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    // Pending, the unsent rest counts in the output queue.
    COMSTAT st{};
    ASSERT_TRUE(ClearCommError(h, nullptr, &st));
    EXPECT_GT(st.cbOutQue, 0u);
    EXPECT_LE(st.cbOutQue, data.size());
    // The far end must be drained before waiting for the write. The other way round this thread
    // would wait for a write that nobody is emptying.
    std::string got = pty.recv(data.size(), 20000);
    ASSERT_TRUE(GetOverlappedResult(h, &w.ov, &n, TRUE));
    EXPECT_EQ(n, data.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print 256 KiB twice.
    EXPECT_TRUE(got == data);
}

TEST_F(Comm, WriteTimeoutEndsWithThePartSent) {
    Handle h(openPort());
    // The last two arguments give writes a total of 0 * 262144 + 200 = 200 ms, whatever their
    // length.
    setTimeouts(h, MAXDWORD, 0, 0, 0, 200);
    std::string data(256 * 1024, 'w');
    Ov w;
    DWORD n = 0;
    auto t0 = Clock::now();
    if (!WriteFile(h, data.data(), (DWORD)data.size(), &n, &w.ov)) {
        ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    }
    ASSERT_TRUE(w.signaled(5000));
    // 50 ms below the time-out, as slack for rounding and timer steps; it still proves that the
    // write waited.
    EXPECT_GE(msSince(t0), 150);
    ASSERT_TRUE(GetOverlappedResult(h, &w.ov, &n, FALSE));  // a time-out is no error
    // The line takes what its buffers hold and then stalls, so the count lies strictly between
    // nothing and everything.
    EXPECT_GT(n, 0u);
    EXPECT_LT(n, data.size());
    // The reported count must match what really reached the far end, or a caller that resumes from
    // it would lose or repeat bytes.
    EXPECT_EQ(pty.recv(n, 5000).size(), n);
}

// One read to run. laterMs matters when later is not empty, and the time bounds are counted from
// just before ReadFile.
struct ReadCase {
    const char *what;
    COMMTIMEOUTS to;
    std::string before;  // waiting when the read starts
    int laterMs;         // and sent this long after it started
    std::string later;
    DWORD ask;
    std::string expect;
    // The lower bound proves that the read waited; the upper one proves that it ended for the
    // expected reason and not through a longer timer.
    long long minMs, maxMs;
};

TEST_F(Comm, ReadTimeoutModes) {
    // Worked times: MAXDWORD,10,200 with 10 bytes asked gives 10 * 10 + 200 = 300 ms, and
    // 0,100,100 with 2 bytes gives 100 * 2 + 100 = 300, so both expect at least 250. The interval
    // case sends after 50 ms and ends 100 ms after the last byte, near 150, so it expects at least
    // 120.
    const ReadCase cases[] = {
        {"MAXDWORD,0,0 returns at once, empty", {MAXDWORD, 0, 0, 0, 0}, "", 0, "", 10, "", 0, 150},
        {"MAXDWORD,0,0 returns what is there", {MAXDWORD, 0, 0, 0, 0}, "abc", 0, "", 10, "abc", 0, 150},
        {"MAXDWORD,MAXDWORD,c waits c for a first byte", {MAXDWORD, MAXDWORD, 300, 0, 0}, "", 0, "", 10, "", 250, 3000},
        {"MAXDWORD,MAXDWORD,c ends with the first byte", {MAXDWORD, MAXDWORD, 5000, 0, 0}, "", 100, "x", 10, "x", 50, 2500},
        {"MAXDWORD,MAXDWORD,c takes waiting bytes at once", {MAXDWORD, MAXDWORD, 5000, 0, 0}, "xy", 0, "", 10, "xy", 0, 500},
        {"MAXDWORD,m,c waits m*n+c", {MAXDWORD, 10, 200, 0, 0}, "", 0, "", 10, "", 250, 3000},
        {"total time-out returns the part", {0, 0, 300, 0, 0}, "", 50, "abc", 10, "abc", 250, 3000},
        {"total with multiplier", {0, 100, 100, 0, 0}, "", 0, "", 2, "", 250, 3000},
        {"interval time-out after the last byte", {100, 0, 0, 0, 0}, "", 50, "abc", 10, "abc", 120, 2000},
        {"no time-outs: until the count", {0, 0, 0, 0, 0}, "ab", 100, "cd", 4, "abcd", 80, 2500},
    };
    Handle h(openPort());
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(SetCommTimeouts(h, const_cast<COMMTIMEOUTS *>(&c.to)));
        // All cases share one port, so leftovers of the one before must go, or they would satisfy
        // this read.
        ASSERT_TRUE(PurgeComm(h, PURGE_RXCLEAR));
        if (!c.before.empty()) {
            pty.send(c.before);
            // The bytes must be in the queue before the read starts; otherwise a case that returns
            // at once could miss them.
            ASSERT_TRUE(waitInQueue(h, (DWORD)c.before.size()));
        }
        std::string buf(c.ask, '\0');
        Ov o;
        DWORD n = 0;
        // Taken before the call, so time spent inside ReadFile itself counts too.
        auto t0 = Clock::now();
        BOOL done = ReadFile(h, buf.data(), c.ask, &n, &o.ov);
        if (!done) {
            ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
        }
        std::thread sender;
        // Started after ReadFile, so these bytes cannot be there when the read begins.
        if (!c.later.empty())
            sender = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.laterMs));
                pty.send(c.later);
            });
        // The 10 s limit is longer than every maximum in the table, so a read that does not end
        // fails here.
        ASSERT_TRUE(o.signaled(10000));
        long long el = msSince(t0);
        if (sender.joinable()) sender.join();
        // Also the way to the count when the read was queued, since n is not filled by ReadFile
        // then.
        ASSERT_TRUE(GetOverlappedResult(h, &o.ov, &n, TRUE));
        EXPECT_EQ(buf.substr(0, n), c.expect);
        EXPECT_GE(el, c.minMs);
        EXPECT_LE(el, c.maxMs);
    }
}

TEST_F(Comm, TimeoutsReadBackAndTheImpossibleTripleIsRejected) {
    Handle h(openPort());
    COMMTIMEOUTS t{MAXDWORD, 0, 0, 3, 1000}, back{};
    ASSERT_TRUE(SetCommTimeouts(h, &t));
    ASSERT_TRUE(GetCommTimeouts(h, &back));
    // COMMTIMEOUTS is five DWORDs without padding, so comparing the raw bytes is exact.
    EXPECT_EQ(std::memcmp(&t, &back, sizeof t), 0);
    COMMTIMEOUTS bad{MAXDWORD, MAXDWORD, MAXDWORD, 0, 0};
    EXPECT_FALSE(SetCommTimeouts(h, &bad));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // The refused call must leave the earlier values: the read constant is still 0, not MAXDWORD.
    ASSERT_TRUE(GetCommTimeouts(h, &back));
    EXPECT_EQ(back.ReadTotalTimeoutConstant, 0u);
}

TEST_F(Comm, SynchronousHandleBlocksWithinItsTimeouts) {
    Handle h(openPort(false));
    char buf[8];
    DWORD n = 99;
    // ReadFile without an OVERLAPPED is fine on this handle only.
    setTimeouts(h, MAXDWORD, MAXDWORD, 200);
    auto t0 = Clock::now();
    // Running out of time is a success with no bytes: ReadFile returns TRUE, and n goes from 99 to
    // 0.
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(n, 0u);
    EXPECT_GE(msSince(t0), 150);

    setTimeouts(h, 0, 0, 0);
    // The read below blocks this thread, so the bytes have to come from another one.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty.send("hi");
    });
    ASSERT_TRUE(ReadFile(h, buf, 2, &n, nullptr));
    later.join();
    EXPECT_EQ(std::string(buf, n), "hi");

    ASSERT_TRUE(WriteFile(h, "data", 4, &n, nullptr));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(pty.recv(4, 2000), "data");

    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
    DWORD ev = 0;
    std::thread later2([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty.send("!");
    });
    t0 = Clock::now();
    // With a null OVERLAPPED the call returns when the event has happened and ev is already filled
    // in.
    ASSERT_TRUE(WaitCommEvent(h, &ev, nullptr));
    later2.join();
    EXPECT_EQ(ev, (DWORD)EV_RXCHAR);
    EXPECT_GE(msSince(t0), 50);

    // The synchronous handle must be closed before the port can be opened again. The new one is
    // assigned to the member because Handle cannot be copied.
    Handle ovh;
    h.close();
    ovh.h = openPort(true);
    EXPECT_FALSE(ReadFile(ovh, buf, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(Comm, PendingOverlappedCannotBeReused) {
    Handle h(openPort());
    setTimeouts(h, 0, 0, 0);
    char a[2], b[2];
    Ov o;
    DWORD n;
    ASSERT_FALSE(ReadFile(h, a, 2, &n, &o.ov));
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    // The OVERLAPPED still belongs to the first read. The refusal must come before anything in it
    // is touched, since the first read has to complete normally below, into a and not b.
    EXPECT_FALSE(ReadFile(h, b, 2, &n, &o.ov));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    pty.send("zz");
    ASSERT_TRUE(GetOverlappedResult(h, &o.ov, &n, TRUE));
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(std::string(a, 2), "zz");
}

TEST_F(Comm, WaitCommEventReportsArrivalsOnce) {
    Handle h(openPort());
    setTimeouts(h, MAXDWORD, 0, 0);
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
    DWORD m = 0;
    ASSERT_TRUE(GetCommMask(h, &m));
    EXPECT_EQ(m, (DWORD)EV_RXCHAR);

    Ov o;
    // The marker 0xdead is no event mask, so ev shows whether the wait wrote its result.
    DWORD ev = 0xdead, n = 0;
    ASSERT_FALSE(WaitCommEvent(h, &ev, &o.ov));
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    EXPECT_FALSE(o.signaled(200));  // idle line: nothing to report
    // One wait at a time.
    Ov o2;
    DWORD ev2 = 0;
    // It has its own OVERLAPPED and event, so the refusal is about the port, which takes a single
    // wait, and not about a reused block.
    EXPECT_FALSE(WaitCommEvent(h, &ev2, &o2.ov));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

    pty.send("x");
    ASSERT_TRUE(o.signaled(2000));
    ASSERT_TRUE(GetOverlappedResult(h, &o.ov, &n, FALSE));
    EXPECT_EQ(ev, (DWORD)EV_RXCHAR);
    EXPECT_NE(n, 0u);  // what the receive watcher looks at
    EXPECT_EQ(readAll(h, 10), "x");

    // Read: the next wait stays pending until something new comes.
    ASSERT_FALSE(WaitCommEvent(h, &ev, &o.ov));
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    // The event was left set by the wait before. Starting the new wait must have reset it, or this
    // would be true at once.
    EXPECT_FALSE(o.signaled(200));
    pty.send("yz");
    ASSERT_TRUE(o.signaled(2000));
    ASSERT_TRUE(GetOverlappedResult(h, &o.ov, &n, TRUE));
    EXPECT_EQ(ev, (DWORD)EV_RXCHAR);

    // Bytes that came while nobody waited are told at once to the next wait.
    pty.send("more");
    // The "yz" of the last wait has not been read, so the queue holds 2 + 4 = 6 bytes.
    ASSERT_TRUE(waitInQueue(h, 6));
    EXPECT_TRUE(WaitCommEvent(h, &ev, &o.ov));
    EXPECT_EQ(ev, (DWORD)EV_RXCHAR);
    EXPECT_TRUE(o.signaled(0));
}

TEST_F(Comm, ArrivalsAreToldAlsoWhileTheQueueIsFull) {
    Handle h(openPort());
    setTimeouts(h, MAXDWORD, 0, 0);
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
    std::string first(6000, 'f');
    pty.send(first);
    ASSERT_TRUE(waitInQueue(h, (DWORD)first.size()));
    Ov o;
    DWORD ev = 0, n = 0;
    int immediate = 0;
    // A TRUE return means that the wait ended at once. Up to three such returns are accepted; a
    // port that announced the same unread bytes on every call would keep this loop running, and
    // the counter stops it at the fourth.
    while (WaitCommEvent(h, &ev, &o.ov)) {  // what is waiting is told, a bounded number of times
        EXPECT_EQ(ev, (DWORD)EV_RXCHAR);
        ASSERT_LT(++immediate, 4);
    }
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    // The 6000 bytes are still unread but already told, so they must not end this wait.
    EXPECT_FALSE(o.signaled(300));
    pty.send(std::string(100, 's'));
    ASSERT_TRUE(o.signaled(3000));
    ASSERT_TRUE(GetOverlappedResult(h, &o.ov, &n, FALSE));
    EXPECT_EQ(ev, (DWORD)EV_RXCHAR);
    // 6000 of the first batch and 100 of the second; nothing has been read so far.
    ASSERT_TRUE(waitInQueue(h, 6100));
    std::string got;
    // One read may bring less than everything, so parts are joined until the total is reached. An
    // empty part ends the test, or the loop could run on without progress.
    while (got.size() < 6100) {
        std::string part = readAll(h, 8192);
        ASSERT_FALSE(part.empty());
        got += part;
    }
    EXPECT_TRUE(got == first + std::string(100, 's'));
}

TEST_F(Comm, NewMaskEndsPendingWaitWithNoEvent) {
    Handle h(openPort());
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
    Ov o;
    // The marker lets the later check for 0 prove that ending the wait wrote the mask and did not
    // merely leave it.
    DWORD ev = 0xdead, n = 0;
    ASSERT_FALSE(WaitCommEvent(h, &ev, &o.ov));
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    ASSERT_TRUE(SetCommMask(h, 0));
    ASSERT_TRUE(o.signaled(2000));
    // A wait ended by a new mask counts as completed with no event, not as aborted, so the call
    // succeeds.
    ASSERT_TRUE(GetOverlappedResult(h, &o.ov, &n, FALSE));
    EXPECT_EQ(ev, 0u);
    // With mask 0 there is nothing to wait for.
    EXPECT_FALSE(WaitCommEvent(h, &ev, &o.ov));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // This bit is outside the events the port accepts, and the call must fail as a whole.
    EXPECT_FALSE(SetCommMask(h, 0x8000));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(Comm, MaskSetWithBytesWaitingAnnouncesThem) {
    Handle h(openPort());
    pty.send("early");
    ASSERT_TRUE(waitInQueue(h, 5));
    // Set after the bytes came. They must still end the first wait at once, or a reader that
    // starts late would sit beside a full queue until the next byte.
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
    Ov o;
    DWORD ev = 0;
    EXPECT_TRUE(WaitCommEvent(h, &ev, &o.ov));
    EXPECT_EQ(ev, (DWORD)EV_RXCHAR);
}

TEST_F(Comm, TxEmptyAndEventCharacter) {
    Handle h(openPort());
    setTimeouts(h, MAXDWORD, 0, 0);
    DCB d{};
    ASSERT_TRUE(GetCommState(h, &d));
    // EV_RXFLAG is raised by this character, so a newline has to bring it together with EV_RXCHAR,
    // while other bytes bring EV_RXCHAR alone.
    d.EvtChar = '\n';
    ASSERT_TRUE(SetCommState(h, &d));
    ASSERT_TRUE(SetCommMask(h, EV_TXEMPTY | EV_RXFLAG | EV_RXCHAR));

    Ov o;
    DWORD ev = 0, n = 0;
    // The wait is started before the write, so the emptied output queue is reported to a wait that
    // is already pending.
    ASSERT_FALSE(WaitCommEvent(h, &ev, &o.ov));
    Ov w;
    if (!WriteFile(h, "out", 3, &n, &w.ov)) {
        ASSERT_TRUE(GetOverlappedResult(h, &w.ov, &n, TRUE));
    }
    ASSERT_TRUE(o.signaled(2000));
    ASSERT_TRUE(GetOverlappedResult(h, &o.ov, &n, TRUE));
    EXPECT_EQ(ev, (DWORD)EV_TXEMPTY);
    EXPECT_EQ(pty.recv(3, 2000), "out");

    ASSERT_FALSE(WaitCommEvent(h, &ev, &o.ov));
    pty.send("ab");
    ASSERT_TRUE(GetOverlappedResult(h, &o.ov, &n, TRUE));
    EXPECT_EQ(ev, (DWORD)EV_RXCHAR);
    // The "ab" is still unread, but it was told to the wait before, so this one has to stay
    // pending until the newline.
    ASSERT_FALSE(WaitCommEvent(h, &ev, &o.ov));
    pty.send("\n");
    ASSERT_TRUE(GetOverlappedResult(h, &o.ov, &n, TRUE));
    EXPECT_EQ(ev, (DWORD)(EV_RXCHAR | EV_RXFLAG));
}

TEST_F(Comm, NullBytesDroppedWhenAsked) {
    Handle h(openPort());
    setTimeouts(h, MAXDWORD, 0, 0);
    DCB d{};
    ASSERT_TRUE(GetCommState(h, &d));
    d.fNull = 1;
    ASSERT_TRUE(SetCommState(h, &d));
    // The length is given because the literal contains null bytes: six go out and the three
    // letters remain.
    pty.send(std::string("a\0b\0\0c", 6));
    ASSERT_TRUE(waitInQueue(h, 3));
    // Gives a null byte that wrongly got through time to arrive; the read asks for 10 and would
    // then show it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(readAll(h, 10), "abc");
    d.fNull = 0;
    ASSERT_TRUE(SetCommState(h, &d));
    pty.send(std::string("x\0y", 3));
    ASSERT_TRUE(waitInQueue(h, 3));
    EXPECT_EQ(readAll(h, 10), std::string("x\0y", 3));
}

// The receive watcher as the serial transport runs it: wait, then read what ClearCommError
// reports one byte at a time; SetCommMask(0) ends it.
TEST_F(Comm, ReceiveWatcherGetsEveryByteAndStopsOnMaskZero) {
    Handle h(openPort());
    setTimeouts(h, MAXDWORD, 0, 0);
    // The input queue is set to 609 bytes while a burst below can have up to 700, so some bursts
    // are larger than the queue and still must arrive whole.
    ASSERT_TRUE(SetupComm(h, 609, 1200));
    std::atomic<bool> open{true};
    std::atomic<long> rounds{0};
    std::atomic<size_t> count{0};
    std::string received;  // the watcher's until it is joined
    std::thread watcher([&] {
        // Separate blocks for the wait and the reads, so neither resets the other's event or
        // overwrites its result.
        Ov o, r;
        ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
        while (open) {
            DWORD ev = 0, n = 0;
            bool tell = false;
            if (WaitCommEvent(h, &ev, &o.ov)) {
                tell = ev & EV_RXCHAR;
            } else if (GetLastError() == ERROR_IO_PENDING) {
                // The wait was queued: it blocks here until it ends, and the round goes on to
                // reading only on success with a count other than 0.
                tell = GetOverlappedResult(h, &o.ov, &n, TRUE) && n != 0;
            }
            ++rounds;
            // open is looked at again after waking, because the wake-up may be the mask change
            // that ends the thread.
            if (!tell || !open) continue;
            COMSTAT st{};
            DWORD err;
            ClearCommError(h, &err, &st);
            // Works from the count taken just before. Bytes that come during the loop are left for
            // the next wait to announce.
            for (DWORD i = 0; i < st.cbInQue; ++i) {
                char c;
                DWORD got = 0;
                // Under MAXDWORD,0,0 a counted byte is delivered at once; any other result ends
                // the round.
                if (!ReadFile(h, &c, 1, &got, &r.ov) || got != 1) break;
                received.push_back(c);
                ++count;
            }
        }
    });
    std::string sent;
    std::mt19937 rng(3);
    for (int burst = 0; burst < 40; ++burst) {
        std::string s(1 + rng() % 700, '\0');
        for (char &c : s) c = (char)(rng() & 0xFF);
        pty.send(s);
        sent += s;
        // Pauses of 0 to 14 ms let bursts meet the watcher while it waits as well as while it
        // reads.
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 15));
    }
    auto t0 = Clock::now();
    while (count < sent.size() && msSince(t0) < 10000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Cleared before the mask is set to 0. In the other order the watcher could wake, still see
    // open as true, and go round again on a mask that refuses to wait.
    open = false;
    auto t1 = Clock::now();
    ASSERT_TRUE(SetCommMask(h, 0));
    watcher.join();
    EXPECT_LT(msSince(t1), 2000);
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
    // Woken by arrivals only, never spinning.
    EXPECT_LE(rounds.load(), (long)sent.size() + 5);
}

TEST_F(Comm, PurgeAbortsAndClears) {
    Handle h(openPort());
    setTimeouts(h, 0, 0, 0);
    char buf[5] = {};
    Ov r;
    DWORD n = 0;
    ASSERT_FALSE(ReadFile(h, buf, 5, &n, &r.ov));
    pty.send("ab");
    // The queue count cannot be polled here, as the pending read has taken the two bytes out of
    // it. The pause gives them time to arrive before the purge, so that it aborts a partly filled
    // read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(r.signaled(0));
    ASSERT_TRUE(PurgeComm(h, PURGE_RXABORT));
    ASSERT_TRUE(r.signaled(2000));
    EXPECT_FALSE(GetOverlappedResult(h, &r.ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_OPERATION_ABORTED);
    EXPECT_EQ(n, 2u);  // what it had taken is reported, not lost
    EXPECT_EQ(std::string(buf, 2), "ab");

    pty.send("0123456789");
    ASSERT_TRUE(waitInQueue(h, 10));
    // Clears without aborting: the ten bytes belong to no read and must vanish from the count.
    ASSERT_TRUE(PurgeComm(h, PURGE_RXCLEAR));
    EXPECT_EQ(inQueue(h), 0u);

    // A write stuck on a full line.
    std::string big(128 * 1024, 'q');
    Ov w;
    // 128 KiB is more than the line takes with nobody reading, so the write has to be pending when
    // the purge comes.
    ASSERT_FALSE(WriteFile(h, big.data(), (DWORD)big.size(), &n, &w.ov));
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    ASSERT_TRUE(PurgeComm(h, PURGE_TXABORT | PURGE_TXCLEAR));
    ASSERT_TRUE(w.signaled(2000));
    EXPECT_FALSE(GetOverlappedResult(h, &w.ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_OPERATION_ABORTED);
    EXPECT_LT(n, big.size());
    COMSTAT st{};
    ASSERT_TRUE(ClearCommError(h, nullptr, &st));
    EXPECT_EQ(st.cbOutQue, 0u);

    // No flag, an unknown flag, and known flags mixed with unknown ones. The last must be refused
    // as a whole and not carried out for the part that is known.
    for (DWORD flags : {0u, 0x10u, 0xFFu}) {
        EXPECT_FALSE(PurgeComm(h, flags));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    }
}

TEST_F(Comm, ClearCommErrorCountsTheInputQueue) {
    Handle h(openPort());
    setTimeouts(h, MAXDWORD, 0, 0);
    // Starts with bits set, so the 0 expected below must have been written by the call.
    DWORD err = 0xFF;
    COMSTAT st{};
    ASSERT_TRUE(ClearCommError(h, &err, &st));
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(st.cbInQue, 0u);
    EXPECT_EQ(st.cbOutQue, 0u);
    pty.send("1234567");
    ASSERT_TRUE(waitInQueue(h, 7));
    EXPECT_EQ(inQueue(h), 7u);
    EXPECT_EQ(readAll(h, 3), "123");
    EXPECT_EQ(inQueue(h), 4u);
    // Both results are optional; the call must succeed with neither.
    ASSERT_TRUE(ClearCommError(h, nullptr, nullptr));

    // More than the device's own queue holds: the rest waits in the kernel, still counted,
    // and comes in order.
    std::string data(50000, '\0');
    // i * 7 repeats every 256 bytes, and i / 256 raises each block by one: data[0] is 0 and
    // data[256] is 1792 + 1, which as a byte is 1. A lost or doubled block of 256 therefore shows
    // up as a difference.
    for (size_t i = 0; i < data.size(); ++i) data[i] = (char)(i * 7 + i / 256);
    std::thread sender([&] { pty.send(data); });
    // Takes the four bytes left from "1234567", so that what follows should be the new data from
    // its first byte.
    std::string got = readAll(h, 4);
    auto t0 = Clock::now();
    while (got.size() < data.size() + 4 && msSince(t0) < 20000) {
        std::string part = readAll(h, 3000);
        // Under these time-outs an empty read returns at once, so the short pause keeps the loop
        // from spinning while the sender catches up.
        if (part.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        got += part;
    }
    sender.join();
    EXPECT_EQ(got.substr(0, 4), "4567");
    EXPECT_TRUE(got.substr(4) == data);
    // Adds no new condition; it names the first wrong byte, because the comparison above does not
    // say where the data differ.
    for (size_t i = 0; i < std::min(data.size(), got.size() - 4); ++i)
        if (got[i + 4] != data[i]) {
            ADD_FAILURE() << "first difference at " << i << " got " << (int)(unsigned char)got[i + 4]
                          << " want " << (int)(unsigned char)data[i] << " sizes " << got.size() - 4;
            break;
        }
}

TEST_F(Comm, ModemLinesOnAPseudoTerminal) {
    Handle h(openPort());
    // A pty has no modem lines: the calls fail and say so.
    for (DWORD f : {(DWORD)SETDTR, (DWORD)CLRDTR, (DWORD)SETRTS, (DWORD)CLRRTS}) {
        SetLastError(0);
        EXPECT_FALSE(EscapeCommFunction(h, f)) << f;
        // The exact code is left open, and the test asks only that there is one.
        EXPECT_NE(GetLastError(), 0u);
    }
    DWORD ms = 0;
    EXPECT_FALSE(GetCommModemStatus(h, &ms));
    EXPECT_NE(GetLastError(), 0u);
    EXPECT_TRUE(EscapeCommFunction(h, SETBREAK));
    EXPECT_TRUE(EscapeCommFunction(h, CLRBREAK));
    // The function codes of EscapeCommFunction run from 1 to 9, so these are the values just
    // outside and one far away.
    for (DWORD f : {0u, 10u, 99u}) {
        EXPECT_FALSE(EscapeCommFunction(h, f));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    }
    // Under RTS handshake the line is not the caller's.
    DCB d{};
    ASSERT_TRUE(GetCommState(h, &d));
    d.fRtsControl = RTS_CONTROL_HANDSHAKE;
    ASSERT_TRUE(SetCommState(h, &d));
    // SETRTS failed above as well, but there any error was accepted. Here it has to be
    // ERROR_INVALID_PARAMETER, which shows that the handshake setting is what refuses it.
    EXPECT_FALSE(EscapeCommFunction(h, SETRTS));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(FlushFileBuffers(h));
}

TEST_F(Comm, BadHandlesFailCleanly) {
    Handle ev(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    // Kept bare because the test needs the stale value after the close.
    HANDLE closed = openPort();
    ASSERT_TRUE(CloseHandle(closed));
    // Null, the failure value, a made-up number, a handle that was valid until just now, and a
    // live handle of another kind of object.
    const HANDLE bad[] = {nullptr, INVALID_HANDLE_VALUE, (HANDLE)(uintptr_t)0x7777, closed, ev.h};
    // Every entry passes otherwise usable arguments, so the handle is what is left to refuse.
    // SetCommState, for one, fills in a rate and a byte size.
    const std::pair<const char *, std::function<BOOL(HANDLE)>> calls[] = {
        {"ReadFile", [](HANDLE h) { char b; DWORD n; OVERLAPPED o{}; return ReadFile(h, &b, 1, &n, &o); }},
        {"WriteFile", [](HANDLE h) { DWORD n; OVERLAPPED o{}; return WriteFile(h, "x", 1, &n, &o); }},
        {"GetOverlappedResult", [](HANDLE h) { DWORD n; OVERLAPPED o{}; return GetOverlappedResult(h, &o, &n, FALSE); }},
        {"WaitCommEvent", [](HANDLE h) { DWORD m; OVERLAPPED o{}; return WaitCommEvent(h, &m, &o); }},
        {"SetCommMask", [](HANDLE h) { return SetCommMask(h, EV_RXCHAR); }},
        {"GetCommMask", [](HANDLE h) { DWORD m; return GetCommMask(h, &m); }},
        {"SetupComm", [](HANDLE h) { return SetupComm(h, 609, 1200); }},
        {"PurgeComm", [](HANDLE h) { return PurgeComm(h, PURGE_RXCLEAR); }},
        {"SetCommTimeouts", [](HANDLE h) { COMMTIMEOUTS t{}; return SetCommTimeouts(h, &t); }},
        {"GetCommTimeouts", [](HANDLE h) { COMMTIMEOUTS t; return GetCommTimeouts(h, &t); }},
        {"GetCommState", [](HANDLE h) { DCB d; return GetCommState(h, &d); }},
        {"SetCommState", [](HANDLE h) { DCB d{}; d.BaudRate = 9600; d.ByteSize = 8; return SetCommState(h, &d); }},
        {"ClearCommError", [](HANDLE h) { DWORD e; COMSTAT s; return ClearCommError(h, &e, &s); }},
        {"EscapeCommFunction", [](HANDLE h) { return EscapeCommFunction(h, SETDTR); }},
        {"GetCommModemStatus", [](HANDLE h) { DWORD m; return GetCommModemStatus(h, &m); }},
        {"CancelIo", [](HANDLE h) { return CancelIo(h); }},
        {"FlushFileBuffers", [](HANDLE h) { return FlushFileBuffers(h); }},
    };
    for (HANDLE h : bad) {
        for (const auto &c : calls) {
            SCOPED_TRACE(std::string(c.first) + " on " + std::to_string((uintptr_t)h));
            SetLastError(0);
            EXPECT_FALSE(c.second(h));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
        }
        // The event is left out here because GetFileType treats it differently: the handle is
        // valid, and the last error tells the two cases apart.
        if (h != ev.h) {
            SetLastError(0);
            EXPECT_EQ(GetFileType(h), (DWORD)FILE_TYPE_UNKNOWN);
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
        }
    }
    // FILE_TYPE_UNKNOWN comes back both for a bad handle and for a valid one that is no file.
    // Starting from an error proves that the call itself sets NO_ERROR in the second case.
    SetLastError(ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetFileType(ev), (DWORD)FILE_TYPE_UNKNOWN);  // valid, but no file
    EXPECT_EQ(GetLastError(), (DWORD)NO_ERROR);
    EXPECT_EQ(openCom(nullptr), INVALID_HANDLE_VALUE);
}

TEST_F(Comm, CloseAbortsPendingOperationsAndFreesThePort) {
    HANDLE h = openPort();
    setTimeouts(h, 0, 0, 0);
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
    char buf[4];
    DWORD n, ev = 0xdead;
    // Both blocks live to the end of the test, since the close completes the operations by writing
    // into them.
    Ov r, w;
    ASSERT_FALSE(ReadFile(h, buf, 4, &n, &r.ov));
    ASSERT_FALSE(WaitCommEvent(h, &ev, &w.ov));
    ASSERT_TRUE(CloseHandle(h));
    ASSERT_TRUE(r.signaled(2000));
    ASSERT_TRUE(w.signaled(2000));
    // The status is read straight from the OVERLAPPED, as the handle that GetOverlappedResult
    // would need is gone.
    EXPECT_EQ(r.ov.Internal, (ULONG_PTR)ERROR_OPERATION_ABORTED);
    EXPECT_EQ(w.ov.Internal, (ULONG_PTR)ERROR_OPERATION_ABORTED);
    // An aborted wait writes an empty mask over the marker 0xdead.
    EXPECT_EQ(ev, 0u);
    Handle again(openPort());
    EXPECT_NE(again.h, INVALID_HANDLE_VALUE);
}

TEST_F(Comm, CancelIoAndCancelIoEx) {
    Handle h(openPort());
    // Multiplier times count is far beyond what a clock holds: a read that simply waits.
    setTimeouts(h, 0, 0xFFFFFFFE, 0xFFFFFFFE);
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
    // The size feeds the time-out: 4096 * 0xFFFFFFFE + 0xFFFFFFFE ms is about 1.76e13 ms, or
    // 1.76e19 ns, while a signed 64-bit count ends near 9.2e18. A deadline that wrapped round
    // would end the read at once.
    std::vector<char> buf(4096);
    DWORD n, ev;
    Ov r, w;
    ASSERT_FALSE(ReadFile(h, buf.data(), (DWORD)buf.size(), &n, &r.ov));
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    EXPECT_FALSE(r.signaled(100));
    ASSERT_FALSE(WaitCommEvent(h, &ev, &w.ov));
    ASSERT_TRUE(CancelIoEx(h, &r.ov));
    ASSERT_TRUE(r.signaled(2000));
    EXPECT_FALSE(GetOverlappedResult(h, &r.ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_OPERATION_ABORTED);
    EXPECT_FALSE(w.signaled(100));  // the other one goes on
    // The read has already ended, so there is nothing left under this block to cancel.
    EXPECT_FALSE(CancelIoEx(h, &r.ov));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_FOUND);
    // Names no OVERLAPPED, so it takes what is still pending on the port, here the wait started by
    // this thread.
    ASSERT_TRUE(CancelIo(h));
    ASSERT_TRUE(w.signaled(2000));
    EXPECT_FALSE(GetOverlappedResult(h, &w.ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_OPERATION_ABORTED);
}

TEST_F(Comm, IdlePortAndClosedFarEndCostNoCpu) {
    Handle h(openPort());
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
    Ov o;
    DWORD ev = 0, n = 0;
    ASSERT_FALSE(WaitCommEvent(h, &ev, &o.ov));
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    double c0 = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // At most an eighth of the two seconds, summed over all threads; a loop that spins would use
    // nearly all of it.
    EXPECT_LT(cpuSeconds() - c0, 0.25);

    // poll reports POLLHUP whether it was asked for or not, so a thread that went on polling this
    // descriptor without a pause would wake at once each time.
    pty.closeMaster();  // the far end goes away: the slave reports POLLHUP from now on
    c0 = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_LT(cpuSeconds() - c0, 0.25);

    // To the port it is a silent line.
    EXPECT_FALSE(o.signaled(0));
    char buf[4];
    setTimeouts(h, MAXDWORD, 0, 0);
    EXPECT_EQ(readAll(h, 4), "");
    // With the far end gone, a timed read must still last its 200 ms and end empty, not return
    // early or fail.
    setTimeouts(h, MAXDWORD, MAXDWORD, 200);
    auto t0 = Clock::now();
    Ov r;
    if (!ReadFile(h, buf, 4, &n, &r.ov)) {
        ASSERT_TRUE(GetOverlappedResult(h, &r.ov, &n, TRUE));
    }
    EXPECT_EQ(n, 0u);
    EXPECT_GE(msSince(t0), 150);
    // The wait has been pending since before the far end left, and the close must still end it.
    h.close();
    ASSERT_TRUE(o.signaled(2000));
    EXPECT_EQ(o.ov.Internal, (ULONG_PTR)ERROR_OPERATION_ABORTED);
}

}  // namespace

// A child that tries the port: exit status is the open's last error (0 when it opened).
// A poller that holds the input takes the bytes itself: they end no pending wait of the
// watcher, unless the poller leaves some unread; holds nest.
TEST_F(Comm, HeldInputEndsTheWatchersWaitOnlyForWhatThePollerLeft) {
    Handle h(openPort());
    setTimeouts(h, MAXDWORD, 0, 0);
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
    Ov o;
    DWORD ev = 0, n = 0, queued = 0;
    ASSERT_FALSE(WaitCommEvent(h, &ev, &o.ov));
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);

    // All taken, with a nested hold: the wait goes on.
    ASSERT_TRUE(RkpHoldCommInput(h, TRUE));
    ASSERT_TRUE(RkpHoldCommInput(h, TRUE));
    pty.send("abc");
    ASSERT_TRUE(RkpWaitCommInput(h, 5000, &queued));
    // The call may return on the first byte, so the count can be 1 to 3; the full three are
    // awaited separately.
    EXPECT_GE(queued, 1u);
    ASSERT_TRUE(waitInQueue(h, 3));
    EXPECT_EQ(readAll(h, 10), "abc");
    ASSERT_TRUE(RkpHoldCommInput(h, FALSE));
    EXPECT_FALSE(o.signaled(200)) << "still held by the outer hold";
    ASSERT_TRUE(RkpHoldCommInput(h, FALSE));
    EXPECT_FALSE(o.signaled(300)) << "what the poller took is nobody's news";

    // Some left unread: told when the hold ends.
    ASSERT_TRUE(RkpHoldCommInput(h, TRUE));
    pty.send("xyz");
    ASSERT_TRUE(waitInQueue(h, 3));
    // Takes one of three, and the two left behind are what the watcher has to hear about when the
    // hold ends.
    EXPECT_EQ(readAll(h, 1), "x");
    EXPECT_FALSE(o.signaled(200));
    ASSERT_TRUE(RkpHoldCommInput(h, FALSE));
    ASSERT_TRUE(o.signaled(5000));
    ASSERT_TRUE(GetOverlappedResult(h, &o.ov, &n, FALSE));
    EXPECT_EQ(ev, (DWORD)EV_RXCHAR);
    EXPECT_EQ(readAll(h, 10), "yz");

    // Arrived while held and never looked at: the service thread finds them afterwards.
    ASSERT_FALSE(WaitCommEvent(h, &ev, &o.ov));
    // The wait was started before the hold, and the hold must suppress it all the same.
    ASSERT_TRUE(RkpHoldCommInput(h, TRUE));
    pty.send("q");
    EXPECT_FALSE(o.signaled(200));
    ASSERT_TRUE(RkpHoldCommInput(h, FALSE));
    ASSERT_TRUE(o.signaled(5000));
    EXPECT_EQ(ev, (DWORD)EV_RXCHAR);
    EXPECT_EQ(readAll(h, 10), "q");

    // A release without a hold changes nothing; without a hold arrivals end the wait at once.
    EXPECT_TRUE(RkpHoldCommInput(h, FALSE));
    // The surplus release above must leave no trace: this wait has to behave like one on a port
    // that was not held.
    ASSERT_FALSE(WaitCommEvent(h, &ev, &o.ov));
    pty.send("r");
    ASSERT_TRUE(o.signaled(5000));
    EXPECT_EQ(readAll(h, 10), "r");
}

// Waiting for input in the caller's thread: bounded by its time, ended early by bytes and
// by a close from another thread, refused for what is not a comm device.
TEST_F(Comm, WaitForInputInTheCallersThread) {
    Handle h(openPort());
    setTimeouts(h, MAXDWORD, 0, 0);
    DWORD queued = 99;

    auto t0 = Clock::now();
    // Running out of time is a success with a count of 0, not an error.
    ASSERT_TRUE(RkpWaitCommInput(h, 150, &queued));
    EXPECT_EQ(queued, 0u);
    EXPECT_GE(msSince(t0), 140);

    pty.send("ab");
    t0 = Clock::now();
    // The limit is 20 s and the bound below 15 s, so passing means that the bytes ended the wait
    // and not the clock.
    ASSERT_TRUE(RkpWaitCommInput(h, 20000, &queued));
    EXPECT_GE(queued, 1u);
    EXPECT_LT(msSince(t0), 15000);
    ASSERT_TRUE(waitInQueue(h, 2));
    ASSERT_TRUE(RkpWaitCommInput(h, 20000, &queued));  // already there: at once
    EXPECT_EQ(queued, 2u);
    EXPECT_EQ(readAll(h, 10), "ab");

    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty.send("c");
    });
    t0 = Clock::now();
    ASSERT_TRUE(RkpWaitCommInput(h, 20000, &queued));
    late.join();
    EXPECT_EQ(queued, 1u);
    EXPECT_LT(msSince(t0), 15000);
    EXPECT_EQ(readAll(h, 10), "c");

    // Copied first, since h.close() on the other thread resets the member while this thread is
    // waiting.
    HANDLE raw = h.h;
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        h.close();
    });
    t0 = Clock::now();
    EXPECT_FALSE(RkpWaitCommInput(raw, 20000, &queued));
    closer.join();
    EXPECT_LT(msSince(t0), 15000) << "a close ends the wait";
    // The handle is gone by now, so the call must refuse it and not wait.
    EXPECT_FALSE(RkpWaitCommInput(raw, 10, &queued));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    Handle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    EXPECT_FALSE(RkpWaitCommInput(event, 10, &queued));
    EXPECT_FALSE(RkpHoldCommInput(event, TRUE));
}

// Reads and writes that end at once behave as queued ones: event set, result in the
// OVERLAPPED; a read behind a pending one waits its turn, an empty one does not.
TEST_F(Comm, OperationsThatEndAtOnceSetTheirEvent) {
    Handle h(openPort());
    setTimeouts(h, MAXDWORD, 0, 0);
    Ov w;
    DWORD n = 0;
    // TRUE is required here, not pending: four bytes fit the line at once, and the checks below
    // rely on the result being there already.
    ASSERT_TRUE(WriteFile(h, "ping", 4, &n, &w.ov));
    EXPECT_EQ(n, 4u);
    EXPECT_TRUE(w.signaled(0));
    EXPECT_EQ(w.ov.Internal, 0u);
    EXPECT_EQ(w.ov.InternalHigh, 4u);
    EXPECT_EQ(pty.recv(4, 2000), "ping");

    pty.send("pong");
    ASSERT_TRUE(waitInQueue(h, 4));
    char buf[8] = {};
    Ov r;
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, &r.ov));
    EXPECT_EQ(std::string(buf, n), "pong");
    EXPECT_TRUE(r.signaled(0));
    EXPECT_EQ(r.ov.InternalHigh, 4u);
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, &r.ov));  // nothing there: at once, empty
    EXPECT_EQ(n, 0u);

    // From here a read waits for its full count, which is what keeps the next two pending.
    setTimeouts(h, 0, 0, 0);
    Ov pending, behind, empty;
    ASSERT_FALSE(ReadFile(h, buf, 2, &n, &pending.ov));
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    char b2[2];
    ASSERT_FALSE(ReadFile(h, b2, 1, &n, &behind.ov));
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    // A read of 0 bytes needs nothing from the line, so it ends at once although two reads are
    // queued ahead of it.
    EXPECT_TRUE(ReadFile(h, b2, 0, &n, &empty.ov));
    EXPECT_TRUE(empty.signaled(0));
    // Three bytes for two reads: "xy" goes to the one that asked first for 2, "z" to the one
    // behind it.
    pty.send("xyz");
    ASSERT_TRUE(GetOverlappedResult(h, &pending.ov, &n, TRUE));
    EXPECT_EQ(std::string(buf, n), "xy");
    ASSERT_TRUE(GetOverlappedResult(h, &behind.ov, &n, TRUE));
    EXPECT_EQ(std::string(b2, n), "z");
}

int main(int argc, char **argv) {
    // Checked before gtest starts, so the child opens the port and leaves without running tests.
    // Its exit status is what openInChild returns.
    if (argc == 3 && std::strcmp(argv[1], "--open-child") == 0) {
        HANDLE h = openCom(argv[2]);
        if (h == INVALID_HANDLE_VALUE) return (int)GetLastError();
        CloseHandle(h);
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    rktest::TempDir dir("rkcom-comm");
    // Must be set before the registry is built from it and before a test makes links. dir and reg
    // stay in scope until RUN_ALL_TESTS has returned, because the tests use both.
    gDir = dir.str();
    // Ports 5 and 6 name links that the tests create. Port 7 names a path that no test creates,
    // for the case of a missing device.
    rktest::RegFile reg(rktest::RegFile::ports({{5, gDir + "/com5"}, {6, gDir + "/com6"}, {7, gDir + "/absent"}}));
    int rc = RUN_ALL_TESTS();
    return rc;
}

// A thread blocked in GetOverlappedResult on a pending wait or read (as the receive watcher is)
// takes the line's arrivals itself; every other way the operation ends still ends its block:
// the bytes, a new mask, CancelIo, a purge, the read's time-outs and a close, each from outside.
TEST_F(Comm, ABlockedWaitOrReadEndsEveryWayItsOperationEnds) {
    enum class Op { Wait, Read };
    struct Case {
        const char *what;
        Op op;
        DWORD status;  // of GetOverlappedResult's operation: 0 or the error
        std::string got;  // what the read brought, or "rx" for the wait's EV_RXCHAR
        // Runs on the test's thread while another is blocked in GetOverlappedResult, and does the
        // one thing that should end the operation. It is empty for the total time-out, which has
        // to act by itself.
        std::function<void(HANDLE h, Pty &p)> end;
    } cases[] = {
        {"bytes end the wait", Op::Wait, 0, "rx", [](HANDLE, Pty &p) { p.send("a"); }},
        {"a new mask ends the wait", Op::Wait, 0, "", [](HANDLE h, Pty &) { SetCommMask(h, EV_RXCHAR); }},
        {"CancelIo ends the wait", Op::Wait, ERROR_OPERATION_ABORTED, "", [](HANDLE h, Pty &) { CancelIo(h); }},
        {"bytes end the read", Op::Read, 0, "abcd", [](HANDLE, Pty &p) { p.send("abcd"); }},
        {"a purge ends the read", Op::Read, ERROR_OPERATION_ABORTED, "",
         [](HANDLE h, Pty &) { PurgeComm(h, PURGE_RXABORT); }},
        {"the interval ends a read that got a part", Op::Read, 0, "ab", [](HANDLE, Pty &p) { p.send("ab"); }},
        {"the total time-out ends a read that got nothing", Op::Read, 0, "", [](HANDLE, Pty &) {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh open for each case, so no pending operation or unread byte passes from one to
        // the next.
        Handle h(openPort());
        // The time-outs are picked by words in the case's text, so rewording "interval" or "total"
        // in the table changes what is tested.
        bool interval = std::string(c.what).find("interval") != std::string::npos;
        bool total = std::string(c.what).find("total") != std::string::npos;
        // Interval 50 ms or total 300 ms for the cases named so; the others get zeros, so that
        // nothing but the case's own action can end them.
        setTimeouts(h, interval ? 50 : 0, 0, total ? 300 : 0);
        ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
        Ov o;
        DWORD mask = 0, n = 0;
        char buf[4] = {};
        if (c.op == Op::Wait) ASSERT_FALSE(WaitCommEvent(h, &mask, &o.ov));
        else ASSERT_FALSE(ReadFile(h, buf, sizeof buf, &n, &o.ov));
        ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
        // Polled while the thread runs, hence atomic. ok, err and n are plain because they are
        // read after the join.
        std::atomic<bool> ended{false};
        BOOL ok = FALSE;
        DWORD err = 0;
        std::thread blocked([&] {
            ok = GetOverlappedResult(h, &o.ov, &n, TRUE);
            err = ok ? 0 : GetLastError();
            ended = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // in its block by now, mostly
        c.end(h, pty);
        // Waits up to 1000 * 10 ms = 10 s for the thread to come back.
        for (int i = 0; i < 1000 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!ended) CancelIo(h);  // frees the thread; the test has failed already
        blocked.join();
        EXPECT_TRUE(ended.load());
        EXPECT_EQ(err, c.status);
        if (c.op == Op::Wait) {
            // A new mask ends the wait with 0 even though the same EV_RXCHAR is set again; bytes
            // end it with EV_RXCHAR.
            EXPECT_EQ(mask, c.got == "rx" ? (DWORD)EV_RXCHAR : 0u);
        } else {
            EXPECT_EQ(std::string(buf, n), c.got);
        }
    }
    // A close from another thread ends a blocked wait, and the handle is gone afterwards.
    Handle h(openPort());
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
    Ov o;
    DWORD mask = 0, n = 0;
    ASSERT_FALSE(WaitCommEvent(h, &mask, &o.ov));
    std::atomic<bool> ended{false};
    // A copy for the blocked thread, because close() resets the member that it would otherwise
    // read.
    HANDLE raw = h.h;
    std::thread blocked([&] {
        // The result is not checked, since the handle disappears under the call; what counts is
        // that it returns.
        GetOverlappedResult(raw, &o.ov, &n, TRUE);
        ended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    h.close();
    for (int i = 0; i < 1000 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ended.load());
    blocked.join();
}
