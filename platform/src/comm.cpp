// Comm devices on termios: the Win32 entry points (the engine is in comm_device.cpp).
#include "comm_device.h"

namespace rkp {
namespace commdev {
namespace {

// Ends a synchronous call. The byte count is stored before the status is judged, so a transfer
// that fails halfway still reports what it moved.
BOOL finishSync(std::unique_lock<std::mutex> &lk, CommDevice &d, Op &op, LPDWORD count) {
    d.waitFor(lk, op);
    if (count) *count = op.bytes;
    return op.status == 0 ? TRUE : fail(op.status);
}

// Marks an OVERLAPPED as pending. Call it with the device locked and before the operation is
// queued; otherwise a completion could be overwritten by the pending status. Without an OVERLAPPED
// there is nothing to prepare.
BOOL startOverlapped(CommDevice &d, OVERLAPPED *ov, Op &op) {
    if (!ov) return TRUE;
    if (d.isPending(ov)) return fail(ERROR_INVALID_PARAMETER);  // still in use
    op.ov = ov;
    op.event = ov->hEvent;
    // The count is cleared first and the status published with release order, so a thread that
    // polls Internal with acquire order and sees STATUS_PENDING does not find the count of an
    // earlier operation.
    __atomic_store_n(&ov->InternalHigh, (ULONG_PTR)0, __ATOMIC_RELAXED);
    __atomic_store_n(&ov->Internal, (ULONG_PTR)STATUS_PENDING, __ATOMIC_RELEASE);
    // An event still set from an earlier operation would let a wait return before this one has
    // finished.
    if (op.event) ResetEvent(op.event);
    return TRUE;
}

// The common tail of ReadFile, WriteFile and WaitCommEvent once the operation is queued.
BOOL finishStart(std::unique_lock<std::mutex> &lk, CommDevice &d, Op &op, LPDWORD count) {
    // The operation may already have ended while it was being queued. The result is then given
    // directly, also on an overlapped handle, where the caller gets TRUE instead of
    // ERROR_IO_PENDING.
    if (op.finished) {
        if (count) *count = op.bytes;
        return op.status == 0 ? TRUE : fail(op.status);
    }
    d.kickIfNeeded(Clock::now());
    // Decided by how the handle was opened, not by whether an OVERLAPPED was passed: a synchronous
    // handle waits for the end even when it was given one.
    if (d.overlapped) return fail(ERROR_IO_PENDING);
    return finishSync(lk, d, op, count);
}

}  // namespace
}  // namespace commdev
}  // namespace rkp

using namespace rkp;
using namespace rkp::commdev;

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
    if (dwDesiredAccess & GENERIC_ALL) dwDesiredAccess |= GENERIC_READ | GENERIC_WRITE;
    if (isRemoteLineName(path))
        return openRemoteLine(path, (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0, dwDesiredAccess);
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
    bool rd = dwDesiredAccess & GENERIC_READ, wr = dwDesiredAccess & GENERIC_WRITE;
    int mode = rd == wr ? O_RDWR : rd ? O_RDONLY : O_WRONLY;
    int fd = ::open(path.c_str(), mode | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // EBUSY: another program holds the line exclusively (TIOCEXCL).
        DWORD e = errno == EBUSY ? ERROR_SHARING_VIOLATION : errnoToWin32(errno);
        SetLastError(com && e == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : e);
        return INVALID_HANDLE_VALUE;
    }
    if (!isatty(fd)) {
        ::close(fd);
        SetLastError(com ? ERROR_FILE_NOT_FOUND : ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    // In use: flock holds against every other open (also by root, also in this process);
    // TIOCEXCL keeps out programs that do not take the lock. Windows says "access denied" for
    // a line in use; here it is a sharing violation, so that it is not taken for a lack of
    // rights to the device.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        DWORD e = errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : errnoToWin32(errno);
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
    dev->rdev = st.st_rdev;
    HANDLE h = insertHandle(dev);
    if (!h) {
        dev->shutdown();
        return INVALID_HANDLE_VALUE;
    }
    carrierTrack(dev);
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
    Op first(OpType::Read);
    first.rbuf = static_cast<BYTE *>(lpBuffer);
    first.len = nNumberOfBytesToRead;
    std::unique_lock<std::mutex> lk(d->mu);
    if (d->closed) return fail(ERROR_INVALID_HANDLE);
    if (lpOverlapped && d->isPending(lpOverlapped)) return fail(ERROR_INVALID_PARAMETER);
    first.timeouts = d->timeouts;
    Clock::time_point now = Clock::now();
    if (d->reads.empty() || first.len == 0) {
        // First in line (or empty): served at once when it can be, without queueing it.
        bool wasFull = d->room() == 0;
        if (first.len && d->buffered() < first.len) d->pullInput(now);
        bool fin = first.len == 0 || d->serveRead(first, now);
        d->compactInput(wasFull);
        if (fin) {
            first.ov = lpOverlapped;
            first.event = lpOverlapped ? lpOverlapped->hEvent : nullptr;
            d->complete(first, 0, first.done);
            if (lpNumberOfBytesRead) *lpNumberOfBytesRead = first.done;
            return TRUE;
        }
    }
    // A lost line hands out what came before the loss, then fails (nothing is queued on it,
    // so the fast path above ran).
    if (d->lostError) {
        if (first.done == 0) return fail(d->lostError);
        first.ov = lpOverlapped;
        first.event = lpOverlapped ? lpOverlapped->hEvent : nullptr;
        d->complete(first, 0, first.done);
        if (lpNumberOfBytesRead) *lpNumberOfBytesRead = first.done;
        return TRUE;
    }
    OpPtr op;
    try {
        op = std::make_shared<Op>(first);
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (!startOverlapped(*d, lpOverlapped, *op)) return FALSE;
    d->reads.push_back(op);
    d->feedReads(now);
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
    const BYTE *src = static_cast<const BYTE *>(lpBuffer);
    Op first(OpType::Write);
    first.len = nNumberOfBytesToWrite;
    std::unique_lock<std::mutex> lk(d->mu);
    if (d->closed) return fail(ERROR_INVALID_HANDLE);
    if (d->lostError) return fail(d->lostError);
    if (lpOverlapped && d->isPending(lpOverlapped)) return fail(ERROR_INVALID_PARAMETER);
    first.timeouts = d->timeouts;
    Clock::time_point now = Clock::now();
    if ((d->writes.empty() && d->fd >= 0) || first.len == 0) {
        // Nothing ahead of it: what the kernel takes at once needs no copy and no queue.
        DWORD status = 0;
        while (first.done < first.len) {
            ssize_t n = d->lineWrite(src + first.done, first.len - first.done);
            if (n > 0) {
                first.done += (DWORD)n;
                d->outMaybe = true;
                d->txCheck = true;
                d->txCheckAt = now;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                DWORD e = errnoToWin32(errno);
                status = e == ERROR_INVALID_FUNCTION ? ERROR_GEN_FAILURE : e;
            }
            break;
        }
        if (first.done == first.len || status) {
            first.ov = lpOverlapped;
            first.event = lpOverlapped ? lpOverlapped->hEvent : nullptr;
            d->complete(first, status, first.done);
            if (status && d->remote) d->loseLine();
            if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = first.done;
            d->txProgress(now);
            return status ? fail(status) : TRUE;
        }
    }
    // The caller's buffer may go before the write ends: the queue keeps a copy.
    OpPtr op;
    try {
        op = std::make_shared<Op>(first);
        op->wdata.assign(src, src + nNumberOfBytesToWrite);
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (!startOverlapped(*d, lpOverlapped, *op)) return FALSE;
    d->writes.push_back(op);
    if (d->writes.size() == 1) d->pushOutput(now);
    return finishStart(lk, *d, *op, lpNumberOfBytesWritten);
}

RKP_API BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                        LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
    auto d = comm(hFile);
    if (!d) return FALSE;
    if (!lpOverlapped) return fail(ERROR_INVALID_PARAMETER);
    std::unique_lock<std::mutex> lk(d->mu);
    if (OpPtr op = d->findPending(lpOverlapped)) {
        if (!bWait) return fail(ERROR_IO_INCOMPLETE);
        d->waitFor(lk, *op);
    } else if ((DWORD)lpOverlapped->Internal == STATUS_PENDING) {
        // Not one of ours: as on Windows, a waiting call waits for its event.
        if (!bWait || !lpOverlapped->hEvent) return fail(ERROR_IO_INCOMPLETE);
        // The wait may be endless. Holding the device lock through it would block every other call
        // on the handle.
        lk.unlock();
        WaitForSingleObject(lpOverlapped->hEvent, INFINITE);
        lk.lock();
        // An event can be set by something other than this operation, so a signal alone does not
        // prove that it has finished.
        if ((DWORD)lpOverlapped->Internal == STATUS_PENDING) return fail(ERROR_IO_INCOMPLETE);
    }
    // Stored before the status is judged: a cancelled or failed transfer still tells how many
    // bytes it moved.
    if (lpNumberOfBytesTransferred) *lpNumberOfBytesTransferred = (DWORD)lpOverlapped->InternalHigh;
    DWORD status = (DWORD)lpOverlapped->Internal;
    return status == 0 ? TRUE : fail(status);
}

RKP_API BOOL WINAPI CancelIo(HANDLE hFile) {
    // Windows cancels the calling thread's requests; here all of the handle's go.
    auto d = comm(hFile);
    if (!d) return FALSE;
    std::lock_guard<std::mutex> lk(d->mu);
    // All three kinds are ended under one lock, so no other call on the device sees just some of
    // them cancelled. Having nothing pending is also a success.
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
    // Reached when the operation has already completed or was not started on this device. A caller
    // that races with completion should expect this error.
    if (!d->cancelOne(lpOverlapped)) return fail(ERROR_NOT_FOUND);
    d->feedReads(Clock::now());  // the next read may now be first
    d->wake();
    return TRUE;
}

RKP_API BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
    auto d = comm(hFile);
    if (!d) return FALSE;
    std::unique_lock<std::mutex> lk(d->mu);
    d->waitDevice(lk, [&] { return d->writes.empty() || d->closed; });
    if (d->closed) return fail(ERROR_INVALID_HANDLE);
    if (d->lostError) return fail(d->lostError);
    if (d->remote) return TRUE;  // what the server has, it sends on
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
    // FILE_TYPE_UNKNOWN is both a valid answer and the failure value. Clearing the last error lets
    // the caller tell them apart.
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
    // Only what happened since the mask was set or the last wait ended counts: bytes that
    // are merely still waiting were announced already, and announcing them again would make
    // a watcher spin until someone reads them.
    Clock::time_point now = Clock::now();
    // With exclusive wake-ups an arrival always wakes somebody who takes it in at once (a
    // poller, the thread blocked on this wait, else the service thread): the input needs no
    // look, the line's counters (errors, modem lines) still do.
    if (d->pollEp < 0)
        d->pullInput(now);
    else
        d->checkLineErrors();
    d->txProgress(now);
    d->checkFullQueue(true);
    // On a lost line only what came before the loss is still told.
    if (d->lostError && !d->history) return fail(d->lostError);
    if (!startOverlapped(*d, lpOverlapped, *op)) return FALSE;
    *lpEvtMask = 0;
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
        // A remote line's socket also holds the server's commands: it is read to tell.
        if (d->remote) d->pullInput(Clock::now());
        if (d->fd >= 0 && (!d->remote || d->room() == 0) && ioctl(d->fd, FIONREAD, &kernel) != 0) kernel = 0;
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
    // Asking for 0 yields kMinInQueue, and a request below the present capacity changes nothing.
    // The pollers are woken because a larger queue can accept input that a full one left in the
    // kernel.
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
    if (d->remote) {
        err = d->remote->purge(*d, dwFlags);
        if (dwFlags & PURGE_RXCLEAR) {
            d->inBuf.clear();
            d->inStart = 0;
        }
        d->wake();
        return err ? fail(err) : TRUE;
    }
    if (dwFlags & PURGE_TXCLEAR) {
        if (tcflush(d->fd, TCOFLUSH) != 0) err = errnoToWin32(errno);
        d->txCheck = false;
        d->outMaybe = false;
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
    // Validation comes first, so a rejected DCB does not touch the device. It depends on the
    // present input capacity, so SetupComm belongs before this call when a larger queue is wanted.
    if (DWORD e = validateDcb(*lpDCB, d->inCap)) return fail(e);
    if (DWORD e = d->applyDcb(*lpDCB)) return fail(e);
    return TRUE;
}

RKP_API BOOL WINAPI ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat) {
    auto d = comm(hFile);
    if (!d) return FALSE;
    std::lock_guard<std::mutex> lk(d->mu);
    // An empty queue takes what the kernel has, as the driver would have; a full one leaves
    // the rest there, where it is counted as well. With exclusive wake-ups every arrival wakes
    // somebody who queues it at once (as the driver's interrupt would): the queue is the count,
    // and a look at the line here would be a system call per call for nothing. Under a hold
    // the kernel is not asked for its counts either (a poll's calls cost no system call).
    int kernelIn = 0, kernelOut = 0;
    bool held = d->holds > 0 && d->pollEp >= 0;
    if (lpStat && d->room() > 0 && d->buffered() == 0 && d->pollEp < 0)
        d->pullInput(Clock::now());
    else
        d->checkLineErrors();
    if (lpErrors) *lpErrors = d->errors;
    d->errors = 0;
    if (lpStat) {
        std::memset(lpStat, 0, sizeof *lpStat);
        if (d->room() == 0 && !held && (ioctl(d->fd, FIONREAD, &kernelIn) != 0 || kernelIn < 0)) kernelIn = 0;
        if (d->outMaybe && !held) {
            if (ioctl(d->fd, TIOCOUTQ, &kernelOut) != 0 || kernelOut < 0) kernelOut = 0;
            if (kernelOut == 0) d->outMaybe = false;
        }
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
    if (d->remote) {
        DWORD e = d->remote->escape(*d, dwFunc);
        return e ? fail(e) : TRUE;
    }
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
    int carrier = carrierOf(d->rdev);
    std::lock_guard<std::mutex> lk(d->mu);
    if (d->remote) {
        DWORD e = d->remote->modemStatus(*d, lpModemStat);
        return e ? fail(e) : TRUE;
    }
    int bits = 0;
    if (ioctl(d->fd, TIOCMGET, &bits) != 0) {
        if (carrier < 0) return fail(errnoToWin32(errno));
        bits = 0;  // a pseudo-terminal has no modem lines, only the carrier set for it
    }
    if (carrier >= 0) bits = carrier ? bits | TIOCM_CAR : bits & ~TIOCM_CAR;
    DWORD s = 0;
    if (bits & TIOCM_CTS) s |= MS_CTS_ON;
    if (bits & TIOCM_DSR) s |= MS_DSR_ON;
    if (bits & TIOCM_RNG) s |= MS_RING_ON;
    if (bits & TIOCM_CAR) s |= MS_RLSD_ON;
    *lpModemStat = s;
    return TRUE;
}

// Holds are counted: each call with TRUE needs a matching call with FALSE. The first hold alone
// kicks the pollers, since further ones do not change the state.
RKP_API BOOL RkpHoldCommInput(HANDLE hFile, BOOL hold) {
    auto d = comm(hFile);
    if (!d) return FALSE;
    std::lock_guard<std::mutex> lk(d->mu);
    if (d->closed) return fail(ERROR_INVALID_HANDLE);
    if (!hold) {
        d->releaseHold();
    } else if (d->holds++ == 0) {
        d->kickIfNeeded(Clock::now());
    }
    return TRUE;
}

RKP_API BOOL RkpWaitCommInput(HANDLE hFile, DWORD dwMilliseconds, LPDWORD lpQueued) {
    auto d = comm(hFile);
    if (!d) return FALSE;
    if (lpQueued) *lpQueued = 0;
    std::unique_lock<std::mutex> lk(d->mu);
    if (d->closed) return fail(ERROR_INVALID_HANDLE);
    Clock::time_point now = Clock::now(), end = after(now, dwMilliseconds);
    while (d->buffered() == 0 && !d->closed && !d->lostError) {
        if (now >= end) break;
        if (d->hungUp) {
            // Silent to the pollers: its pause runs, a closing device ends it.
            ++d->cvWaiters;
            d->cv.wait_until(lk, end);
            --d->cvWaiters;
            now = Clock::now();
            continue;
        }
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(end - now).count();
        int ms = (int)std::min<long long>((us + 999) / 1000, 3600 * 1000);
        pollfd p[2] = {{d->fd, POLLIN, 0}, {d->pollerFd, POLLIN, 0}};
        int pollEp = d->pollEp;
        ++d->directWaiters;
        lk.unlock();
        // A poll's priority boost is undone within its call: the short waits of a poll do
        // not carry it to the OS (two scheduler calls per poll for nothing measurable).
        int r;
        if (pollEp >= 0) {
            epoll_event ev[2];
            r = ::epoll_wait(pollEp, ev, 2, ms);
            for (int i = 0; i < r; ++i)
                if (ev[i].data.u32 == 1) p[0].revents = (short)ev[i].events;
        } else {
            r = ::poll(p, 2, ms);
        }
        lk.lock();
        if (--d->directWaiters == 0 && d->pollersSignalled && !d->closed) {
            uint64_t v;
            ssize_t rr = ::read(d->pollerFd, &v, sizeof v);
            (void)rr;
            d->pollersSignalled = false;
        }
        if (d->closed) {
            d->cv.notify_all();
            break;
        }
        now = Clock::now();
        if (r > 0 && (p[0].revents & POLLIN)) d->pullInput(now);
        if (r > 0 && (p[0].revents & (POLLHUP | POLLERR | POLLNVAL))) {
            d->pullInput(now);
            d->enterHangup(now);
        }
    }
    if (d->closed) return fail(ERROR_INVALID_HANDLE);
    if (d->lostError && d->buffered() == 0) return fail(d->lostError);
    if (lpQueued) *lpQueued = (DWORD)std::min<size_t>(d->buffered(), MAXDWORD);
    return TRUE;
}

RKP_END_DECLS
