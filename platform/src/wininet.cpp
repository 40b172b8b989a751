// The WinInet HTTP client subset on libcurl.
//
// Each request handle drives its own transfer through a multi handle on the caller's thread:
// HttpSendRequestA runs it until the response's headers are in, InternetReadFile until the
// caller's buffer is full or the data end. Body bytes are written straight into the caller's
// buffer; between reads the transfer is paused, so at most one piece that libcurl handed
// over beyond the buffer is kept, and the peer is held back by TCP meanwhile.
#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <windows.h>

#include "inet_sockets.h"

namespace {
// libcurl is loaded with the first Internet handle: programs and ports that never speak
// HTTP do not load it, nor the thirty-odd libraries it brings.
struct CurlApi {
    CURLcode (*global_init)(long);
    CURL *(*easy_init)();
    CURLcode (*easy_setopt)(CURL *, CURLoption, ...);
    CURLcode (*easy_getinfo)(CURL *, CURLINFO, ...);
    void (*easy_cleanup)(CURL *);
    CURLcode (*easy_pause)(CURL *, int);
    curl_slist *(*slist_append)(curl_slist *, const char *);
    void (*slist_free_all)(curl_slist *);
    CURLM *(*multi_init)();
    CURLMcode (*multi_add_handle)(CURLM *, CURL *);
    CURLMcode (*multi_remove_handle)(CURLM *, CURL *);
    CURLMcode (*multi_perform)(CURLM *, int *);
    CURLMcode (*multi_poll)(CURLM *, curl_waitfd[], unsigned int, int, int *);
    CURLMcode (*multi_wakeup)(CURLM *);
    CURLMsg *(*multi_info_read)(CURLM *, int *);
    CURLMcode (*multi_cleanup)(CURLM *);
};

CurlApi g_curlApi{};

// Only called once curlReady() said yes.
const CurlApi &curl() { return g_curlApi; }

bool loadCurl() {
    void *lib = nullptr;
    for (const char *name : {"libcurl.so.4", "libcurl-gnutls.so.4"})
        if ((lib = dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
    if (!lib) {
        OutputDebugStringA("WinInet: libcurl could not be loaded\n");
        return false;
    }
    bool all = true;
    auto take = [&](auto &fn, const char *sym) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, sym));
        if (!fn) all = false;
    };
    CurlApi a{};
    take(a.global_init, "curl_global_init");
    take(a.easy_init, "curl_easy_init");
    take(a.easy_setopt, "curl_easy_setopt");
    take(a.easy_getinfo, "curl_easy_getinfo");
    take(a.easy_cleanup, "curl_easy_cleanup");
    take(a.easy_pause, "curl_easy_pause");
    take(a.slist_append, "curl_slist_append");
    take(a.slist_free_all, "curl_slist_free_all");
    take(a.multi_init, "curl_multi_init");
    take(a.multi_add_handle, "curl_multi_add_handle");
    take(a.multi_remove_handle, "curl_multi_remove_handle");
    take(a.multi_perform, "curl_multi_perform");
    take(a.multi_poll, "curl_multi_poll");
    take(a.multi_wakeup, "curl_multi_wakeup");
    take(a.multi_info_read, "curl_multi_info_read");
    take(a.multi_cleanup, "curl_multi_cleanup");
    if (!all) {
        OutputDebugStringA("WinInet: the libcurl found lacks a function it needs\n");
        dlclose(lib);
        return false;
    }
    g_curlApi = a;
    return true;  // stays loaded: handles may live as long as the process
}


using Clock = std::chrono::steady_clock;

enum class IKind { Session, Connect, Request };

// Defaults where no handle of the tree set a value.
constexpr DWORD kDefaultConnectTimeout = 60000;
constexpr DWORD kDefaultReceiveTimeout = 30000;
constexpr DWORD kDefaultSendTimeout = 30000;

struct InetObj {
    explicit InetObj(IKind k) : kind(k) {}
    virtual ~InetObj() = default;
    const IKind kind;
    std::shared_ptr<InetObj> parent;
    std::atomic<bool> closed{false};
    // Time-outs set on this handle, by timeoutSlot: 0 when not set, else kOptionSet | value.
    std::atomic<uint64_t> timeouts[3] = {};
    std::vector<HINTERNET> children;  // guarded by the table lock
    virtual void wake() {}
};

struct Session : InetObj {
    Session() : InetObj(IKind::Session) {}
    std::string agent, proxy;
    bool useProxy = false;
};

struct Connect : InetObj {
    Connect() : InetObj(IKind::Connect) {}
    std::string host, user, password;
    INTERNET_PORT port = INTERNET_DEFAULT_HTTP_PORT;
};

struct Request : InetObj {
    Request() : InetObj(IKind::Request) {}
    ~Request() override;
    // Only a thread inside drive() waits on the multi handle: a close at any other time
    // wakes nobody, and a wake-up left behind would only end the next user's first wait early.
    void wake() override {
        if (multi && driving > 0) curl().multi_wakeup(multi);
    }

    std::string verb, target, url, extraHeaders;
    bool http10 = false;

    std::mutex opLock;  // one operation at a time on a request
    std::atomic<int> driving{0};  // threads in drive(); read by a close on another thread
    CURL *easy = nullptr;
    CURLM *multi = nullptr;
    bool easyUsed = false;  // a transfer ran on easy: the next one gets a fresh handle
    std::shared_ptr<curl_slist> headerList;  // see headerListFor
    bool added = false;

    // Transfer state, reset by every send.
    bool headersDone = false, finished = false, paused = false;
    DWORD failure = 0;  // the transfer ended with this error
    long status = 0;
    std::string statusText;
    std::vector<std::string> headers;  // final response's header lines, without CRLF
    std::vector<std::string> pending;  // header lines of the response being received
    size_t headerBytes = 0;

    BYTE *dest = nullptr;  // the caller's buffer during a read
    DWORD destCap = 0, destGot = 0;
    std::vector<BYTE> spill;  // what one piece brought beyond the caller's buffer
    size_t spillPos = 0;
    unsigned long long consumed = 0;  // body bytes handed out or skipped
    unsigned long long filePtr = 0;   // where the next read starts
    Clock::time_point lastActivity;
    curl_off_t lastDown = -1, lastUp = -1;
    int sock = -1;  // the connection's socket while libcurl has it
};

std::mutex g_tableLock;
std::map<uintptr_t, std::shared_ptr<InetObj>> g_table;
uintptr_t g_nextId = 1;
std::once_flag g_curlInit;
bool g_curlOk = false;

std::mutex g_sockLock;
std::set<int> g_clientSockets;  // open sockets of the HTTP client
std::set<int> g_resetSockets;   // of those, the ones the application reset

// Failure values with the reason in the thread's last error.
BOOL fail(DWORD e) {
    SetLastError(e);
    return FALSE;
}
HINTERNET failNull(DWORD e) {
    SetLastError(e);
    return nullptr;
}
DWORD failPos(DWORD e) {
    SetLastError(e);
    return INVALID_SET_FILE_POINTER;
}

HINTERNET insert(std::shared_ptr<InetObj> obj) {
    std::lock_guard lk(g_tableLock);
    uintptr_t id = (g_nextId++ << 4) | 0xC;  // never null, never a small integer
    if (obj->parent) {
        for (auto &[k, v] : g_table)
            if (v == obj->parent) v->children.push_back(reinterpret_cast<HINTERNET>(id));
    }
    g_table[id] = std::move(obj);
    return reinterpret_cast<HINTERNET>(id);
}

std::shared_ptr<InetObj> lookup(HINTERNET h) {
    std::lock_guard lk(g_tableLock);
    auto it = g_table.find(reinterpret_cast<uintptr_t>(h));
    if (it == g_table.end()) return nullptr;
    return it->second;
}

template <class T>
std::shared_ptr<T> lookupAs(HINTERNET h, IKind k) {
    auto o = lookup(h);
    if (!o || o->kind != k) {
        SetLastError(o ? ERROR_INTERNET_INCORRECT_HANDLE_TYPE : ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return std::static_pointer_cast<T>(o);
}

bool curlReady() {
    std::call_once(g_curlInit, [] { g_curlOk = loadCurl() && curl().global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return g_curlOk;
}

constexpr uint64_t kOptionSet = 1ULL << 32;

// Where a time-out option is kept; only those are ever set.
int timeoutSlot(DWORD opt) {
    switch (opt) {
    case INTERNET_OPTION_CONNECT_TIMEOUT: return 0;
    case INTERNET_OPTION_SEND_TIMEOUT: return 1;
    default: return 2;
    }
}

DWORD optionOf(const InetObj *o, DWORD opt, DWORD dflt) {
    int slot = timeoutSlot(opt);
    for (; o; o = o->parent.get()) {
        uint64_t v = o->timeouts[slot].load(std::memory_order_acquire);
        if (v & kOptionSet) return static_cast<DWORD>(v);
    }
    return dflt;
}

bool isTimeoutOption(DWORD opt) {
    return opt == INTERNET_OPTION_CONNECT_TIMEOUT || opt == INTERNET_OPTION_SEND_TIMEOUT ||
           opt == INTERNET_OPTION_RECEIVE_TIMEOUT;
}

DWORD defaultOf(DWORD opt) {
    switch (opt) {
    case INTERNET_OPTION_CONNECT_TIMEOUT: return kDefaultConnectTimeout;
    case INTERNET_OPTION_SEND_TIMEOUT: return kDefaultSendTimeout;
    default: return kDefaultReceiveTimeout;
    }
}

// Process-wide values, set through a null handle.
InetObj &globalOptions() {
    static Session g;
    return g;
}

DWORD timeoutOf(const Request *r, DWORD opt) {
    DWORD v = optionOf(r, opt, MAXDWORD);
    if (v == MAXDWORD) v = optionOf(&globalOptions(), opt, defaultOf(opt));
    return v;
}

DWORD errorOf(CURLcode c) {
    switch (c) {
    case CURLE_OK: return 0;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT: return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT: return ERROR_INTERNET_TIMEOUT;
    case CURLE_URL_MALFORMAT: return ERROR_INTERNET_INVALID_URL;
    case CURLE_GOT_NOTHING:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY: return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    case CURLE_RECV_ERROR: return ERROR_INTERNET_CONNECTION_RESET;
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: return ERROR_INTERNET_CONNECTION_ABORTED;
    case CURLE_OUT_OF_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_INTERNET_INTERNAL_ERROR;
    }
}

// ---- libcurl callbacks ----------------------------------------------------------------

// The response being received is the final one: its header lines become the response's.
void finishHeaders(Request *r) {
    long code = 0;
    curl().easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &code);
    r->status = code;
    r->headers = std::move(r->pending);
    r->pending.clear();
    r->statusText.clear();
    if (!r->headers.empty()) {
        // "HTTP/1.0 200 OK": the text after the code.
        const std::string &sl = r->headers.front();
        size_t a = sl.find(' ');
        size_t b = a == std::string::npos ? a : sl.find(' ', a + 1);
        if (b != std::string::npos) r->statusText = sl.substr(b + 1);
    }
    r->headersDone = true;
}

size_t onHeader(char *p, size_t size, size_t n, void *ctx) {
    auto *r = static_cast<Request *>(ctx);
    size_t len = size * n;
    r->lastActivity = Clock::now();
    size_t keep = len;
    while (keep && (p[keep - 1] == '\n' || p[keep - 1] == '\r')) --keep;
    r->headerBytes += len;
    if (keep >= 5 && memcmp(p, "HTTP/", 5) == 0) {
        // A new response begins (an interim one may have come before).
        r->pending.clear();
        r->pending.emplace_back(p, keep);
        return len;
    }
    if (keep) {
        r->pending.emplace_back(p, keep);
        return len;
    }
    long code = 0;
    curl().easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 || code == 0) finishHeaders(r);
    return len;
}

size_t onBody(char *p, size_t size, size_t n, void *ctx) {
    auto *r = static_cast<Request *>(ctx);
    size_t len = size * n;
    r->lastActivity = Clock::now();
    // Body bytes come only after the head: libcurl may end a malformed head (a lone CR) without
    // an empty header line, and the send would otherwise wait for one to its time-out.
    if (!r->headersDone) finishHeaders(r);
    if (!r->dest || r->destGot >= r->destCap) {
        // No room: libcurl keeps this piece and stops reading until the next read.
        r->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    size_t take = std::min<size_t>(len, r->destCap - r->destGot);
    memcpy(r->dest + r->destGot, p, take);
    r->destGot += static_cast<DWORD>(take);
    if (take < len) {
        r->spill.assign(reinterpret_cast<BYTE *>(p) + take, reinterpret_cast<BYTE *>(p) + len);
        r->spillPos = 0;
    }
    return len;
}

int onProgress(void *ctx, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto *r = static_cast<Request *>(ctx);
    if (down != r->lastDown || up != r->lastUp) {
        r->lastDown = down;
        r->lastUp = up;
        r->lastActivity = Clock::now();
    }
    return r->closed ? 1 : 0;
}

// One socket made while a request waited for its answer, for the next connection of the same
// kind: made right before the connect, a socket took a large share of the exchange's time.
struct SpareSocket {
    int fd = -1;
    int family = 0, type = 0, protocol = 0;  // of the last connection; 0: none yet
    ~SpareSocket() {
        if (fd >= 0) close(fd);
    }
};
std::mutex g_spareLock;
SpareSocket g_spare;

int takeSocket(int family, int type, int protocol) {
    int fd = -1;
    {
        std::lock_guard lk(g_spareLock);
        if (g_spare.fd >= 0 && g_spare.family == family && g_spare.type == type && g_spare.protocol == protocol) {
            fd = g_spare.fd;
            g_spare.fd = -1;
        }
        g_spare.family = family;
        g_spare.type = type;
        g_spare.protocol = protocol;
    }
    return fd >= 0 ? fd : socket(family, type | SOCK_CLOEXEC, protocol);
}

void makeSpareSocket() {
    int family, type, protocol;
    {
        std::lock_guard lk(g_spareLock);
        if (g_spare.fd >= 0 || !g_spare.family) return;
        family = g_spare.family;
        type = g_spare.type;
        protocol = g_spare.protocol;
    }
    int fd = socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return;
    {
        std::lock_guard lk(g_spareLock);
        if (g_spare.fd < 0 && g_spare.family == family && g_spare.type == type && g_spare.protocol == protocol) {
            g_spare.fd = fd;
            return;
        }
    }
    close(fd);
}

curl_socket_t onOpenSocket(void *ctx, curlsocktype, curl_sockaddr *a) {
    auto *r = static_cast<Request *>(ctx);
    int fd = takeSocket(a->family, a->socktype, a->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    rkp::inetSocketOpened(fd);
    r->sock = fd;
    return fd;
}

int onCloseSocket(void *ctx, curl_socket_t fd) {
    auto *r = static_cast<Request *>(ctx);
    if (r->sock == fd) r->sock = -1;
    rkp::inetSocketClosing(fd);
    return 0;
}

// Multi handles of ended requests, kept for the next ones: a request per exchange is the
// rule, and a fresh multi handle costs a socket pair each time. No connection outlives its
// request (CURLOPT_FORBID_REUSE), so a kept one holds nothing of the last request.
// Easy handles never run a second transfer: one reset after a transfer still remembered that
// transfer's last header, and a folded first header of the next response was joined to it
// (freed memory). Making a new one and freeing a used one are done by a thread that waits
// for its peer's answer anyway (tidyHandles): a few new ones wait ready, and ended ones wait
// to be freed.
struct HandlePool {
    std::vector<CURLM *> multis;
    std::vector<CURL *> fresh;  // never ran a transfer
    std::vector<CURL *> spent;  // out of their multi handles, to be freed
    ~HandlePool() {
        for (CURL *e : spent) curl().easy_cleanup(e);
        for (CURLM *m : multis) curl().multi_cleanup(m);
        for (CURL *e : fresh) curl().easy_cleanup(e);
    }
};
std::mutex g_poolLock;
HandlePool g_pool;
constexpr size_t kPoolMax = 8;
constexpr size_t kFreshMax = 2;
constexpr size_t kSpentMax = 4;

// A new easy handle with what every transfer sets whatever its request.
CURL *newEasy() {
    CURL *e = curl().easy_init();
    if (!e) return nullptr;
    curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl().easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl().easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl().easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl().easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
    curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
    curl().easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    return e;
}

// An easy handle that never ran a transfer.
CURL *freshEasy() {
    {
        std::lock_guard lk(g_poolLock);
        if (!g_pool.fresh.empty()) {
            CURL *e = g_pool.fresh.back();
            g_pool.fresh.pop_back();
            return e;
        }
    }
    return newEasy();
}

// An easy handle out of its multi handle, its transfer over: freed now or by the next
// thread that waits.
void retireEasy(CURL *e) {
    {
        std::lock_guard lk(g_poolLock);
        if (g_pool.spent.size() < kSpentMax) {
            g_pool.spent.push_back(e);
            return;
        }
    }
    curl().easy_cleanup(e);
}

// Run by a thread about to wait for its peer: frees one retired easy handle, makes one new,
// and a socket for the next connection.
void tidyHandles() {
    makeSpareSocket();
    CURL *gone = nullptr;
    bool make;
    {
        std::lock_guard lk(g_poolLock);
        if (!g_pool.spent.empty()) {
            gone = g_pool.spent.back();
            g_pool.spent.pop_back();
        }
        make = g_pool.fresh.size() < kFreshMax;
    }
    if (gone) curl().easy_cleanup(gone);
    if (!make) return;
    CURL *e = newEasy();
    if (!e) return;
    {
        std::lock_guard lk(g_poolLock);
        if (g_pool.fresh.size() < kFreshMax) {
            g_pool.fresh.push_back(e);
            return;
        }
    }
    curl().easy_cleanup(e);
}

bool takeHandles(Request *r) {
    {
        std::lock_guard lk(g_poolLock);
        if (!g_pool.multis.empty()) {
            r->multi = g_pool.multis.back();
            g_pool.multis.pop_back();
        }
    }
    r->easy = freshEasy();
    if (!r->multi) r->multi = curl().multi_init();
    return r->easy && r->multi;
}

Request::~Request() {
    if (multi && easy && added) curl().multi_remove_handle(multi, easy);
    if (easy) retireEasy(easy);
    if (multi) {
        std::lock_guard lk(g_poolLock);
        if (g_pool.multis.size() < kPoolMax) {
            g_pool.multis.push_back(multi);
            return;
        }
    }
    if (multi) curl().multi_cleanup(multi);
}

void endTransfer(Request *r) {
    if (r->added) {
        curl().multi_remove_handle(r->multi, r->easy);
        r->added = false;
    }
    r->dest = nullptr;
}

// Runs the transfer until done() holds, it ends, or it fails. False with the last error
// set on failure; the transfer is then over.
template <class Pred>
bool drive(Request *r, Pred done) {
    // Counted before the first look at `closed`, so that a close either is seen here or
    // sees this thread and wakes it.
    struct Driving {
        std::atomic<int> &n;
        explicit Driving(std::atomic<int> &c) : n(c) { ++n; }
        ~Driving() { --n; }
    } driving(r->driving);
    DWORD recvTimeout = timeoutOf(r, INTERNET_OPTION_RECEIVE_TIMEOUT);
    r->lastActivity = Clock::now();
    bool tidied = false;
    for (;;) {
        if (r->closed) {
            r->failure = ERROR_INTERNET_OPERATION_CANCELLED;
            r->finished = true;
            endTransfer(r);
            SetLastError(r->failure);
            return false;
        }
        int running = 0;
        CURLMcode mc = curl().multi_perform(r->multi, &running);
        if (mc != CURLM_OK) {
            r->failure = ERROR_INTERNET_INTERNAL_ERROR;
            r->finished = true;
        }
        int queued = 0;
        while (CURLMsg *m = curl().multi_info_read(r->multi, &queued)) {
            if (m->msg == CURLMSG_DONE && m->easy_handle == r->easy) {
                r->finished = true;
                if (!r->failure) r->failure = errorOf(m->data.result);
            }
        }
        if (r->finished) {
            endTransfer(r);
            if (r->failure && !done()) {
                SetLastError(r->failure);
                return false;
            }
            return true;
        }
        if (done()) return true;
        // The receive time-out counts from the last sign of life once connected; the
        // connect itself has libcurl's connect time-out.
        curl_off_t pre = 0;
        curl().easy_getinfo(r->easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
        auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - r->lastActivity).count();
        if (pre > 0 && recvTimeout != 0 && idle >= static_cast<long long>(recvTimeout)) {
            r->failure = ERROR_INTERNET_TIMEOUT;
            r->finished = true;
            endTransfer(r);
            SetLastError(r->failure);
            return false;
        }
        long long slice = 200;
        if (pre > 0 && recvTimeout != 0)
            slice = std::min<long long>(slice, std::max<long long>(1, static_cast<long long>(recvTimeout) - idle));
        // Once the request is out, before the wait for the answer (not in its place: an answer
        // that comes meanwhile ends the poll at once). Before that, it would hold up the request.
        if (!tidied && pre > 0) {
            tidyHandles();
            tidied = true;
        }
        int numfds = 0;
        curl().multi_poll(r->multi, nullptr, 0, static_cast<int>(slice), &numfds);
    }
}

// Whether a header line's name, the colon at `colon`, is `name` in any case.
bool nameIs(std::string_view line, size_t colon, std::string_view name) {
    return colon == name.size() && strncasecmp(line.data(), name.data(), colon) == 0;
}

// The header lines of a request with these extra headers, and none of libcurl's own that
// WinInet does not send. libcurl only reads such a list, so one serves every transfer with
// the same headers; the last one made is kept, as a request per exchange repeats them.
std::shared_ptr<curl_slist> headerListFor(const std::string &extra) {
    static std::mutex lock;
    static std::string keptFor;
    static std::shared_ptr<curl_slist> kept;
    {
        std::lock_guard lk(lock);
        if (kept && keptFor == extra) return kept;
    }
    curl_slist *list = nullptr;
    bool haveType = false, haveAccept = false;
    std::string one;
    size_t at = 0;
    while (at < extra.size()) {
        size_t e = extra.find_first_of("\r\n", at);
        size_t end = e == std::string::npos ? extra.size() : e;
        std::string_view line(extra.data() + at, end - at);
        at = e == std::string::npos ? extra.size() : e + 1;
        if (line.empty()) continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) continue;  // not a header: dropped
        haveType |= nameIs(line, colon, "content-type");
        haveAccept |= nameIs(line, colon, "accept");
        one.assign(line);  // libcurl copies it
        list = curl().slist_append(list, one.c_str());
    }
    if (!haveType) list = curl().slist_append(list, "Content-Type:");
    if (!haveAccept) list = curl().slist_append(list, "Accept:");
    list = curl().slist_append(list, "Expect:");
    std::shared_ptr<curl_slist> made(list, [](curl_slist *l) {
        if (l) curl().slist_free_all(l);
    });
    std::lock_guard lk(lock);
    keptFor = extra;
    kept = made;
    return made;
}

// The request target as it goes on the request line: a leading slash, no bytes that would
// end the line or add a header.
bool makeTarget(const char *object, std::string &out) {
    out.clear();
    if (!object || !*object) {
        out = "/";
        return true;
    }
    if (object[0] != '/' && strncasecmp(object, "http://", 7) != 0) out = "/";
    static const char hex[] = "0123456789ABCDEF";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(object); *p; ++p) {
        if (*p < 0x20 || *p == 0x7F) return false;
        if (*p == ' ' || *p >= 0x80) {
            out += '%';
            out += hex[*p >> 4];
            out += hex[*p & 15];
        } else {
            out += static_cast<char>(*p);
        }
    }
    return true;
}

void closeTree(HINTERNET h, std::vector<std::shared_ptr<InetObj>> &gone) {
    auto it = g_table.find(reinterpret_cast<uintptr_t>(h));
    if (it == g_table.end()) return;
    auto obj = it->second;
    g_table.erase(it);
    obj->closed = true;
    for (HINTERNET c : obj->children) closeTree(c, gone);
    obj->children.clear();
    gone.push_back(std::move(obj));
}

bool copyText(const std::string &s, LPVOID buf, LPDWORD len) {
    DWORD need = static_cast<DWORD>(s.size() + 1);
    if (!buf || *len < need) {
        *len = need;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    memcpy(buf, s.c_str(), need);
    *len = need - 1;
    return true;
}

}  // namespace

namespace rkp {

void inetSocketOpened(int fd) {
    std::lock_guard lk(g_sockLock);
    g_clientSockets.insert(fd);
    g_resetSockets.erase(fd);
}

void inetSocketClosing(int fd) {
    {
        std::lock_guard lk(g_sockLock);
        g_clientSockets.erase(fd);
        g_resetSockets.erase(fd);
        // Closed under the lock: a reset cannot dup onto a number being released.
        close(fd);
    }
}

bool inetSocketReset(int fd) {
    std::lock_guard lk(g_sockLock);
    if (!g_clientSockets.count(fd)) return false;
    if (g_resetSockets.count(fd)) return true;
    // Replacing the descriptor drops the connection's last reference, which resets it
    // when a zero linger was set; the client later releases its copy of the unconnected
    // stand-in. One stand-in serves every reset: a socket made and dropped per reset cost
    // more than the rest of the reset.
    static int stand = -1;
    if (stand < 0) stand = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (stand < 0) stand = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (stand < 0 || dup3(stand, fd, O_CLOEXEC) < 0) {
        shutdown(fd, SHUT_RDWR);
        return true;
    }
    g_resetSockets.insert(fd);
    return true;
}

}  // namespace rkp

// ---- the exported calls -------------------------------------------------------------------

RKP_API HINTERNET WINAPI InternetOpenA(LPCSTR lpszAgent, DWORD dwAccessType, LPCSTR lpszProxy,
                                       LPCSTR lpszProxyBypass, DWORD dwFlags) {
    if (dwAccessType != INTERNET_OPEN_TYPE_DIRECT && dwAccessType != INTERNET_OPEN_TYPE_PRECONFIG &&
        dwAccessType != INTERNET_OPEN_TYPE_PROXY) {
        return failNull(ERROR_INVALID_PARAMETER);
    }
    if (dwAccessType == INTERNET_OPEN_TYPE_PROXY && (!lpszProxy || !*lpszProxy)) return failNull(ERROR_INVALID_PARAMETER);
    if (!curlReady()) return failNull(ERROR_INTERNET_INTERNAL_ERROR);
    auto s = std::make_shared<Session>();
    s->agent = lpszAgent ? lpszAgent : "";
    s->useProxy = dwAccessType == INTERNET_OPEN_TYPE_PROXY;
    if (s->useProxy) s->proxy = lpszProxy;
    return insert(std::move(s));
}

RKP_API HINTERNET WINAPI InternetConnectA(HINTERNET hInternet, LPCSTR lpszServerName, INTERNET_PORT nServerPort,
                                          LPCSTR lpszUserName, LPCSTR lpszPassword, DWORD dwService,
                                          DWORD dwFlags, DWORD_PTR dwContext) {
    auto s = lookupAs<Session>(hInternet, IKind::Session);
    if (!s) return nullptr;
    if (!lpszServerName || !*lpszServerName) return failNull(ERROR_INVALID_PARAMETER);
    if (dwService != INTERNET_SERVICE_HTTP) return failNull(ERROR_NOT_SUPPORTED);
    for (const char *p = lpszServerName; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c >= 0x7F || strchr("/?#@[]\\", c)) return failNull(ERROR_INTERNET_INVALID_URL);
    }
    auto c = std::make_shared<Connect>();
    c->parent = s;
    c->host = lpszServerName;
    c->port = nServerPort ? nServerPort : INTERNET_DEFAULT_HTTP_PORT;
    c->user = lpszUserName ? lpszUserName : "";
    c->password = lpszPassword ? lpszPassword : "";
    // No connection yet: that is made by the first send.
    return insert(std::move(c));
}

RKP_API HINTERNET WINAPI HttpOpenRequestA(HINTERNET hConnect, LPCSTR lpszVerb, LPCSTR lpszObjectName,
                                          LPCSTR lpszVersion, LPCSTR lpszReferrer, LPCSTR *lplpszAcceptTypes,
                                          DWORD dwFlags, DWORD_PTR dwContext) {
    auto c = lookupAs<Connect>(hConnect, IKind::Connect);
    if (!c) return nullptr;
    auto r = std::make_shared<Request>();
    r->parent = c;
    r->verb = lpszVerb && *lpszVerb ? lpszVerb : "GET";
    for (char ch : r->verb) {
        if (!isalpha(static_cast<unsigned char>(ch))) return failNull(ERROR_INVALID_PARAMETER);
    }
    if (!makeTarget(lpszObjectName, r->target)) return failNull(ERROR_INTERNET_INVALID_URL);
    r->http10 = lpszVersion && strcmp(lpszVersion, "HTTP/1.0") == 0;
    if (lpszReferrer && *lpszReferrer) r->extraHeaders += std::string("Referer: ") + lpszReferrer + "\r\n";
    if (lplpszAcceptTypes && *lplpszAcceptTypes) {
        std::string accept;
        for (LPCSTR *a = lplpszAcceptTypes; *a; ++a) accept += (accept.empty() ? "" : ", ") + std::string(*a);
        r->extraHeaders += "Accept: " + accept + "\r\n";
    }
    r->url = "http://" + c->host + ":" + std::to_string(c->port) + "/";
    if (!takeHandles(r.get())) return failNull(ERROR_NOT_ENOUGH_MEMORY);
    return insert(std::move(r));
}

RKP_API BOOL WINAPI InternetSetOptionA(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, DWORD dwBufferLength) {
    if (!isTimeoutOption(dwOption)) return fail(ERROR_INTERNET_INVALID_OPTION);
    if (!lpBuffer || dwBufferLength < sizeof(DWORD)) return fail(ERROR_INTERNET_BAD_OPTION_LENGTH);
    DWORD v;
    memcpy(&v, lpBuffer, sizeof v);
    std::shared_ptr<InetObj> o;
    InetObj *target = &globalOptions();
    if (hInternet) {
        o = lookup(hInternet);
        if (!o) return fail(ERROR_INVALID_HANDLE);
        target = o.get();
    }
    target->timeouts[timeoutSlot(dwOption)].store(kOptionSet | v, std::memory_order_release);
    return TRUE;
}

RKP_API BOOL WINAPI InternetQueryOptionA(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer,
                                         LPDWORD lpdwBufferLength) {
    if (!lpdwBufferLength) return fail(ERROR_INVALID_PARAMETER);
    if (isTimeoutOption(dwOption)) {
        DWORD v;
        if (hInternet) {
            auto o = lookup(hInternet);
            if (!o) return fail(ERROR_INVALID_HANDLE);
            v = optionOf(o.get(), dwOption, MAXDWORD);
            if (v == MAXDWORD) v = optionOf(&globalOptions(), dwOption, defaultOf(dwOption));
        } else {
            v = optionOf(&globalOptions(), dwOption, defaultOf(dwOption));
        }
        if (!lpBuffer || *lpdwBufferLength < sizeof v) {
            *lpdwBufferLength = sizeof v;
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        memcpy(lpBuffer, &v, sizeof v);
        *lpdwBufferLength = sizeof v;
        return TRUE;
    }
    if (dwOption == INTERNET_OPTION_DIAGNOSTIC_SOCKET_INFO) {
        auto r = lookupAs<Request>(hInternet, IKind::Request);
        if (!r) return FALSE;
        if (!lpBuffer || *lpdwBufferLength < sizeof(INTERNET_DIAGNOSTIC_SOCKET_INFO)) {
            *lpdwBufferLength = sizeof(INTERNET_DIAGNOSTIC_SOCKET_INFO);
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        std::lock_guard lk(r->opLock);
        if (r->sock < 0) return fail(ERROR_INTERNET_INVALID_OPERATION);
        INTERNET_DIAGNOSTIC_SOCKET_INFO info{};
        info.Socket = static_cast<DWORD_PTR>(r->sock);
        // libcurl took both ports from the socket once it was connected; the socket is asked
        // only before that.
        long local = 0, peer = 0;
        if (r->easy) {
            curl().easy_getinfo(r->easy, CURLINFO_LOCAL_PORT, &local);
            curl().easy_getinfo(r->easy, CURLINFO_PRIMARY_PORT, &peer);
        }
        sockaddr_storage sa{};
        socklen_t sl = sizeof sa;
        if (local > 0) info.SourcePort = static_cast<DWORD>(local);
        else if (getsockname(r->sock, reinterpret_cast<sockaddr *>(&sa), &sl) == 0 && sa.ss_family == AF_INET)
            info.SourcePort = ntohs(reinterpret_cast<sockaddr_in *>(&sa)->sin_port);
        sl = sizeof sa;
        if (peer > 0) info.DestPort = static_cast<DWORD>(peer);
        else if (getpeername(r->sock, reinterpret_cast<sockaddr *>(&sa), &sl) == 0 && sa.ss_family == AF_INET)
            info.DestPort = ntohs(reinterpret_cast<sockaddr_in *>(&sa)->sin_port);
        memcpy(lpBuffer, &info, sizeof info);
        *lpdwBufferLength = sizeof info;
        return TRUE;
    }
    SetLastError(ERROR_INTERNET_INVALID_OPTION);
    return FALSE;
}

RKP_API BOOL WINAPI HttpSendRequestA(HINTERNET hRequest, LPCSTR lpszHeaders, DWORD dwHeadersLength,
                                     LPVOID lpOptional, DWORD dwOptionalLength) {
    auto r = lookupAs<Request>(hRequest, IKind::Request);
    if (!r) return FALSE;
    if (!lpOptional && dwOptionalLength) return fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lk(r->opLock);
    auto *conn = static_cast<Connect *>(r->parent.get());
    auto *sess = static_cast<Session *>(conn->parent.get());

    // A new attempt: whatever the last one left is dropped.
    endTransfer(r.get());
    r->headersDone = r->finished = r->paused = false;
    r->failure = 0;
    r->status = 0;
    r->statusText.clear();
    r->headers.clear();
    r->pending.clear();
    r->headerBytes = 0;
    r->spill.clear();
    r->spillPos = 0;
    r->consumed = r->filePtr = 0;
    r->lastDown = r->lastUp = -1;

    std::string extra = r->extraHeaders;
    if (lpszHeaders) {
        size_t n = dwHeadersLength == MAXDWORD ? strlen(lpszHeaders) : strnlen(lpszHeaders, dwHeadersLength);
        extra.append(lpszHeaders, n);
    }
    r->headerList = headerListFor(extra);

    if (r->easyUsed) {
        // See HandlePool: a reset handle remembers the last transfer's headers.
        CURL *fresh = freshEasy();
        if (!fresh) return fail(ERROR_NOT_ENOUGH_MEMORY);
        retireEasy(r->easy);
        r->easy = fresh;
    }
    r->easyUsed = true;
    CURL *e = r->easy;
    curl().easy_setopt(e, CURLOPT_URL, r->url.c_str());
    curl().easy_setopt(e, CURLOPT_REQUEST_TARGET, r->target.c_str());
    curl().easy_setopt(e, CURLOPT_HTTP_VERSION, r->http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
    curl().easy_setopt(e, CURLOPT_PROXY, sess->useProxy ? sess->proxy.c_str() : "");
    if (!sess->agent.empty()) curl().easy_setopt(e, CURLOPT_USERAGENT, sess->agent.c_str());
    if (!conn->user.empty()) {
        curl().easy_setopt(e, CURLOPT_USERNAME, conn->user.c_str());
        curl().easy_setopt(e, CURLOPT_PASSWORD, conn->password.c_str());
        curl().easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
    }
    curl().easy_setopt(e, CURLOPT_HTTPHEADER, r->headerList.get());
    curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutOf(r.get(), INTERNET_OPTION_CONNECT_TIMEOUT)));
    // The callbacks and fixed options were set when the handle was made (newEasy).
    curl().easy_setopt(e, CURLOPT_HEADERDATA, r.get());
    curl().easy_setopt(e, CURLOPT_WRITEDATA, r.get());
    curl().easy_setopt(e, CURLOPT_XFERINFODATA, r.get());
    curl().easy_setopt(e, CURLOPT_OPENSOCKETDATA, r.get());
    curl().easy_setopt(e, CURLOPT_CLOSESOCKETDATA, r.get());
    std::string verb = r->verb;
    for (auto &ch : verb) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    if (verb == "GET" && !dwOptionalLength) {
        curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (verb == "HEAD") {
        curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        // The body is sent from the caller's memory; the send returns before it goes.
        curl().easy_setopt(e, CURLOPT_POST, 1L);
        curl().easy_setopt(e, CURLOPT_POSTFIELDS, dwOptionalLength ? lpOptional : "");
        curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(dwOptionalLength));
        if (verb != "POST") curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, r->verb.c_str());
    }
    if (curl().multi_add_handle(r->multi, e) != CURLM_OK) return fail(ERROR_INTERNET_INTERNAL_ERROR);
    r->added = true;
    Request *rp = r.get();
    if (!drive(rp, [rp] { return rp->headersDone; })) return FALSE;
    if (!r->headersDone) {
        // The transfer ended without a response.
        SetLastError(r->failure ? r->failure : ERROR_HTTP_INVALID_SERVER_RESPONSE);
        return FALSE;
    }
    return TRUE;
}

namespace {

// A response whose Content-Length fields disagree, or hold anything but decimal digits (a list
// of equal values is allowed), has no length one can trust: libcurl reads one of the values
// and the caller would read by another, so a cut or padded body would pass as whole.
bool oneContentLength(const std::vector<std::string> &headers) {
    std::string_view value;
    for (size_t i = 1; i < headers.size(); ++i) {
        const std::string &h = headers[i];
        size_t colon = h.find(':');
        if (colon == std::string::npos || !nameIs(h, colon, "content-length")) continue;
        std::string_view rest = std::string_view(h).substr(colon + 1);
        for (;;) {
            size_t end = rest.find(',');
            std::string_view item = rest.substr(0, end);
            size_t b = item.find_first_not_of(" \t"), e = item.find_last_not_of(" \t");
            item = b == std::string_view::npos ? std::string_view() : item.substr(b, e - b + 1);
            if (item.empty() || item.find_first_not_of("0123456789") != std::string_view::npos) return false;
            item.remove_prefix(std::min(item.find_first_not_of('0'), item.size() - 1));
            if (value.empty()) value = item;
            else if (item != value) return false;
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    return true;
}

// libcurl reads a body with a Transfer-Encoding by its coding (chunks, or to the end), not
// by a Content-Length beside it: that length would cut or pad the body the caller reads.
bool hasTransferEncoding(const std::vector<std::string> &headers) {
    for (size_t i = 1; i < headers.size(); ++i) {
        size_t colon = headers[i].find(':');
        if (colon != std::string::npos && nameIs(headers[i], colon, "transfer-encoding")) return true;
    }
    return false;
}

}  // namespace

RKP_API BOOL WINAPI HttpQueryInfoA(HINTERNET hRequest, DWORD dwInfoLevel, LPVOID lpBuffer, LPDWORD lpdwBufferLength,
                                   LPDWORD lpdwIndex) {
    auto r = lookupAs<Request>(hRequest, IKind::Request);
    if (!r) return FALSE;
    if (!lpdwBufferLength) return fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lk(r->opLock);
    if (!r->headersDone) return fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    bool number = (dwInfoLevel & HTTP_QUERY_FLAG_NUMBER) != 0;
    DWORD level = dwInfoLevel & 0xFFFF;
    DWORD index = lpdwIndex ? *lpdwIndex : 0;
    std::string text;
    switch (level) {
    case HTTP_QUERY_STATUS_CODE:
        if (index) return fail(ERROR_HTTP_HEADER_NOT_FOUND);
        text = std::to_string(r->status);
        break;
    case HTTP_QUERY_STATUS_TEXT:
        if (index) return fail(ERROR_HTTP_HEADER_NOT_FOUND);
        text = r->statusText;
        break;
    case HTTP_QUERY_RAW_HEADERS_CRLF:
        if (index) return fail(ERROR_HTTP_HEADER_NOT_FOUND);
        for (auto &h : r->headers) text += h + "\r\n";
        text += "\r\n";
        break;
    case HTTP_QUERY_CONTENT_TYPE:
    case HTTP_QUERY_CONTENT_LENGTH: {
        const char *name = level == HTTP_QUERY_CONTENT_TYPE ? "content-type" : "content-length";
        DWORD seen = 0;
        bool found = false;
        for (size_t i = 1; i < r->headers.size(); ++i) {
            const std::string &h = r->headers[i];
            size_t colon = h.find(':');
            if (colon == std::string::npos || !nameIs(h, colon, name)) continue;
            if (seen++ < index) continue;
            size_t b = h.find_first_not_of(" \t", colon + 1);
            size_t e = h.find_last_not_of(" \t");
            text = b == std::string::npos ? "" : h.substr(b, e - b + 1);
            found = true;
            break;
        }
        if (!found) return fail(ERROR_HTTP_HEADER_NOT_FOUND);
        if (level == HTTP_QUERY_CONTENT_LENGTH && (!oneContentLength(r->headers) || hasTransferEncoding(r->headers)))
            return fail(ERROR_HTTP_INVALID_SERVER_RESPONSE);
        break;
    }
    default:
        SetLastError(ERROR_HTTP_INVALID_QUERY_REQUEST);
        return FALSE;
    }
    if (number) {
        if (!lpBuffer || *lpdwBufferLength < sizeof(DWORD)) {
            *lpdwBufferLength = sizeof(DWORD);
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        DWORD v = static_cast<DWORD>(strtoul(text.c_str(), nullptr, 10));
        memcpy(lpBuffer, &v, sizeof v);
        *lpdwBufferLength = sizeof v;
    } else if (!copyText(text, lpBuffer, lpdwBufferLength)) {
        return FALSE;
    }
    if (lpdwIndex) ++*lpdwIndex;
    return TRUE;
}

RKP_API DWORD WINAPI InternetSetFilePointer(HINTERNET hFile, LONG lDistanceToMove, PVOID pReserved, DWORD dwMoveMethod,
                                            DWORD_PTR dwContext) {
    auto r = lookupAs<Request>(hFile, IKind::Request);
    if (!r) return INVALID_SET_FILE_POINTER;
    std::lock_guard lk(r->opLock);
    if (!r->headersDone) return failPos(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    long long base;
    switch (dwMoveMethod) {
    case FILE_BEGIN: base = 0; break;
    case FILE_CURRENT: base = static_cast<long long>(r->filePtr); break;
    case FILE_END: {
        curl_off_t len = -1;
        curl().easy_getinfo(r->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
        if (len < 0 && r->finished && !r->failure)
            len = static_cast<curl_off_t>(r->consumed + r->spill.size() - r->spillPos);
        if (len < 0) {
            // The end is not known before the data are all in, and they are not kept.
            SetLastError(ERROR_INTERNET_INVALID_OPERATION);
            return INVALID_SET_FILE_POINTER;
        }
        base = len;
        break;
    }
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    long long pos = base + lDistanceToMove;
    if (pos < static_cast<long long>(r->consumed) || pos >= 0xFFFFFFFFLL) return failPos(pos < 0 ? ERROR_INVALID_PARAMETER : ERROR_INTERNET_INVALID_OPERATION);
    r->filePtr = static_cast<unsigned long long>(pos);
    return static_cast<DWORD>(pos);
}

namespace {

// Hands out up to cap bytes: first what the last piece left over, then from the transfer.
// Returns false (last error set) when the transfer failed before anything came.
bool readSome(Request *r, BYTE *buf, DWORD cap, DWORD &got) {
    got = 0;
    size_t left = r->spill.size() - r->spillPos;
    if (left) {
        size_t take = std::min<size_t>(left, cap);
        memcpy(buf, r->spill.data() + r->spillPos, take);
        r->spillPos += take;
        if (r->spillPos == r->spill.size()) {
            r->spill.clear();
            r->spillPos = 0;
        }
        got = static_cast<DWORD>(take);
    }
    if (got == cap) return true;
    if (r->finished) {
        if (got == 0 && r->failure) {
            SetLastError(r->failure);
            return false;
        }
        return true;
    }
    r->dest = buf;
    r->destCap = cap;
    r->destGot = got;
    if (r->paused) {
        r->paused = false;
        curl().easy_pause(r->easy, CURLPAUSE_CONT);  // may hand the kept piece over at once
    }
    bool ok = r->destGot == r->destCap || drive(r, [r] { return r->destGot == r->destCap; });
    got = r->destGot;
    r->dest = nullptr;
    if (!ok && got == 0) return false;
    // Bytes came before a failure: they are the caller's; the failure shows on the next read.
    return true;
}

}  // namespace

RKP_API BOOL WINAPI InternetReadFile(HINTERNET hFile, LPVOID lpBuffer, DWORD dwNumberOfBytesToRead,
                                     LPDWORD lpdwNumberOfBytesRead) {
    auto r = lookupAs<Request>(hFile, IKind::Request);
    if (!r) return FALSE;
    if (!lpdwNumberOfBytesRead || (!lpBuffer && dwNumberOfBytesToRead)) return fail(ERROR_INVALID_PARAMETER);
    *lpdwNumberOfBytesRead = 0;
    std::lock_guard lk(r->opLock);
    if (!r->headersDone) return fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    if (r->closed) return fail(ERROR_INTERNET_OPERATION_CANCELLED);
    // A position ahead of what was read: the bytes in between are passed over.
    BYTE scratch[4096];
    while (r->consumed < r->filePtr) {
        DWORD want = static_cast<DWORD>(std::min<unsigned long long>(sizeof scratch, r->filePtr - r->consumed));
        DWORD got = 0;
        if (!readSome(r.get(), scratch, want, got)) return FALSE;
        if (got == 0) {
            r->filePtr = r->consumed;  // past the end: nothing more to read
            return TRUE;
        }
        r->consumed += got;
    }
    if (dwNumberOfBytesToRead == 0) return TRUE;
    DWORD got = 0;
    if (!readSome(r.get(), static_cast<BYTE *>(lpBuffer), dwNumberOfBytesToRead, got)) return FALSE;
    r->consumed += got;
    r->filePtr = r->consumed;
    *lpdwNumberOfBytesRead = got;
    return TRUE;
}

RKP_API BOOL WINAPI InternetCloseHandle(HINTERNET hInternet) {
    std::vector<std::shared_ptr<InetObj>> gone;
    {
        std::lock_guard lk(g_tableLock);
        if (!g_table.count(reinterpret_cast<uintptr_t>(hInternet))) return fail(ERROR_INVALID_HANDLE);
        closeTree(hInternet, gone);
        // The parent forgets the handle.
        for (auto &[k, v] : g_table) {
            auto &ch = v->children;
            ch.erase(std::remove(ch.begin(), ch.end(), hInternet), ch.end());
        }
    }
    // An operation under way on another thread sees the close and ends; the last
    // reference releases the transfer and its connection.
    for (auto &o : gone) o->wake();
    gone.clear();
    return TRUE;
}
