// The platform's WinInet subset and Winsock names, against the simulator's HTTP instrument
// and nginx over real sockets on loopback addresses.
#include <windows.h>

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/socket.h>
#include <poll.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "support/spawn.h"

using rksim::HttpAnswer;
using rksim::HttpConfig;
using rksim::HttpInstrument;
using rksim::HttpRequest;
using namespace std::chrono_literals;

namespace {

struct WsaOnce {
    WsaOnce() {
        WSADATA d;
        WSAStartup(MAKEWORD(2, 0), &d);
    }
} g_wsa;

// One session, connection and POST request to an address.
struct Exchange {
    HINTERNET session = nullptr, connect = nullptr, request = nullptr;
    Exchange(const std::string &host, const char *object, const char *version = "HTTP/1.0") {
        session = InternetOpenA("VESK", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
        EXPECT_NE(session, nullptr);
        connect = InternetConnectA(session, host.c_str(), 0, "", "", INTERNET_SERVICE_HTTP, 0, 0);
        EXPECT_NE(connect, nullptr);
        request = HttpOpenRequestA(connect, "POST", object, version, nullptr, nullptr, INTERNET_FLAG_NO_CACHE_WRITE, 0);
    }
    ~Exchange() {
        if (session) InternetCloseHandle(session);
    }
    void timeout(DWORD ms) { ASSERT_TRUE(InternetSetOptionA(request, INTERNET_OPTION_RECEIVE_TIMEOUT, &ms, 4)); }
    BOOL send(const std::string &body) {
        static const char hdr[] = "connection: close\r\n";
        return HttpSendRequestA(request, hdr, sizeof hdr - 1, body.empty() ? nullptr : const_cast<char *>(body.data()),
                                static_cast<DWORD>(body.size()));
    }
    DWORD status() {
        DWORD v = 0, len = sizeof v;
        EXPECT_TRUE(HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &v, &len, nullptr));
        return v;
    }
    // Reads to the end in pieces of at most `piece` bytes.
    std::string readAll(DWORD piece = 4096, DWORD *calls = nullptr) {
        std::string out;
        std::vector<char> buf(piece);
        for (;;) {
            DWORD got = 0;
            if (!InternetReadFile(request, buf.data(), piece, &got)) {
                ADD_FAILURE() << "read failed " << GetLastError();
                break;
            }
            if (calls) ++*calls;
            EXPECT_LE(got, piece);
            if (got == 0) break;
            out.append(buf.data(), got);
        }
        return out;
    }
};

HttpConfig Answering(std::function<HttpAnswer(const HttpRequest &)> f) {
    HttpConfig c;
    c.answer = std::move(f);
    return c;
}

// Answers `body` without a Content-Length of its own, with the header fields of the case
// whose object is asked for.
template <class Case>
HttpConfig AnsweringWithFields(const std::string &body, const std::vector<Case> &cases) {
    return Answering([body, cases](const HttpRequest &r) {
        HttpAnswer a = HttpAnswer::text(body);
        a.length = HttpAnswer::Length::None;
        for (const Case &c : cases)
            if (r.target == c.object) a.extra_headers = c.fields;
        return a;
    });
}

}  // namespace

TEST(WinInet, PostReachesTheInstrumentAsWinInetWouldSendIt) {
    HttpInstrument inst(Answering([](const HttpRequest &r) { return HttpAnswer::text("got " + std::string(r.body.begin(), r.body.end())); }));
    RK_START_HTTP(inst);
    Exchange x(inst.address(), "/measure");
    ASSERT_NE(x.request, nullptr);
    ASSERT_TRUE(x.send(std::string("V?\0\x01\xff", 5)));
    EXPECT_EQ(x.status(), 200u);
    char text[32];
    DWORD len = sizeof text;
    ASSERT_TRUE(HttpQueryInfoA(x.request, HTTP_QUERY_CONTENT_LENGTH, text, &len, nullptr));
    EXPECT_STREQ(text, "9");
    EXPECT_EQ(len, 1u);  // the text's length, without its NUL
    EXPECT_EQ(x.readAll(), std::string("got V?\0\x01\xff", 9));

    auto reqs = inst.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const HttpRequest &r = reqs[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/measure");
    EXPECT_EQ(r.version, "HTTP/1.0");
    EXPECT_EQ(r.header("User-Agent"), "VESK");
    EXPECT_EQ(r.header("Host"), inst.address());
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_EQ(r.header("Content-Length"), "5");
    // libcurl's own defaults that WinInet does not send.
    EXPECT_FALSE(r.has_header("Content-Type"));
    EXPECT_FALSE(r.has_header("Accept"));
    EXPECT_FALSE(r.has_header("Expect"));
}

// Requests one after the other, with header sets that change, come back and alternate: each
// carries its own extra headers and none of another's.
TEST(WinInet, EachRequestCarriesItsOwnHeaders) {
    struct Case {
        std::string headers;
        const char *present, *absent;  // a header it must have, one it must not
    };
    const std::vector<Case> cases = {
        {"connection: close\r\n", "connection", "X-One"},
        {"X-One: 1\r\nconnection: close\r\n", "X-One", "Content-Type"},
        {"Content-Type: text/plain\r\n", "Content-Type", "X-One"},
        {"connection: close\r\n", "connection", "X-One"},
        {"X-One: 1\r\nconnection: close\r\n", "X-One", "Content-Type"},
    };
    HttpInstrument inst(Answering([](const HttpRequest &) { return HttpAnswer::text("ok"); }));
    RK_START_HTTP(inst);
    for (const Case &c : cases) {
        Exchange x(inst.address(), "/h");
        ASSERT_NE(x.request, nullptr);
        ASSERT_TRUE(HttpSendRequestA(x.request, c.headers.c_str(), static_cast<DWORD>(c.headers.size()),
                                     const_cast<char *>("b"), 1));
        EXPECT_EQ(x.readAll(), "ok");
    }
    auto reqs = inst.requests();
    ASSERT_EQ(reqs.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(reqs[i].has_header(cases[i].present));
        EXPECT_FALSE(reqs[i].has_header(cases[i].absent));
        EXPECT_FALSE(reqs[i].has_header("Accept"));
        EXPECT_FALSE(reqs[i].has_header("Expect"));
    }
    EXPECT_EQ(reqs[2].header("Content-Type"), "text/plain");
}

TEST(WinInet, HandleTreeAndFailureValues) {
    HttpInstrument inst;
    RK_START_HTTP(inst);
    Exchange x(inst.address(), "/measure");
    ASSERT_NE(x.request, nullptr);
    DWORD v = 0, len = sizeof v;
    // Before the send there is no response to ask about.
    EXPECT_FALSE(HttpQueryInfoA(x.request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &v, &len, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    char buf[8];
    DWORD got = 0;
    EXPECT_FALSE(InternetReadFile(x.request, buf, sizeof buf, &got));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    // A handle of the wrong kind.
    EXPECT_EQ(HttpOpenRequestA(x.session, "POST", "/", nullptr, nullptr, nullptr, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    EXPECT_EQ(InternetConnectA(x.connect, "127.0.0.1", 0, "", "", INTERNET_SERVICE_HTTP, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    EXPECT_FALSE(HttpSendRequestA(x.connect, nullptr, 0, nullptr, 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    // Options: a short buffer, an option this client does not have.
    DWORD ms = 1234;
    EXPECT_FALSE(InternetSetOptionA(x.request, INTERNET_OPTION_RECEIVE_TIMEOUT, &ms, 2));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INTERNET_BAD_OPTION_LENGTH);
    EXPECT_FALSE(InternetSetOptionA(x.request, 9999, &ms, 4));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INTERNET_INVALID_OPTION);
    // A value set on the session is seen through its request until the request sets its own.
    ASSERT_TRUE(InternetSetOptionA(x.session, INTERNET_OPTION_RECEIVE_TIMEOUT, &ms, 4));
    len = sizeof v;
    ASSERT_TRUE(InternetQueryOptionA(x.request, INTERNET_OPTION_RECEIVE_TIMEOUT, &v, &len));
    EXPECT_EQ(v, 1234u);
    ms = 77;
    ASSERT_TRUE(InternetSetOptionA(x.request, INTERNET_OPTION_RECEIVE_TIMEOUT, &ms, 4));
    len = sizeof v;
    ASSERT_TRUE(InternetQueryOptionA(x.request, INTERNET_OPTION_RECEIVE_TIMEOUT, &v, &len));
    EXPECT_EQ(v, 77u);

    // Closing the session ends its connection and request.
    ASSERT_TRUE(InternetCloseHandle(x.session));
    EXPECT_FALSE(HttpSendRequestA(x.request, nullptr, 0, nullptr, 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_FALSE(InternetCloseHandle(x.connect));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_FALSE(InternetCloseHandle(x.request));
    x.session = nullptr;
    EXPECT_EQ(inst.stats().connections, 0u);  // nothing was ever sent
}

TEST(WinInet, QueryInfoTextsNumbersAndMissingHeaders) {
    HttpInstrument inst(Answering([](const HttpRequest &r) {
        HttpAnswer a = HttpAnswer::text("abc", 404);
        a.reason = "Not Here";
        if (r.target == "/nolength") a.length = HttpAnswer::Length::None;
        return a;
    }));
    RK_START_HTTP(inst);
    {
        Exchange x(inst.address(), "/x");
        ASSERT_TRUE(x.send(""));  // any status is a successful send
        EXPECT_EQ(x.status(), 404u);
        char small[2];
        DWORD len = sizeof small;
        EXPECT_FALSE(HttpQueryInfoA(x.request, HTTP_QUERY_STATUS_TEXT, small, &len, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(len, 9u);  // "Not Here" and its NUL
        char text[16];
        len = sizeof text;
        ASSERT_TRUE(HttpQueryInfoA(x.request, HTTP_QUERY_STATUS_TEXT, text, &len, nullptr));
        EXPECT_STREQ(text, "Not Here");
        DWORD n = 0;
        len = sizeof n;
        ASSERT_TRUE(HttpQueryInfoA(x.request, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &n, &len, nullptr));
        EXPECT_EQ(n, 3u);
        len = 2;
        EXPECT_FALSE(HttpQueryInfoA(x.request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &n, &len, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        char raw[512];
        len = sizeof raw;
        ASSERT_TRUE(HttpQueryInfoA(x.request, HTTP_QUERY_RAW_HEADERS_CRLF, raw, &len, nullptr));
        EXPECT_EQ(std::string(raw).rfind("HTTP/1.0 404 Not Here\r\n", 0), 0u) << raw;
    }
    {
        Exchange x(inst.address(), "/nolength");
        ASSERT_TRUE(x.send("q"));
        char text[32];
        DWORD len = sizeof text;
        EXPECT_FALSE(HttpQueryInfoA(x.request, HTTP_QUERY_CONTENT_LENGTH, text, &len, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_HTTP_HEADER_NOT_FOUND);
        EXPECT_EQ(x.readAll(), "abc");  // read to the close
    }
}

TEST(WinInet, FailedSendsReportWhyAndMayBeRepeatedOnTheSameHandle) {
    struct Case {
        const char *name;
        int closeFirst, resetFirst;
        DWORD firstError;
    };
    const Case cases[] = {
        {"closed unread", 2, 0, ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"reset", 0, 2, ERROR_INTERNET_CONNECTION_RESET},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpConfig cfg;
        cfg.close_first = c.closeFirst;
        cfg.reset_first = c.resetFirst;
        HttpInstrument inst(cfg);
        RK_START_HTTP(inst);
        Exchange x(inst.address(), "/measure");
        for (int i = 0; i < 2; ++i) {
            EXPECT_FALSE(x.send("MEAS?"));
            DWORD e = GetLastError();
            // A close of an unread connection may show as either, by timing.
            EXPECT_TRUE(e == c.firstError || e == (DWORD)ERROR_INTERNET_CONNECTION_RESET ||
                        e == (DWORD)ERROR_INTERNET_CONNECTION_ABORTED || e == (DWORD)ERROR_HTTP_INVALID_SERVER_RESPONSE)
                << e;
        }
        ASSERT_TRUE(x.send("MEAS?"));
        EXPECT_EQ(x.status(), 200u);
        EXPECT_EQ(x.readAll(), "+1.2345E+00\r\n");
        EXPECT_EQ(inst.stats().connections, 3u);
    }
    // Nobody listens: the connection is refused.
    std::string nobody = rktest::FreeAddress(1, "127.15.0.");
    ASSERT_FALSE(nobody.empty());
    Exchange x(nobody, "/measure");
    EXPECT_FALSE(x.send("x"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INTERNET_CANNOT_CONNECT);
}

TEST(WinInet, LargeAnswerGoesStraightIntoTheCallersBuffer) {
    const size_t n = 3u << 20;
    HttpInstrument inst;
    RK_START_HTTP(inst);
    Exchange x(inst.address(), ("/size/" + std::to_string(n)).c_str());
    ASSERT_TRUE(x.send("go"));
    // 4 MiB with a guard: reads of 1 MiB never write past what they were asked for.
    std::vector<BYTE> buf((4u << 20) + 64, 0xA5);
    size_t have = 0;
    int reads = 0;
    for (;;) {
        DWORD got = 0, ask = static_cast<DWORD>(std::min<size_t>(1u << 20, (4u << 20) - have));
        ASSERT_TRUE(InternetReadFile(x.request, buf.data() + have, ask, &got));
        if (!got) break;
        ++reads;
        EXPECT_EQ(got, ask) << "a read fills its buffer while data remain";
        for (size_t i = have + got; i < have + ask; ++i) ASSERT_EQ(buf[i], 0xA5) << "written past the count at " << i;
        have += got;
    }
    EXPECT_EQ(reads, 3);
    ASSERT_EQ(have, n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(buf[i], rksim::pattern_byte(i)) << i;
    for (size_t i = n; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xA5);
}

TEST(WinInet, FilePointerFollowsTheDataThatAreNotKept) {
    HttpInstrument inst;
    RK_START_HTTP(inst);
    Exchange x(inst.address(), "/size/1000");
    ASSERT_TRUE(x.send("a"));
    EXPECT_EQ(InternetSetFilePointer(x.request, 0, nullptr, FILE_END, 0), 1000u);
    EXPECT_EQ(InternetSetFilePointer(x.request, 0, nullptr, FILE_BEGIN, 0), 0u);
    BYTE b[10];
    DWORD got = 0;
    ASSERT_TRUE(InternetReadFile(x.request, b, 10, &got));
    ASSERT_EQ(got, 10u);
    // Ahead: the bytes in between are passed over.
    EXPECT_EQ(InternetSetFilePointer(x.request, 500, nullptr, FILE_BEGIN, 0), 500u);
    ASSERT_TRUE(InternetReadFile(x.request, b, 1, &got));
    ASSERT_EQ(got, 1u);
    EXPECT_EQ(b[0], rksim::pattern_byte(500));
    // Back before what was read: not kept, so not possible.
    EXPECT_EQ(InternetSetFilePointer(x.request, 5, nullptr, FILE_BEGIN, 0), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INTERNET_INVALID_OPERATION);
    EXPECT_EQ(InternetSetFilePointer(x.request, 501, nullptr, FILE_BEGIN, 0), 501u);
    EXPECT_EQ(x.readAll().size(), 499u);
}

TEST(WinInet, ServersThatSendTooMuchOrNothingAreCutAtTheBufferAndTheTimeOut) {
    HttpInstrument inst(Answering([](const HttpRequest &r) {
        HttpAnswer a = HttpAnswer::text(std::string(100, 'L'));
        if (r.target == "/longer") {  // a body longer than its Content-Length
            a.length = HttpAnswer::Length::Declared;
            a.declared = 10;
        } else if (r.target == "/zero") {  // Content-Length 0 and a body all the same
            a.length = HttpAnswer::Length::Declared;
            a.declared = 0;
        } else if (r.target == "/flood") {
            a.length = HttpAnswer::Length::None;
            a.flood = true;
        } else if (r.target == "/stall") {
            a.stall_after = 20;
        } else if (r.target == "/slow") {
            a.delay_ms = 60000;
        }
        return a;
    }));
    RK_START_HTTP(inst);
    {
        Exchange x(inst.address(), "/longer");
        ASSERT_TRUE(x.send("a"));
        EXPECT_EQ(x.readAll(), std::string(10, 'L'));
    }
    {
        Exchange x(inst.address(), "/zero");
        ASSERT_TRUE(x.send("a"));
        EXPECT_EQ(InternetSetFilePointer(x.request, 0, nullptr, FILE_END, 0), 0u);
        EXPECT_EQ(x.readAll(), "");
    }
    {
        // Without end: each read fills at most its buffer; the reader decides when to stop.
        Exchange x(inst.address(), "/flood");
        ASSERT_TRUE(x.send("a"));
        std::vector<BYTE> buf(70000, 0);
        size_t total = 0;
        for (int i = 0; i < 50; ++i) {
            DWORD got = 0;
            buf[65536] = 0x5A;
            ASSERT_TRUE(InternetReadFile(x.request, buf.data(), 65536, &got));
            ASSERT_EQ(got, 65536u);
            ASSERT_EQ(buf[65536], 0x5A);
            total += got;
        }
        EXPECT_EQ(total, 50u * 65536u);
        // No end position is known for it, and none is made up.
        EXPECT_EQ(InternetSetFilePointer(x.request, 0, nullptr, FILE_END, 0), INVALID_SET_FILE_POINTER);
    }
    for (const char *obj : {"/stall", "/slow"}) {
        SCOPED_TRACE(obj);
        Exchange x(inst.address(), obj);
        // Where the send must succeed the bound is generous; the silence ends it all the same.
        x.timeout(std::string(obj) == "/stall" ? 3000 : 300);
        auto t0 = std::chrono::steady_clock::now();
        BOOL sent = x.send("a");
        if (sent) {
            char buf[64];
            DWORD got = 0;
            ASSERT_TRUE(InternetReadFile(x.request, buf, sizeof buf, &got));
            EXPECT_EQ(got, 20u);  // what came before the silence
            EXPECT_FALSE(InternetReadFile(x.request, buf, sizeof buf, &got));
        }
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INTERNET_TIMEOUT);
        EXPECT_EQ(std::string(obj) == "/stall", sent != FALSE);
        // Ends with the time-out, not the server's minute (bound kept generous for loaded machines).
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    }
}

TEST(WinInet, CloseFromAnotherThreadEndsAReadThatWaits) {
    HttpInstrument inst(Answering([](const HttpRequest &) {
        HttpAnswer a = HttpAnswer::text(std::string(100, 'S'));
        a.stall_after = 0;
        return a;
    }));
    RK_START_HTTP(inst);
    Exchange x(inst.address(), "/stall");
    x.timeout(120000);
    ASSERT_TRUE(x.send("a"));
    std::atomic<bool> done{false};
    DWORD err = 0;
    BOOL ok = TRUE;
    std::thread reader([&] {
        char buf[16];
        DWORD got = 0;
        ok = InternetReadFile(x.request, buf, sizeof buf, &got);
        err = GetLastError();
        done = true;
    });
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(InternetCloseHandle(x.session));
    x.session = nullptr;
    reader.join();
    EXPECT_TRUE(done);
    EXPECT_FALSE(ok);
    // Cancelled inside the read, or (when the close came first) a handle already gone.
    EXPECT_TRUE(err == (DWORD)ERROR_INTERNET_OPERATION_CANCELLED || err == (DWORD)ERROR_INVALID_HANDLE) << err;
}

TEST(WinInet, ObjectNamesCannotChangeTheRequestLine) {
    HttpInstrument inst;
    RK_START_HTTP(inst);
    HINTERNET s = InternetOpenA("VESK", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET c = InternetConnectA(s, inst.address().c_str(), 0, "", "", INTERNET_SERVICE_HTTP, 0, 0);
    for (const char *bad : {"/a\r\nX-Evil: 1", "/a\nb", "/a\tb", "/a\x7f"}) {
        EXPECT_EQ(HttpOpenRequestA(c, "POST", bad, "HTTP/1.0", nullptr, nullptr, 0, 0), nullptr) << bad;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INTERNET_INVALID_URL);
    }
    EXPECT_EQ(HttpOpenRequestA(c, "PO ST", "/", "HTTP/1.0", nullptr, nullptr, 0, 0), nullptr);
    EXPECT_EQ(InternetConnectA(s, "127.0.0.1/evil", 0, "", "", INTERNET_SERVICE_HTTP, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INTERNET_INVALID_URL);
    // Spaces and 8-bit bytes are escaped; a name without its slash gets one.
    HINTERNET r = HttpOpenRequestA(c, "POST", "a b\xe4", "HTTP/1.0", nullptr, nullptr, 0, 0);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(HttpSendRequestA(r, nullptr, 0, nullptr, 0));
    InternetCloseHandle(s);
    auto reqs = inst.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/a%20b%E4");
    EXPECT_EQ(reqs[0].head.find("POST /a%20b%E4 HTTP/1.0\r\n"), 0u);
    EXPECT_EQ(reqs[0].header("Content-Length"), "0");
}

TEST(Winsock, ZeroLingerCloseResetsTheClientsConnection) {
    // A 500 with a body the client never reads: its connection is still open at the end.
    HttpInstrument inst(Answering([](const HttpRequest &) { return HttpAnswer::text(std::string(200000, 'E'), 500); }));
    RK_START_HTTP(inst);
    {
        Exchange x(inst.address(), "/measure");
        ASSERT_TRUE(x.send("a"));
        EXPECT_EQ(x.status(), 500u);
        INTERNET_DIAGNOSTIC_SOCKET_INFO info{};
        DWORD len = sizeof info;
        ASSERT_TRUE(InternetQueryOptionA(x.request, INTERNET_OPTION_DIAGNOSTIC_SOCKET_INFO, &info, &len));
        EXPECT_EQ(info.DestPort, 80u);
        LINGER lg;
        lg.l_onoff = 1;
        lg.l_linger = 0;
        ASSERT_EQ(setsockopt(static_cast<SOCKET>(info.Socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&lg),
                             sizeof lg),
                  0);
        EXPECT_EQ(closesocket(static_cast<SOCKET>(info.Socket)), 0);
        // The connection ends now, while the handles are still open: the client keeps a
        // harmless stand-in under that descriptor until it lets go of the handle.
        ASSERT_TRUE(inst.wait_until([](const rksim::HttpStats &s) { return s.client_resets + s.client_gone_early >= 1; }, 10s));
        EXPECT_EQ(inst.stats().client_closes, 0u);
    }
    EXPECT_EQ(inst.stats().client_closes, 0u);

    // An ordinary exchange read to its end is closed in order.
    HttpInstrument plain;
    plain.start();
    {
        Exchange x(plain.address(), "/measure");
        ASSERT_TRUE(x.send("a"));
        EXPECT_EQ(x.readAll(), "+1.2345E+00\r\n");
    }
    ASSERT_TRUE(plain.wait_until([](const rksim::HttpStats &s) { return s.client_closes + s.client_resets >= 1; }, 10s));
    EXPECT_EQ(plain.stats().client_resets, 0u);

    EXPECT_EQ(closesocket(static_cast<SOCKET>(123456)), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST(Winsock, StartupVersions) {
    WSADATA d;
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 0), &d), 0);
    EXPECT_EQ(d.wVersion, MAKEWORD(2, 0));
    EXPECT_EQ(d.wHighVersion, MAKEWORD(2, 2));
    EXPECT_EQ(WSAStartup(MAKEWORD(3, 7), &d), 0);
    EXPECT_EQ(d.wVersion, MAKEWORD(2, 2));
    EXPECT_EQ(WSAStartup(MAKEWORD(1, 0), &d), WSAVERNOTSUPPORTED);
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WSACleanup(), 0);
}

TEST(WinInet, NginxAnswersPostsWithFixedBodies) {
    rktest::Nginx ngx("    location /measure { default_type text/plain; return 200 \"+1.2345E+00\\n\"; }\n");
    if (!rksim::HttpInstrument::can_bind(80)) GTEST_SKIP() << "cannot bind port 80 (needs root)";
    if (!ngx.start()) GTEST_SKIP() << ngx.why();
    Exchange x(ngx.address(), "/measure");
    ASSERT_TRUE(x.send("MEAS?"));
    EXPECT_EQ(x.status(), 200u);
    EXPECT_EQ(x.readAll(), "+1.2345E+00\n");
    Exchange y(ngx.address(), "/other");
    ASSERT_TRUE(y.send(""));
    EXPECT_EQ(y.status(), 404u);
    ngx.stop();
    EXPECT_NE(ngx.accessLog().find("\"POST /measure HTTP/1.0\" 200 12"), std::string::npos) << ngx.accessLog();
}

TEST(WinInet, AReaderThatWaitsHoldsTheServerBackInsteadOfBuffering) {
    HttpInstrument inst(Answering([](const HttpRequest &) {
        HttpAnswer a = HttpAnswer::text("");
        a.length = HttpAnswer::Length::None;
        a.flood = true;
        return a;
    }));
    RK_START_HTTP(inst);
    Exchange x(inst.address(), "/flood");
    ASSERT_TRUE(x.send("a"));
    // Nobody reads for a while: what the server got out is what the sockets hold, not more.
    std::this_thread::sleep_for(1s);
    std::uint64_t sent = inst.stats().bytes_out;
    EXPECT_LT(sent, 64ull << 20) << "the client took " << sent << " bytes without being asked";
    char buf[1000];
    DWORD got = 0;
    ASSERT_TRUE(InternetReadFile(x.request, buf, sizeof buf, &got));
    EXPECT_EQ(got, sizeof buf);
    std::this_thread::sleep_for(1s);
    EXPECT_LT(inst.stats().bytes_out, 64ull << 20);
}

// Content-Length fields that disagree or are not plain numbers leave no length to trust: the
// query fails instead of handing out one of them while the transfer follows another.
TEST(WinInet, ContentLengthsThatDisagreeAreNoLength) {
    struct Case {
        const char *object;
        std::vector<std::string> fields;
        bool trusted;
        DWORD value;
    };
    const std::vector<Case> cases = {
        {"/two", {"Content-Length: 4", "Content-Length: 8"}, false, 0},
        {"/list", {"Content-Length: 4, 8"}, false, 0},
        {"/words", {"Content-Length: 8 9"}, false, 0},
        {"/sign", {"Content-Length: +8"}, false, 0},
        {"/same", {"Content-Length: 8", "content-length: 008"}, true, 8},
        {"/samelist", {"Content-Length: 8, 8"}, true, 8},
        {"/one", {"Content-Length: 8"}, true, 8},
    };
    HttpInstrument inst(AnsweringWithFields("ABCDEFGH", cases));
    RK_START_HTTP(inst);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.object);
        Exchange x(inst.address(), c.object);
        x.timeout(5000);
        if (!x.send("q")) continue;  // libcurl may refuse such a response itself
        char text[32];
        DWORD len = sizeof text;
        BOOL ok = HttpQueryInfoA(x.request, HTTP_QUERY_CONTENT_LENGTH, text, &len, nullptr);
        EXPECT_EQ(ok != FALSE, c.trusted);
        if (!ok) {
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_HTTP_INVALID_SERVER_RESPONSE);
            continue;
        }
        DWORD n = 0;
        len = sizeof n;
        ASSERT_TRUE(HttpQueryInfoA(x.request, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &n, &len, nullptr));
        EXPECT_EQ(n, c.value);
    }
}

// libcurl reads a response with a Transfer-Encoding by its coding whatever its Content-Length
// says, so such a length is no length of the body one reads.
TEST(WinInet, ATransferEncodingLeavesNoContentLength) {
    const std::string chunked = "8\r\nABCDEFGH\r\n0\r\n\r\n";
    struct Case {
        const char *object;
        std::vector<std::string> fields;
    };
    const std::vector<Case> cases = {
        {"/short", {"Content-Length: 4", "Transfer-Encoding: chunked"}},
        {"/after", {"Transfer-Encoding: chunked", "Content-Length: 8"}},
        {"/cased", {"content-length: 4", "transfer-encoding: Chunked"}},
    };
    HttpInstrument inst(AnsweringWithFields(chunked, cases));
    RK_START_HTTP(inst);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.object);
        Exchange x(inst.address(), c.object);
        x.timeout(5000);
        ASSERT_TRUE(x.send("q")) << GetLastError();
        char text[32];
        DWORD len = sizeof text;
        EXPECT_FALSE(HttpQueryInfoA(x.request, HTTP_QUERY_CONTENT_LENGTH, text, &len, nullptr)) << text;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_HTTP_INVALID_SERVER_RESPONSE);
        EXPECT_EQ(x.readAll(), "ABCDEFGH");  // what libcurl reads
    }
}

// libcurl (and what it brings) is loaded by the first Internet handle, not with the platform
// library: a fresh run of this program shows it only after InternetOpenA.
TEST(WinInet, LibcurlIsLoadedWithTheFirstInternetHandle) {
    auto curlMapped = [] {
        FILE *f = fopen("/proc/self/maps", "r");
        if (!f) return false;
        char line[4096];
        bool found = false;
        while (fgets(line, sizeof line, f))
            if (strstr(line, "libcurl")) found = true;
        fclose(f);
        return found;
    };
    if (getenv("RKCOM_CURL_PROBE")) {  // the fresh run
        EXPECT_FALSE(curlMapped()) << "loaded before any Internet handle";
        HINTERNET s = InternetOpenA("probe", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
        ASSERT_NE(s, nullptr) << GetLastError();
        EXPECT_TRUE(curlMapped()) << "not loaded by InternetOpenA";
        InternetCloseHandle(s);
        return;
    }
    rktest::Spawned r = rktest::Spawn({"/proc/self/exe",
                                       {"--gtest_filter=WinInet.LibcurlIsLoadedWithTheFirstInternetHandle"},
                                       {{"RKCOM_CURL_PROBE", "1"}}});
    EXPECT_EQ(r.status, 0) << "the fresh run failed:\n" << r.out << r.err;
}

// Raw responses, one per connection, from a loopback server of the test's own.
struct RawServer {
    int fd = -1;
    unsigned short port = 0;
    std::thread t;
    explicit RawServer(std::vector<std::string> answers) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        EXPECT_EQ(listen(fd, 8), 0);
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
        port = ntohs(sa.sin_port);
        t = std::thread([this, answers] {
            for (const std::string &a : answers) {
                pollfd pf{fd, POLLIN, 0};
                if (poll(&pf, 1, 10000) != 1) return;
                int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                std::string head;
                char buf[2048];
                while (head.find("\r\n\r\n") == std::string::npos) {
                    pollfd q{c, POLLIN, 0};
                    if (poll(&q, 1, 10000) != 1) break;
                    ssize_t r = recv(c, buf, sizeof buf, 0);
                    if (r <= 0) break;
                    head.append(buf, static_cast<size_t>(r));
                }
                send(c, a.data(), a.size(), MSG_NOSIGNAL);
                shutdown(c, SHUT_WR);
                close(c);
            }
        });
    }
    ~RawServer() {
        t.join();
        close(fd);
    }
};

// A response whose first header line is a continuation, after a request whose response
// ended with a long header: a transfer handle that remembered the earlier response's last
// header joined the continuation to it, memory long freed (found by the fuzzer). Both on a
// new request and sent again on the same request handle.
TEST(WinInet, AFoldedFirstHeaderIsNotJoinedToAnEarlierResponse) {
    const std::string first = "HTTP/1.0 200 OK\r\nContent-" + std::string(200, 'x') + ": 1\r\n\r\nabc";
    const std::string folded = "HTTP/1.0 200\r\n ontent-Length: " + std::string(60, '0') + "3\r\n\r\nabc";
    RawServer srv({first, folded, first, folded});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        HINTERNET s = InternetOpenA("VESK", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
        HINTERNET c = InternetConnectA(s, "127.0.0.1", srv.port, "", "", INTERNET_SERVICE_HTTP, 0, 0);
        HINTERNET r = HttpOpenRequestA(c, "POST", "/f", "HTTP/1.0", nullptr, nullptr, INTERNET_FLAG_NO_CACHE_WRITE, 0);
        ASSERT_NE(r, nullptr);
        static const char hdr[] = "connection: close\r\n";
        EXPECT_TRUE(HttpSendRequestA(r, hdr, sizeof hdr - 1, const_cast<char *>("x"), 1));
        if (round == 0) {  // the next response on a request of its own
            InternetCloseHandle(s);
            s = InternetOpenA("VESK", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
            c = InternetConnectA(s, "127.0.0.1", srv.port, "", "", INTERNET_SERVICE_HTTP, 0, 0);
            r = HttpOpenRequestA(c, "POST", "/f", "HTTP/1.0", nullptr, nullptr, INTERNET_FLAG_NO_CACHE_WRITE, 0);
            ASSERT_NE(r, nullptr);
        }
        // Whatever libcurl makes of the fold, the exchange ends cleanly: no memory error.
        if (HttpSendRequestA(r, hdr, sizeof hdr - 1, const_cast<char *>("x"), 1)) {
            char buf[64];
            DWORD got = 0;
            while (InternetReadFile(r, buf, sizeof buf, &got) && got) {
            }
        }
        InternetCloseHandle(s);
    }
}

// A head that libcurl ends at a lone CR, without the empty line: the body that follows still
// makes the response, at once rather than at the receive time-out (found by the fuzzer, which
// spent the time-out on every such input).
TEST(WinInet, AHeadEndedByALoneCrIsAResponseAtOnce) {
    RawServer srv({"HTTP/1.0 200 OK\r\nServer: x\r\n\r\x0eun body\r\nmore"});
    HINTERNET s = InternetOpenA("VESK", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET c = InternetConnectA(s, "127.0.0.1", srv.port, "", "", INTERNET_SERVICE_HTTP, 0, 0);
    HINTERNET r = HttpOpenRequestA(c, "POST", "/f", "HTTP/1.0", nullptr, nullptr, INTERNET_FLAG_NO_CACHE_WRITE, 0);
    ASSERT_NE(r, nullptr);
    DWORD ms = 60000;
    InternetSetOptionA(r, INTERNET_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms);
    static const char hdr[] = "connection: close\r\n";
    auto t0 = std::chrono::steady_clock::now();
    bool sent = HttpSendRequestA(r, hdr, sizeof hdr - 1, const_cast<char *>("x"), 1) != FALSE;
    // Far below the receive time-out: no wait for an empty line that never comes.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    if (sent) {
        DWORD status = 0, len = sizeof status;
        EXPECT_TRUE(HttpQueryInfoA(r, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &len, nullptr));
        EXPECT_EQ(status, 200u);
    } else {
        EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_TIMEOUT));
    }
    InternetCloseHandle(s);
}
