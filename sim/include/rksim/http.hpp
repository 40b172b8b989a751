// rksim's HTTP instrument: an instrument reached over IP, which answers HTTP POSTs on port 80
// of an address of its own (each simulated instrument has its own loopback address, as the
// library's HTTP transport has no port setting). Its HTTP code is its own.
//
//   rksim::HttpConfig cfg;                       // address "": the first free one of a range
//   cfg.answer = [](const rksim::HttpRequest& r) { return rksim::HttpAnswer::text("+1.5E+00\r\n"); };
//   rksim::HttpInstrument inst(cfg);
//   inst.start();                                // inst.address() is where it listens
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace rksim {

struct HttpRequest {
    std::string method, target, version;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    std::vector<std::uint8_t> body;
    std::string head;  // request line and headers exactly as they came
    // The value of the first header with this name (any case), or "".
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
};

struct HttpAnswer {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::uint8_t> body;
    // Content-Length: the body's size (Exact), none at all, or this value (Declared) —
    // which may differ from what is sent.
    enum class Length { Exact, None, Declared } length = Length::Exact;
    unsigned long long declared = 0;
    int delay_ms = 0;             // before anything is sent
    long long stall_after = -1;   // >= 0: after this many body bytes, silence until the client goes
    bool flood = false;           // after the body, more bytes without end until the client goes
    std::vector<std::string> extra_headers;  // "Name: value"
    // A peer that keeps the client waiting: this many "102 Processing" answers go first, and
    // with drip_ms > 0 the head goes out a line at a time and the body a byte at a time,
    // drip_ms apart (the interim answers too; 500 ms apart without drip_ms).
    int interim = 0;
    int drip_ms = 0;

    static HttpAnswer text(const std::string& s, int status = 200);
    static HttpAnswer bytes(std::vector<std::uint8_t> b, int status = 200);
};

struct HttpConfig {
    std::string address;           // "" : the first address of [first, last] that is free
    std::string first = "127.13.0.1", last = "127.13.0.254";
    std::uint16_t port = 80;
    // Called on the connection's thread. Unset: the instrument's own objects (see
    // http_default_answer).
    std::function<HttpAnswer(const HttpRequest&)> answer;
    int close_first = 0;           // the first N connections are closed at once, unread
    int reset_first = 0;           // the first N requests are read, then the connection reset
    std::size_t max_body = 16u << 20;  // a longer request body is answered 413
    int read_timeout_ms = 10000;   // a request that does not arrive within this is dropped
    int end_wait_ms = 3000;        // after answering: how long to watch how the client leaves
};

struct HttpStats {
    std::uint64_t connections = 0;
    std::uint64_t requests = 0;         // complete requests read
    std::uint64_t answers = 0;          // answers written in full
    std::uint64_t closed_unread = 0;    // close_first fault
    std::uint64_t resets_sent = 0;      // reset_first fault
    std::uint64_t client_resets = 0;    // the client reset the connection after our answer
    std::uint64_t client_closes = 0;    // ... or closed it in order
    std::uint64_t client_gone_early = 0;  // the client left while we were still sending
    std::uint64_t bytes_out = 0;        // body bytes written
};

// The instrument's own objects when no answer function is set:
//   POST /measure       "+1.2345E+00\r\n"
//   POST /echo          the request body
//   POST /upload        stores the body (last_upload), answers "OK"
//   POST /size/N        N bytes of a fixed pattern (pattern_byte)
//   anything else       404
HttpAnswer http_default_answer(const HttpRequest& r);
std::uint8_t pattern_byte(std::size_t i);

class HttpInstrument {
public:
    explicit HttpInstrument(HttpConfig cfg = {});
    ~HttpInstrument();  // stops
    HttpInstrument(const HttpInstrument&) = delete;
    HttpInstrument& operator=(const HttpInstrument&) = delete;

    // Binds and serves in threads of its own. Throws std::system_error; EACCES when the
    // port cannot be bound without privileges, EADDRINUSE when no address was free.
    void start();
    void stop();
    const std::string& address() const;
    std::uint16_t port() const;

    HttpStats stats() const;
    std::vector<HttpRequest> requests() const;
    std::vector<std::uint8_t> last_upload() const;
    bool wait_until(const std::function<bool(const HttpStats&)>& pred, std::chrono::milliseconds timeout) const;

    // Whether this process may bind the port on a loopback address at all.
    static bool can_bind(std::uint16_t port = 80);

    struct State;

private:
    std::unique_ptr<State> s_;
};

}  // namespace rksim
