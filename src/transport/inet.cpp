// The HTTP transport, its upload and the Winsock start-up.
#include <winsock2.h>

#include "transport/inet.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>

#include "rkuiext.h"
#include "rkcomi.h"
#include "trace/trace.h"
#include "transport/table.h"
#include "util/lock.h"
#include "util/regvalue.h"

namespace {

// Runs HTTP exchanges with an instrument through WinINet, one POST at a time, each in a session of
// its own. A port's request enters at TRANSPORTINET::Write, which splits it into object name and
// body, has InetExchange fill the port's answer buffer, and then publishes the result and notifies
// the client. The exported upload goes through Post instead, which looks only at the HTTP status
// and leaves the answer buffer alone. The connection and request handles are never closed singly:
// closing the session closes them too, so every path after OpenSession must reach
// InternetCloseHandle.
const char kAgent[] = "VESK";
const char kExtraHeader[] = "connection: close\r\n";
constexpr int kSendAttempts = 3;
// Milliseconds. The pause follows every failed attempt, the last included, so three failures add
// 1200 ms to the time the sends take.
constexpr DWORD kRetryPause = 400;
constexpr DWORD kMaxRead = 0x100000;

WSADATA g_wsaData;

// Dotted decimal by hand: snprintf took a measurable share of a short exchange.
void FormatHost(const BYTE a[4], char (&host)[16]) {
    char *p = host;
    for (int i = 0; i < 4; ++i) {
        unsigned v = a[i];
        if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
        if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
        *p++ = static_cast<char>('0' + v % 10);
        *p++ = i < 3 ? '.' : '\0';
    }
}

// A DWORD setting under the library's key; false when the key or value is missing.
bool ReadSetting(const char *name, DWORD *value) { return RkReadSettingDword(name, value); }

// Direct access bypasses any configured proxy.
HINTERNET OpenSession() { return InternetOpenA(kAgent, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0); }

HINTERNET ConnectTo(HINTERNET session, const char *host) {
    // INTERNET_INVALID_PORT_NUMBER selects the service's default port, which is 80 for HTTP.
    return InternetConnectA(session, host, INTERNET_INVALID_PORT_NUMBER, "", "", INTERNET_SERVICE_HTTP, 0, 0);
}

HINTERNET OpenPost(HINTERNET connection, const char *object) {
    return HttpOpenRequestA(connection, "POST", object, "HTTP/1.0", nullptr, nullptr, INTERNET_FLAG_NO_CACHE_WRITE, 0);
}

void SetReceiveTimeOut(HINTERNET request, DWORD ms) {
    // Set on the request handle, so the limit holds for this request alone.
    InternetSetOptionA(request, INTERNET_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms);
    RkDebugOut("INTERNET_OPTION_RECEIVE_TIMEOUT %lu\n", ms);
}

// An attempt may spend no longer connecting or sending than it may in all; WinInet's own
// defaults (a minute to connect) would outlast it.
void SetAttemptTimeOuts(HINTERNET request, DWORD ms) {
    SetReceiveTimeOut(request, ms);
    InternetSetOptionA(request, INTERNET_OPTION_CONNECT_TIMEOUT, &ms, sizeof ms);
    InternetSetOptionA(request, INTERNET_OPTION_SEND_TIMEOUT, &ms, sizeof ms);
}

}  // namespace

// The deadline of one attempt: connect, headers and body together within the request's
// time-out. WinInet's time-outs count idle time only, so a peer that trickles header lines,
// interim answers or body bytes could hold a call as long as it liked; at the deadline a
// thread of the watch closes the request handle, which ends the call under way on it.
// Between calls nothing is closed: the next call is not started.
// One watch serves every exchange of a port, one after the other, and its thread lives as
// long as the port's transport: a thread started and ended per exchange cost more than the
// exchange itself. A new attempt wakes the thread only when it sleeps past the attempt's
// deadline, which back-to-back exchanges with one time-out never do.
class AttemptDeadline {
public:
    AttemptDeadline() : wake_(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}
    ~AttemptDeadline() {
        HANDLE thread;
        {
            RkGuard g(lock_);
            stop_ = true;
            thread = thread_;
        }
        if (thread) {
            SetEvent(wake_);
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
        if (wake_) CloseHandle(wake_);
    }
    AttemptDeadline(const AttemptDeadline &) = delete;
    AttemptDeadline &operator=(const AttemptDeadline &) = delete;

    // A new attempt on request, with ms from now (0: none, as WinInet's time-outs). False
    // when the watch cannot run.
    bool Arm(HINTERNET request, DWORD ms) {
        if (!wake_) return false;
        bool wake = false;
        {
            RkGuard g(lock_);
            if (!thread_ && ms) {
                thread_ = CreateThread(nullptr, 0, &AttemptDeadline::Run, this, 0, nullptr);
                if (!thread_) return false;
            }
            request_ = request;
            start_ = GetTickCount();
            ms_ = ms;
            expired_ = closed_ = false;
            // A thread that wakes before the deadline finds it then: no wake now. One whose
            // waking time is behind it already is awake or about to be.
            wake = ms && (sleepsForever_ || static_cast<DWORD>(wakesAt_ - start_) > ms);
        }
        if (wake) SetEvent(wake_);
        return true;
    }
    // The exchange is over: nothing is watched until the next attempt. The thread is not
    // woken; when it wakes at the last deadline it finds nothing to do.
    void Disarm() {
        RkGuard g(lock_);
        request_ = nullptr;
        ms_ = 0;
        inCall_ = false;
    }
    // Whether the deadline closed the attempt's handle: it names nothing any more.
    bool Closed() {
        RkGuard g(lock_);
        return closed_;
    }
    // Runs call on the attempt's handle: false, with ERROR_INTERNET_TIMEOUT as the last
    // error, when the time was up before it or ran out during it.
    template <class Call>
    bool Within(Call call) {
        {
            RkGuard g(lock_);
            if (expired_) return TimedOut();
            inCall_ = true;
        }
        bool ok = call();
        RkGuard g(lock_);
        inCall_ = false;
        return expired_ ? TimedOut() : ok;
    }

private:
    static bool TimedOut() {
        SetLastError(ERROR_INTERNET_TIMEOUT);
        return false;
    }
    static DWORD WINAPI Run(LPVOID p) {
        auto *self = static_cast<AttemptDeadline *>(p);
        for (;;) {
            DWORD wait = INFINITE;
            {
                RkGuard g(self->lock_);
                if (self->stop_) return 0;
                DWORD now = GetTickCount();
                if (self->ms_ && !self->expired_) {
                    DWORD spent = now - self->start_;
                    if (spent >= self->ms_) {
                        self->expired_ = true;
                        if (self->inCall_) {
                            InternetCloseHandle(self->request_);
                            self->closed_ = true;
                        }
                    } else {
                        wait = self->ms_ - spent;
                    }
                }
                self->sleepsForever_ = wait == INFINITE;
                self->wakesAt_ = now + wait;
            }
            WaitForSingleObject(self->wake_, wait);
        }
    }

    RkLock lock_;
    HANDLE wake_;
    HANDLE thread_ RK_GUARDED_BY(lock_) = nullptr;
    HINTERNET request_ RK_GUARDED_BY(lock_) = nullptr;
    DWORD start_ RK_GUARDED_BY(lock_) = 0;
    DWORD ms_ RK_GUARDED_BY(lock_) = 0;
    bool inCall_ RK_GUARDED_BY(lock_) = false;
    bool expired_ RK_GUARDED_BY(lock_) = false;
    bool closed_ RK_GUARDED_BY(lock_) = false;
    bool stop_ RK_GUARDED_BY(lock_) = false;
    // When the thread wakes by itself next (its last wait's end), or never.
    bool sleepsForever_ RK_GUARDED_BY(lock_) = true;
    DWORD wakesAt_ RK_GUARDED_BY(lock_) = 0;
};

namespace {

// The attempt's request handle: the one given, or when the deadline closed it during the
// last attempt a new one on the same connection. Null when none can be opened.
HINTERNET NextAttemptRequest(AttemptDeadline &deadline, HINTERNET connection, HINTERNET request, const char *object,
                             DWORD ms) {
    if (!deadline.Closed()) return request;
    request = OpenPost(connection, object);
    if (request) SetAttemptTimeOuts(request, ms);
    return request;
}

BOOL Send(HINTERNET request, const BYTE *body, DWORD cb) {
    return HttpSendRequestA(request, kExtraHeader, static_cast<DWORD>(strlen(kExtraHeader)),
                            cb ? const_cast<BYTE *>(body) : nullptr, cb);
}

bool QueryStatus(HINTERNET request, DWORD *status) {
    DWORD cb = sizeof *status;
    *status = 0;
    // HTTP_QUERY_FLAG_NUMBER has the code written as a DWORD rather than as text. After a failed
    // query the status reads 0.
    return HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, status, &cb, nullptr) != FALSE;
}

// The connection is reset at once rather than shut down.
void ResetConnection(HINTERNET request) {
    INTERNET_DIAGNOSTIC_SOCKET_INFO info{};
    DWORD cb = sizeof info;
    if (!InternetQueryOptionA(request, INTERNET_OPTION_DIAGNOSTIC_SOCKET_INFO, &info, &cb)) return;
    LINGER lg;
    // Linger switched on with a time of 0 makes closesocket abort the connection and drop unsent
    // data, with no orderly close.
    lg.l_onoff = 1;
    lg.l_linger = 0;
    SOCKET s = static_cast<SOCKET>(info.Socket);
    setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&lg), sizeof lg);
    closesocket(s);
}

// Content-Length as atol reads it, kept inside 32 bits: a negative or oversized value
// counts as larger than any buffer.
DWORD ContentLength(const char *text) {
    // "1200" gives 1200 and text without leading digits gives 0. "-1" and "4294967296" both give
    // 0xFFFFFFFF, so the caller's size check sees them as too large.
    long long v = atoll(text);
    if (v < 0 || v > 0xFFFFFFFFLL) return 0xFFFFFFFFu;
    return static_cast<DWORD>(v);
}

// The steps of an exchange once the request handle exists, each attempt within ms; the
// caller resets the connection of the request handle left (when the deadline left one).
BOOL RunRequest(HINTERNET connection, HINTERNET &request, INETREQUEST *req, DWORD sendStart, DWORD ms,
                AttemptDeadline &deadline) {
    bool sent = false;
    for (int i = 0; i < kSendAttempts && !sent; ++i) {
        request = NextAttemptRequest(deadline, connection, request, req->pszObject, ms);
        if (!request) return FALSE;
        if (!deadline.Arm(request, ms)) return FALSE;
        sent = deadline.Within([&] { return Send(request, req->pbBody, req->cbBody) != FALSE; });
        if (sent) break;
        if (req->cbBody) RkDebugOut("HttpSendRequest retry %ld\n", static_cast<LONG>(GetLastError()));
        else RkDebugOut("HttpSendRequest retry\n");
        Sleep(kRetryPause);
    }
    if (!sent) {
        RkDebugOut("HttpSendRequest failed %lu\n", GetTickCount() - sendStart);
        return FALSE;
    }
    // From here on every call is still the successful attempt's, within its deadline.
    DWORD status;
    bool queried = deadline.Within([&] { return QueryStatus(request, &status); });
    if (deadline.Closed()) return FALSE;
    if (req->cbBody) {
        if (!queried) return FALSE;
        RkDebugOut("HttpSendRequest :%s: status %ld\n", req->pszObject, static_cast<LONG>(status));
        if (status != 200) return FALSE;
    } else if (queried && (status < 200 || status > 299)) {
        // Any success status will do here, but an error page or a redirect's page is not
        // the instrument's answer.
        RkDebugOut("HttpSendRequest :%s: status %ld\n", req->pszObject, static_cast<LONG>(status));
        return FALSE;
    }
    // One-way: the status says the server took the request; its body is nobody's.
    if (!req->pbAnswer) return queried;

    char text[32];
    DWORD cb = sizeof text;
    if (!deadline.Within([&] { return HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH, text, &cb, nullptr) != FALSE; }))
        return FALSE;
    text[sizeof text - 1] = 0;
    DWORD contentLength = ContentLength(text);

    DWORD truncate = 0;
    ReadSetting("truncateonerror", &truncate);
    if (contentLength > req->cbAnswerMax) {
        RkDebugOut("dwContentLength vs cbRead %lu %lu\n", contentLength, req->cbAnswerMax);
        if (!truncate) return FALSE;
        RkDebugOut("truncated\n");
    }
    RkDebugOut("dwContentLength %lu\n", contentLength);
    DWORD amount = std::min(contentLength, req->cbAnswerMax);
    if (amount == 0) {
        if (!deadline.Within([&] {
                amount = InternetSetFilePointer(request, 0, nullptr, FILE_END, 0);
                return true;
            }))
            return FALSE;
    }

    req->cbRead = 0;
    DWORD left = amount;
    while (left) {
        RkDebugOut("httpRead %lu\n", req->cbRead);
        // Never more than the buffer has room for, whatever the server announced.
        DWORD ask = std::min({left, req->cbAnswerMax - req->cbRead, kMaxRead});
        DWORD got = 0;
        bool read = deadline.Within([&] {
            InternetSetFilePointer(request, static_cast<LONG>(req->cbRead), nullptr, FILE_BEGIN, 0);
            return InternetReadFile(request, req->pbAnswer + req->cbRead, ask, &got) != FALSE;
        });
        if (!read) {
            RkDebugOut("GLE %ld\n", static_cast<LONG>(GetLastError()));
            break;
        }
        if (got == 0) break;
        got = std::min(got, ask);
        req->cbRead += got;
        left -= got;
    }
    return left == 0;
}

}  // namespace

// Escapes what cannot stand in a request line: "A B#1" becomes "A%20B%231". A bare # would start a
// fragment. A % passes unchanged, so a name that is already escaped is not escaped twice.
std::string RkInetObjectName(const char *name, size_t len) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(len);
    for (size_t i = 0; i < len; ++i) {
        // Unsigned, because a negative char would index hex out of range: byte 0xE9 must give
        // "%E9".
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c <= 0x20 || c >= 0x7F || c == '#') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// ResetConnection calls Winsock directly, so this has to run before the first exchange. A failure
// is only logged.
void RkInetStartup() {
    if (WSAStartup(MAKEWORD(2, 0), &g_wsaData) != 0) RkDebugOut("WSAStartup failed: %d\n", static_cast<int>(GetLastError()));
}

BOOL InetExchange(HINTERNET hSession, INETREQUEST *req, AttemptDeadline &deadline) {
    if (!hSession) return FALSE;
    char host[16];
    FormatHost(req->abIpAddress, host);
    RkDebugOut("host :%s:\n", host);
    HINTERNET connection = ConnectTo(hSession, host);
    if (!connection) return FALSE;
    RkDebugOut("HttpOpenRequest %lu\n", req->cbBody);
    DWORD sendStart = GetTickCount();
    HINTERNET request = OpenPost(connection, req->pszObject);
    if (!request) return FALSE;

    DWORD timeOut = req->dwTimeOut, extra = 0;
    if (ReadSetting(host, &extra)) {
        // Saturates: a huge setting means a long wait, not a wrapped short one.
        unsigned long long t = static_cast<unsigned long long>(timeOut) + extra * 1000ULL;
        timeOut = t > 0xFFFFFFFEULL ? 0xFFFFFFFEu : static_cast<DWORD>(t);
    }
    SetAttemptTimeOuts(request, timeOut);

    BOOL ok = RunRequest(connection, request, req, sendStart, timeOut, deadline);
    if (request && !deadline.Closed()) ResetConnection(request);
    deadline.Disarm();
    return ok;
}

TRANSPORTINET::TRANSPORTINET(COMSERVER *pcs) : RkRequestTransport(pcs) {}
TRANSPORTINET::~TRANSPORTINET() = default;

AttemptDeadline &TRANSPORTINET::Deadline() {
    if (!deadline_) deadline_ = std::make_unique<AttemptDeadline>();
    return *deadline_;
}

WORD TRANSPORTINET::Open(const RkComLine *line, WORD fSilent) {
    (void)fSilent;
    abIpAddress[0] = LOBYTE(line->wPort);
    abIpAddress[1] = LOBYTE(line->wBaudCode);
    abIpAddress[2] = LOBYTE(line->wDataBits);
    abIpAddress[3] = LOBYTE(line->wStopBits);
    pComServer->fOpen = 1;
    pComServer->hWatchThread = nullptr;
    HINTERNET session = OpenSession();
    if (!session) {
        // A port that cannot reach anything is not left looking open.
        pComServer->fOpen = 0;
        return RK_OPEN_FAILED;
    }
    InternetCloseHandle(session);
    return 0;
}

// No session outlives its exchange, so there is no handle to release.
WORD TRANSPORTINET::Close() {
    if (pComServer->fOpen) pComServer->fOpen = 0;
    return 0;
}

bool TRANSPORTINET::Exchange(const RkRequest &r, DWORD *cbDone) {
    const char *text = reinterpret_cast<const char *>(r.data);
    // The object name ends at its NUL, which must lie inside the request.
    const void *nul = text ? memchr(text, 0, r.cb) : nullptr;
    size_t nameLen = nul ? static_cast<size_t>(static_cast<const char *>(nul) - text) : (text ? r.cb : 0);
    std::string shown(text ? text : "", nameLen);
    RkDebugOut("HTTP request :%s: started\n", shown.c_str());
    if (!nul) {
        RkDebugOut("HTTP request without the end of its object name\n");
        return false;
    }
    std::string object = RkInetObjectName(text, nameLen);
    INETREQUEST req{};
    req.pszObject = object.c_str();
    memcpy(req.abIpAddress, abIpAddress, sizeof req.abIpAddress);
    req.pbAnswer = r.answer;
    req.cbAnswerMax = r.cbAnswer;
    req.dwTimeOut = r.timeOut;
    req.pbBody = r.data + nameLen + 1;
    req.cbBody = r.cb - static_cast<DWORD>(nameLen + 1);

    DWORD start = GetTickCount();
    HINTERNET session = OpenSession();
    if (!session) return false;
    bool ok = InetExchange(session, &req, Deadline()) != FALSE;
    InternetCloseHandle(session);
    if (!ok) return false;
    *cbDone = r.answer ? req.cbRead : r.cb;
    RkDebugOut("http read %lu [bt/sec]\n", RkTransferRate(req.cbRead, GetTickCount() - start));
    return true;
}

int TRANSPORTINET::Post(const char *pszObject, const BYTE *pbBody, DWORD cbBody, DWORD dwTimeOut) {
    DWORD start = GetTickCount();
    HINTERNET session = OpenSession();
    if (!session) {
        RkDebugOut("InternetOpen failed %lu\n", GetTickCount() - start);
        return -1;
    }
    char host[16];
    FormatHost(abIpAddress, host);
    RkDebugOut("TRANSPORTINET::Post :%s:\n", host);
    HINTERNET connection = ConnectTo(session, host);
    if (!connection) {
        RkDebugOut("InternetConnect failed %lu\n", GetTickCount() - start);
        InternetCloseHandle(session);
        return -1;
    }
    RkDebugOut("HttpOpenRequest %lu :%s:\n", cbBody, pszObject);
    std::string object = RkInetObjectName(pszObject, strlen(pszObject));
    HINTERNET request = OpenPost(connection, object.c_str());
    if (!request) {
        RkDebugOut("HttpOpenRequest failed %lu\n", GetTickCount() - start);
        InternetCloseHandle(session);
        return -1;
    }
    SetAttemptTimeOuts(request, dwTimeOut);
    // Each attempt within the time-out, as an exchange's.
    AttemptDeadline &deadline = Deadline();
    struct Disarm {
        AttemptDeadline &d;
        ~Disarm() { d.Disarm(); }
    } disarm{deadline};
    bool sent = false;
    for (int i = 0; i < kSendAttempts && request; ++i) {
        request = NextAttemptRequest(deadline, connection, request, object.c_str(), dwTimeOut);
        if (!request || !deadline.Arm(request, dwTimeOut)) break;
        sent = deadline.Within([&] { return Send(request, pbBody, cbBody) != FALSE; });
        if (sent) break;
        RkDebugOut("HttpSendRequest retry\n");
        Sleep(kRetryPause);
    }
    if (!sent) {
        RkDebugOut("HttpSendRequest failed\n");
        InternetCloseHandle(session);
        return -1;
    }
    DWORD status = 0;
    bool queried = deadline.Within([&] { return QueryStatus(request, &status); });
    RkDebugOut("HttpSendRequest :%s: query %d status %ld\n", pszObject, queried ? 1 : 0, static_cast<LONG>(status));
    InternetCloseHandle(session);
    return queried && status == 200 ? static_cast<int>(cbBody) : -1;
}

// An upload runs under the port lock like every exchange on the port: beside a request it
// would share the instrument and the transport with it.
int TRANSPORTINET::DataPut(COMSERVER *pcs, const char *pszText, DWORD, const BYTE *pData, DWORD cbData,
                           DWORD dwTimeOut) {
    if (!pszText || (!pData && cbData)) return -1;
    EnterPortLock(pcs, nullptr, nullptr);
    RkTraceUpload(pcs, pszText, pData, cbData);
    int r = Post(pszText, pData, cbData, dwTimeOut);
    LeavePortLock(pcs);
    return r;
}
