// The HTTP transport through the exported calls, against the simulator's HTTP instrument and
// nginx over real sockets on loopback addresses.
#include <poll.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/rktest.h"
#include "rkcomi.h"
#include "server/server.h"
#include "support.h"
#include "transport/inet.h"

using namespace rktest;
using namespace std::chrono_literals;
using rksim::HttpAnswer;
using rksim::HttpConfig;
using rksim::HttpInstrument;
using rksim::HttpRequest;

namespace {

// The address of a function's static serves as a handle that is not null and stays the same on
// each call; the value behind it is never read.
HINSTANCE HostInstance() {
    static int anchor;
    return reinterpret_cast<HINSTANCE>(&anchor);
}

// Joins object name, one NUL and body, the layout the request call expects. The NUL is added as a
// counted string because a plain "\0" literal would append nothing. "/measure" with "MEAS?" gives
// 8 + 1 + 5 = 14 bytes, and an empty body still leaves the NUL at the end.
std::string Req(const std::string &object, const std::string &body) { return object + std::string(1, '\0') + body; }

// A port on the calling thread, opened on the HTTP transport to an address.
class InetPort {
public:
    explicit InetPort(const std::string &address) {
        h_ = CreateCommServerWindow(HostInstance(), nullptr);
        EXPECT_NE(h_, nullptr);
        unsigned char a[4];
        AddressBytes(address, a);
        RkComSettings s;
        s.wPort = a[0];
        s.wBaudCode = a[1];
        s.wDataBits = a[2];
        s.wStopBits = a[3];
        s.wParity = 2;
        s.wPhysComm = RKPHYS_INET;
        status_ = InitComm(h_, &s, 0);
    }
    // Under Win32 rules a window is destroyed by the thread that created it, so the object has to
    // end on the thread that built it. Tests declare the port after the instrument, which closes
    // the port first.
    ~InetPort() { DestroyWindow(h_); }
    HWND h() const { return h_; }
    WORD status() const { return status_; }
    COMSERVER *pcs() const { return FindComServer(h_); }
    // Gives null when the port currently has another kind of transport, so a test that is not sure
    // of the selection has to check the pointer before using it.
    TRANSPORTINET *inet() const { return dynamic_cast<TRANSPORTINET *>(pcs()->pTransport); }
    // Passes the request's size explicitly, so NULs inside the body go out too. The result is the
    // number of answer bytes, or -1 when the request failed.
    LONG get(const std::string &request, BYTE *answer, DWORD cap, DWORD timeOut = 10000) {
        return RkSimpleDataGet2(h_, 0, reinterpret_cast<const BYTE *>(request.data()), static_cast<DWORD>(request.size()),
                                answer, cap, timeOut, nullptr, 0);
    }

private:
    HWND h_ = nullptr;
    WORD status_ = 0xFFFF;
};

HttpConfig Answering(std::function<HttpAnswer(const HttpRequest &)> f) {
    HttpConfig c;
    c.answer = std::move(f);
    return c;
}

// Puts the values under the library's key in the text form of a registry file. Each value has to
// bring its own \r\n, as nothing is added between or after them.
std::string RegValues(const std::string &values) {
    return "[HKEY_LOCAL_MACHINE\\Software\\Quendal\\pelmira\\rkcom]\r\n" + values;
}

// The lines from the first one that starts with `from`.
std::vector<std::string> LinesFrom(LogCapture &log, const std::string &from) {
    std::vector<std::string> out;
    bool on = false;
    for (auto &l : log.lines()) {
        // Once a line has matched, the flag stays set, so every later line is kept whatever it
        // starts with. Without a match the result is empty, which is why callers compare the size
        // before they index.
        on |= l.rfind(from, 0) == 0;
        if (on) out.push_back(l);
    }
    return out;
}

// How many exchanges were at the instrument at once, at the most: each answer stays a while.
struct Overlap {
    // Both counters are atomic because exchanges that overlap would change them from different
    // threads. inside goes up and down with each visit, while most only rises.
    std::atomic<int> inside{0}, most{0};
    void visit(std::chrono::milliseconds stay) {
        int now = ++inside;
        // Raises the maximum without a lock. When the exchange fails, m is reloaded with the
        // current value: with now at 2 and another thread just having stored 3, the test 2 > 3
        // ends the loop and the larger value stays.
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {}
        // The pause holds the exchange open, so that a second one let through by mistake would
        // have time to arrive and be counted.
        std::this_thread::sleep_for(stay);
        --inside;
    }
};

// Serves lines whose tail varies, such as offsets or error numbers. Spelling matters: "httpRead "
// matches the lines for single reads, while "http read " starts the closing line with the rate.
int CountPrefix(LogCapture &log, const std::string &prefix) {
    int n = 0;
    for (auto &l : log.lines()) n += l.rfind(prefix, 0) == 0;
    return n;
}

}  // namespace

TEST(InetTransport, OpenTakesTheLowByteOfEachFieldAndNeedsNoPeer) {
    // No server is started in this test: opening the port has to succeed by storing the address
    // alone, without trying to connect.
    InetPort port("10.1.2.3");
    EXPECT_EQ(port.status(), 0);
    EXPECT_EQ(GetPhysComm(port.h()), RKPHYS_INET);
    ASSERT_NE(port.inet(), nullptr);
    EXPECT_EQ(memcmp(port.inet()->abIpAddress, "\x0a\x01\x02\x03", 4), 0);
    EXPECT_TRUE(port.pcs()->fOpen);
    EXPECT_EQ(port.pcs()->hWatchThread, nullptr);
    // The extra wait is a fixed 90 s; the 12345 passed in does not show in the result.
    EXPECT_EQ(port.inet()->GetExtraTimeOut(12345), 90000u);
    EXPECT_EQ(port.inet()->Read(nullptr, nullptr, 10), 0);
    EXPECT_EQ(ExitComm(port.h()), 0);
    EXPECT_FALSE(port.pcs()->fOpen);
    // Closing a port that is already closed is expected to succeed as well.
    EXPECT_EQ(ExitComm(port.h()), 0);

    // Fields above 255 give their low byte.
    RkComSettings s;
    s.wPort = 0x10A;
    s.wBaudCode = 0xFF01;
    s.wDataBits = 0x202;
    s.wStopBits = 3;
    s.wPhysComm = RKPHYS_INET;
    EXPECT_EQ(InitComm(port.h(), &s, 1), 0);
    EXPECT_EQ(memcmp(port.inet()->abIpAddress, "\x0a\x01\x02\x03", 4), 0);
}

TEST(InetTransport, RequestIsOnePostAndItsAnswerTheBody) {
    HttpInstrument inst(Answering([](const HttpRequest &r) { return HttpAnswer::text("+1.2345E+00\r\n"); }));
    RK_START_HTTP(inst);
    InetPort port(inst.address());
    LogCapture log;
    BYTE answer[64];
    // The filler shows how far the call writes: the answer takes bytes 0 to 12, and byte 13 must
    // still be 0xEE, so no terminating NUL is added.
    memset(answer, 0xEE, sizeof answer);
    ASSERT_EQ(port.get(Req("/measure", "MEAS?"), answer, sizeof answer, 10000), 13);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(answer), 13), "+1.2345E+00\r\n");
    EXPECT_EQ(answer[13], 0xEE);
    EXPECT_EQ(port.pcs()->dwLastError.load(), 0u);
    EXPECT_EQ(port.pcs()->cbRxTotal, 13u);

    auto lines = LinesFrom(log, "HTTP request :");
    std::vector<std::string> want = {
        "HTTP request :/measure: started\n",
        "host :" + inst.address() + ":\n",
        "HttpOpenRequest 5\n",
        "INTERNET_OPTION_RECEIVE_TIMEOUT 10000\n",
        "HttpSendRequest :/measure: status 200\n",
        "dwContentLength 13\n",
        "httpRead 0\n",
    };
    // One line more than the list is needed because the transfer rate follows it. Its number
    // differs from run to run, so only its start and its unit are compared. The size has to be
    // asserted first, as the code below indexes up to want.size().
    ASSERT_GE(lines.size(), want.size() + 1);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]) << i;
    EXPECT_EQ(lines[want.size()].rfind("http read ", 0), 0u);
    EXPECT_NE(lines[want.size()].find(" [bt/sec]\n"), std::string::npos);

    auto reqs = inst.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].head.rfind("POST /measure HTTP/1.0\r\n", 0), 0u);
    EXPECT_EQ(std::string(reqs[0].body.begin(), reqs[0].body.end()), "MEAS?");
    EXPECT_EQ(reqs[0].header("connection"), "close");
    EXPECT_EQ(reqs[0].header("User-Agent"), "VESK");
    EXPECT_EQ(GetPhysComm(port.h()), RKPHYS_INET);
}

TEST(InetTransport, ObjectOnlyRequestHasNoBodyAndFailsOnlyOnAnErrorOrARedirect) {
    // The object names the status to answer with; the body is always "gone".
    HttpInstrument inst(Answering([](const HttpRequest &r) {
        // The target doubles as the order to the server: "/404" loses its slash and becomes status
        // 404.
        HttpAnswer a = HttpAnswer::text("gone", std::stoi(r.target.substr(1)));
        if (a.status == 302) a.extra_headers = {"Location: http://127.0.0.1/elsewhere"};
        return a;
    }));
    RK_START_HTTP(inst);
    InetPort port(inst.address());
    const struct {
        int status;
        LONG result;
    } cases[] = {{200, 4}, {201, 4}, {404, -1}, {500, -1}, {302, -1}, {301, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        LogCapture log;
        // 77 is a marker no exchange here would produce. A failed request must leave it in place,
        // which shows that the total is only set once an answer has been accepted.
        port.pcs()->cbRxTotal = 77;
        BYTE answer[16] = {};
        std::string object = "/" + std::to_string(c.status);
        EXPECT_EQ(port.get(Req(object, ""), answer, sizeof answer), c.result);
        EXPECT_TRUE(log.has("HttpOpenRequest 0\n"));
        if (c.result < 0) {
            // An error page or a redirect's page is not the instrument's answer.
            EXPECT_TRUE(log.has("HttpSendRequest :" + object + ": status " + std::to_string(c.status) + "\n"));
            EXPECT_EQ(CountPrefix(log, "dwContentLength"), 0);
            EXPECT_EQ(port.pcs()->cbRxTotal, 77u);
            EXPECT_EQ(port.pcs()->dwLastError.load(), 1083u);
        } else {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(answer), 4), "gone");
            // A request without a body logs its status line only on failure, unlike one with a
            // body, which logs status 200 too.
            EXPECT_EQ(CountPrefix(log, "HttpSendRequest :"), 0);
        }
    }
    auto reqs = inst.requests();
    // One request for each case proves that neither an error status nor a redirect leads to a
    // second attempt.
    ASSERT_EQ(reqs.size(), std::size(cases));
    for (auto &r : reqs) {
        EXPECT_EQ(r.header("Content-Length"), "0");
        EXPECT_TRUE(r.body.empty());
    }
}

TEST(InetTransport, AnswerSizesAgainstTheCapacityWithAndWithoutTruncateOnError) {
    HttpInstrument inst(Answering([](const HttpRequest &r) {
        // The target names the size of the answer, and each byte is derived from its position, so
        // a lost, repeated or shifted piece would be noticed.
        size_t n = std::stoul(r.target.substr(1));
        std::vector<std::uint8_t> b(n);
        for (size_t i = 0; i < n; ++i) b[i] = rksim::pattern_byte(i);
        return HttpAnswer::bytes(b);
    }));
    RK_START_HTTP(inst);
    struct Case {
        size_t answer;
        DWORD cap;
        bool truncate;
        LONG result;
        const char *line;  // a line the exchange must log, or null
    };
    // The first two rows are the boundary: 10 bytes fill a capacity of 10, one more fails. With
    // the setting on, the same 11 bytes give the first 10 and count as success. The 1 MiB rows
    // repeat this with an answer far beyond the capacity.
    const Case cases[] = {
        {10, 10, false, 10, "dwContentLength 10\n"},
        {11, 10, false, -1, "dwContentLength vs cbRead 11 10\n"},
        {11, 10, true, 10, "truncated\n"},
        {1u << 20, 100, false, -1, "dwContentLength vs cbRead 1048576 100\n"},
        {1u << 20, 100, true, 100, "truncated\n"},
        {5, 4096, false, 5, "dwContentLength 5\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.answer) + " into " + std::to_string(c.cap) + (c.truncate ? " truncating" : ""));
        // The setting is in place before the port is opened, so the case holds whether the library
        // reads it at opening or at each request.
        RegFile reg(RegValues(c.truncate ? "\"truncateonerror\"=dword:00000001\r\n" : "\"truncateonerror\"=dword:00000000\r\n"));
        InetPort port(inst.address());
        LogCapture log;
        // The 32 bytes past the stated capacity are a guard area. The call is told only c.cap, so
        // all of them must still hold 0xEE afterwards.
        std::vector<BYTE> buf(c.cap + 32, 0xEE);
        EXPECT_EQ(port.get(Req("/" + std::to_string(c.answer), "x"), buf.data(), c.cap), c.result);
        if (c.line) {
            EXPECT_TRUE(log.has(c.line));
        }
        for (size_t i = c.cap; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << "written past the buffer at " << i;
        // For a failed case the result is -1 and this loop does not run, so nothing is claimed
        // about the buffer's contents then.
        for (LONG i = 0; i < c.result; ++i) ASSERT_EQ(buf[i], rksim::pattern_byte(i)) << i;
        EXPECT_EQ(port.pcs()->dwLastError.load(), c.result < 0 ? 1083u : 0u);
    }
}

TEST(InetTransport, ZeroContentLengthTakesTheAmountFromTheEnd) {
    HttpInstrument inst(Answering([](const HttpRequest &r) {
        // "/body" announces 0 bytes yet sends text, "/empty" announces 0 and sends none, and
        // "/none" sends no length field. The first two are complete, empty answers; only the last
        // is an error.
        HttpAnswer a = HttpAnswer::text(r.target == "/body" ? "unexpected" : "");
        a.length = HttpAnswer::Length::Declared;
        a.declared = 0;
        if (r.target == "/none") a.length = HttpAnswer::Length::None;
        return a;
    }));
    RK_START_HTTP(inst);
    InetPort port(inst.address());
    BYTE answer[32];
    for (const char *obj : {"/empty", "/body"}) {
        SCOPED_TRACE(obj);
        LogCapture log;
        port.pcs()->cbRxTotal = 77;
        EXPECT_EQ(port.get(Req(obj, "q"), answer, sizeof answer), 0);
        EXPECT_TRUE(log.has("dwContentLength 0\n"));
        EXPECT_EQ(CountPrefix(log, "httpRead "), 0);
        // An accepted empty answer replaces the marker 77 with 0. That sets it apart from the
        // failure below, which leaves the total alone.
        EXPECT_EQ(port.pcs()->cbRxTotal, 0u);
    }
    // No Content-Length at all fails, and the total stays what it was.
    port.pcs()->cbRxTotal = 77;
    EXPECT_EQ(port.get(Req("/none", "q"), answer, sizeof answer), -1);
    EXPECT_EQ(port.pcs()->cbRxTotal, 77u);
    EXPECT_EQ(port.pcs()->dwLastError.load(), 1083u);
}

TEST(InetTransport, StatusOtherThan200FailsUnreadAndTheConnectionIsReset) {
    // The error page is large so that much of it is still unread when the client gives up; a page
    // of a few bytes could be delivered in full before the connection ends.
    HttpInstrument inst(Answering([](const HttpRequest &) { return HttpAnswer::text(std::string(300000, 'E'), 503); }));
    RK_START_HTTP(inst);
    InetPort port(inst.address());
    LogCapture log;
    BYTE answer[16];
    EXPECT_EQ(port.get(Req("/measure", "x"), answer, sizeof answer), -1);
    EXPECT_TRUE(log.has("HttpSendRequest :/measure: status 503\n"));
    EXPECT_EQ(CountPrefix(log, "dwContentLength"), 0);
    // Reset, not closed in order: the server sees it at once.
    ASSERT_TRUE(inst.wait_until([](const rksim::HttpStats &s) { return s.client_resets + s.client_gone_early == 1; }, 10s));
    // An orderly close would count here. The wait above accepts either of two counters, since the
    // server may notice the break at different moments, but this one has to stay at zero.
    EXPECT_EQ(inst.stats().client_closes, 0u);
}

TEST(InetTransport, PerAddressSettingAddsSecondsToTheReceiveTimeOut) {
    HttpInstrument a, b;
    RK_START_HTTP(a);
    b.start();
    RegFile reg(RegValues("\"" + a.address() + "\"=dword:0000001e\r\n\"10.1.2.3\"=dword:00000005\r\n"));
    InetPort pa(a.address()), pb(b.address());
    BYTE answer[32];
    {
        LogCapture log;
        EXPECT_EQ(pa.get(Req("/measure", "x"), answer, sizeof answer, 10000), 13);
        EXPECT_TRUE(log.has("INTERNET_OPTION_RECEIVE_TIMEOUT 40000\n"));
    }
    {
        LogCapture log;
        EXPECT_EQ(pb.get(Req("/measure", "x"), answer, sizeof answer, 10000), 13);
        EXPECT_TRUE(log.has("INTERNET_OPTION_RECEIVE_TIMEOUT 10000\n"));
    }
}

TEST(InetTransport, FailedSendsAreRetriedThreeTimesWith400msPauses) {
    struct Case {
        int resets;
        bool body;
        LONG result;
    };
    // Three attempts are the limit: after two resets the third attempt brings the 13-byte answer,
    // after three resets none is left. Both request forms are run because their retry lines
    // differ.
    const Case cases[] = {{2, true, 13}, {3, true, -1}, {2, false, 13}, {3, false, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.resets) + (c.body ? " with body" : " object only"));
        HttpConfig cfg;
        cfg.reset_first = c.resets;
        HttpInstrument inst(cfg);
        RK_START_HTTP(inst);
        InetPort port(inst.address());
        LogCapture log;
        BYTE answer[32];
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(port.get(Req("/measure", c.body ? "x" : ""), answer, sizeof answer), c.result);
        auto spent = std::chrono::steady_clock::now() - t0;
        int retries = 0;
        for (auto &l : log.lines()) {
            // With a body the line names the error.
            if (c.body) retries += l.rfind("HttpSendRequest retry ", 0) == 0 && l.size() > 23;
            else retries += l == "HttpSendRequest retry\n";
        }
        EXPECT_EQ(retries, c.resets);
        // Every failed attempt is followed by its pause, the third one too.
        EXPECT_GE(spent, std::chrono::milliseconds(400 * c.resets));
        // The closing failure line appears once, after the last attempt, and not at all when a
        // retry succeeded.
        EXPECT_EQ(CountPrefix(log, "HttpSendRequest failed "), c.result < 0 ? 1 : 0);
        EXPECT_EQ(inst.stats().resets_sent, static_cast<std::uint64_t>(c.resets));
    }
}

TEST(InetTransport, ThreeMiBAnswerIsReadInThreeReadsOfOneMiB) {
    const size_t n = 3u << 20;
    HttpInstrument inst;
    RK_START_HTTP(inst);
    InetPort port(inst.address());
    LogCapture log;
    std::vector<BYTE> buf(4u << 20, 0);
    ASSERT_EQ(port.get(Req("/size/" + std::to_string(n), "go"), buf.data(), static_cast<DWORD>(buf.size())),
              static_cast<LONG>(n));
    // The number logged is the offset at which a read starts: 0, 1048576 and 2097152. The third
    // read completes the announced 3145728 bytes, so no fourth follows even though the 4 MiB
    // buffer has room left.
    EXPECT_EQ(CountPrefix(log, "httpRead "), 3);
    EXPECT_TRUE(log.has("httpRead 0\n"));
    EXPECT_TRUE(log.has("httpRead 1048576\n"));
    EXPECT_TRUE(log.has("httpRead 2097152\n"));
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(buf[i], rksim::pattern_byte(i)) << i;
}

TEST(InetTransport, HostileRequestsFailClearlyOrAreEncoded) {
    HttpInstrument inst(Answering([](const HttpRequest &) { return HttpAnswer::text("ok"); }));
    RK_START_HTTP(inst);
    InetPort port(inst.address());
    BYTE answer[16];
    {
        // The count ends before the name's NUL: no body length exists; nothing is sent.
        LogCapture log;
        std::string r = "/measure-and-more";
        // Only 8 of the 17 characters are handed over, which is exactly "/measure". Name and NUL
        // would need 9 bytes, so the body length would come out as 8 - 9, below zero; the call has
        // to refuse before it connects.
        EXPECT_EQ(RkSimpleDataGet2(port.h(), 0, reinterpret_cast<const BYTE *>(r.data()), 8, answer, sizeof answer, 2000,
                                   nullptr, 0),
                  -1);
        EXPECT_TRUE(log.has("HTTP request :/measure: started\n"));
        EXPECT_EQ(inst.stats().connections, 0u);
        EXPECT_EQ(port.pcs()->dwLastError.load(), 1083u);
    }
    // Each name is paired with the target the server must see. A bare space would end the target
    // in the request line, CR LF would start a new header line and # would begin a fragment, so
    // these are encoded. The ? and & of a query keep their meaning and stay.
    struct Case {
        std::string name, target;
    };
    const Case cases[] = {
        {"/a\r\nX-Evil: 1", "/a%0D%0AX-Evil:%201"},
        {"/a b HTTP/1.1\r\n\r\nGET /x", "/a%20b%20HTTP/1.1%0D%0A%0D%0AGET%20/x"},
        {"/m\xe4\xdf\x80", "/m%E4%DF%80"},
        {"/frag#ment\x7f", "/frag%23ment%7F"},
        {"/q?a=1&b=2", "/q?a=1&b=2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        // Counting before and after shows that one name gives exactly one request, which would
        // fail if an embedded line break split it into two.
        size_t before = inst.requests().size();
        EXPECT_EQ(port.get(Req(c.name, "body"), answer, sizeof answer), 2);
        auto reqs = inst.requests();
        ASSERT_EQ(reqs.size(), before + 1);
        EXPECT_EQ(reqs.back().target, c.target);
        EXPECT_FALSE(reqs.back().has_header("X-Evil"));
        EXPECT_EQ(std::string(reqs.back().body.begin(), reqs.back().body.end()), "body");
    }
    // The body may hold any bytes, NULs too.
    std::string body("\0\r\n\xff\0", 5);
    // The body starts and ends with a NUL. All five bytes must arrive, so its length has to come
    // from the request's count and not from a search for the end of a string.
    EXPECT_EQ(port.get(Req("/bin", body), answer, sizeof answer), 2);
    auto last = inst.requests().back();
    EXPECT_EQ(std::string(last.body.begin(), last.body.end()), body);
}

TEST(InetTransport, ServersThatFloodOrStallEndWithTheTimeOut) {
    // "/flood" sends without a length and without an end, "/stall" stops after 10 of its 64 bytes,
    // and "/slow" holds its answer back for 60 s. "/liar" announces 8 bytes and keeps sending; the
    // client must take just those 8 and succeed.
    HttpInstrument inst(Answering([](const HttpRequest &r) {
        HttpAnswer a = HttpAnswer::text(std::string(64, 'S'));
        if (r.target == "/flood") {
            a.length = HttpAnswer::Length::None;
            a.flood = true;
        } else if (r.target == "/stall") {
            a.stall_after = 10;
        } else if (r.target == "/slow") {
            a.delay_ms = 60000;
        } else if (r.target == "/liar") {  // announces less than it sends
            a.length = HttpAnswer::Length::Declared;
            a.declared = 8;
            a.flood = true;
        }
        return a;
    }));
    RK_START_HTTP(inst);
    InetPort port(inst.address());
    // The call is told of 64 bytes only; the 16 behind them show whether a flood runs past the
    // capacity.
    BYTE answer[64 + 16];
    struct Case {
        const char *obj;
        LONG result;
        DWORD timeOut;  // short where only a failure can come, generous where success must
    };
    for (Case c : {Case{"/flood", -1, 300}, Case{"/stall", -1, 300}, Case{"/slow", -1, 300}, Case{"/liar", 8, 10000}}) {
        SCOPED_TRACE(c.obj);
        memset(answer, 0xEE, sizeof answer);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(port.get(Req(c.obj, "x"), answer, 64, c.timeOut), c.result);
        // Bounded by the time-out (generous bound for a loaded machine), not by the server.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
        for (size_t i = 64; i < sizeof answer; ++i) ASSERT_EQ(answer[i], 0xEE);
    }
}

// A request without an answer buffer (or with capacity 0) is one-way, on this transport as on
// the USB instruments': it goes out once, the server's status decides, no body is read, and
// the call ends at once (not after the transport's 90 s extra wait) with the request's
// length, or -1 and CSM_TIMEOUT.
TEST(InetTransport, RequestWithoutAnswerBufferIsOneWayAndEndsAtOnce) {
    HttpInstrument inst;
    RK_START_HTTP(inst);
    InetPort port(inst.address());
    BYTE spare[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    struct {
        const char *object;
        BYTE *answer;
        bool taken;
    } cases[] = {{"/measure", nullptr, true}, {"/measure", spare, true}, {"/nothing", nullptr, false}};
    std::uint64_t sent = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.object) + (c.answer ? " capacity 0" : " no buffer"));
        // "/measure" and "/nothing" both have 8 characters, so each request is 8 + 1 + 1 = 10
        // bytes long. A request that is taken must return this 10, not a count of answer bytes.
        std::string r = Req(c.object, "x");
        auto t0 = std::chrono::steady_clock::now();
        LONG got = RkSimpleDataGet2(port.h(), 0, reinterpret_cast<const BYTE *>(r.data()),
                                    static_cast<DWORD>(r.size()), c.answer, 0, 20000, nullptr, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s) << "not the request's time-out";
        EXPECT_EQ(got, c.taken ? static_cast<LONG>(r.size()) : -1);
        EXPECT_EQ(RkGetLastError(port.h()), c.taken ? 0u : DWORD(CSM_TIMEOUT));
        // The counter may lag behind the call's return, hence the wait. Exact equality with one
        // more than before also rules out a repeated send, for the refused request too.
        ASSERT_TRUE(inst.wait_until([&](const rksim::HttpStats &st) { return st.requests == sent + 1; }, 10s));
        sent = inst.stats().requests;
        EXPECT_EQ(inst.requests().back().target, c.object);
    }
    EXPECT_EQ(spare[1], 0xEE) << "nothing is stored into a buffer of capacity 0";
}

TEST(InetTransport, NobodyListeningFailsAfterThreeAttempts) {
    std::string nobody = FreeAddress(1, "127.15.0.");
    // This check has to come before the assertion below: FreeAddress tests an address by binding
    // port 80, so where that is not permitted it returns an empty string and the test would fail
    // instead of being skipped.
    if (!HttpInstrument::can_bind(80)) GTEST_SKIP() << "cannot bind port 80 (needs root)";
    ASSERT_FALSE(nobody.empty());
    InetPort port(nobody);
    LogCapture log;
    BYTE answer[8];
    EXPECT_EQ(port.get(Req("/measure", "x"), answer, sizeof answer), -1);
    EXPECT_EQ(log.count("HttpSendRequest retry 12029\n"), 3);
    EXPECT_EQ(CountPrefix(log, "HttpSendRequest failed "), 1);
}

TEST(InetTransport, DataPutUploadsByPost) {
    HttpConfig cfg;
    cfg.answer = [](const HttpRequest &r) {
        return r.target == "/upload" ? HttpAnswer::text("OK") : HttpAnswer::text("no", 403);
    };
    HttpInstrument inst(cfg);
    RK_START_HTTP(inst);
    BYTE data[3000];
    for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<BYTE>(i * 31);
    // A handle that is no port gives 0, whereas a port that was never opened on the HTTP transport
    // gives -1. An accepted upload returns its size.
    EXPECT_EQ(RkDataPut(reinterpret_cast<HWND>(0x1234), "/upload", 0, data, sizeof data, 1000), 0);
    {
        HWND serial = CreateCommServerWindow(HostInstance(), nullptr);
        EXPECT_EQ(RkDataPut(serial, "/upload", 0, data, sizeof data, 1000), -1);
        DestroyWindow(serial);
    }
    InetPort port(inst.address());
    LogCapture log;
    EXPECT_EQ(RkDataPut(port.h(), "/upload", 0xFFFF, data, sizeof data, 10000), (int)sizeof data);
    std::vector<std::string> want = {
        "TRANSPORTINET::Post :" + inst.address() + ":\n",
        "HttpOpenRequest 3000 :/upload:\n",
        "INTERNET_OPTION_RECEIVE_TIMEOUT 10000\n",
        "HttpSendRequest :/upload: query 1 status 200\n",
    };
    auto lines = LinesFrom(log, "TRANSPORTINET::Post");
    // Sizes must be equal here, not just sufficient: an upload writes these four lines and no
    // others, so a retry or a read of the answer would show.
    ASSERT_EQ(lines.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]);
    auto reqs = inst.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].head.rfind("POST /upload HTTP/1.0\r\n", 0), 0u);
    EXPECT_EQ(reqs[0].body, std::vector<std::uint8_t>(data, data + sizeof data));
    EXPECT_EQ(reqs[0].header("connection"), "close");

    EXPECT_EQ(RkDataPut(port.h(), "/elsewhere", 0, data, 10, 10000), -1);
    EXPECT_TRUE(log.has("HttpSendRequest :/elsewhere: query 1 status 403\n"));
    EXPECT_EQ(RkDataPut(port.h(), nullptr, 0, data, 10, 1000), -1);
    EXPECT_EQ(RkDataPut(port.h(), "/upload", 0, nullptr, 10, 1000), -1);
    // Null data is refused when a size of 10 goes with it, but accepted with size 0, where there
    // is nothing to read from it. The 0 returned is the number of bytes uploaded.
    EXPECT_EQ(RkDataPut(port.h(), "/upload", 0, nullptr, 0, 10000), 0);  // an empty upload
}

TEST(InetTransport, DataPutBesideARequestOnTheSamePortCorruptsNeither) {
    // The handler holds a reference to this object, so it is declared before the instrument and
    // thereby destroyed after it.
    Overlap overlap;
    HttpInstrument inst(Answering([&](const HttpRequest &r) {
        overlap.visit(20ms);
        if (r.target == "/upload") return HttpAnswer::text("OK");
        std::vector<std::uint8_t> b(5000);
        for (size_t i = 0; i < b.size(); ++i) b[i] = rksim::pattern_byte(i);
        return HttpAnswer::bytes(b);
    }));
    RK_START_HTTP(inst);
    InetPort port(inst.address());
    std::atomic<int> putsOk{0}, getsOk{0};
    std::thread putter([&] {
        std::vector<BYTE> data(2000, 0x42);
        // The comparison is made before the addition, so each upload adds 1 if all 2000 bytes were
        // reported and 0 otherwise.
        for (int i = 0; i < 10; ++i) putsOk += RkDataPut(port.h(), "/upload", 0, data.data(), 2000, 5000) == 2000;
    });
    for (int i = 0; i < 10; ++i) {
        std::vector<BYTE> buf(6000, 0);
        LONG n = port.get(Req("/measure", "m"), buf.data(), 6000);
        bool ok = n == 5000;
        // The loop stops at the first wrong byte. Uploads consist of 0x42 alone and answers follow
        // the position pattern, so bytes that strayed from one exchange into the other would stand
        // out.
        for (size_t j = 0; ok && j < 5000; ++j) ok = buf[j] == rksim::pattern_byte(j);
        getsOk += ok;
    }
    putter.join();
    EXPECT_EQ(putsOk, 10);
    EXPECT_EQ(getsOk, 10);
    // One exchange at a time reaches the instrument.
    EXPECT_EQ(overlap.most, 1);
    for (auto &r : inst.requests()) {
        if (r.target == "/upload") {
            EXPECT_EQ(r.body, std::vector<std::uint8_t>(2000, 0x42));
        }
    }
}

TEST(InetSelection, VeskInitComOpensTheFirstNameThatResolves) {
    struct Case {
        const wchar_t *name;
        const char *address;
    };
    const Case cases[] = {
        {L"192.168.0.7", "\xc0\xa8\x00\x07"},
        {L"localhost,no-such-instrument.invalid", "\x7f\x00\x00\x01"},
        {L"10.1.2.3,localhost", "\x0a\x01\x02\x03"},
    };
    for (const Case &c : cases) {
        // A fresh port for each name keeps one case from passing on the address an earlier case
        // left behind.
        HWND h = CreateCommServerWindow(HostInstance(), nullptr);
        LogCapture log;
        EXPECT_EQ(VeskInitCom(h, 0, c.name), 0);
        EXPECT_TRUE(log.has("PC_INET\n"));
        EXPECT_EQ(GetPhysComm(h), RKPHYS_INET);
        auto *t = dynamic_cast<TRANSPORTINET *>(FindComServer(h)->pTransport);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(memcmp(t->abIpAddress, c.address, 4), 0);
        DestroyWindow(h);
    }
    // A name that does not resolve leaves the port as it was.
    HWND h = CreateCommServerWindow(HostInstance(), nullptr);
    COMSERVER *pcs = FindComServer(h);
    TRANSPORT *before = pcs->pTransport;
    LogCapture log;
    // localhost would resolve, yet the call fails: only the first name in the list counts and the
    // rest are no fallback. The failure must leave the same transport object in place, not an
    // equal new one.
    EXPECT_EQ(VeskInitCom(h, 5, L"no-such-instrument.invalid,localhost"), 0xFFFF);
    EXPECT_TRUE(log.has("PC_INET unresolved\n"));
    EXPECT_EQ(pcs->pTransport, before);
    EXPECT_EQ(GetPhysComm(h), 2);
    DestroyWindow(h);
}

TEST(InetSelection, VeskInitComReachesTheInstrument) {
    HttpInstrument inst;
    RK_START_HTTP(inst);
    HWND h = CreateCommServerWindow(HostInstance(), nullptr);
    // Copying character by character is enough to widen the name because a dotted address is plain
    // ASCII.
    std::wstring name(inst.address().begin(), inst.address().end());
    ASSERT_EQ(VeskInitCom(h, 0, name.c_str()), 0);
    std::string r = Req("/measure", "MEAS?");
    BYTE answer[32];
    EXPECT_EQ(RkSimpleDataGet2(h, 0, reinterpret_cast<const BYTE *>(r.data()), static_cast<DWORD>(r.size()), answer,
                               sizeof answer, 10000, nullptr, 0),
              13);
    DestroyWindow(h);
}

TEST(InetSelection, ResolveTakesTheFirstTokenAndWritesOnlyOnSuccess) {
    struct Case {
        const char *names;
        int result;
        const char *address;
    };
    const Case cases[] = {
        {"", 0, "\x01\x02\x03\x04"},
        {",,,", 0, "\x01\x02\x03\x04"},
        {"no-such-instrument.invalid", 0, "\x01\x02\x03\x04"},
        {",,10.20.30.40,,localhost", 1, "\x0a\x14\x1e\x28"},
        {"localhost", 1, "\x7f\x00\x00\x01"},
        {"127.13.0.9,", 1, "\x7f\x0d\x00\x09"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.names);
        BYTE a[4] = {1, 2, 3, 4};
        EXPECT_EQ(TResolveIp(c.names, a), c.result);
        EXPECT_EQ(memcmp(a, c.address, 4), 0);
    }
    BYTE a[4] = {1, 2, 3, 4};
    EXPECT_EQ(TResolveIp(nullptr, a), 0);
    EXPECT_EQ(TResolveIp("localhost", nullptr), 0);
    EXPECT_EQ(TPing(), 1);
}

TEST(InetSelection, ResolveIsSafeFromManyThreads) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t) {
        ts.emplace_back([t, &wrong] {
            for (int i = 0; i < 200; ++i) {
                // Every thread and round asks for an address of its own; thread 3 in round 17
                // expects 10.3.17.1. If the calls shared a parsing position or a result buffer,
                // one thread would pick up another's numbers or the trailing localhost.
                std::string name = "10." + std::to_string(t) + "." + std::to_string(i) + ".1,localhost";
                BYTE a[4] = {};
                if (!TResolveIp(name.c_str(), a) || a[0] != 10 || a[1] != t || a[2] != i || a[3] != 1) ++wrong;
            }
        });
    }
    for (auto &th : ts) th.join();
    EXPECT_EQ(wrong, 0);
}

TEST(InetTransport, NginxServesThePlainExchanges) {
    // The configuration receives a backslash and an n, which nginx turns into a newline itself, so
    // the answer has 11 + 1 = 12 bytes. The text of "/big" is 40 bytes long.
    Nginx ngx(
        "    location /measure { default_type text/plain; return 200 \"+1.2345E+00\\n\"; }\n"
        "    location /upload { return 200 \"OK\"; }\n"
        "    location /big { default_type text/plain; return 200 "
        "\"0123456789012345678901234567890123456789\"; }\n");
    if (!HttpInstrument::can_bind(80)) GTEST_SKIP() << "cannot bind port 80 (needs root)";
    if (!ngx.start()) GTEST_SKIP() << ngx.why();
    InetPort port(ngx.address());
    BYTE answer[64];
    EXPECT_EQ(port.get(Req("/measure", "MEAS?"), answer, sizeof answer), 12);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(answer), 12), "+1.2345E+00\n");
    EXPECT_EQ(port.get(Req("/big", "x"), answer, 39), -1);  // one byte more than the buffer
    EXPECT_EQ(port.get(Req("/nothing", "x"), answer, sizeof answer), -1);  // 404
    BYTE data[100] = {1, 2, 3};
    EXPECT_EQ(RkDataPut(port.h(), "/upload", 0, data, sizeof data, 10000), 100);
    // nginx is stopped before its log is read, so that the worker has finished its requests and
    // written their entries. The destructor's own stop() then finds no process and does nothing.
    ngx.stop();
    std::string log = ngx.accessLog();
    // The two numbers after the request line are the status and the count of body bytes sent: 12
    // for the measurement and, further down, 2 for "OK".
    EXPECT_NE(log.find("\"POST /measure HTTP/1.0\" 200 12"), std::string::npos) << log;
    EXPECT_NE(log.find("\"POST /nothing HTTP/1.0\" 404"), std::string::npos) << log;
    EXPECT_NE(log.find("\"POST /upload HTTP/1.0\" 200 2"), std::string::npos) << log;
}

TEST(InetTransport, WinsockIsStartedWhenTheLibraryLoads) {
    // The library's own start-up is the only one in this process: it can be undone once.
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    // Starting it again restores the one start-up this test has used up; tests that run later in
    // the same process need working sockets.
    WSADATA d;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 0), &d), 0);
}

// Two Content-Length fields that disagree: whichever is believed, part of the answer may be
// missing or foreign, so the request fails instead of returning the shorter one as whole.
TEST(InetTransport, ContentLengthsThatDisagreeFailTheRequest) {
    HttpInstrument inst(Answering([](const HttpRequest &r) {
        HttpAnswer a = HttpAnswer::text("ABCDEFGH");
        // The instrument is told to add no length of its own, so the only length fields the client
        // sees are the two given here.
        a.length = HttpAnswer::Length::None;
        if (r.target == "/two") a.extra_headers = {"Content-Length: 4", "Content-Length: 8"};
        else a.extra_headers = {"Content-Length: 8", "Content-Length: 8"};
        return a;
    }));
    RK_START_HTTP(inst);
    InetPort port(inst.address());
    BYTE answer[16];
    EXPECT_EQ(port.get(Req("/two", "x"), answer, 8), -1);
    EXPECT_EQ(port.pcs()->dwLastError, 1083u);
    memset(answer, 0, sizeof answer);
    // Repeating the same value is no contradiction, so this answer is accepted. It shows that the
    // failure above comes from the disagreement, not from the field appearing twice.
    ASSERT_EQ(port.get(Req("/same", "x"), answer, 8), 8);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(answer), 8), "ABCDEFGH");
}

// Two threads asking on one port: the exchanges take turns, and each thread gets the answer
// to its own request.
// A chunked response also carrying a Content-Length: the body is read by its chunks, so the
// declared length says nothing about it and a shorter one would cut the answer.
TEST(InetTransport, ChunkedAnswerWithAContentLengthFailsTheRequest) {
    HttpInstrument inst(Answering([](const HttpRequest &r) {
        // One chunk of 8 bytes followed by the closing empty chunk, written out by hand, so the
        // decoded answer is "ABCDEFGH".
        HttpAnswer a = HttpAnswer::text("8\r\nABCDEFGH\r\n0\r\n\r\n");
        a.length = HttpAnswer::Length::None;
        a.extra_headers = {"Content-Length: " + r.target.substr(1), "Transfer-Encoding: chunked"};
        return a;
    }));
    RK_START_HTTP(inst);
    InetPort port(inst.address());
    // The announced lengths lie below, at and above the 8 decoded bytes. Even the matching 8 must
    // fail: the combination is refused, not the value. Requests without a body are included
    // because they accept statuses by a rule of their own.
    for (const char *object : {"/4", "/8", "/20"}) {
        for (const char *body : {"q", ""}) {
            SCOPED_TRACE(std::string(object) + (*body ? " with a body" : " without a body"));
            port.pcs()->cbRxTotal = 77;
            BYTE answer[64] = {};
            EXPECT_EQ(port.get(Req(object, body), answer, sizeof answer), -1);
            EXPECT_EQ(port.pcs()->cbRxTotal, 77u);
            EXPECT_EQ(port.pcs()->dwLastError.load(), 1083u);
        }
    }
}

TEST(InetTransport, RequestsFromTwoThreadsOnOnePortEachGetTheirOwnAnswer) {
    Overlap overlap;
    HttpInstrument inst(Answering([&](const HttpRequest &r) {
        overlap.visit(5ms);
        return HttpAnswer::bytes(r.body);
    }));
    RK_START_HTTP(inst);
    InetPort port(inst.address());
    std::atomic<int> wrong{0};
    auto asker = [&](char tag) {
        for (int i = 0; i < 15; ++i) {
            // Tag, number and length together make each body unique: round 14 of thread A sends 1
            // + 2 + 314 = 317 bytes. An answer given to the wrong thread or round would therefore
            // differ, and all of them fit the 1024-byte buffer.
            std::string body = std::string(1, tag) + std::to_string(i) + std::string(300 + i, tag);
            std::vector<BYTE> buf(1024, 0);
            LONG n = port.get(Req("/echo", body), buf.data(), static_cast<DWORD>(buf.size()));
            // The length has to be compared first: when the call fails with -1, the second half,
            // which would build a string ending before the buffer's start, is not evaluated.
            if (n != static_cast<LONG>(body.size()) || std::string(buf.begin(), buf.begin() + n) != body) ++wrong;
        }
    };
    std::thread other(asker, 'B');
    asker('A');
    other.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(overlap.most, 1);
    // Two threads with 15 requests each; a higher count would mean that one was sent again.
    EXPECT_EQ(inst.requests().size(), 30u);
}

// Peers that keep an attempt busy without ever falling idle for long: header lines trickled,
// a stream of interim answers, a body dripped byte by byte, to a request and to an upload.
// Each attempt ends at the request's time-out (connect, headers and body together), so the
// whole request ends near the time-out times the attempts plus their pauses however long the
// peer would go on; a drip that ends in time still gives its answer whole.
TEST(InetTransport, EachAttemptEndsAtTheTimeOutWhateverThePeerTrickles) {
    HttpInstrument inst(Answering([](const HttpRequest &r) {
        // 400 steps of 100 ms would keep an attempt busy for 40 s, far beyond the 1 s allowed in
        // those cases. "/quick" drips its 12 bytes 20 ms apart, about a quarter of a second, and
        // has to succeed.
        HttpAnswer a = HttpAnswer::text("0123456789AB");
        if (r.target == "/headers") {
            for (int i = 0; i < 400; ++i) a.extra_headers.push_back("X-Pad-" + std::to_string(i) + ": " + std::to_string(i));
            a.drip_ms = 100;
        } else if (r.target == "/interim") {
            a.interim = 400;
            a.drip_ms = 100;
        } else if (r.target == "/body") {
            a.body.assign(400, 'b');
            a.drip_ms = 100;
        } else if (r.target == "/upload") {
            for (int i = 0; i < 400; ++i) a.extra_headers.push_back("X-Pad-" + std::to_string(i) + ": " + std::to_string(i));
            a.drip_ms = 100;
        } else if (r.target == "/quick") {
            a.drip_ms = 20;
        }
        return a;
    }));
    RK_START_HTTP(inst);
    // One port serves all cases and must stay outside the loop: the deadline watch can only carry
    // over from the first, long case to the short ones if the port lives on.
    InetPort port(inst.address());
    // Time running out before the response head is complete counts as a failed send and is tried
    // three times. Once the head has arrived, as with "/body", the failure is final and no retry
    // is logged.
    struct Case {
        const char *obj;
        bool put;       // through RkDataPut
        DWORD timeOut;
        LONG result;
        int retries;    // attempts that ended without a response
    };
    // The port's deadline watch first sleeps toward a minute's deadline: the next, shorter
    // one must still end its attempts in time.
    const Case cases[] = {
        {"/quick", false, 60000, 12, 0},
        {"/headers", false, 1000, -1, 3},
        {"/interim", false, 1000, -1, 3},
        {"/body", false, 1000, -1, 0},
        {"/upload", true, 1000, -1, 3},
        {"/quick", false, 10000, 12, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.obj);
        LogCapture log;
        BYTE answer[512];
        BYTE data[4] = {1, 2, 3, 4};
        auto t0 = std::chrono::steady_clock::now();
        LONG r = c.put ? RkDataPut(port.h(), c.obj, 0, data, sizeof data, c.timeOut)
                       : port.get(Req(c.obj, "x"), answer, sizeof answer, c.timeOut);
        auto spent = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(r, c.result);
        if (c.result > 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(answer), c.result), "0123456789AB");
        }
        // Three attempts with their pauses, and a generous margin for a loaded machine; the
        // peer alone would go on for 40 s an attempt.
        EXPECT_LT(spent, std::chrono::milliseconds(3 * (c.timeOut + 400)) + 10s);
        // Only the beginning of the line is compared, so retries of requests and uploads are
        // counted alike, whatever error number follows.
        int retries = 0;
        for (auto &l : log.lines()) retries += l.rfind("HttpSendRequest retry", 0) == 0;
        EXPECT_EQ(retries, c.retries);
    }
}

// A connect that is never answered (the peer's accept queue is full, so its SYNs are dropped)
// ends with each attempt's time-out, not with WinInet's minute of connect time-out.
TEST(InetTransport, AConnectNeverAnsweredEndsWithEachAttemptsTimeOut) {
    if (!HttpInstrument::can_bind(80)) GTEST_SKIP() << "cannot bind port 80 (needs root)";
    // Starting from the process number makes it unlikely that test processes running side by side
    // choose the same address. Process 4321 starts at 1 + 121 = 122, and the highest start is 200,
    // within the range searched.
    std::string address = FreeAddress(1 + getpid() % 200);
    ASSERT_FALSE(address.empty());
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(80);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0) << address << ": " << strerror(errno);
    ASSERT_EQ(listen(lfd, 0), 0);
    // Connections that are never accepted, until one no longer completes: the queue is full.
    std::vector<int> fillers;
    // The sockets do not block, so connect returns at once and poll waits up to 500 ms for the
    // connection. A result of 0 means it is still pending: the queue is full and the loop can
    // stop.
    for (int i = 0; i < 16; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // Each socket is kept open until the end of the test, since the pending connections are
        // what keeps the queue full.
        fillers.push_back(fd);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) continue;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 500) == 0) break;
    }
    InetPort port(address);
    LogCapture log;
    BYTE answer[16];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(port.get(Req("/measure", "x"), answer, sizeof answer, 1000), -1);
    // Three attempts of 1000 ms with 400 ms pauses make 4.2 s, and the margin raises the limit to
    // 14.2 s. That is well under the minute a single attempt would take if the connect time-out
    // applied.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3 * 1400) + 10s);
    EXPECT_EQ(log.count("HttpSendRequest retry 12002\n"), 3);
    for (int fd : fillers) close(fd);
    close(lfd);
}
