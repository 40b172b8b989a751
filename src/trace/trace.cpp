// The capture: records of every port's bytes, encoded as pcapng blocks into a buffer under
// a short lock, written to the file by a thread of its own, so that a slow disk holds no
// port up. Bytes of one port and direction that follow each other within a moment (a poll
// reading one byte at a time, a frame written in pieces) share one packet.
#include "trace/trace.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "rkuiext.h"
#include "protocol/framed.h"
#include "transport/transport.h"
#include "util/lock.h"

namespace {

// Bytes closer together than this (microseconds) join the packet before them.
const uint64_t kJoinUs = 2000;
// A packet grows no larger than this.
const size_t kJoinMax = 64 * 1024;
// Encoded blocks waiting for the disk beyond this are dropped (and counted) rather than
// held in memory without bound.
const size_t kPendingMax = 64 * 1024 * 1024;
// The writer looks at the buffer this often while something waits in it (ms).
const DWORD kWriterPeriod = 20;

uint64_t NowUs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

void Report(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Report(const char *fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    fprintf(stderr, "rkcom: %s\n", line);
    RkDebugOut("trace: %s\n", line);
}

// A packet still open for bytes that follow it.
struct Staged {
    bool used = false;
    uint32_t ifId = 0;
    rkpcapng::Header h{};
    uint64_t us = 0;
    uint64_t lastUs = 0;
    std::string bytes;
};

class Capture {
public:
    // The capture RKCOM_TRACE names, started by the first open that finds it set; null while
    // it is not. A file that cannot be written leaves a capture that takes nothing.
    static Capture *Get();

    int Interface(const std::string &name, const std::string &description);
    void Add(uint32_t ifId, const rkpcapng::Header &h, const void *data, size_t cb);
    // Writes what waits; the file lock keeps batches in their order.
    void Drain();
    void End(bool threadsRun);

private:
    explicit Capture(std::string path) : path_(std::move(path)) {}
    void OpenFile();
    static DWORD WINAPI WriterMain(LPVOID self);
    void StageOut() RK_TSA(requires_capability(lock_));
    void Failed(const char *what);

    RkLock fileLock_;  // taken before lock_
    RkLock lock_;
    std::string pending_ RK_GUARDED_BY(lock_);
    Staged staged_ RK_GUARDED_BY(lock_);
    std::vector<std::string> interfaces_ RK_GUARDED_BY(lock_);
    bool stopping_ RK_GUARDED_BY(lock_) = false;
    bool broken_ RK_GUARDED_BY(lock_) = false;
    bool overflowReported_ RK_GUARDED_BY(lock_) = false;
    uint64_t dropped_ RK_GUARDED_BY(lock_) = 0;
    FILE *f_ RK_GUARDED_BY(fileLock_) = nullptr;
    bool opened_ RK_GUARDED_BY(fileLock_) = false;
    std::string path_;
    HANDLE hWake_ = nullptr;
    HANDLE hThread_ = nullptr;
};

std::atomic<Capture *> g_capture{nullptr};
std::mutex g_start;

Capture *Capture::Get() {
    if (Capture *c = g_capture.load(std::memory_order_acquire)) return c;
    // Until a capture runs, every open looks at RKCOM_TRACE again: a host may set it late.
    std::lock_guard<std::mutex> hold(g_start);
    if (Capture *c = g_capture.load(std::memory_order_acquire)) return c;
    const char *path = getenv("RKCOM_TRACE");
    if (!path || !*path) return nullptr;
    auto *c = new (std::nothrow) Capture(path);
    if (!c) return nullptr;
    {
        RkGuard g(c->lock_);
        rkpcapng::AppendSection(c->pending_, "rkcom");
    }
    c->hWake_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    DWORD tid = 0;
    if (c->hWake_) c->hThread_ = CreateThread(nullptr, 0, &Capture::WriterMain, c, 0, &tid);
    // Without a thread of its own the capture is written when the process ends.
    if (!c->hThread_) c->OpenFile();
    g_capture.store(c, std::memory_order_release);
    return c;
}

void Capture::OpenFile() {
    RkGuard file(fileLock_);
    if (f_ || opened_) return;
    opened_ = true;
    // Opened by the writer: a file that blocks its opener (a pipe without a reader, a
    // stalled network share) holds no port up.
    f_ = fopen(path_.c_str(), "wb");
    if (!f_) Failed(strerror(errno));
}

int Capture::Interface(const std::string &name, const std::string &description) {
    RkGuard g(lock_);
    if (broken_ || stopping_) return -1;
    std::string key = name + '\n' + description;
    for (size_t i = 0; i < interfaces_.size(); ++i)
        if (interfaces_[i] == key) return static_cast<int>(i);
    StageOut();
    rkpcapng::AppendInterface(pending_, name, description);
    interfaces_.push_back(key);
    return static_cast<int>(interfaces_.size() - 1);
}

void Capture::StageOut() {
    if (!staged_.used) return;
    staged_.used = false;
    if (pending_.size() > kPendingMax) {
        ++dropped_;
        if (!overflowReported_) {
            overflowReported_ = true;
            RkDebugOut("trace: the file %s falls behind; packets are dropped\n", path_.c_str());
        }
    } else {
        rkpcapng::AppendPacket(pending_, staged_.ifId, staged_.us, staged_.h,
                               reinterpret_cast<const uint8_t *>(staged_.bytes.data()), staged_.bytes.size());
    }
    staged_.bytes.clear();
}

void Capture::Add(uint32_t ifId, const rkpcapng::Header &h, const void *data, size_t cb) {
    uint64_t now = NowUs();
    bool wake;
    {
        RkGuard g(lock_);
        if (broken_ || stopping_) return;
        wake = pending_.empty() && !staged_.used;
        // Requests and answers are whole each; only a line's bytes join.
        if (staged_.used && h.kind == rkpcapng::kLine && staged_.ifId == ifId && staged_.h == h &&
            now - staged_.lastUs <= kJoinUs &&
            staged_.bytes.size() + cb <= kJoinMax) {
            staged_.bytes.append(static_cast<const char *>(data), cb);
            staged_.lastUs = now;
            return;
        }
        StageOut();
        staged_.used = true;
        staged_.ifId = ifId;
        staged_.h = h;
        staged_.us = staged_.lastUs = now;
        staged_.bytes.assign(static_cast<const char *>(data), cb);
    }
    if (wake && hWake_) SetEvent(hWake_);
}

void Capture::Failed(const char *what) {
    RkGuard g(lock_);
    if (broken_) return;
    broken_ = true;
    pending_.clear();
    staged_.used = false;
    Report("the trace file %s cannot be written (%s); the ports go on without it", path_.c_str(), what);
}

void Capture::Drain() {
    RkGuard file(fileLock_);
    std::string batch;
    {
        RkGuard g(lock_);
        // A packet open for more bytes waits for them a moment, unless the capture ends.
        if (staged_.used && (stopping_ || NowUs() - staged_.lastUs > kJoinUs)) StageOut();
        batch.swap(pending_);
    }
    if (batch.empty() || !f_) return;
    if (fwrite(batch.data(), 1, batch.size(), f_) != batch.size() || fflush(f_) != 0) Failed(strerror(errno));
}

DWORD WINAPI Capture::WriterMain(LPVOID self) {
    auto *c = static_cast<Capture *>(self);
    c->OpenFile();
    for (;;) {
        bool waiting;
        {
            RkGuard g(c->lock_);
            if (c->stopping_) return 0;
            waiting = c->staged_.used || !c->pending_.empty();
        }
        WaitForSingleObject(c->hWake_, waiting ? kWriterPeriod : INFINITE);
        // Whatever came meanwhile goes out together.
        Sleep(kWriterPeriod / 4);
        c->Drain();
    }
}

void Capture::End(bool threadsRun) {
    {
        RkGuard g(lock_);
        if (stopping_) return;
        stopping_ = true;
    }
    if (hThread_) {
        SetEvent(hWake_);
        bool ended = threadsRun && WaitForSingleObject(hThread_, 5000) == WAIT_OBJECT_0;
        CloseHandle(hThread_);
        hThread_ = nullptr;
        // A writer still held up by its file keeps it: what it has not written is lost,
        // rather than the end of the process waiting for the file.
        if (threadsRun && !ended) return;
    }
    // Where the other threads are gone (a Windows process's end), one of them may have
    // held the file lock when it went.
    if (!TryEnterCriticalSection(fileLock_.get())) return;
    LeaveCriticalSection(fileLock_.get());
    OpenFile();
    Drain();
    {
        RkGuard g(lock_);
        if (dropped_) RkDebugOut("trace: %llu packets were dropped, the file %s fell behind\n",
                                 static_cast<unsigned long long>(dropped_), path_.c_str());
    }
    RkGuard file(fileLock_);
    if (f_) fclose(f_);
    f_ = nullptr;
}

// What the capture calls a port and its transport.
void Describe(WORD wCode, const RkComLine &line, std::string *name, std::string *what) {
    char buf[64];
    switch (wCode) {
    case RKPHYS_FTDI:
        snprintf(buf, sizeof buf, "ftdi:%u", static_cast<unsigned>(line.wPort));
        *what = "FTDI converter";
        break;
    case RKPHYS_CAN:
        snprintf(buf, sizeof buf, "can:%u", static_cast<unsigned>(LOBYTE(line.wPort)));
        *what = "CAN client";
        break;
    case RKPHYS_CANARB:
        snprintf(buf, sizeof buf, "can:arbiter");
        *what = "CAN arbiter";
        break;
    case RKPHYS_TAPI:
        snprintf(buf, sizeof buf, "modem");
        *what = "modem call";
        break;
    case RKPHYS_INET:
        snprintf(buf, sizeof buf, "http://%u.%u.%u.%u", LOBYTE(line.wPort), LOBYTE(line.wBaudCode),
                 LOBYTE(line.wDataBits), LOBYTE(line.wStopBits));
        *what = "IP instrument (HTTP)";
        break;
    case RKPHYS_JUSB:
        snprintf(buf, sizeof buf, "usb:%lu",
                 static_cast<unsigned long>(line.wDataBits | (static_cast<DWORD>(line.wStopBits) << 16)));
        *what = "USB instrument";
        break;
    default:
        snprintf(buf, sizeof buf, "COM%u", static_cast<unsigned>(line.wPort) + 1);
        *what = "serial line";
        break;
    }
    *name = buf;
}

}  // namespace

void RkTraceOpened(COMSERVER *pcs, WORD wCode, const RkComLine &line) {
    Capture *c = Capture::Get();
    if (!c) return;
    std::string name, what;
    Describe(wCode, line, &name, &what);
    pcs->trace.fRequest = wCode == RKPHYS_INET || wCode == RKPHYS_JUSB;
    pcs->trace.nIf = c->Interface(name, name + ", " + what);
}

void RkTraceCapture(COMSERVER *pcs, BYTE direction, BYTE kind, const void *data, DWORD cb) {
    int ifId = pcs->trace.nIf.load(std::memory_order_relaxed);
    Capture *c = g_capture.load(std::memory_order_acquire);
    if (ifId < 0 || !c) return;
    rkpcapng::Header h;
    h.direction = direction;
    h.kind = kind;
    h.protocol = pcs->trace.fFileSend ? rkpcapng::kXmodem
                 : pcs->pfnReceive == FramedReceive ? rkpcapng::kFramed
                                                    : rkpcapng::kText;
    h.flags = pcs->crcRx.GetChecksumMode() ? rkpcapng::kChecksumMode : 0;
    c->Add(static_cast<uint32_t>(ifId), h, data, cb);
}

void RkTraceUploadTo(COMSERVER *pcs, const char *object, const void *body, DWORD cb) {
    std::string request(object ? object : "");
    request.push_back('\0');
    if (body && cb) request.append(static_cast<const char *>(body), cb);
    RkTraceCapture(pcs, rkpcapng::kOut, rkpcapng::kRequest, request.data(), static_cast<DWORD>(request.size()));
}

void RkTraceCanRequestTo(COMSERVER *pcs, WORD object, BYTE sub, const void *data, DWORD cb) {
    std::string request;
    request.push_back(static_cast<char>(object & 0xFF));
    request.push_back(static_cast<char>(object >> 8));
    request.push_back(static_cast<char>(sub));
    if (data && cb) request.append(static_cast<const char *>(data), cb);
    RkTraceCapture(pcs, rkpcapng::kOut, rkpcapng::kRequest, request.data(), static_cast<DWORD>(request.size()));
}

void RkTraceFlush() {
    if (Capture *c = g_capture.load(std::memory_order_acquire)) c->Drain();
}

void RkTraceEnd(bool threadsRun) {
    if (Capture *c = g_capture.load(std::memory_order_acquire)) c->End(threadsRun);
}
