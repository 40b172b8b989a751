// Exchanges per second of RkSimpleDataGet2 on an HTTP port (a 1 KiB answer), and the read
// rate of a 3 MiB answer, next to a direct libcurl loop doing the same POST to the same
// instrument in the same run.
//   bench_http_exchange [SECONDS [exchanges|read]]
//   bench_http_exchange --count lib|ref EXCHANGES   (the counting pass runs this)
#include <curl/curl.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench.h"
#include "rksim/http.hpp"
#include "tool.h"

using namespace rkbench;

namespace {

// State of one response body across the callbacks of a transfer. The buffer belongs to the caller
// and is never resized; got is both the write offset and the final length.
struct Sink {
    std::vector<unsigned char> *buf;
    size_t got = 0;
    bool overflow = false;
};

size_t onBody(char *p, size_t size, size_t n, void *ctx) {
    auto *s = static_cast<Sink *>(ctx);
    size_t len = size * n;
    // A chunk that does not fit is refused whole. Returning fewer bytes than offered makes libcurl
    // abort the transfer: with 2048 bytes of room and 2000 stored, a chunk of 100 ends it.
    if (s->got + len > s->buf->size()) {
        s->overflow = true;
        return 0;
    }
    memcpy(s->buf->data() + s->got, p, len);
    s->got += len;
    return len;
}

// One POST with libcurl as a program without rkcom would make it: HTTP/1.0, a fresh
// connection each time, the body written into the caller's buffer. Its request is the
// library's to the byte: the same extra header, and none of libcurl's own Accept and
// Content-Type lines, which the library's WinInet does not send either.
bool CurlPost(CURL *c, const std::string &url, const std::string &body, std::vector<unsigned char> &buf, size_t want) {
    Sink s{&buf};
    curl_slist *h = curl_slist_append(nullptr, "connection: close");
    h = curl_slist_append(h, "Content-Type:");
    h = curl_slist_append(h, "Accept:");
    h = curl_slist_append(h, "Expect:");
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "VESK");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &s);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(h);
    return rc == CURLE_OK && status == 200 && !s.overflow && s.got == want;
}

// The instrument, the port and the libcurl handle both sides use; one exchange of either side
// for an answer of `size` bytes.
struct Exchanges {
    rksim::HttpInstrument inst;
    HWND h = nullptr;
    CURL *c = nullptr;

    static rksim::HttpConfig config() {
        rksim::HttpConfig cfg;
        cfg.first = "127.13.4.1";
        cfg.last = "127.13.4.254";
        return cfg;
    }
    Exchanges() : inst(config()) {
        inst.start();
        h = CreateCommServerWindow(GetModuleHandleA(nullptr), nullptr);
        std::wstring name(inst.address().begin(), inst.address().end());
        if (VeskInitCom(h, 0, name.c_str()) != 0) throw std::runtime_error("VeskInitCom failed");
        c = curl_easy_init();
    }
    ~Exchanges() {
        curl_easy_cleanup(c);
        DestroyWindow(h);
        inst.stop();
    }

    struct Sides {
        std::function<bool()> lib, ref;
    };
    Sides sides(size_t size) {
        auto object = std::make_shared<std::string>("/size/" + std::to_string(size));
        auto url = std::make_shared<std::string>("http://" + inst.address() + *object);
        auto request = std::make_shared<std::string>(*object + std::string(1, '\0') + "MEAS?");
        auto a = std::make_shared<std::vector<unsigned char>>(size + 1024);
        auto b = std::make_shared<std::vector<unsigned char>>(size + 1024);
        HWND port = h;
        CURL *curl = c;
        auto lib = [=] {
            LONG n = RkSimpleDataGet2(port, 0, reinterpret_cast<const BYTE *>(request->data()),
                                      static_cast<DWORD>(request->size()), a->data(), static_cast<DWORD>(a->size()),
                                      5000, nullptr, 0);
            return n == static_cast<LONG>(size) && (*a)[size - 1] == rksim::pattern_byte(size - 1);
        };
        auto ref = [=] {
            return CurlPost(curl, *url, "MEAS?", *b, size) && (*b)[size - 1] == rksim::pattern_byte(size - 1);
        };
        return {lib, ref};
    }
};

// The counting pass: exactly n exchanges of one side with a 1 KiB answer (setting up
// included; the caller divides the difference of two counts).
int countMode(const std::string &mode, long n) {
    Exchanges x;
    auto s = x.sides(1024);
    for (long i = 0; i < n; ++i)
        if (!(mode == "lib" ? s.lib() : s.ref())) return 1;
    return 0;
}

void printSyscalls(const char *self) {
    printCallsPerExchange(self, "exchange", "the instrument's included", "lib", "rkcom", "ref", "libcurl", "", 100);
}

}  // namespace

int main(int argc, char **argv) {
    if (!rksim::HttpInstrument::can_bind(80)) {
        printf("bench_http_exchange: skipped: the HTTP instrument needs port 80 of a loopback address (root)\n");
        return 0;
    }
    int rc = 0;
    try {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        if (argc == 4 && std::string(argv[1]) == "--count") return countMode(argv[2], atol(argv[3]));
        double secs = argc > 1 ? atof(argv[1]) : 4.0;
        if (secs <= 0) secs = 4.0;
        Exchanges x;
        struct Case {
            const char *what;
            size_t size;
            double goal;
            bool rate;  // report bytes per second instead of exchanges
        };
        for (Case k : {Case{"exchanges, 1 KiB answer", 1024, 0.95, false}, Case{"read rate, 3 MiB answer", 3u << 20, 0.9, true}}) {
            if (argc > 2 && std::string(argv[2]) != (k.rate ? "read" : "exchanges")) continue;
            auto s = x.sides(k.size);
            ratePerSecond(0.2, s.lib);  // warm-up
            ratePerSecond(0.2, s.ref);
            auto [sl, sr] = alternateSides(secs, 8, s.lib, s.ref);
            double rl = sl.rate(), rr = sr.rate();
            if (k.rate) printRatio(k.what, rl * k.size / 1048576.0, rr * k.size / 1048576.0, "MiB/s", k.goal);
            else printRatio(k.what, rl, rr, "/s   ", k.goal);
            printf("    context switches per exchange: rkcom %.1f, libcurl %.1f\n", sl.switchesPer(), sr.switchesPer());
            if (!k.rate) printSyscalls(argv[0]);
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "bench_http_exchange: %s\n", e.what());
        rc = 1;
    }
    return rc;
}
