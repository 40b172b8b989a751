// Comm devices on termios.
//
// Every open device has a service thread that polls the line and a wake-up eventfd. It
// drains received bytes into the device's own input queue at once (as the Windows serial
// driver does), so that poll() reports only bytes that are really new: that is what makes
// EV_RXCHAR an arrival event rather than a level, and an idle line cost nothing. Reads are
// served from that queue; writes go straight to the non-blocking descriptor and wait for
// POLLOUT only when the kernel is full. Every state change happens under the device mutex;
// completions store the result in the OVERLAPPED and set its event before anyone can see the
// operation as finished.

#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <string>
#include <thread>

namespace rkp {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr DWORD kValidEvents = 0x1FFF;  // EV_RXCHAR .. EV_EVENT2
constexpr DWORD kWaitResultBytes = sizeof(DWORD);  // a finished wait transfers its mask
constexpr size_t kMinInQueue = 4096;
constexpr size_t kMaxInQueue = 1u << 20;
constexpr int kHangupFirstMs = 50;
constexpr int kHangupMaxMs = 1000;

DWORD errnoToWin32(int e) {
    switch (e) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EBUSY:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ENOTTY:
    case EINVAL:
    case ENOSYS:
        return ERROR_INVALID_FUNCTION;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    default:
        return ERROR_GEN_FAILURE;
    }
}

BOOL fail(DWORD err) {
    SetLastError(err);
    return FALSE;
}

struct Speed {
    DWORD baud;
    speed_t code;
};

const Speed kSpeeds[] = {
    {50, B50},         {75, B75},           {110, B110},         {134, B134},
    {150, B150},       {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},     {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},     {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200}, {230400, B230400},
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000}, {576000, B576000},   {921600, B921600},   {1000000, B1000000},
    {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
#endif
#ifdef B2500000
    {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
#endif
};

bool baudToSpeed(DWORD baud, speed_t *out) {
    for (const Speed &s : kSpeeds)
        if (s.baud == baud) {
            *out = s.code;
            return true;
        }
    return false;
}

DWORD speedToBaud(speed_t code) {
    for (const Speed &s : kSpeeds)
        if (s.code == code) return s.baud;
    return 0;
}

// Windows' own checks of a DCB (kernel32 and the serial driver).
DWORD validateDcb(const DCB &d, size_t inQueue) {
    speed_t sp;
    if (!baudToSpeed(d.BaudRate, &sp)) return ERROR_INVALID_PARAMETER;
    if (d.ByteSize < 5 || d.ByteSize > 8) return ERROR_INVALID_PARAMETER;
    if (d.Parity > SPACEPARITY) return ERROR_INVALID_PARAMETER;
    if (d.StopBits > TWOSTOPBITS) return ERROR_INVALID_PARAMETER;
    // 1.5 stop bits exist only with 5 data bits, and 2 only with 6 to 8.
    if (d.ByteSize == 5 && d.StopBits == TWOSTOPBITS) return ERROR_INVALID_PARAMETER;
    if (d.ByteSize != 5 && d.StopBits == ONE5STOPBITS) return ERROR_INVALID_PARAMETER;
    if ((d.fOutX || d.fInX) && d.XonChar == d.XoffChar) return ERROR_INVALID_PARAMETER;
    if (d.XonLim > inQueue || d.XoffLim > inQueue) return ERROR_INVALID_PARAMETER;
#ifndef CMSPAR
    if (d.Parity == MARKPARITY || d.Parity == SPACEPARITY) return ERROR_NOT_SUPPORTED;
#endif
    return 0;
}

// The line settings of a DCB on top of the raw mode the device always runs in. Parity
// checking (fParity) is not handed to the terminal driver: with INPCK Linux would turn bad
// bytes into NULs, whereas Windows passes them on and reports the error.
void dcbToTermios(const DCB &d, termios *t) {
    t->c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                              IXOFF | IXANY | INPCK | IGNPAR | IMAXBEL);
#ifdef IUCLC
    t->c_iflag &= ~(tcflag_t)IUCLC;
#endif
    t->c_oflag &= ~(tcflag_t)OPOST;
    t->c_lflag &= ~(tcflag_t)(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN | TOSTOP);
    t->c_cflag &= ~(tcflag_t)(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
#ifdef CMSPAR
    t->c_cflag &= ~(tcflag_t)CMSPAR;
#endif
    t->c_cflag |= CREAD | CLOCAL | HUPCL;
    switch (d.ByteSize) {
    case 5: t->c_cflag |= CS5; break;
    case 6: t->c_cflag |= CS6; break;
    case 7: t->c_cflag |= CS7; break;
    default: t->c_cflag |= CS8; break;
    }
    switch (d.Parity) {
    case ODDPARITY: t->c_cflag |= PARENB | PARODD; break;
    case EVENPARITY: t->c_cflag |= PARENB; break;
#ifdef CMSPAR
    case MARKPARITY: t->c_cflag |= PARENB | PARODD | CMSPAR; break;
    case SPACEPARITY: t->c_cflag |= PARENB | CMSPAR; break;
#endif
    default: break;
    }
    // termios knows no 1.5 stop bits; a UART sends 1.5 for CSTOPB with 5 data bits.
    if (d.StopBits != ONESTOPBIT) t->c_cflag |= CSTOPB;
    if (d.fOutxCtsFlow || d.fRtsControl == RTS_CONTROL_HANDSHAKE) t->c_cflag |= CRTSCTS;
    if (d.fOutX) t->c_iflag |= IXON;
    if (d.fInX) t->c_iflag |= IXOFF;
    t->c_cc[VSTART] = (cc_t)d.XonChar;
    t->c_cc[VSTOP] = (cc_t)d.XoffChar;
    // VMIN 1 keeps a non-blocking read at EAGAIN when idle, so 0 means a hung-up line.
    t->c_cc[VMIN] = 1;
    t->c_cc[VTIME] = 0;
    speed_t sp = B9600;
    baudToSpeed(d.BaudRate, &sp);
    cfsetispeed(t, sp);
    cfsetospeed(t, sp);
}

DCB dcbFromTermios(const termios &t) {
    DCB d;
    std::memset(&d, 0, sizeof d);
    d.DCBlength = sizeof(DCB);
    d.BaudRate = speedToBaud(cfgetospeed(&t));
    if (d.BaudRate == 0) d.BaudRate = CBR_9600;
    d.fBinary = 1;
    switch (t.c_cflag & CSIZE) {
    case CS5: d.ByteSize = 5; break;
    case CS6: d.ByteSize = 6; break;
    case CS7: d.ByteSize = 7; break;
    default: d.ByteSize = 8; break;
    }
    d.Parity = NOPARITY;
    if (t.c_cflag & PARENB) {
        bool odd = (t.c_cflag & PARODD) != 0;
#ifdef CMSPAR
        if (t.c_cflag & CMSPAR)
            d.Parity = odd ? MARKPARITY : SPACEPARITY;
        else
#endif
            d.Parity = odd ? ODDPARITY : EVENPARITY;
    }
    if (t.c_cflag & CSTOPB)
        d.StopBits = d.ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS;
    else
        d.StopBits = ONESTOPBIT;
    bool rtscts = (t.c_cflag & CRTSCTS) != 0;
    d.fOutxCtsFlow = rtscts;
    d.fRtsControl = rtscts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fOutX = (t.c_iflag & IXON) != 0;
    d.fInX = (t.c_iflag & IXOFF) != 0;
    d.XonChar = (char)t.c_cc[VSTART];
    d.XoffChar = (char)t.c_cc[VSTOP];
    if (d.XonChar == d.XoffChar) {
        d.XonChar = 17;
        d.XoffChar = 19;
    }
    d.XonLim = 2048;
    d.XoffLim = 512;
    return d;
}

// Multiplier times count can pass what a time_point holds; a century is forever enough.
Clock::time_point after(Clock::time_point now, uint64_t ms) {
    return now + milliseconds(std::min<uint64_t>(ms, 100ull * 365 * 24 * 3600 * 1000));
}

enum class OpType { Read, Write, Wait };

// One outstanding ReadFile, WriteFile or WaitCommEvent. Synchronous calls use one too and
// wait for it on the device's condition variable.
struct Op {
    explicit Op(OpType t) : type(t) {}
    const OpType type;
    OVERLAPPED *ov = nullptr;
    HANDLE event = nullptr;
    BYTE *rbuf = nullptr;
    std::vector<BYTE> wdata;  // a copy: the caller's buffer may go before the write ends
    DWORD len = 0;
    DWORD done = 0;
    DWORD *evtMask = nullptr;
    DWORD mask = 0;
    COMMTIMEOUTS timeouts{};
    // Timers run once the operation is first in its queue.
    bool started = false;
    bool immediate = false;    // return with what is there
    bool anyByteEnds = false;  // return as soon as one byte is in
    bool hasTotal = false;
    Clock::time_point deadline;
    DWORD interval = 0;
    Clock::time_point lastByte;
    bool finished = false;
    DWORD status = 0;
    DWORD bytes = 0;
};
using OpPtr = std::shared_ptr<Op>;

struct CommDevice final : Object {
    CommDevice() : Object(Kind::Comm) {}
    ~CommDevice() override { shutdown(); }
    void onClose() override { shutdown(); }

    bool open(int fd_, bool overlapped_, DWORD access_, DWORD *err);
    void shutdown();

    // All below with mu held.
    void wake();
    size_t room() const { return inBuf.size() - inStart < inCap ? inCap - (inBuf.size() - inStart) : 0; }
    size_t buffered() const { return inBuf.size() - inStart; }
    void pullInput(Clock::time_point now);
    void feedReads(Clock::time_point now);
    void startRead(Op &op, Clock::time_point now);
    void pushOutput(Clock::time_point now);
    void expireWrites(Clock::time_point now);
    void txProgress(Clock::time_point now);
    bool watchingFullQueue() const { return room() == 0 && wait && (mask & EV_RXCHAR); }
    void checkFullQueue();
    void raise(DWORD events);
    void checkLineErrors();
    void enterHangup(Clock::time_point now);
    void recheckHangup(Clock::time_point now);
    void complete(Op &op, DWORD status, DWORD bytes);
    void abortReads();
    void abortWrites();
    void abortWait();
    bool isPending(const OVERLAPPED *ov) const;
    bool cancelOne(const OVERLAPPED *ov);
    int pollTimeout(Clock::time_point now) const;
    DWORD applyDcb(const DCB &d);
    void serviceLoop();

    std::mutex mu;
    std::condition_variable cv;
    int fd = -1;
    int wakeFd = -1;
    bool overlapped = false;
    DWORD access = 0;
    bool closed = false;
    std::thread service;

    std::vector<BYTE> inBuf;
    size_t inStart = 0;
    size_t inCap = kMinInQueue;
    DWORD inQueueSize = kMinInQueue;
    DWORD outQueueSize = kMinInQueue;

    DCB dcb{};
    COMMTIMEOUTS timeouts{};
    DWORD mask = 0;
    DWORD history = 0;
    DWORD errors = 0;
    bool icountOk = true;
    serial_icounter_struct icount{};

    bool hungUp = false;
    int hupBackoffMs = kHangupFirstMs;
    Clock::time_point hupCheckAt;
    bool txCheck = false;
    Clock::time_point txCheckAt;
    int kernelSeen = -1;  // kernel's count while our queue is full; -1 while it is not

    std::deque<OpPtr> reads;
    std::deque<OpPtr> writes;
    OpPtr wait;
};

void CommDevice::wake() {
    uint64_t one = 1;
    if (wakeFd >= 0) {
        ssize_t r = ::write(wakeFd, &one, sizeof one);
        (void)r;
    }
}

void CommDevice::complete(Op &op, DWORD status, DWORD bytes) {
    op.finished = true;
    op.status = status;
    op.bytes = bytes;
    if (op.type == OpType::Wait && op.evtMask) *op.evtMask = status == 0 ? op.mask : 0;
    if (op.ov) {
        // Callers may poll Internal (HasOverlappedIoCompleted) without any lock.
        __atomic_store_n(&op.ov->InternalHigh, (ULONG_PTR)bytes, __ATOMIC_RELAXED);
        __atomic_store_n(&op.ov->Internal, (ULONG_PTR)status, __ATOMIC_RELEASE);
    }
    // Set before the operation is seen as finished, so that no late signal can reach an
    // event the caller has already reused.
    if (op.event) SetEvent(op.event);
    cv.notify_all();
}

void CommDevice::raise(DWORD events) {
    DWORD e = events & mask;
    if (!e) return;
    history |= e;
    if (wait) {
        OpPtr w = std::move(wait);
        wait.reset();
        w->mask = history;
        history = 0;
        complete(*w, 0, kWaitResultBytes);
    }
}

void CommDevice::checkLineErrors() {
    if (!icountOk || fd < 0) return;
    serial_icounter_struct now{};
    if (ioctl(fd, TIOCGICOUNT, &now) != 0) {
        icountOk = false;  // pseudo-terminals and some adapters keep no counters
        return;
    }
    DWORD ev = 0;
    if (now.frame != icount.frame) errors |= CE_FRAME, ev |= EV_ERR;
    if (now.parity != icount.parity) errors |= CE_RXPARITY, ev |= EV_ERR;
    if (now.overrun != icount.overrun) errors |= CE_OVERRUN, ev |= EV_ERR;
    if (now.buf_overrun != icount.buf_overrun) errors |= CE_RXOVER, ev |= EV_ERR;
    if (now.brk != icount.brk) errors |= CE_BREAK, ev |= EV_BREAK;
    if (now.cts != icount.cts) ev |= EV_CTS;
    if (now.dsr != icount.dsr) ev |= EV_DSR;
    if (now.dcd != icount.dcd) ev |= EV_RLSD;
    if (now.rng != icount.rng) ev |= EV_RING;
    icount = now;
    if (ev) raise(ev);
}

void CommDevice::enterHangup(Clock::time_point now) {
    if (hungUp) return;
    hungUp = true;
    hupBackoffMs = kHangupFirstMs;
    hupCheckAt = now + milliseconds(hupBackoffMs);
    wake();
}

// A hung-up line (far end of a pseudo-terminal closed, adapter gone) keeps reporting POLLHUP;
// it is looked at again with a growing pause instead of being polled. To the operations it is
// a silent line: their time-outs still run.
void CommDevice::recheckHangup(Clock::time_point now) {
    if (!hungUp || now < hupCheckAt) return;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 0);
    if (r >= 0 && !(p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        hungUp = false;
        return;
    }
    pullInput(now);
    pushOutput(now);
    hupBackoffMs = std::min(hupBackoffMs * 2, kHangupMaxMs);
    hupCheckAt = now + milliseconds(hupBackoffMs);
}

void CommDevice::pullInput(Clock::time_point now) {
    if (fd < 0) return;
    size_t got = 0;
    bool flag = false;
    BYTE tmp[4096];
    while (size_t space = room()) {
        size_t want = std::min(space, sizeof tmp);
        ssize_t n = ::read(fd, tmp, want);
        if (n > 0) {
            for (ssize_t i = 0; i < n; ++i) {
                BYTE b = tmp[i];
                if (dcb.fNull && b == 0) continue;
                if (b == (BYTE)dcb.EvtChar) flag = true;
                inBuf.push_back(b);
            }
            got += (size_t)n;
            if ((size_t)n < want) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        enterHangup(now);  // EOF or EIO: the line hung up
        break;
    }
    if (got) raise(EV_RXCHAR | (flag ? EV_RXFLAG : 0));
    checkLineErrors();
    feedReads(now);
}

// With our queue full the kernel keeps the rest and poll() cannot tell new bytes from old;
// while somebody waits for EV_RXCHAR the kernel's count is looked at now and then instead.
// What was in the kernel when the queue filled is told when it is taken in.
void CommDevice::checkFullQueue() {
    if (room() > 0) {
        kernelSeen = -1;
        return;
    }
    if (kernelSeen >= 0 && !watchingFullQueue()) return;
    int n = 0;
    if (fd < 0 || ioctl(fd, FIONREAD, &n) != 0) return;
    if (kernelSeen >= 0 && n > kernelSeen) raise(EV_RXCHAR);
    kernelSeen = n;
}

void CommDevice::startRead(Op &op, Clock::time_point now) {
    op.started = true;
    const COMMTIMEOUTS &t = op.timeouts;
    if (t.ReadIntervalTimeout == MAXDWORD) {
        if (t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0) {
            op.immediate = true;
        } else if (t.ReadTotalTimeoutConstant != MAXDWORD) {
            // MAXDWORD/MAXDWORD/c waits up to c for the first byte; MAXDWORD/m/c up to m*n+c.
            op.anyByteEnds = true;
            op.hasTotal = true;
            uint64_t total = t.ReadTotalTimeoutMultiplier == MAXDWORD
                                 ? t.ReadTotalTimeoutConstant
                                 : (uint64_t)t.ReadTotalTimeoutMultiplier * op.len +
                                       t.ReadTotalTimeoutConstant;
            op.deadline = after(now, total);
        }
    } else {
        if (t.ReadTotalTimeoutMultiplier || t.ReadTotalTimeoutConstant) {
            op.hasTotal = true;
            op.deadline = after(now, (uint64_t)t.ReadTotalTimeoutMultiplier * op.len +
                                         t.ReadTotalTimeoutConstant);
        }
        op.interval = t.ReadIntervalTimeout;  // counts from the first byte on
    }
}

void CommDevice::feedReads(Clock::time_point now) {
    bool wasFull = room() == 0;
    while (!reads.empty()) {
        Op &op = *reads.front();
        if (!op.started) startRead(op, now);
        size_t n = std::min<size_t>(buffered(), op.len - op.done);
        if (n) {
            std::memcpy(op.rbuf + op.done, inBuf.data() + inStart, n);
            inStart += n;
            op.done += (DWORD)n;
            op.lastByte = now;
        }
        bool fin = op.done == op.len || op.immediate || (op.anyByteEnds && op.done > 0) ||
                   (op.hasTotal && now >= op.deadline) ||
                   (op.interval && op.done > 0 && now - op.lastByte >= milliseconds(op.interval));
        if (!fin) break;
        OpPtr keep = reads.front();
        reads.pop_front();
        complete(*keep, 0, keep->done);
    }
    if (inStart && inStart * 2 >= inBuf.size()) {
        inBuf.erase(inBuf.begin(), inBuf.begin() + (ptrdiff_t)inStart);
        inStart = 0;
    }
    // The service thread stops asking for input while the queue is full.
    if (wasFull && room() > 0) wake();
}

void CommDevice::expireWrites(Clock::time_point now) {
    while (!writes.empty()) {
        Op &op = *writes.front();
        if (!op.started) {
            op.started = true;
            const COMMTIMEOUTS &t = op.timeouts;
            if (t.WriteTotalTimeoutMultiplier || t.WriteTotalTimeoutConstant) {
                op.hasTotal = true;
                op.deadline = after(now, (uint64_t)t.WriteTotalTimeoutMultiplier * op.len +
                                             t.WriteTotalTimeoutConstant);
            }
        }
        if (!(op.hasTotal && now >= op.deadline)) break;
        // A write time-out is a success with the count sent so far, as on Windows.
        OpPtr keep = writes.front();
        writes.pop_front();
        complete(*keep, 0, keep->done);
    }
}

void CommDevice::pushOutput(Clock::time_point now) {
    expireWrites(now);
    while (!writes.empty() && fd >= 0) {
        Op &op = *writes.front();
        ssize_t n = op.done < op.len ? ::write(fd, op.wdata.data() + op.done, op.len - op.done) : 0;
        if (n > 0) {
            op.done += (DWORD)n;
            txCheck = true;
            txCheckAt = now;
        } else if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            OpPtr keep = writes.front();
            writes.pop_front();
            DWORD e = errnoToWin32(errno);
            complete(*keep, e == ERROR_INVALID_FUNCTION ? ERROR_GEN_FAILURE : e, keep->done);
            expireWrites(now);
            continue;
        }
        if (op.done < op.len) break;
        OpPtr keep = writes.front();
        writes.pop_front();
        complete(*keep, 0, keep->done);
        expireWrites(now);
    }
    txProgress(now);
}

// EV_TXEMPTY: the kernel's output queue is looked at while it drains, and only while
// somebody asked for the event.
void CommDevice::txProgress(Clock::time_point now) {
    if (!txCheck || !writes.empty() || !(mask & EV_TXEMPTY)) return;
    if (now < txCheckAt) return;
    int outq = 0;
    if (fd < 0 || ioctl(fd, TIOCOUTQ, &outq) != 0 || outq <= 0) {
        txCheck = false;
        raise(EV_TXEMPTY);
        return;
    }
    // Roughly the time the rest needs on the wire, within 2..100 ms.
    uint64_t baud = dcb.BaudRate ? dcb.BaudRate : 9600;
    uint64_t ms = (uint64_t)outq * 10 * 1000 / baud;
    txCheckAt = now + milliseconds(std::clamp<uint64_t>(ms, 2, 100));
}

void CommDevice::abortReads() {
    while (!reads.empty()) {
        OpPtr op = reads.front();
        reads.pop_front();
        complete(*op, ERROR_OPERATION_ABORTED, op->done);
    }
}

void CommDevice::abortWrites() {
    while (!writes.empty()) {
        OpPtr op = writes.front();
        writes.pop_front();
        complete(*op, ERROR_OPERATION_ABORTED, op->done);
    }
}

void CommDevice::abortWait() {
    if (!wait) return;
    OpPtr w = std::move(wait);
    wait.reset();
    complete(*w, ERROR_OPERATION_ABORTED, 0);
}

bool CommDevice::isPending(const OVERLAPPED *ov) const {
    if (wait && wait->ov == ov) return true;
    for (const OpPtr &o : reads)
        if (o->ov == ov) return true;
    for (const OpPtr &o : writes)
        if (o->ov == ov) return true;
    return false;
}

bool CommDevice::cancelOne(const OVERLAPPED *ov) {
    if (wait && wait->ov == ov) {
        abortWait();
        return true;
    }
    for (auto *q : {&reads, &writes}) {
        for (auto it = q->begin(); it != q->end(); ++it) {
            if ((*it)->ov != ov) continue;
            OpPtr op = *it;
            q->erase(it);
            complete(*op, ERROR_OPERATION_ABORTED, op->done);
            return true;
        }
    }
    return false;
}

int CommDevice::pollTimeout(Clock::time_point now) const {
    bool any = false;
    Clock::time_point next{};
    auto consider = [&](Clock::time_point t) {
        if (!any || t < next) next = t;
        any = true;
    };
    if (!reads.empty()) {
        const Op &op = *reads.front();
        if (op.hasTotal) consider(op.deadline);
        if (op.interval && op.done > 0) consider(op.lastByte + milliseconds(op.interval));
    }
    if (!writes.empty() && writes.front()->hasTotal) consider(writes.front()->deadline);
    if (txCheck && writes.empty() && (mask & EV_TXEMPTY)) consider(txCheckAt);
    if (hungUp) consider(hupCheckAt);
    if (watchingFullQueue()) consider(now + milliseconds(50));
    if (!any) return -1;
    if (next <= now) return 0;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(next - now).count();
    long long ms = (us + 999) / 1000;  // never wake early, or we would spin on a 0 timeout
    return (int)std::min<long long>(ms, 3600 * 1000);
}

void CommDevice::serviceLoop() {
    std::unique_lock<std::mutex> lk(mu);
    while (!closed) {
        Clock::time_point now = Clock::now();
        feedReads(now);
        expireWrites(now);
        txProgress(now);
        recheckHangup(now);
        checkFullQueue();
        pollfd p[2];
        p[0] = {wakeFd, POLLIN, 0};
        nfds_t n = 1;
        if (!hungUp) {
            short ev = 0;
            if (room() > 0) ev |= POLLIN;
            if (!writes.empty()) ev |= POLLOUT;
            p[1] = {fd, ev, 0};  // also with no events: POLLHUP still shows
            n = 2;
        }
        int timeout = pollTimeout(now);
        lk.unlock();
        int r = ::poll(p, n, timeout);
        int perr = errno;
        lk.lock();
        if (closed) break;
        if (r < 0) {
            if (perr != EINTR) {
                lk.unlock();
                std::this_thread::sleep_for(milliseconds(10));
                lk.lock();
            }
            continue;
        }
        if (p[0].revents & POLLIN) {
            uint64_t v;
            ssize_t rr = ::read(wakeFd, &v, sizeof v);
            (void)rr;
        }
        if (n == 2 && p[1].revents) {
            now = Clock::now();
            if (p[1].revents & POLLIN) pullInput(now);
            if (p[1].revents & POLLOUT) pushOutput(now);
            if (p[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                pullInput(now);
                enterHangup(now);
            }
        }
    }
}

DWORD CommDevice::applyDcb(const DCB &d) {
    termios t;
    if (tcgetattr(fd, &t) != 0) return errnoToWin32(errno);
    dcbToTermios(d, &t);
    if (tcsetattr(fd, TCSANOW, &t) != 0) return errnoToWin32(errno);
    // The control lines follow the DCB as on Windows; a device without them (a
    // pseudo-terminal) keeps the settings all the same.
    int dtr = TIOCM_DTR, rts = TIOCM_RTS;
    ioctl(fd, d.fDtrControl == DTR_CONTROL_DISABLE ? TIOCMBIC : TIOCMBIS, &dtr);
    if (d.fRtsControl == RTS_CONTROL_DISABLE || d.fRtsControl == RTS_CONTROL_TOGGLE)
        ioctl(fd, TIOCMBIC, &rts);
    else
        ioctl(fd, TIOCMBIS, &rts);
    dcb = d;
    dcb.DCBlength = sizeof(DCB);
    return 0;
}

bool CommDevice::open(int fd_, bool overlapped_, DWORD access_, DWORD *err) {
    fd = fd_;
    overlapped = overlapped_;
    access = access_;
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        *err = errnoToWin32(errno);
        return false;
    }
    termios t;
    if (tcgetattr(fd, &t) != 0) {
        *err = errnoToWin32(errno);
        return false;
    }
    // The line format stays as the device had it; flow control starts off, as on a Windows
    // port, not with the IXON that every fresh Linux terminal has.
    DCB d = dcbFromTermios(t);
    d.fOutX = d.fInX = 0;
    d.fOutxCtsFlow = 0;
    d.fRtsControl = RTS_CONTROL_ENABLE;
    std::unique_lock<std::mutex> lk(mu);
    if (DWORD e = applyDcb(d)) {
        *err = e;
        return false;
    }
    if (ioctl(fd, TIOCGICOUNT, &icount) != 0) icountOk = false;
    inBuf.reserve(kMinInQueue);
    lk.unlock();
    try {
        service = std::thread([this] { serviceLoop(); });
    } catch (...) {
        *err = ERROR_NOT_ENOUGH_MEMORY;
        return false;
    }
    return true;
}

void CommDevice::shutdown() {
    {
        std::lock_guard<std::mutex> lk(mu);
        if (closed) return;
        closed = true;
        abortReads();
        abortWrites();
        abortWait();
        wake();
    }
    if (service.joinable() && service.get_id() != std::this_thread::get_id()) service.join();
    std::lock_guard<std::mutex> lk(mu);
    if (fd >= 0) {
        ioctl(fd, TIOCNXCL);
        ::close(fd);  // also ends the exclusive lock
        fd = -1;
    }
    if (wakeFd >= 0) {
        ::close(wakeFd);
        wakeFd = -1;
    }
}

std::shared_ptr<CommDevice> comm(HANDLE h) {
    auto o = lookupHandle(h);
    auto d = o && o->kind == Kind::Comm ? std::dynamic_pointer_cast<CommDevice>(o) : nullptr;
    if (!d) SetLastError(ERROR_INVALID_HANDLE);
    return d;
}

// "COMn", "COMn:" or "\\.\COMn" (any case) → n, else 0.
unsigned comNumber(const char *name) {
    const char *p = name;
    if (p[0] == '\\' && p[1] == '\\' && p[2] == '.' && p[3] == '\\') p += 4;
    if (strncasecmp(p, "COM", 3) != 0) return 0;
    p += 3;
    if (*p < '1' || *p > '9') return 0;
    unsigned n = 0;
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + (unsigned)(*p - '0');
        if (n > 256) return 0;
        ++p;
    }
    if (*p == ':') ++p;
    return *p ? 0 : n;
}

std::string comDevicePath(unsigned n) {
    char value[16];
    snprintf(value, sizeof value, "COM%u", n);
    HKEY key = nullptr;
    std::string path;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quendal\\pelmira\\rkcom\\Ports", 0, KEY_READ,
                      &key) == ERROR_SUCCESS) {
        char buf[MAX_PATH + 1];
        DWORD type = 0, size = MAX_PATH;
        if (RegQueryValueExA(key, value, nullptr, &type, (LPBYTE)buf, &size) == ERROR_SUCCESS &&
            (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
            buf[std::min<DWORD>(size, MAX_PATH)] = 0;
            path = buf;
        }
        RegCloseKey(key);
    }
    if (path.empty()) path = "/dev/ttyS" + std::to_string(n - 1);
    return path;
}

BOOL finishSync(std::unique_lock<std::mutex> &lk, CommDevice &d, Op &op, LPDWORD count) {
    d.cv.wait(lk, [&] { return op.finished; });
    if (count) *count = op.bytes;
    return op.status == 0 ? TRUE : fail(op.status);
}

BOOL startOverlapped(CommDevice &d, OVERLAPPED *ov, Op &op) {
    if (!ov) return TRUE;
    if (d.isPending(ov)) return fail(ERROR_INVALID_PARAMETER);  // still in use
    op.ov = ov;
    op.event = ov->hEvent;
    __atomic_store_n(&ov->InternalHigh, (ULONG_PTR)0, __ATOMIC_RELAXED);
    __atomic_store_n(&ov->Internal, (ULONG_PTR)STATUS_PENDING, __ATOMIC_RELEASE);
    if (op.event) ResetEvent(op.event);
    return TRUE;
}

// The common tail of ReadFile, WriteFile and WaitCommEvent once the operation is queued.
BOOL finishStart(std::unique_lock<std::mutex> &lk, CommDevice &d, Op &op, LPDWORD count) {
    if (op.finished) {
        if (count) *count = op.bytes;
        return op.status == 0 ? TRUE : fail(op.status);
    }
    d.wake();
    if (d.overlapped) return fail(ERROR_IO_PENDING);
    return finishSync(lk, d, op, count);
}

}  // namespace
}  // namespace rkp

using namespace rkp;

RKP_BEGIN_DECLS

RKP_API HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                  LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                  DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                                  HANDLE hTemplateFile) {
    (void)dwShareMode;
    (void)lpSecurityAttributes;
    (void)hTemplateFile;
    if (!lpFileName || !*lpFileName) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    unsigned com = comNumber(lpFileName);
    std::string path = com ? comDevicePath(com) : std::string(lpFileName);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        SetLastError(com ? ERROR_FILE_NOT_FOUND : errnoToWin32(errno));
        return INVALID_HANDLE_VALUE;
    }
    if (!S_ISCHR(st.st_mode)) {
        // Only terminal devices are served here.
        SetLastError(com ? ERROR_FILE_NOT_FOUND : ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    if (dwDesiredAccess & GENERIC_ALL) dwDesiredAccess |= GENERIC_READ | GENERIC_WRITE;
    bool rd = dwDesiredAccess & GENERIC_READ, wr = dwDesiredAccess & GENERIC_WRITE;
    int mode = rd == wr ? O_RDWR : rd ? O_RDONLY : O_WRONLY;
    int fd = ::open(path.c_str(), mode | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        DWORD e = errnoToWin32(errno);
        SetLastError(com && e == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : e);
        return INVALID_HANDLE_VALUE;
    }
    if (!isatty(fd)) {
        ::close(fd);
        SetLastError(com ? ERROR_FILE_NOT_FOUND : ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    // In use: flock holds against every other open (also by root, also in this process);
    // TIOCEXCL keeps out programs that do not take the lock.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        DWORD e = errno == EWOULDBLOCK ? ERROR_ACCESS_DENIED : errnoToWin32(errno);
        ::close(fd);
        SetLastError(e);
        return INVALID_HANDLE_VALUE;
    }
    ioctl(fd, TIOCEXCL);
    std::shared_ptr<CommDevice> dev;
    try {
        dev = std::make_shared<CommDevice>();
    } catch (...) {
        ioctl(fd, TIOCNXCL);
        ::close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    DWORD err = 0;
    if (!dev->open(fd, (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0, dwDesiredAccess, &err)) {
        dev->shutdown();
        SetLastError(err);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = insertHandle(dev);
    if (!h) {
        dev->shutdown();
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return h;
}

RKP_API BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                             LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
    auto d = comm(hFile);
    if (!d) return FALSE;
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
    if (!(d->access & GENERIC_READ)) return fail(ERROR_ACCESS_DENIED);
    if (d->overlapped && !lpOverlapped) return fail(ERROR_INVALID_PARAMETER);
    if (!lpBuffer && nNumberOfBytesToRead) return fail(ERROR_NOACCESS);
    auto op = std::make_shared<Op>(OpType::Read);
    op->rbuf = static_cast<BYTE *>(lpBuffer);
    op->len = nNumberOfBytesToRead;
    std::unique_lock<std::mutex> lk(d->mu);
    if (d->closed) return fail(ERROR_INVALID_HANDLE);
    if (!startOverlapped(*d, lpOverlapped, *op)) return FALSE;
    op->timeouts = d->timeouts;
    Clock::time_point now = Clock::now();
    if (op->len == 0) {
        d->complete(*op, 0, 0);
    } else {
        d->reads.push_back(op);
        if (d->reads.size() == 1 && d->buffered() < op->len)
            d->pullInput(now);
        else
            d->feedReads(now);
    }
    return finishStart(lk, *d, *op, lpNumberOfBytesRead);
}

RKP_API BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                              LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    auto d = comm(hFile);
    if (!d) return FALSE;
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
    if (!(d->access & GENERIC_WRITE)) return fail(ERROR_ACCESS_DENIED);
    if (d->overlapped && !lpOverlapped) return fail(ERROR_INVALID_PARAMETER);
    if (!lpBuffer && nNumberOfBytesToWrite) return fail(ERROR_NOACCESS);
    auto op = std::make_shared<Op>(OpType::Write);
    op->len = nNumberOfBytesToWrite;
    try {
        op->wdata.assign(static_cast<const BYTE *>(lpBuffer),
                         static_cast<const BYTE *>(lpBuffer) + nNumberOfBytesToWrite);
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    std::unique_lock<std::mutex> lk(d->mu);
    if (d->closed) return fail(ERROR_INVALID_HANDLE);
    if (!startOverlapped(*d, lpOverlapped, *op)) return FALSE;
    op->timeouts = d->timeouts;
    if (op->len == 0) {
        d->complete(*op, 0, 0);
    } else {
        d->writes.push_back(op);
        if (d->writes.size() == 1) d->pushOutput(Clock::now());
    }
    return finishStart(lk, *d, *op, lpNumberOfBytesWritten);
}

RKP_API BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                        LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
    auto d = comm(hFile);
    if (!d) return FALSE;
    if (!lpOverlapped) return fail(ERROR_INVALID_PARAMETER);
    std::unique_lock<std::mutex> lk(d->mu);
    if (d->isPending(lpOverlapped)) {
        if (!bWait) return fail(ERROR_IO_INCOMPLETE);
        d->cv.wait(lk, [&] { return !d->isPending(lpOverlapped); });
    } else if ((DWORD)lpOverlapped->Internal == STATUS_PENDING) {
        // Not one of ours: as on Windows, a waiting call waits for its event.
        if (!bWait || !lpOverlapped->hEvent) return fail(ERROR_IO_INCOMPLETE);
        lk.unlock();
        WaitForSingleObject(lpOverlapped->hEvent, INFINITE);
        lk.lock();
        if ((DWORD)lpOverlapped->Internal == STATUS_PENDING) return fail(ERROR_IO_INCOMPLETE);
    }
    if (lpNumberOfBytesTransferred) *lpNumberOfBytesTransferred = (DWORD)lpOverlapped->InternalHigh;
    DWORD status = (DWORD)lpOverlapped->Internal;
    return status == 0 ? TRUE : fail(status);
}

RKP_API BOOL WINAPI CancelIo(HANDLE hFile) {
    // Windows cancels the calling thread's requests; here all of the handle's go.
    auto d = comm(hFile);
    if (!d) return FALSE;
    std::lock_guard<std::mutex> lk(d->mu);
    d->abortReads();
    d->abortWrites();
    d->abortWait();
    d->wake();
    return TRUE;
}

RKP_API BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
    if (!lpOverlapped) return CancelIo(hFile);
    auto d = comm(hFile);
    if (!d) return FALSE;
    std::lock_guard<std::mutex> lk(d->mu);
    if (!d->cancelOne(lpOverlapped)) return fail(ERROR_NOT_FOUND);
    d->feedReads(Clock::now());  // the next read may now be first
    d->wake();
    return TRUE;
}

RKP_API BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
    auto d = comm(hFile);
    if (!d) return FALSE;
    std::unique_lock<std::mutex> lk(d->mu);
    d->cv.wait(lk, [&] { return d->writes.empty() || d->closed; });
    if (d->closed) return fail(ERROR_INVALID_HANDLE);
    // tcdrain blocks: on a duplicate, so that the device stays usable meanwhile.
    int fd = fcntl(d->fd, F_DUPFD_CLOEXEC, 0);
    lk.unlock();
    if (fd < 0) return fail(errnoToWin32(errno));
    int r = tcdrain(fd);
    int e = errno;
    ::close(fd);
    return r == 0 ? TRUE : fail(errnoToWin32(e));
}

RKP_API DWORD WINAPI GetFileType(HANDLE hFile) {
    auto o = lookupHandle(hFile);
    if (!o) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FILE_TYPE_UNKNOWN;
    }
    SetLastError(NO_ERROR);
    if (o->kind == Kind::Comm) return FILE_TYPE_CHAR;
    if (o->kind == Kind::File) return FILE_TYPE_DISK;
    return FILE_TYPE_UNKNOWN;
}

RKP_API BOOL WINAPI WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED lpOverlapped) {
    auto d = comm(hFile);
    if (!d) return FALSE;
    if (!lpEvtMask) return fail(ERROR_INVALID_PARAMETER);
    if (d->overlapped && !lpOverlapped) return fail(ERROR_INVALID_PARAMETER);
    auto op = std::make_shared<Op>(OpType::Wait);
    op->evtMask = lpEvtMask;
    std::unique_lock<std::mutex> lk(d->mu);
    if (d->closed) return fail(ERROR_INVALID_HANDLE);
    if (d->wait || d->mask == 0) return fail(ERROR_INVALID_PARAMETER);
    if (!startOverlapped(*d, lpOverlapped, *op)) return FALSE;
    *lpEvtMask = 0;
    // Only what happened since the mask was set or the last wait ended counts: bytes that
    // are merely still waiting were announced already, and announcing them again would make
    // a watcher spin until someone reads them.
    Clock::time_point now = Clock::now();
    d->pullInput(now);
    d->txProgress(now);
    d->checkFullQueue();
    if (d->history) {
        op->mask = d->history;
        d->history = 0;
        d->complete(*op, 0, kWaitResultBytes);
    } else {
        d->wait = op;
    }
    return finishStart(lk, *d, *op, nullptr);
}

RKP_API BOOL WINAPI SetCommMask(HANDLE hFile, DWORD dwEvtMask) {
    auto d = comm(hFile);
    if (!d) return FALSE;
    if (dwEvtMask & ~kValidEvents) return fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lk(d->mu);
    // A new mask ends a pending wait, which reports no event.
    if (d->wait) {
        OpPtr w = std::move(d->wait);
        d->wait.reset();
        w->mask = 0;
        d->complete(*w, 0, kWaitResultBytes);
    }
    d->mask = dwEvtMask;
    d->history = 0;
    // EV_TXEMPTY is owed only for output still on its way.
    int outq = 0;
    if (d->fd < 0 || ioctl(d->fd, TIOCOUTQ, &outq) != 0) outq = 0;
    d->txCheck = !d->writes.empty() || outq > 0;
    d->txCheckAt = Clock::now();
    // Windows forgets characters that came before the new mask. Here the bytes waiting in
    // the queue count as new, so that a watcher that (re)sets its mask and then waits is told
    // of them: no received byte goes unannounced.
    if (dwEvtMask & EV_RXCHAR) {
        int kernel = 0;
        if (d->fd >= 0 && ioctl(d->fd, FIONREAD, &kernel) != 0) kernel = 0;
        if (d->buffered() > 0 || kernel > 0) d->history |= EV_RXCHAR;
    }
    d->wake();
    return TRUE;
}

RKP_API BOOL WINAPI GetCommMask(HANDLE hFile, LPDWORD lpEvtMask) {
    auto d = comm(hFile);
    if (!d) return FALSE;
    if (!lpEvtMask) return fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lk(d->mu);
    *lpEvtMask = d->mask;
    return TRUE;
}

RKP_API BOOL WINAPI SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue) {
    auto d = comm(hFile);
    if (!d) return FALSE;
    std::lock_guard<std::mutex> lk(d->mu);
    d->inQueueSize = dwInQueue;
    d->outQueueSize = dwOutQueue;
    // The queue only ever grows, as the driver's does.
    size_t want = std::clamp<size_t>(dwInQueue, kMinInQueue, kMaxInQueue);
    if (want > d->inCap) {
        d->inCap = want;
        d->wake();
    }
    return TRUE;
}

RKP_API BOOL WINAPI PurgeComm(HANDLE hFile, DWORD dwFlags) {
    auto d = comm(hFile);
    if (!d) return FALSE;
    constexpr DWORD all = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
    if (dwFlags == 0 || (dwFlags & ~all)) return fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lk(d->mu);
    DWORD err = 0;
    if (dwFlags & PURGE_TXABORT) d->abortWrites();
    if (dwFlags & PURGE_RXABORT) d->abortReads();
    if (dwFlags & PURGE_TXCLEAR) {
        if (tcflush(d->fd, TCOFLUSH) != 0) err = errnoToWin32(errno);
        d->txCheck = false;
    }
    if (dwFlags & PURGE_RXCLEAR) {
        d->inBuf.clear();
        d->inStart = 0;
        if (tcflush(d->fd, TCIFLUSH) != 0 && !err) err = errnoToWin32(errno);
    }
    d->wake();
    return err ? fail(err) : TRUE;
}

RKP_API BOOL WINAPI SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
    auto d = comm(hFile);
    if (!d) return FALSE;
    if (!lpCommTimeouts) return fail(ERROR_INVALID_PARAMETER);
    const COMMTIMEOUTS &t = *lpCommTimeouts;
    if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
        t.ReadTotalTimeoutConstant == MAXDWORD)
        return fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lk(d->mu);
    d->timeouts = t;
    return TRUE;
}

RKP_API BOOL WINAPI GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
    auto d = comm(hFile);
    if (!d) return FALSE;
    if (!lpCommTimeouts) return fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lk(d->mu);
    *lpCommTimeouts = d->timeouts;
    return TRUE;
}

RKP_API BOOL WINAPI GetCommState(HANDLE hFile, LPDCB lpDCB) {
    auto d = comm(hFile);
    if (!d) return FALSE;
    if (!lpDCB) return fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lk(d->mu);
    // The settings as last set: a pseudo-terminal, for one, keeps CS8 and no parity
    // whatever it is asked for.
    *lpDCB = d->dcb;
    return TRUE;
}

RKP_API BOOL WINAPI SetCommState(HANDLE hFile, LPDCB lpDCB) {
    auto d = comm(hFile);
    if (!d) return FALSE;
    if (!lpDCB) return fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lk(d->mu);
    if (DWORD e = validateDcb(*lpDCB, d->inCap)) return fail(e);
    if (DWORD e = d->applyDcb(*lpDCB)) return fail(e);
    return TRUE;
}

RKP_API BOOL WINAPI ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat) {
    auto d = comm(hFile);
    if (!d) return FALSE;
    std::lock_guard<std::mutex> lk(d->mu);
    d->checkLineErrors();
    if (lpErrors) *lpErrors = d->errors;
    d->errors = 0;
    if (lpStat) {
        std::memset(lpStat, 0, sizeof *lpStat);
        // Bytes still in the kernel count as well as those the service thread took.
        int kernelIn = 0, kernelOut = 0;
        if (ioctl(d->fd, FIONREAD, &kernelIn) != 0 || kernelIn < 0) kernelIn = 0;
        if (ioctl(d->fd, TIOCOUTQ, &kernelOut) != 0 || kernelOut < 0) kernelOut = 0;
        uint64_t out = (uint64_t)kernelOut;
        for (const OpPtr &op : d->writes) out += op->len - op->done;
        lpStat->cbInQue = (DWORD)std::min<uint64_t>(d->buffered() + (uint64_t)kernelIn, MAXDWORD);
        lpStat->cbOutQue = (DWORD)std::min<uint64_t>(out, MAXDWORD);
    }
    return TRUE;
}

RKP_API BOOL WINAPI EscapeCommFunction(HANDLE hFile, DWORD dwFunc) {
    auto d = comm(hFile);
    if (!d) return FALSE;
    std::lock_guard<std::mutex> lk(d->mu);
    int r = 0, bits = 0;
    switch (dwFunc) {
    case SETXOFF: r = tcflow(d->fd, TCOOFF); break;
    case SETXON: r = tcflow(d->fd, TCOON); break;
    case SETRTS:
    case CLRRTS:
        // Under handshake the driver owns the line.
        if (d->dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) return fail(ERROR_INVALID_PARAMETER);
        bits = TIOCM_RTS;
        r = ioctl(d->fd, dwFunc == SETRTS ? TIOCMBIS : TIOCMBIC, &bits);
        break;
    case SETDTR:
    case CLRDTR:
        if (d->dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) return fail(ERROR_INVALID_PARAMETER);
        bits = TIOCM_DTR;
        r = ioctl(d->fd, dwFunc == SETDTR ? TIOCMBIS : TIOCMBIC, &bits);
        break;
    case SETBREAK: r = ioctl(d->fd, TIOCSBRK); break;
    case CLRBREAK: r = ioctl(d->fd, TIOCCBRK); break;
    case RESETDEV: return TRUE;  // a printer function; serial ports accept and ignore it
    default: return fail(ERROR_INVALID_PARAMETER);
    }
    return r == 0 ? TRUE : fail(errnoToWin32(errno));
}

RKP_API BOOL WINAPI SetCommBreak(HANDLE hFile) { return EscapeCommFunction(hFile, SETBREAK); }

RKP_API BOOL WINAPI ClearCommBreak(HANDLE hFile) { return EscapeCommFunction(hFile, CLRBREAK); }

RKP_API BOOL WINAPI GetCommModemStatus(HANDLE hFile, LPDWORD lpModemStat) {
    auto d = comm(hFile);
    if (!d) return FALSE;
    if (!lpModemStat) return fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lk(d->mu);
    int bits = 0;
    if (ioctl(d->fd, TIOCMGET, &bits) != 0) return fail(errnoToWin32(errno));
    DWORD s = 0;
    if (bits & TIOCM_CTS) s |= MS_CTS_ON;
    if (bits & TIOCM_DSR) s |= MS_DSR_ON;
    if (bits & TIOCM_RNG) s |= MS_RING_ON;
    if (bits & TIOCM_CAR) s |= MS_RLSD_ON;
    *lpModemStat = s;
    return TRUE;
}

RKP_END_DECLS
