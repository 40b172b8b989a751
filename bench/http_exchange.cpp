// Exchanges per second of RkSimpleDataGet2 on an HTTP port (a 1 KiB answer), and the read
// rate of a 3 MiB answer, next to a direct libcurl loop doing the same POST to the same
// instrument in the same run.
//   bench_http_exchange [SECONDS [exchanges|read]]
#include <curl/curl.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "bench.h"
#include "rksim/http.hpp"
#include "tool.h"

using namespace rkbench;

namespace {

struct Sink {
    std::vector<unsigned char> *buf;
    size_t got = 0;
    bool overflow = false;
};

size_t onBody(char *p, size_t size, size_t n, void *ctx) {
    auto *s = static_cast<Sink *>(ctx);
    size_t len = size * n;
    if (s->got + len > s->buf->size()) {
        s->overflow = true;
        return 0;
    }
    memcpy(s->buf->data() + s->got, p, len);
    s->got += len;
    return len;
}

// One POST with libcurl as a program without rkcom would make it: HTTP/1.0, the same
// extra header, a fresh connection each time, the body written into the caller's buffer.
bool CurlPost(CURL *c, const std::string &url, const std::string &body, std::vector<unsigned char> &buf, size_t want) {
    Sink s{&buf};
    curl_slist *h = curl_slist_append(nullptr, "connection: close");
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

}  // namespace

int main(int argc, char **argv) {
    double secs = argc > 1 ? atof(argv[1]) : 4.0;
    if (secs <= 0) secs = 4.0;
    if (!rksim::HttpInstrument::can_bind(80)) {
        printf("bench_http_exchange: skipped: the HTTP instrument needs port 80 of a loopback address (root)\n");
        return 0;
    }
    int rc = 0;
    try {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        rksim::HttpConfig cfg;
        cfg.first = "127.13.4.1";
        cfg.last = "127.13.4.254";
        rksim::HttpInstrument inst(cfg);
        inst.start();
        HWND h = CreateCommServerWindow(GetModuleHandleA(nullptr), nullptr);
        std::wstring name(inst.address().begin(), inst.address().end());
        if (VeskInitCom(h, 0, name.c_str()) != 0) throw std::runtime_error("VeskInitCom failed");
        CURL *c = curl_easy_init();

        struct Case {
            const char *what;
            size_t size;
            double goal;
            bool rate;  // report bytes per second instead of exchanges
        };
        for (Case k : {Case{"exchanges, 1 KiB answer", 1024, 0.95, false}, Case{"read rate, 3 MiB answer", 3u << 20, 0.9, true}}) {
            if (argc > 2 && std::string(argv[2]) != (k.rate ? "read" : "exchanges")) continue;
            std::string object = "/size/" + std::to_string(k.size);
            std::string url = "http://" + inst.address() + object;
            std::string request = object + std::string(1, '\0') + "MEAS?";
            std::vector<unsigned char> a(k.size + 1024), b(k.size + 1024);
            auto lib = [&] {
                LONG n = RkSimpleDataGet2(h, 0, reinterpret_cast<const BYTE *>(request.data()),
                                          static_cast<DWORD>(request.size()), a.data(), static_cast<DWORD>(a.size()), 5000,
                                          nullptr, 0);
                return n == static_cast<LONG>(k.size) && a[k.size - 1] == rksim::pattern_byte(k.size - 1);
            };
            auto ref = [&] { return CurlPost(c, url, "MEAS?", b, k.size) && b[k.size - 1] == rksim::pattern_byte(k.size - 1); };
            ratePerSecond(0.2, lib);  // warm-up
            ratePerSecond(0.2, ref);
            auto [sl, sr] = alternateSides(secs, 8, lib, ref);
            double rl = sl.rate(), rr = sr.rate();
            if (k.rate) printRatio(k.what, rl * k.size / 1048576.0, rr * k.size / 1048576.0, "MiB/s", k.goal);
            else printRatio(k.what, rl, rr, "/s   ", k.goal);
            printf("    context switches per exchange: rkcom %.1f, libcurl %.1f\n", sl.switchesPer(), sr.switchesPer());
        }
        curl_easy_cleanup(c);
        DestroyWindow(h);
        inst.stop();
    } catch (const std::exception &e) {
        fprintf(stderr, "bench_http_exchange: %s\n", e.what());
        rc = 1;
    }
    return rc;
}
