// Comm devices on termios: the device engine.
//
// Every open device has a service thread that waits on the line in epoll, and a wake-up
// eventfd. It drains received bytes into the device's own input queue at once (as the Windows
// serial driver does), so that the line reports only bytes that are really new: that is what
// makes EV_RXCHAR an arrival event rather than a level, and an idle line cost nothing. Reads
// are served from that queue; writes go straight to the non-blocking descriptor and wait for
// EPOLLOUT only when the kernel is full. What the thread waits for changes in place
// (epoll_ctl), without waking it; it is woken only for an earlier deadline. A poller may wait
// for input in its own thread and hold the input meanwhile (RkpHoldCommInput), so that a poll
// wakes nobody else. Every state change happens under the device mutex; completions store the
// result in the OVERLAPPED and set its event before anyone can see the operation as finished.

#include "comm_device.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace rkp {
namespace commdev {

// Closes a descriptor the device may hold and marks it gone.
static void closeFd(int &f) {
    if (f >= 0) ::close(f);
    f = -1;
}

void CommDevice::wake() {
    uint64_t one = 1;
    if (wakeFd >= 0) {
        ssize_t r = ::write(wakeFd, &one, sizeof one);
        (void)r;
    }
}

short CommDevice::wantEvents() const {
    short ev = 0;
    // Under a hold the pollers take the input themselves; a pending read still needs it. With
    // exclusive wake-ups a waiting poller is woken instead of the service thread anyway.
    if (room() > 0 && (holds == 0 || !reads.empty() || pollEp >= 0)) ev |= POLLIN;
    if (!writes.empty()) ev |= POLLOUT;
    return ev;
}

void CommDevice::syncInterest() {
    if (epfd < 0 || fd < 0) return;
    int want = -1;
    if (!hungUp) {
        short ev = wantEvents();
        want = ((ev & POLLIN) ? EPOLLIN : 0) | ((ev & POLLOUT) ? EPOLLOUT : 0);
    }
    if (want == regEvents) return;
    epoll_event e{};
    e.events = want < 0 ? 0 : (uint32_t)want;  // with none, a hang-up still shows
    e.data.u32 = 1;
    if (pollEp >= 0 && regEvents >= 0 && want >= 0) {
        // An exclusive registration cannot be modified: it goes and comes back, behind the
        // pollers' one.
        epoll_ctl(epfd, EPOLL_CTL_DEL, fd, &e);
        regEvents = -1;
    }
    if (pollEp >= 0) e.events |= EPOLLEXCLUSIVE;
    int op = regEvents < 0 ? EPOLL_CTL_ADD : want < 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    if (op == EPOLL_CTL_DEL) e.events = 0;
    if (epoll_ctl(epfd, op, fd, &e) == 0 || op == EPOLL_CTL_DEL) regEvents = want;
}

void CommDevice::kickIfNeeded(Clock::time_point now) {
    syncInterest();
    // Not asleep: it looks at its time-outs before it sleeps again.
    if (!svcAsleep) return;
    int t = pollTimeout(now);
    if (t >= 0 && now + milliseconds(t) < svcUntil) wake();
}

void CommDevice::signalPollers() {
    if (directWaiters == 0 || pollerFd < 0 || pollersSignalled) return;
    uint64_t one = 1;
    ssize_t r = ::write(pollerFd, &one, sizeof one);
    (void)r;
    pollersSignalled = true;
}

void CommDevice::completeAtOnce(OVERLAPPED *ov, DWORD bytes) {
    if (!ov) return;
    __atomic_store_n(&ov->InternalHigh, (ULONG_PTR)bytes, __ATOMIC_RELAXED);
    __atomic_store_n(&ov->Internal, (ULONG_PTR)0, __ATOMIC_RELEASE);
    if (ov->hEvent) SetEvent(ov->hEvent);
}

void CommDevice::releaseHold() {
    if (holds == 0) return;
    if (--holds > 0) return;
    DWORD ev = heldEvents;
    heldEvents = 0;
    // Bytes the pollers took are nobody's news; bytes left in the queue are. What is still in
    // the kernel reaches the service thread as an arrival once it polls for input again.
    if (ev && buffered() > 0) raise(ev);
    kickIfNeeded(Clock::now());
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
    if (op.signal.waiters) op.signal.cv.notify_all();
    if (cvWaiters) cv.notify_all();
    // The thread that serves the line for op waits in epoll, not on the condition variable.
    if (&op == directOp && !directServing && !waiterSignalled && waiterFd >= 0) {
        uint64_t one = 1;
        ssize_t r = ::write(waiterFd, &one, sizeof one);
        (void)r;
        waiterSignalled = true;
    }
}

void CommDevice::waitFor(std::unique_lock<std::mutex> &lk, Op &op) {
    if (!op.finished && serveUntilDone(lk, op)) return;
    ++op.signal.waiters;
    op.signal.cv.wait(lk, [&] { return op.finished; });
    --op.signal.waiters;
}

bool CommDevice::serveUntilDone(std::unique_lock<std::mutex> &lk, Op &op) {
    if (waitEp < 0 || directOp || op.type == OpType::Write || closed) return false;
    directOp = &op;
    while (!op.finished && !closed && !hungUp && room() > 0) {
        // A hung-up line and a full queue keep reporting: the service thread looks after them.
        int ep = waitEp;
        lk.unlock();
        epoll_event ev[2];
        int r = ::epoll_wait(ep, ev, 2, -1);
        lk.lock();
        uint32_t line = 0;
        for (int i = 0; i < r; ++i)
            if (ev[i].data.u32 == 1) line |= ev[i].events;
        if (op.finished || closed || !line) continue;
        Clock::time_point now = Clock::now();
        directServing = true;
        pullInput(now);
        if (line & (EPOLLHUP | EPOLLERR)) enterHangup(now);
        directServing = false;
        // A read's interval time-out runs from the bytes just taken: the service thread keeps it.
        kickIfNeeded(now);
    }
    if (waiterSignalled) {
        uint64_t v;
        ssize_t rr = ::read(waiterFd, &v, sizeof v);
        (void)rr;
        waiterSignalled = false;
    }
    directOp = nullptr;
    if (cvWaiters) cv.notify_all();  // a closing device waits for this thread to leave
    if (op.finished) return true;
    ++op.signal.waiters;
    op.signal.cv.wait(lk, [&] { return op.finished; });
    --op.signal.waiters;
    return true;
}

void CommDevice::raise(DWORD events) {
    DWORD e = events & mask;
    if (holds > 0 && (e & (EV_RXCHAR | EV_RXFLAG))) {
        heldEvents |= e & (EV_RXCHAR | EV_RXFLAG);
        e &= ~(EV_RXCHAR | EV_RXFLAG);
    }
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
    if (remote) return loseLine();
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
        ssize_t n = lineRead(tmp, want);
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
    if (got) {
        raise(EV_RXCHAR | (flag ? EV_RXFLAG : 0));
        signalPollers();
    }
    checkLineErrors();
    feedReads(now);
}

// With our queue full the kernel keeps the rest and poll() cannot tell new bytes from old;
// while somebody waits for EV_RXCHAR the kernel's count is looked at now and then instead.
// What was in the kernel when the queue filled is told when it is taken in. A wait that
// starts looks too: what came while nobody watched is told to it at once, not later as if
// it had just arrived.
void CommDevice::checkFullQueue(bool waitStarts) {
    if (room() > 0) {
        kernelSeen = -1;
        return;
    }
    if (kernelSeen >= 0 && !waitStarts && !watchingFullQueue()) return;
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

bool CommDevice::serveRead(Op &op, Clock::time_point now) {
    if (!op.started) startRead(op, now);
    size_t n = std::min<size_t>(buffered(), op.len - op.done);
    if (n) {
        std::memcpy(op.rbuf + op.done, inBuf.data() + inStart, n);
        inStart += n;
        op.done += (DWORD)n;
        op.lastByte = now;
    }
    return op.done == op.len || op.immediate || (op.anyByteEnds && op.done > 0) ||
           (op.hasTotal && now >= op.deadline) ||
           (op.interval && op.done > 0 && now - op.lastByte >= milliseconds(op.interval));
}

void CommDevice::compactInput(bool wasFull) {
    if (inStart && inStart * 2 >= inBuf.size()) {
        inBuf.erase(inBuf.begin(), inBuf.begin() + (ptrdiff_t)inStart);
        inStart = 0;
    }
    // The service thread stops asking for input while the queue is full.
    if (wasFull && room() > 0) wake();
}

void CommDevice::feedReads(Clock::time_point now) {
    bool wasFull = room() == 0;
    while (!reads.empty()) {
        if (!serveRead(*reads.front(), now)) break;
        OpPtr keep = reads.front();
        reads.pop_front();
        complete(*keep, 0, keep->done);
    }
    compactInput(wasFull);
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
        if (remote && keep->done < keep->len) remote->writesDropped();
        complete(*keep, 0, keep->done);
    }
}

void CommDevice::pushOutput(Clock::time_point now) {
    expireWrites(now);
    while (!writes.empty() && fd >= 0) {
        Op &op = *writes.front();
        ssize_t n = op.done < op.len ? lineWrite(op.wdata.data() + op.done, op.len - op.done) : 0;
        if (n > 0) {
            op.done += (DWORD)n;
            outMaybe = true;
            txCheck = true;
            txCheckAt = now;
        } else if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            OpPtr keep = writes.front();
            writes.pop_front();
            DWORD e = errnoToWin32(errno);
            complete(*keep, e == ERROR_INVALID_FUNCTION ? ERROR_GEN_FAILURE : e, keep->done);
            if (remote) {
                loseLine();
                break;
            }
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
        outMaybe = false;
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
    if (remote && !writes.empty()) remote->writesDropped();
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

OpPtr CommDevice::findPending(const OVERLAPPED *ov) const {
    if (wait && wait->ov == ov) return wait;
    for (const OpPtr &o : reads)
        if (o->ov == ov) return o;
    for (const OpPtr &o : writes)
        if (o->ov == ov) return o;
    return nullptr;
}

bool CommDevice::isPending(const OVERLAPPED *ov) const { return findPending(ov) != nullptr; }

bool CommDevice::cancelOne(const OVERLAPPED *ov) {
    if (wait && wait->ov == ov) {
        abortWait();
        return true;
    }
    for (auto *q : {&reads, &writes}) {
        for (auto it = q->begin(); it != q->end(); ++it) {
            if ((*it)->ov != ov) continue;
            OpPtr op = *it;
            if (remote && q == &writes && it == writes.begin()) remote->writesDropped();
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
        syncInterest();
        int timeout = pollTimeout(now);
        svcUntil = timeout < 0 ? Clock::time_point::max() : now + milliseconds(timeout);
        svcAsleep = true;
        lk.unlock();
        epoll_event ev[4];
        int r = ::epoll_wait(epfd, ev, 4, timeout);
        int perr = errno;
        if (r < 0 && perr != EINTR) std::this_thread::sleep_for(milliseconds(10));
        lk.lock();
        svcAsleep = false;
        if (closed) break;
        uint32_t line = 0;
        for (int i = 0; i < r; ++i) {
            if (ev[i].data.u32 == 1) {
                line |= ev[i].events;
                continue;
            }
            uint64_t v;
            ssize_t rr = ::read(wakeFd, &v, sizeof v);
            (void)rr;
        }
        // What the line reported may be older than a change made since (a hold, a hang-up).
        if (!line || regEvents < 0) continue;
        now = Clock::now();
        if ((line & EPOLLIN) && (regEvents & EPOLLIN)) pullInput(now);
        if (line & EPOLLOUT) pushOutput(now);
        if (line & (EPOLLHUP | EPOLLERR)) {
            pullInput(now);
            enterHangup(now);
        }
    }
}

// Unix 98 pseudo-terminal slaves: character majors 136 to 143.
static bool isPseudoTerminal(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

DWORD CommDevice::applyDcb(const DCB &d) {
    if (remote) {
        if (DWORD e = remote->setState(*this, d)) return e;
        dcb = d;
        dcb.DCBlength = sizeof(DCB);
        return 0;
    }
    termios t;
    if (tcgetattr(fd, &t) != 0) return errnoToWin32(errno);
    dcbToTermios(d, &t);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        // The C library calls it invalid when the driver dropped the data bits or the
        // parity it was given, after the driver took the rest. A pseudo-terminal carries
        // bytes, not bits, and drops them whenever the rate stays the same: on a real line
        // the refusal stands, on a pseudo-terminal every open behaves alike.
        int e = errno;
        if (e != EINVAL || !isPseudoTerminal(fd)) return errnoToWin32(e);
    }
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
    pollerFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epfd = epoll_create1(EPOLL_CLOEXEC);
    if (wakeFd < 0 || pollerFd < 0 || epfd < 0) {
        *err = errnoToWin32(errno);
        return false;
    }
    epoll_event we{};
    we.events = EPOLLIN;
    we.data.u32 = 0;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, wakeFd, &we) != 0) {
        *err = errnoToWin32(errno);
        return false;
    }
    termios t{};
    if (remote) {
        // What the far line runs with is not known until it is set.
        t.c_cflag = CS8;
        cfsetospeed(&t, B9600);
    } else if (tcgetattr(fd, &t) != 0) {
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
    if (remote) {
        dcb = d;
    } else if (DWORD e = applyDcb(d)) {
        *err = e;
        return false;
    }
    if (ioctl(fd, TIOCGICOUNT, &icount) != 0) icountOk = false;
    inBuf.reserve(kMinInQueue);
    // Before the service thread registers the line: exclusive wake-ups go in that order.
    pollEp = epoll_create1(EPOLL_CLOEXEC);
    epoll_event pe{};
    pe.events = EPOLLIN;
    pe.data.u32 = 0;
    bool exclusive = pollEp >= 0 && epoll_ctl(pollEp, EPOLL_CTL_ADD, pollerFd, &pe) == 0;
    pe.events = EPOLLIN | EPOLLEXCLUSIVE;
    pe.data.u32 = 1;
    exclusive = exclusive && epoll_ctl(pollEp, EPOLL_CTL_ADD, fd, &pe) == 0;
    waitEp = exclusive ? epoll_create1(EPOLL_CLOEXEC) : -1;
    waiterFd = exclusive ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
    pe.events = EPOLLIN;
    pe.data.u32 = 0;
    bool direct = waitEp >= 0 && waiterFd >= 0 && epoll_ctl(waitEp, EPOLL_CTL_ADD, waiterFd, &pe) == 0;
    pe.events = EPOLLIN | EPOLLEXCLUSIVE;
    pe.data.u32 = 1;
    direct = direct && epoll_ctl(waitEp, EPOLL_CTL_ADD, fd, &pe) == 0;
    if (!direct) {
        closeFd(waitEp);
        closeFd(waiterFd);
    }
    if (!exclusive) closeFd(pollEp);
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
        cv.notify_all();
        if (pollerFd >= 0) {
            uint64_t one = 1;
            ssize_t r = ::write(pollerFd, &one, sizeof one);
            (void)r;
        }
    }
    if (service.joinable() && service.get_id() != std::this_thread::get_id()) service.join();
    std::unique_lock<std::mutex> lk(mu);
    // Pollers waiting in their own threads poll the descriptor: it stays until they left.
    waitDevice(lk, [this] { return directWaiters == 0 && directOp == nullptr; });
    closeFd(pollEp);
    closeFd(waitEp);
    closeFd(waiterFd);
    closeFd(pollerFd);
    closeFd(epfd);
    if (fd >= 0) {
        ioctl(fd, TIOCNXCL);
        ::close(fd);  // also ends the exclusive lock
        fd = -1;
    }
    closeFd(wakeFd);
}

std::shared_ptr<CommDevice> comm(HANDLE h) {
    auto o = lookupHandle(h);
    // Only comm devices are of that kind.
    auto d = o && o->kind == Kind::Comm ? std::static_pointer_cast<CommDevice>(o) : nullptr;
    if (!d) SetLastError(ERROR_INVALID_HANDLE);
    return d;
}

}  // namespace commdev
}  // namespace rkp
