// The simulator link on Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "internal.h"

namespace wdu {
namespace {

class WinLink : public Link {
public:
    explicit WinLink(SOCKET s) : s_(s) {}
    ~WinLink() override { closesocket(s_); }
    bool send(const void *p, size_t n) override {
        auto *b = static_cast<const char *>(p);
        while (n) {
            int w = ::send(s_, b, int(n), 0);
            if (w <= 0) return false;
            b += w;
            n -= size_t(w);
        }
        return true;
    }
    // Only the background reader reads here, and its read itself waits: a shutdown ends it.
    bool sharedWaits() const override { return false; }
    int waitInput() override { return 1; }
    long recvSome(void *p, size_t n, int ms) override {
        if (ms >= 0) {
            fd_set rd;
            FD_ZERO(&rd);
            FD_SET(s_, &rd);
            timeval tv{ms / 1000, (ms % 1000) * 1000};
            int w = select(0, &rd, nullptr, nullptr, &tv);
            if (w < 0) return -2;
            if (w == 0) return -1;
        }
        int r = ::recv(s_, static_cast<char *>(p), int(n), 0);
        return r >= 0 ? long(r) : -2;
    }
    void shutdown() override { ::shutdown(s_, SD_BOTH); }

private:
    SOCKET s_;
};

}  // namespace

std::unique_ptr<Link> Link::connect(const std::string &address) {
    // Winsock must be started before getaddrinfo or socket. The static initialiser runs once, even
    // with concurrent callers, and a failure is remembered, so later calls return null too.
    static bool started = [] {
        WSADATA wsa;
        return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
    }();
    if (!started) return nullptr;
    // Splits at the last colon: "localhost:9000" gives host "localhost" and port "9000".
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return nullptr;
    std::string host = address.substr(0, colon), port = address.substr(colon + 1);
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return nullptr;
    SOCKET s = INVALID_SOCKET;
    for (addrinfo *a = res; a; a = a->ai_next) {
        s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        // SOCKET is unsigned, so a test for a negative value would miss the failure.
        if (s == INVALID_SOCKET) continue;
        if (::connect(s, a->ai_addr, int(a->ai_addrlen)) == 0) break;
        closesocket(s);
        s = INVALID_SOCKET;
    }
    freeaddrinfo(res);
    if (s == INVALID_SOCKET) return nullptr;
    BOOL one = TRUE;
    // Sends small requests at once instead of holding them back to merge with later data.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
    return std::make_unique<WinLink>(s);
}

}  // namespace wdu
