// The comm device engine's parts, shared by the files of the comm layer:
//   comm_termios.cpp  errno and DCB <-> termios mapping
//   comm_device.cpp   the device engine (service thread, queues, operations)
//   comm_names.cpp    COM names and their devices
//   comm.cpp          the Win32 entry points
//   comm_remote.cpp   lines on other machines (raw TCP, RFC 2217), behind RemoteLine
#pragma once

#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/epoll.h>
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
namespace commdev {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr DWORD kValidEvents = 0x1FFF;  // EV_RXCHAR .. EV_EVENT2
constexpr DWORD kWaitResultBytes = sizeof(DWORD);  // a finished wait transfers its mask
constexpr size_t kMinInQueue = 4096;
constexpr size_t kMaxInQueue = 1u << 20;
constexpr int kHangupFirstMs = 50;
constexpr int kHangupMaxMs = 1000;

// errno -> Win32 error code.
DWORD errnoToWin32(int e);
// Sets the last error, returns FALSE.
BOOL fail(DWORD err);
bool baudToSpeed(DWORD baud, speed_t *out);
DWORD speedToBaud(speed_t code);
// 0 when the DCB can be applied, else the error.
DWORD validateDcb(const DCB &d, size_t inQueue);
void dcbToTermios(const DCB &d, termios *t);
DCB dcbFromTermios(const termios &t);

// Multiplier times count can pass what a time_point holds; a century is forever enough.
inline Clock::time_point after(Clock::time_point now, uint64_t ms) {
    return now + milliseconds(std::min<uint64_t>(ms, 100ull * 365 * 24 * 3600 * 1000));
}

struct CommDevice;

// A line that is no local terminal but a TCP connection to a serial-to-network server. The
// engine moves the line's bytes through it and hands it what termios and the modem-line
// ioctls do for a terminal; it is called with the device mutex held.
struct RemoteLine {
    virtual ~RemoteLine() = default;
    // As ::read and ::write on the non-blocking descriptor, counting the caller's bytes.
    virtual ssize_t read(CommDevice &d, BYTE *buf, size_t n) = 0;
    virtual ssize_t write(CommDevice &d, const BYTE *buf, size_t n) = 0;
    // 0 once the settings are on the far line (or cannot be told), else the error.
    virtual DWORD setState(CommDevice &d, const DCB &dcb) = 0;
    virtual DWORD purge(CommDevice &d, DWORD flags) = 0;
    virtual DWORD escape(CommDevice &d, DWORD func) = 0;
    virtual DWORD modemStatus(CommDevice &d, DWORD *status) = 0;
    // The write at the head of the queue ended before all of it went (aborted, timed out).
    virtual void writesDropped() {}
};

enum class OpType { Read, Write, Wait };

// Where a thread waits for one operation to end: only its own waiters are woken by its end.
// A copy starts with nobody waiting.
struct OpSignal {
    OpSignal() = default;
    OpSignal(const OpSignal &) {}
    OpSignal &operator=(const OpSignal &) { return *this; }
    std::condition_variable cv;
    int waiters = 0;
};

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
    OpSignal signal;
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
    // Brings the service thread's view up to date: its events change in place (epoll takes
    // them while it sleeps); it is woken only for a deadline earlier than its own.
    void kickIfNeeded(Clock::time_point now);
    // The line's registration in the service thread's epoll set, as the state wants it.
    void syncInterest();
    // Tells the pollers waiting in their own threads that somebody else queued input.
    void signalPollers();
    // What the service thread polls the line for now.
    short wantEvents() const;
    // Hands a finished read or write back without queueing it.
    void completeAtOnce(OVERLAPPED *ov, DWORD bytes);
    // Ends one hold of the input; a pending wait is told of held arrivals only if bytes are
    // still unread.
    void releaseHold();
    size_t room() const { return inBuf.size() - inStart < inCap ? inCap - (inBuf.size() - inStart) : 0; }
    size_t buffered() const { return inBuf.size() - inStart; }
    void pullInput(Clock::time_point now);
    void feedReads(Clock::time_point now);
    // Takes what the queue has for op; true once op is finished.
    bool serveRead(Op &op, Clock::time_point now);
    void compactInput(bool wasFull);
    void startRead(Op &op, Clock::time_point now);
    void pushOutput(Clock::time_point now);
    void expireWrites(Clock::time_point now);
    void txProgress(Clock::time_point now);
    bool watchingFullQueue() const { return room() == 0 && wait && (mask & EV_RXCHAR); }
    void checkFullQueue(bool waitStarts = false);
    void raise(DWORD events);
    void checkLineErrors();
    void enterHangup(Clock::time_point now);
    // A remote line's connection is gone: pending and later I/O fail as on a vanished device.
    void loseLine();
    ssize_t lineRead(BYTE *b, size_t n) { return remote ? remote->read(*this, b, n) : ::read(fd, b, n); }
    ssize_t lineWrite(const BYTE *b, size_t n) {
        return remote ? remote->write(*this, b, n) : ::write(fd, b, n);
    }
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

    // Waits for op's end on its own signal (with mu held in lk); a read or a wait serves the
    // line meanwhile where it can (waitEp).
    void waitFor(std::unique_lock<std::mutex> &lk, Op &op);
    // Serves the line in this thread until op ends; false when it cannot (then nothing changed).
    bool serveUntilDone(std::unique_lock<std::mutex> &lk, Op &op);
    // Waits on the device's cv until pred holds; ends of operations wake it only while
    // somebody waits there.
    template <class Pred>
    void waitDevice(std::unique_lock<std::mutex> &lk, Pred pred) {
        ++cvWaiters;
        cv.wait(lk, pred);
        --cvWaiters;
    }
    OpPtr findPending(const OVERLAPPED *ov) const;

    std::mutex mu;
    std::condition_variable cv;
    int cvWaiters = 0;
    int fd = -1;
    dev_t rdev = 0;  // the terminal device, set once by the open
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

    // What the service thread sleeps on, as it went to sleep (valid while svcAsleep).
    bool svcAsleep = false;
    Clock::time_point svcUntil = Clock::time_point::max();
    int epfd = -1;
    int regEvents = -1;  // the line's epoll events as registered; -1 while not registered

    // Pollers that wait for input in their own thread, and their holds: while held, arrivals
    // raise no EV_RXCHAR/EV_RXFLAG (kept in heldEvents) and wake no service thread.
    int holds = 0;
    DWORD heldEvents = 0;
    int directWaiters = 0;
    int pollerFd = -1;  // readable once the device closes or others queued input
    // The pollers' own epoll set: the line, registered exclusive ahead of the service thread's
    // registration (also exclusive), so that an arrival wakes a waiting poller and no one else,
    // and the service thread only while no poller waits. A hold then changes no registration.
    // -1 where the kernel has no exclusive wake-ups: holds take the line from the service
    // thread's set, and pollers poll() it.
    int pollEp = -1;
    // A thread blocked on a pending wait or read of the line (the receive watcher in its
    // GetOverlappedResult) serves the line itself from a set of its own, registered between
    // the pollers' and the service thread's: an arrival then wakes the thread that waits for
    // it instead of the service thread and then that thread. One such thread at a time; it is
    // told of an end of its operation by others through waiterFd. -1 without exclusive
    // wake-ups.
    int waitEp = -1;
    int waiterFd = -1;
    const Op *directOp = nullptr;  // the operation of the thread that serves the line
    bool directServing = false;    // that thread runs the line's input itself now
    bool waiterSignalled = false;
    bool pollersSignalled = false;
    bool outMaybe = false;  // output may still be in the kernel

    std::deque<OpPtr> reads;
    std::deque<OpPtr> writes;
    OpPtr wait;

    std::unique_ptr<RemoteLine> remote;  // null for a terminal
    DWORD lostError = 0;                 // set once a remote line's connection is gone
};

// The device behind a handle; null (ERROR_INVALID_HANDLE) for anything else.
std::shared_ptr<CommDevice> comm(HANDLE h);

// Carrier detect set from outside (RkpSetCommCarrier): every device opened is tracked, and
// carrierOf answers 1 on, 0 off, -1 when the terminal's own signal counts.
void carrierTrack(const std::shared_ptr<CommDevice> &d);
int carrierOf(dev_t rdev);

// "COMn", "COMn:" or "\\.\COMn" (any case) -> n, else 0.
unsigned comNumber(const char *name);
// The device path of COMn: the registry's mapping, else /dev/ttyS<n-1>; empty for a port whose
// mapping was on a line of the registry file that was left out.
std::string comDevicePath(unsigned n);

// "rfc2217://HOST:PORT" or "socket://HOST:PORT" (any case of the scheme).
bool isRemoteLineName(const std::string &name);
// Connects to a remote line and makes its device; INVALID_HANDLE_VALUE with the last error.
HANDLE openRemoteLine(const std::string &name, bool overlapped, DWORD access);

}  // namespace commdev
}  // namespace rkp
