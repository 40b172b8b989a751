// The simulator link on POSIX sockets.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "internal.h"

namespace wdu {
namespace {

class PosixLink : public Link {
public:
    explicit PosixLink(int fd) : fd_(fd), kick_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~PosixLink() override {
        if (kick_ >= 0) ::close(kick_);
        ::close(fd_);
    }
    bool send(const void *p, size_t n) override {
        auto *b = static_cast<const char *>(p);
        while (n) {
            ssize_t w = ::send(fd_, b, n, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            b += w;
            n -= size_t(w);
        }
        return true;
    }
    bool sharedWaits() const override { return kick_ >= 0; }
    int waitInput() override {
        pollfd pf[2] = {{fd_, POLLIN, 0}, {kick_, POLLIN, 0}};
        int r = ::poll(pf, kick_ >= 0 ? 2 : 1, -1);
        return r < 0 && errno != EINTR ? -1 : 1;
    }
    void kick() override {
        uint64_t one = 1;
        if (::write(kick_, &one, sizeof one) < 0) {
        }
    }
    void clearKick() override {
        uint64_t v;
        if (::read(kick_, &v, sizeof v) < 0) {
        }
    }
    long recvSome(void *p, size_t n, int ms) override {
        // The wait is the read's own (no poll before it): a reply then costs one call.
        if (ms != 0 && !setTimeOut(ms)) return -2;
        for (;;) {
            ssize_t r = ::recv(fd_, p, n, ms == 0 ? MSG_DONTWAIT : 0);
            if (r >= 0) return long(r);
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
        }
    }
    void shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

private:
    // The receive time-out, changed only when the one set would wait too long or much too
    // short: the reader loops on an early end, and most waits ask for the same time.
    bool setTimeOut(int ms) {
        if (ms < 0 ? timeOutMs_ == 0 : timeOutMs_ > 0 && timeOutMs_ <= ms && timeOutMs_ >= ms - ms / 8) return true;
        int set = ms < 0 ? 0 : std::max(1, ms - ms / 16);
        timeval tv{set / 1000, (set % 1000) * 1000};
        if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
        timeOutMs_ = set;
        return true;
    }
    int fd_;
    int kick_;
    int timeOutMs_ = 0;  // 0: none
};

}  // namespace

std::unique_ptr<Link> Link::connect(const std::string &address) {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return nullptr;
    std::string host = address.substr(0, colon), port = address.substr(colon + 1);
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return nullptr;
    int fd = -1;
    for (addrinfo *a = res; a; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        ::close(fd);
        // Without this reset, a failed last candidate would pass the check below.
        fd = -1;
    }
    freeaddrinfo(res);
    if (fd < 0) return nullptr;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::make_unique<PosixLink>(fd);
}

}  // namespace wdu
